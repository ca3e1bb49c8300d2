// A GoogleTest suite whose cases share one wltest::Gateway (one device root)
// and the stand-in process controller, made once for the suite.
#ifndef ORCH_WIRELESS_TESTS_WL_GATEWAY_SUITE_H
#define ORCH_WIRELESS_TESTS_WL_GATEWAY_SUITE_H

#include <gtest/gtest.h>

#include "wl_core_gateway.h"

namespace wltest {

class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gw_ = new Gateway();
    if (gw_->Made()) pc_ = gw_->root().StartPc();
  }
  static void TearDownTestSuite() {
    if (gw_) {
      gw_->root().Stop();
      gw_->root().StopPc();
    }
    delete gw_;
    gw_ = nullptr;
    pc_ = false;
  }
  void SetUp() override { ASSERT_TRUE(gw_ && gw_->Made() && pc_); }
  Gateway &gw() { return *gw_; }

 private:
  inline static Gateway *gw_ = nullptr;
  inline static bool pc_ = false;
};

}  // namespace wltest

#endif

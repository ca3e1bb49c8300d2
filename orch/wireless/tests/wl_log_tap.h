// Tests only: orch's log lines collected as "level:text" while a test runs.
#ifndef WL_LOG_TAP_H
#define WL_LOG_TAP_H

#include <gtest/gtest.h>

#include <string>

#include "log.h"

namespace wltest {

inline std::string &TapLog() {
  static std::string lines;
  return lines;
}
inline void TapLine(int level, const char *text) { TapLog() += std::to_string(level) + ":" + text; }

class LogTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TapLog().clear();
    OrchLogSetTap(TapLine);
  }
  void TearDown() override { OrchLogSetTap(nullptr); }
};

}  // namespace wltest

#endif

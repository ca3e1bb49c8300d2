// The wireless core's captive pages and registry helpers in-process: the
// start records sent to the process controller (a test socket bound in its
// place), the restart limit, and the helpers' edge cases.
#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "gw/be.h"
#include "gw/testroot.h"
#include "event.h"
#include "log.h"
#include "msgclient.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"
#include "wireless_core_orch.h"

namespace {

std::vector<std::string> g_logs;
void Tap(int, const char *text) { g_logs.push_back(text); }

class WlCoreUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    OrchResetForTests();
    ASSERT_EQ(CommOpen(&giUIFileDesc, "devmgr"), 0);
    ASSERT_EQ(CommOpen(&fake_, "pc"), 0);
    inst_.name = name_;
    inst_.private_data = &core_;
    g_logs.clear();
    OrchLogSetTap(Tap);
  }
  void TearDown() override {
    OrchLogSetTap(nullptr);
    CommClose(fake_, "pc");
    CommClose(giUIFileDesc, "devmgr");
    giUIFileDesc = -1;
    OrchResetForTests();
  }
  // The next start record: process, path and arguments joined by blanks.
  std::string Take() {
    pollfd p{fake_, POLLIN, 0};
    std::vector<uint8_t> buf(COMM_MAX_DATAGRAM);
    if (poll(&p, 1, 1000) != 1) return "";
    ssize_t n = recv(fake_, buf.data(), buf.size(), 0);
    if (n < static_cast<ssize_t>(COMM_HEADER_SIZE + PCMSG_SIZE)) return "?";
    const uint8_t *m = buf.data() + COMM_HEADER_SIZE;
    auto text = [&](size_t off) { return std::string(reinterpret_cast<const char *>(m + off)); };
    std::string out = text(0) + " " + std::to_string(gw_get_be32(m + 52)) + " " + text(32) + " " + text(60);
    uint32_t argc = gw_get_be32(m + 56);
    for (uint32_t i = 0; i < argc; i++) out += " " + text(92 + i * 128);
    return out;
  }
  bool Logged(const std::string &text) {
    for (auto &l : g_logs)
      if (l == text) return true;
    return false;
  }

  gw::TestRoot tmp_{"wlcoreunit", {"/var/socks"}};
  int fake_ = -1;
  char name_[32] = "wireless_core-0";
  Instance_s inst_{};
  WirelessCorePrivate_s core_{};
};

TEST_F(WlCoreUnit, CaptivePagesStartAndGiveUpAfterFiveRestarts) {
  const std::string maxuser =
      "wireless_core-0 4 httpd_maxuser /sbin/httpd -f -h /webs/wireless/maxuser -p 82 -c /var/httpd_ovrix.conf";
  const std::string nosec =
      "wireless_core-0 4 httpd_nosec /sbin/httpd -f -h /webs/wireless/noencryption -p 81 -c /var/httpd_ovrix.conf";
  EXPECT_EQ(WlStartHttpd(&inst_, 1), 0);
  EXPECT_EQ(Take(), maxuser);
  EXPECT_EQ(WlStartHttpd(&inst_, 1), -1);
  EXPECT_TRUE(Logged("Daemon is already running!\n"));
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(WlStartHttpd(&inst_, 2), 0);
  EXPECT_EQ(Take(), nosec);

  // Every report about the page is its end: five restarts, then none.
  Manager_s *mgr = CreateWirelessOrch();
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(OrchAddToList(mgr), 0u);
  PCReport_s r{};
  snprintf(r.process, sizeof r.process, "httpd_maxuser");
  snprintf(r.key, sizeof r.key, "stop");
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(mgr->ReportHnd(mgr, &inst_, &r), 0u);
    EXPECT_EQ(Take(), maxuser) << i;
  }
  g_logs.clear();
  EXPECT_EQ(mgr->ReportHnd(mgr, &inst_, &r), 0u);
  EXPECT_EQ(Take(), "");
  EXPECT_TRUE(Logged("There is a problem on httpd!\n"));
  EXPECT_EQ(core_.maxuser_page_state, 1u);

  // A stop that was asked for ends without a restart; another process is 2.
  core_.nosec_page_state = 3;
  snprintf(r.process, sizeof r.process, "httpd_nosec");
  EXPECT_EQ(mgr->ReportHnd(mgr, &inst_, &r), 0u);
  EXPECT_EQ(core_.nosec_page_state, 0u);
  EXPECT_EQ(Take(), "");
  snprintf(r.process, sizeof r.process, "hostapd");
  EXPECT_EQ(mgr->ReportHnd(mgr, &inst_, &r), 2u);
}

TEST_F(WlCoreUnit, RegistryHelpers) {
  EXPECT_EQ(CheckAllIFacesState(&inst_, WL_IF_UP, 3), 1u) << "no child: all";
  uint32_t kind = 9;
  EXPECT_EQ(FindVirtInst(&inst_, "wireless_ap-0", &kind), nullptr);
  for (int i = 0; i < 4; i++)
    EXPECT_NE(AddToInstArray(&inst_, ("wireless_ap-" + std::to_string(i)).c_str(), 0), nullptr);
  EXPECT_EQ(AddToInstArray(&inst_, "wireless_ap-4", 0), nullptr);
  EXPECT_EQ(FindInstArrayIndex(&inst_, 0), -1);
  EXPECT_EQ(FindInstArrayIndex(&inst_, 1), 0);
  g_logs.clear();
  EXPECT_EQ(AddToInstArray(&inst_, "x-0", 2), nullptr);
  EXPECT_TRUE(Logged("Something really sucks!!\n"));
  EXPECT_NE(AddToInstArray(&inst_, "wireless_wds-0", 1), nullptr);
  EXPECT_NE(FindVirtInst(&inst_, "wireless_wds-0", &kind), nullptr);
  EXPECT_EQ(kind, 1u);
  EXPECT_EQ(FindVirtInst(&inst_, "wireless_wds", &kind), nullptr) << "exact names only";
  EXPECT_EQ(CheckAllIFacesState(&inst_, WL_IF_DOWN, 3), 1u);
  FindVirtInst(&inst_, "wireless_ap-2", &kind)->if_state = WL_IF_UP;
  EXPECT_EQ(CheckAllIFacesState(&inst_, WL_IF_DOWN, 1), 1u);
  EXPECT_EQ(CheckAllIFacesState(&inst_, WL_IF_DOWN, 3), 0u);
  EXPECT_EQ(ClearInstArray(&inst_), 0u);
  EXPECT_EQ(FindInstArrayIndex(&inst_, 0), 0);
  EXPECT_EQ(core_.ap_children[2].if_state, static_cast<uint32_t>(WL_IF_UP)) << "states stay";
  // Eight children awaited: a ninth takes over the slot of one that will
  // not register again (no instance behind it here).
  for (int i = 1; i < 4; i++)
    EXPECT_NE(AddToInstArray(&inst_, ("wireless_wds-" + std::to_string(i)).c_str(), 1), nullptr);
  for (int i = 0; i < 4; i++)
    EXPECT_NE(AddToInstArray(&inst_, ("wireless_ap-" + std::to_string(i)).c_str(), 0), nullptr);
  EXPECT_EQ(ClearInstArray(&inst_), 0u);
  EXPECT_NE(AddToInstArray(&inst_, "wireless_ap-9", 0), nullptr);
  EXPECT_EQ(ClearInstArray(&inst_), 0u);
  bool awaited = false;
  for (auto &name : core_.reg_awaited) awaited = awaited || std::strcmp(name, "wireless_ap-9") == 0;
  EXPECT_TRUE(awaited) << "a ninth child awaited";
  // Requests the machine does not know.
  EXPECT_EQ(ChangeState(&inst_, 7), 1u);
  EXPECT_EQ(ChangeState(&inst_, CORE_DOWN), 0u);
  EXPECT_TRUE(Logged("Wireless Core interface is in the same state 0\n"));
  EXPECT_EQ(ChangeState(&inst_, CORE_CONFIGURED), 1u);
  EXPECT_TRUE(Logged("Error on Wireless Core state: 0\n"));
  EXPECT_EQ(ChangeState(&inst_, MODULES_LOADED), 1u) << "disabled";
  EXPECT_TRUE(Logged("Attempt to load modules when wireless is disabled!\n"));
}

// The end of a WPS session that brought an outcome: a success is shown for
// 10 s and WPS is armed again; an overlap as registrar keeps the next check
// of a radar channel short. Neither applies the configuration again.
TEST_F(WlCoreUnit, WpsSuccessAndOverlapEndWithoutReApply) {
  Manager_s *mgr = CreateWirelessOrch();
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(OrchAddToList(mgr), 0u);
  auto fire = [&](uint32_t id) {
    Event_s e{};
    e.type = EVT_TIMER_EXPIRED;
    snprintf(e.generator, sizeof e.generator, "tmrmgr-0");
    e.data = &id;
    e.size = sizeof id;
    return mgr->EventHnd(mgr, &inst_, &e);
  };
  // Seconds of the core's timer, -1 when none is armed.
  auto period = [&](uint32_t id) {
    for (Timer_s *t = TimerGetList(); t; t = t->next)
      if (t->timer_id == id && std::string(t->owner) == name_) return t->period;
    return -1;
  };

  core_.wps_status = 1;
  core_.wps_busy = 1;
  EXPECT_EQ(fire(27), 0);
  EXPECT_EQ(period(28), 10);
  EXPECT_EQ(fire(28), 0);
  EXPECT_EQ(core_.wps_busy, 0u);
  EXPECT_EQ(period(20), -1) << "no re-apply";
  EXPECT_EQ(period(32), 5) << "WPS armed again";

  TimerFreeAll();
  dont_start_cac = 0;
  core_.wps_status = 3;
  core_.wps_role = 1;
  core_.wps_busy = 1;
  EXPECT_EQ(fire(27), 0);
  EXPECT_EQ(period(28), 5);
  EXPECT_EQ(fire(28), 0);
  EXPECT_EQ(dont_start_cac, 1);
  EXPECT_EQ(core_.wps_busy, 0u);
  EXPECT_EQ(period(20), -1) << "no re-apply";
  EXPECT_EQ(period(32), -1);
  dont_start_cac = 0;
}

// A null value (only an in-process caller can send one) is refused and
// leaves the console tracing as it was; an empty one switches it off.
TEST_F(WlCoreUnit, DebugCommandWithNullValue) {
  Manager_s *mgr = CreateWirelessOrch();
  ASSERT_NE(mgr, nullptr);
  ASSERT_EQ(OrchAddToList(mgr), 0u);
  wireless_debug = 1;
  EXPECT_EQ(mgr->CommandHnd(mgr, &inst_, nullptr, "debug", nullptr), 2u);
  EXPECT_EQ(wireless_debug, 1);
  EXPECT_EQ(mgr->CommandHnd(mgr, &inst_, nullptr, "debug", ""), 0u);
  EXPECT_EQ(wireless_debug, 0);
  EXPECT_EQ(mgr->CommandHnd(mgr, &inst_, nullptr, "debug", "7"), 0u);
  EXPECT_EQ(wireless_debug, 1);
  wireless_debug = 0;
}

}  // namespace

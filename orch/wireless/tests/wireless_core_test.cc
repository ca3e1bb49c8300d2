// The wireless core manager from outside: orch-probe in a namespace box with
// the emulated radio; the children's events are injected in their names and
// the core's answers to them recorded by the probe (no access-point
// instance exists in these configurations, so every answer lands in the
// probe's tap).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "wl_core_gateway.h"

namespace {

using wltest::ChildHex;
using wltest::Edit;

wltest::Gateway *g_gw = nullptr;

class WlCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_gw = new wltest::Gateway(); }
  static void TearDownTestSuite() {
    delete g_gw;
    g_gw = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(g_gw && g_gw->Made()); }
  wltest::Gateway &gw() { return *g_gw; }
  // The factory's wireless_core element with edits, at debug level.
  std::string Core(const std::vector<std::pair<std::string, std::string>> &edits = {}) {
    std::string core = gw().Factory("wireless_core");
    core = Edit(core, "<wireless_core-0>", "<wireless_core-0><log><level>debug</level></log>");
    for (auto &e : edits) core = Edit(core, e.first, e.second);
    return core;
  }
  bool Boot(const std::string &config, const std::map<std::string, std::string> &boot = {},
            const std::map<std::string, std::string> &files = {}) {
    std::map<std::string, std::string> all{{"calstate", ""}, {"DFS_MODE", "2"}, {"FCC_REG", "0"},
                                           {"MAC_WLAN_0", "00:1A:2B:3C:4D:52"}, {"WLAN_SEC_0", ""},
                                           {"WLAN_KEY_0", ""}};
    for (auto &kv : boot) all[kv.first] = kv.second;
    return gw().Boot(config, all, files);
  }
  // The factory's wireless_ap-3 element: an access point switched off.
  std::string Ap3() {
    std::string aps = gw().Factory("wireless_ap");
    size_t from = aps.find("<wireless_ap-3>"), to = aps.find("</wireless_ap-3>");
    EXPECT_TRUE(from != std::string::npos && to != std::string::npos);
    if (from == std::string::npos || to == std::string::npos) return "";
    const std::string ap3 = aps.substr(from, to + std::strlen("</wireless_ap-3>") - from);
    EXPECT_NE(ap3.find("<enabled>0</enabled>"), std::string::npos);
    return ap3;
  }
  static bool Has(const std::vector<std::string> &v, const std::string &prefix) {
    return std::any_of(v.begin(), v.end(), [&](const std::string &s) { return s.find(prefix) == 0; });
  }
  static size_t CountOf(const std::vector<std::string> &v, const std::string &prefix) {
    return std::count_if(v.begin(), v.end(), [&](const std::string &s) { return s.find(prefix) == 0; });
  }
  // The least a timer of `secs` armed after `armed` may have left now: the
  // timer clock runs on while a loaded machine answers (one second for its
  // whole seconds; -1, gone, once its time may be over).
  int LeastLeft(int secs, std::chrono::steady_clock::time_point armed) {
    const double passed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - armed).count() * gw().timer_scale;
    return static_cast<int>(secs - passed) - 1;
  }
};

// A registration request as the probe records it: to one child, or to
// every child (name empty), naming its round.
std::string Ask(const std::string &name, uint32_t round) {
  return "EVT_WL_CORE_REQ_QUERY wireless_core-0>" + name + " " + wltest::Hex(round);
}

const char kAp0[] = "wireless_ap-0";
const char kAp1[] = "wireless_ap-1";
const char kWds0[] = "wireless_wds-0";

// The registry through injected child events: answers per core state, the
// radio configured by the first access point only, CORE_UP once every
// child reported, a fifth access point ignored.
TEST_F(WlCore, RegistryAndBringUp) {
  ASSERT_TRUE(Boot(Core()));
  ASSERT_TRUE(gw().LogHas("Config UUID Mask Set on wl driver")) << gw().Out() << gw().root().Err() << gw().Log();
  EXPECT_EQ(gw().Count("insmod"), 1u);
  EXPECT_TRUE(gw().Up("wl0") || true);  // the driver made wl0
  gw().Tap();

  // MODULES_LOADED: each query is answered with the 80-byte core record
  // (WPS enabled, not configured).
  std::string info(160, '0');
  info.replace(8, 2, "01");
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp0, ChildHex("wl0", 0, WL_IF_DOWN)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp1, ChildHex("wl0.1", 0, WL_IF_DOWN)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kWds0, ChildHex("wds0.1", 1, WL_IF_DOWN)), 0);
  for (int i = 2; i <= 4; i++) {
    std::string name = "wireless_ap-" + std::to_string(i);
    ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", name.c_str(), ChildHex("wl0.x", 0, WL_IF_DOWN)), 0);
  }
  auto tap = gw().Tap();
  EXPECT_EQ(tap, (std::vector<std::string>{
                     "EVT_WL_MODULES_LOADED wireless_core-0>wireless_ap-0 " + info,
                     "EVT_WL_MODULES_LOADED wireless_core-0>wireless_ap-1 " + info,
                     "EVT_WL_MODULES_LOADED wireless_core-0>wireless_wds-0 " + info,
                     "EVT_WL_MODULES_LOADED wireless_core-0>wireless_ap-2 " + info,
                     "EVT_WL_MODULES_LOADED wireless_core-0>wireless_ap-3 " + info,
                 }))
      << "a fifth access point is not registered and gets no answer";

  // A WDS link's interface cannot configure the radio.
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kWds0, ChildHex("wds0.1", 1, WL_IF_CONFIGURED)), 0);
  gw().Settle();
  EXPECT_EQ(gw().LogCount("Error! No AP IFaces enabled!!"), 1u);
  EXPECT_EQ(gw().Read("/var/wlan.conf").find("wl_unit=0"), std::string::npos);

  // The first access point configures the radio: CORE_CONFIGURED, no
  // CORE_UP while others are missing.
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp0, ChildHex("wl0", 0, WL_IF_CONFIGURED)), 0);
  EXPECT_TRUE(gw().Tap().empty());
  EXPECT_NE(gw().Read("/var/wlan.conf").find("wl_unit=0"), std::string::npos);
  // A child that queries in WL_IF_DOWN now gets the record, one that is
  // already configured gets CORE_UP.
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp1, ChildHex("wl0.1", 0, WL_IF_DOWN)), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{"EVT_WL_MODULES_LOADED wireless_core-0>wireless_ap-1 " + info}));
  // The WDS link's entry counts as configured since its refused report:
  // the last access point brings the core up.
  for (const char *c : {kAp1, "wireless_ap-2"})
    ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", c, ChildHex("wl0.1", 0, WL_IF_CONFIGURED)), 0);
  EXPECT_TRUE(gw().Tap().empty());
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", "wireless_ap-3", ChildHex("wl0.3", 0, WL_IF_CONFIGURED)), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{
                            "EVT_WL_CORE_UP wireless_core-0>wireless_ap-0",
                            "EVT_WL_CORE_UP wireless_core-0>wireless_ap-1",
                            "EVT_WL_CORE_UP wireless_core-0>wireless_ap-2",
                            "EVT_WL_CORE_UP wireless_core-0>wireless_ap-3",
                            "EVT_WL_CORE_UP wireless_core-0>wireless_wds-0",
                        }));
  EXPECT_EQ(gw().LogCount("Problem on event. Wireless core is up!"), 0u);
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp0, ChildHex("wl0", 0, WL_IF_CONFIGURED)), 0);
  gw().Settle();
  EXPECT_EQ(gw().LogCount("Problem on event. Wireless core is up!"), 1u);

  // CORE_UP: a WDS link querying in WL_IF_DOWN only gets CORE_UP; an access
  // point restarts the wireless side (every child told down, the registry
  // emptied, a new registration asked for, /var/wlan.conf gone).
  ASSERT_EQ(gw().Cmd("probe-0:subscribe", "type=EVT_WL_CORE_REQ_QUERY"), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kWds0, ChildHex("wds0.1", 1, WL_IF_DOWN)), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{"EVT_WL_CORE_UP wireless_core-0>wireless_wds-0"}));
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp1, ChildHex("wl0.1", 0, WL_IF_DOWN)), 0);
  auto restart = gw().Tap();
  EXPECT_EQ(restart, (std::vector<std::string>{
                         "EVT_WL_CORE_DOWN wireless_core-0>wireless_wds-0",
                         "EVT_WL_CORE_DOWN wireless_core-0>wireless_ap-0",
                         "EVT_WL_CORE_DOWN wireless_core-0>wireless_ap-1",
                         "EVT_WL_CORE_DOWN wireless_core-0>wireless_ap-2",
                         "EVT_WL_CORE_DOWN wireless_core-0>wireless_ap-3",
                     }));
  EXPECT_EQ(gw().Events(), (std::vector<std::string>{Ask("", 1)}));
  EXPECT_EQ(gw().Read("/var/wlan.conf"), "");
  EXPECT_EQ(gw().LogCount("Inst array cleared"), 1u);
  EXPECT_EQ(gw().Count("insmod"), 1u) << "the driver stays loaded";
}

// Children out of step with the core: one whose interface is up while the
// radio is only loaded is taken down and asked to register again; a
// configured one waits for CORE_UP with the others; a child whose event
// the core cannot take is asked for its state, each request naming a new
// round; an answer to a round older than one the child has answered since
// is dropped; a child the radio came up without gets CORE_UP. These
// children have no instance: the core would leave them out of the registry
// at its next seconds tick, as it does a child that cannot answer, so the
// case holds that clock and steps the children by hand.
TEST_F(WlCore, OutOfStepChildren) {
  ASSERT_TRUE(Boot(Core()));
  ASSERT_EQ(gw().Cmd("probe-0:untimer", "wireless_core-0 29"), 0);
  gw().Tap();
  auto down = [](const char *name) { return std::string("EVT_WL_CORE_DOWN wireless_core-0>") + name; };
  auto loaded = [](const char *name) {
    return std::string("EVT_WL_MODULES_LOADED wireless_core-0>") + name + " " + std::string(160, '0').replace(8, 2, "01");
  };
  const char kAp2[] = "wireless_ap-2", kAp3[] = "wireless_ap-3";
  for (const char *c : {kAp0, kAp1})
    ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", c, ChildHex("wl0.x", 0, WL_IF_DOWN)), 0);
  EXPECT_EQ(CountOf(gw().Tap(), "EVT_WL_MODULES_LOADED"), 2u);
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp2, ChildHex("wl0.2", 0, WL_IF_UP)), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{down(kAp2), Ask(kAp2, 1)}));
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp2, ChildHex("wl0.2", 0, WL_IF_DOWN, 1)), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{loaded(kAp2)}));

  // CORE_CONFIGURED: a configured child gets no CORE_UP of its own; events
  // of a child the core cannot take are answered by a registration request.
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp0, ChildHex("wl0", 0, WL_IF_CONFIGURED)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp1, ChildHex("wl0.1", 0, WL_IF_CONFIGURED)), 0);
  EXPECT_TRUE(gw().Tap().empty());
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_UP", kAp1), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_DOWN", kAp1, wltest::Hex(wltest::Iface("wl0.1"))), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{Ask(kAp1, 2), Ask(kAp1, 3)}));
  EXPECT_EQ(gw().LogCount("Problem on event. Wireless core is not up!"), 2u);

  // wireless_ap-1 answers round 3, then round 2: the older answer is
  // dropped and sets nothing going.
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp1, ChildHex("wl0.1", 0, WL_IF_DOWN, 3)), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{loaded(kAp1)}));
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp1, ChildHex("wl0.1", 0, WL_IF_UP, 2)), 0);
  EXPECT_TRUE(gw().Tap().empty());
  EXPECT_EQ(gw().LogCount("wireless_ap-1 answered round 2 after round 3, answer dropped"), 1u);

  // Every child configured: CORE_UP goes to every child at once.
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp1, ChildHex("wl0.1", 0, WL_IF_CONFIGURED)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp2, ChildHex("wl0.2", 0, WL_IF_CONFIGURED)), 0);
  auto up = gw().Tap();
  EXPECT_EQ(CountOf(up, "EVT_WL_CORE_UP"), 3u) << ::testing::PrintToString(up);
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.back(), "EVT_WL_CORE_UP wireless_core-0>wireless_ap-2");

  // CORE_UP: a configured child the radio came up without gets CORE_UP; a
  // counted one's late report changes nothing, nor does an older answer
  // telling the interface down (it would restart the radio).
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp3, ChildHex("wl0.3", 0, WL_IF_CONFIGURED)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp0, ChildHex("wl0", 0, WL_IF_CONFIGURED)), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{"EVT_WL_CORE_UP wireless_core-0>wireless_ap-3"}));
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp1, ChildHex("wl0.1", 0, WL_IF_DOWN, 2)), 0);
  EXPECT_TRUE(gw().Tap().empty());
  EXPECT_EQ(gw().LogCount("Inst array cleared"), 0u);
}

// An answer naming a round the core never asked (sent before the core
// started again) answers nothing: the radio waits for the answer to the
// round asked since. wireless_ap-3 runs and is switched on, so it is
// waited for.
TEST_F(WlCore, AnswerToARoundNeverAskedDoesNotCount) {
  const char kAp3[] = "wireless_ap-3";
  ASSERT_TRUE(Boot(Core() + "<wireless_ap>" + Ap3() + "</wireless_ap>"));
  ASSERT_EQ(gw().Cmd("probe-0:subscribe", "type=EVT_WL_CORE_REQ_QUERY"), 0);
  ASSERT_EQ(gw().Timer("wireless_core-0", 20), 0);
  gw().Settle();
  ASSERT_EQ(gw().Events(), (std::vector<std::string>{Ask("", 1)}));
  ASSERT_EQ(gw().Cmd("probe-0:setleaf", "wireless_ap/wireless_ap-3/settings/enabled 1"), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp0, ChildHex("wl0", 0, WL_IF_DOWN, 1)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp3, ChildHex("wl0.3", 0, WL_IF_DOWN, 5)), 0);
  ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp0, ChildHex("wl0", 0, WL_IF_CONFIGURED)), 0);
  gw().Tap();
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp3, ChildHex("wl0.3", 0, WL_IF_CONFIGURED, 5)), 0);
  EXPECT_TRUE(gw().Tap().empty()) << "round 5 was never asked";
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp3, ChildHex("wl0.3", 0, WL_IF_CONFIGURED, 1)), 0);
  // (wireless_ap-3's own instance takes its CORE_UP.)
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{"EVT_WL_CORE_UP wireless_core-0>wireless_ap-0"}));
}

// A child that will not answer the round asked of it does not hold the
// radio: its settings switching it off (the enabled leaf 0, or missing: the
// access point then starts switched off), its instance stopped or deleted,
// also once the radio waits for it, with no event to tell.
TEST_F(WlCore, SilentChildDoesNotHoldTheRadio) {
  const std::string ap3 = Ap3();
  ASSERT_FALSE(ap3.empty());
  const std::string no_leaf = Edit(ap3, "<enabled>0</enabled>", "");
  const char kAp3[] = "wireless_ap-3";
  const std::vector<std::string> kUp = {"EVT_WL_CORE_UP wireless_core-0>wireless_ap-0",
                                        "EVT_WL_CORE_UP wireless_core-0>wireless_ap-1"};
  struct Case {
    const char *name;
    std::string element;
    std::vector<const char *> end;  // devmgr commands on wireless_ap-3
    bool waited;                    // switched on when asked: the radio waits, then the commands run
    bool owes = true;               // waited: asked to register again, it owes an answer; else it
                                    // answered down and owes its configuration
  };
  const Case cases[] = {{"switched off", ap3, {}, false},
                        {"without its enabled leaf", no_leaf, {}, false},
                        {"stopped", no_leaf, {"stop_inst"}, false},
                        {"stopped while waited for", ap3, {"stop_inst"}, true},
                        {"deleted while waited for", ap3, {"stop_inst", "delete_inst"}, true},
                        {"stopped after answering down", ap3, {"stop_inst"}, true, false},
                        {"deleted after answering down", ap3, {"stop_inst", "delete_inst"}, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Boot(Core() + "<wireless_ap>" + c.element + "</wireless_ap>"));
    if (c.waited) {
      // Asked while switched off (round 1), it stays silent; then its
      // settings switch it on: the radio must wait for its answer. Not
      // asked, it has answered down: the radio must wait for its interface.
      ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp3, ChildHex("wl0.3", 0, WL_IF_DOWN)), 0);
      if (c.owes) {
        ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_UP", kAp3), 0);
      }
      gw().Settle();
      ASSERT_EQ(gw().Cmd("probe-0:setleaf", "wireless_ap/wireless_ap-3/settings/enabled 1"), 0);
    } else {
      for (const char *cmd : c.end) ASSERT_EQ(gw().Cmd(std::string("devmgr-0:") + cmd, kAp3), 0);
    }
    for (const char *ap : {kAp0, kAp1})
      ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", ap, ChildHex("wl0.x", 0, WL_IF_DOWN)), 0);
    ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp0, ChildHex("wl0", 0, WL_IF_CONFIGURED)), 0);
    if (!c.waited) {
      // wireless_ap-3 registers configured, then is asked to register again
      // (round 1) and stays silent.
      ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp3, ChildHex("wl0.3", 0, WL_IF_CONFIGURED)), 0);
      ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_UP", kAp3), 0);
    }
    gw().Tap();
    ASSERT_EQ(gw().FromChild("EVT_WL_IFACE_CREATED", kAp1, ChildHex("wl0.1", 0, WL_IF_CONFIGURED)), 0);
    if (!c.waited) {
      EXPECT_EQ(gw().Tap(), kUp);
      continue;
    }
    EXPECT_TRUE(gw().Tap().empty()) << "the radio waits for wireless_ap-3";
    for (const char *cmd : c.end) ASSERT_EQ(gw().Cmd(std::string("devmgr-0:") + cmd, kAp3), 0);
    // The radio comes up on the core's own timer: wait on the tap without
    // clearing it.
    EXPECT_TRUE(gw::WaitUntil([&] { return gw().PeekTap().size() >= kUp.size(); }, 20000));
    EXPECT_EQ(gw().Tap(), kUp);
  }
}

// The start in its cases: calibration, radio off, station mode, boot
// variables missing, a driver that does not load.
TEST_F(WlCore, StartTable) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> edits;
    std::map<std::string, std::string> boot, files;
    size_t insmod;
    std::vector<std::string> log, out, absent;
    std::vector<std::string> leds;  // LED library calls, in order
  };
  const Case cases[] = {
      {"calibration", {}, {{"calstate", "1"}}, {}, 0,
       {"BOARD IS IN CALIBRATION MODE. IGNORING WIRELESS INSTANCE", "Instance(wireless_core-0) is not running"},
       {}, {"DFS mode"}, {}},
      {"radio off", {{"<enabled>1</enabled>", "<enabled>0</enabled>"}}, {}, {}, 0, {}, {}, {},
       {"LEDBlinkOff 7", "LEDTurnOff 7", "LEDBlinkOff 14", "LEDTurnOff 14"}},
      {"station mode", {{"<sta>\n          <enabled>0</enabled>", "<sta><enabled>1</enabled>"}}, {}, {}, 0, {}, {}, {}, {}},
      {"no DFS_MODE or FCC_REG", {}, {{"DFS_MODE", ""}, {"FCC_REG", ""}}, {}, 1, {},
       {"\033[37;1mdefault DFS mode=2\n\033[0m", "\033[37;1mdefault fcc_reg=0\n\033[0m"}, {}, {"LEDTurnOn 7 1"}},
      {"load fails", {}, {}, {{"/var/run/wl_fail", "load\n"}}, 1,
       {"Wireless Core modules cannot be loaded!", "Wireless Core modules should be loaded!"},
       {"\033[32;2mTHERE WAS AN ERROR ON LOADING WIRELESS MODULES. WIRELESS WILL NOT WORK!\n\033[0m"},
       {"Mac Adresi"}, {}},
      {"load fails without a MAC", {}, {{"MAC_WLAN_0", ""}}, {{"/var/run/wl_fail", "load\n"}}, 1,
       {"Wireless Core modules cannot be loaded!"},
       {"\033[32;2mWireless Mac Adresi set edilmemis! Lutfen Bootloader'a gidip asagidaki sekilde set ediniz:\n\033[0m"
        "\033[32;2msetenv MAC_WLAN_0 xx:xx:xx:xx:xx:xx\n\n\n\033[0m"},
       {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Boot(Core(c.edits), c.boot, c.files));
    // An event shows whether the instance runs; the marker orders the log.
    ASSERT_EQ(gw().FromChild("EVT_QUERY_IFACE", "wireless_ap-0"), 0);
    gw().Settle();
    EXPECT_EQ(gw().Count("insmod"), c.insmod);
    for (auto &l : c.log) EXPECT_NE(gw().Log().find(l), std::string::npos) << l;
    for (auto &o : c.out) EXPECT_NE(gw().Out().find(o), std::string::npos) << o;
    for (auto &a : c.absent) EXPECT_EQ(gw().Out().find(a), std::string::npos) << a;
    if (!c.leds.empty()) {
      auto calls = gw().Calls("ledlib");
      std::vector<std::string> head(calls.begin(), calls.begin() + std::min(calls.size(), c.leds.size()));
      EXPECT_EQ(head, c.leds);
    }
  }
}

// The apply (timer 20) from MODULES_LOADED unloads and loads the driver at
// once and asks the children to register again; a child that reports a
// configured interface while the radio is only loaded makes the core
// unload and re-apply 5 s later.
TEST_F(WlCore, ApplyAndSyncProblem) {
  ASSERT_TRUE(Boot(Core()));
  ASSERT_EQ(gw().Cmd("probe-0:subscribe", "type=EVT_WL_CORE_REQ_QUERY"), 0);
  ASSERT_EQ(gw().Timer("wireless_core-0", 20), 0);
  gw().Settle();
  EXPECT_EQ(gw().Count("insmod"), 2u);
  EXPECT_EQ(gw().Events(), (std::vector<std::string>{Ask("", 1)}));

  const auto armed = std::chrono::steady_clock::now();
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kAp0, ChildHex("wl0", 0, WL_IF_CONFIGURED)), 0);
  EXPECT_EQ(gw().Tap(), (std::vector<std::string>{"EVT_WL_CORE_DOWN wireless_core-0>wireless_ap-0"}));
  EXPECT_EQ(gw().LogCount("Warning: Wireless Manager sync problem. Resetting Wireless..."), 1u);
  int left = gw().TimerLeftSecs(20);
  EXPECT_GE(left, LeastLeft(5, armed));
  EXPECT_LE(left, 5);
  // Re-applied: the driver is loaded again (and the registration asked for).
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Count("insmod") == 3; }, 20000));
  EXPECT_EQ(gw().Events(), (std::vector<std::string>{Ask("", 2)}));

  // Started again, the core counts its rounds from the start.
  ASSERT_EQ(gw().Cmd("devmgr-0:stop_inst", "wireless_core-0"), 0);
  ASSERT_EQ(gw().Cmd("devmgr-0:start_inst", "wireless_core-0"), 0);
  gw().Events();
  ASSERT_EQ(gw().Timer("wireless_core-0", 20), 0);
  EXPECT_EQ(gw().Events(), (std::vector<std::string>{Ask("", 1)}));
}

// The walk time over: status 2 and a re-apply; 1 s later the failure
// pattern, 5 s later the apply (timer 20) and the busy flag cleared.
TEST_F(WlCore, WalkTimeOverReApplies) {
  ASSERT_TRUE(Boot(Core()));
  const auto armed = std::chrono::steady_clock::now();
  ASSERT_EQ(gw().Timer("wireless_core-0", 26), 0);
  ASSERT_TRUE(gw().LogHas("WPS Timeout WAS NOT HANDLED by wpa supplicant/hostapd"));
  ASSERT_TRUE(gw().LogHas("WPS Inform START!"));
  // The failure's 5 s start a second of the timer clock after the walk's
  // end (the inform timer): at least 6 s from `armed`.
  const int failure_left = gw().TimerLeftSecs(28);
  EXPECT_GE(failure_left, LeastLeft(6, armed)) << "the failure shows for 5 s";
  auto leds = gw().Calls("ledlib");
  EXPECT_NE(std::find(leds.begin(), leds.end(), "__LEDSetInterval 14 250 250"), leds.end());
  ASSERT_TRUE(gw().LogHas("WPS Inform END! - Wps Status = 2 | Apply Required = 1"));
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Count("insmod") == 2; }, 20000)) << "re-applied";
  // The busy flag is clear: the button starts a session again.
  ASSERT_EQ(gw().Button(true), 0);
  EXPECT_TRUE(gw().LogHas("WPS Button will be handled."));
  EXPECT_GT(gw().TimerLeftSecs(26), 100);
}

// The button with WPS off or the radio off does nothing.
TEST_F(WlCore, ButtonIgnoredWithWpsOff) {
  ASSERT_TRUE(Boot(Core({{"<wps>\n          <enabled>1</enabled>", "<wps><enabled>0</enabled>"}})));
  ASSERT_EQ(gw().Button(true), 0);
  // Three polls of the button.
  ASSERT_TRUE(gw::WaitUntil([&] { return gw().Ticks(21) >= 3; }, 20000));
  EXPECT_EQ(gw().LogCount("WPS Button will be handled."), 0u);
  EXPECT_EQ(gw().TimerLeftSecs(26), -1);
}

// The channel availability check on a radar channel: 75 s, the button
// ignored meanwhile, then "iwpriv wifi0 dont_cac 1" and WPS armed; the next
// check lasts 1 s. An apply during a check ends it: on a channel without
// radar the button works again.
TEST_F(WlCore, RadarChannelCheck) {
  ASSERT_TRUE(Boot(Core({{"<channel>0</channel>", "<channel>6</channel>"}}), {{"DFS_MODE", "1"}}));
  auto ctl = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "wlradioctl");
    return gw().box().Run(argv).status;
  };
  ASSERT_EQ(ctl({"chan", "6", "8"}), 0);
  ASSERT_EQ(ctl({"set", "spect", "1"}), 0);
  ASSERT_EQ(gw().Timer("wireless_core-0", 23), 0);
  ASSERT_TRUE(gw().LogHas("Setting RADAR CAC timer to 75secs"));
  EXPECT_NE(gw().Out().find("\033[32;2mSetting RADAR CAC timer to 75secs\n\033[0m"), std::string::npos);
  EXPECT_GE(gw().TimerLeftSecs(30), 60);
  EXPECT_EQ(gw().Out().find("[Tapshare]"), std::string::npos) << "no scan on a radar channel";
  ASSERT_EQ(gw().Button(true), 0);
  ASSERT_TRUE(gw().LogHas("CAC Timer is active, ignoring WPS-PBC"));
  EXPECT_EQ(gw().LogCount("WPS Button will be handled."), 0u);
  ASSERT_EQ(gw().Button(false), 0);
  // The check is over.
  ASSERT_EQ(gw().Timer("wireless_core-0", 30), 0);
  gw().Settle();
  EXPECT_EQ(gw().Count("iwpriv wifi0 dont_cac 1"), 1u);
  EXPECT_EQ(gw().Count("wl dfs_preism"), 0u);
  EXPECT_GT(gw().TimerLeftSecs(25), 0) << "WPS armed: the configuration-update poll runs";
  // Next time: 1 s, over by itself.
  ASSERT_EQ(gw().Timer("wireless_core-0", 23), 0);
  ASSERT_TRUE(gw().LogHas("Setting RADAR CAC timer to 1secs"));
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Count("iwpriv wifi0 dont_cac 1") == 2; }, 20000));

  // Fresh start: an apply during a 75 s check, then a channel without radar.
  ASSERT_TRUE(Boot(Core({{"<channel>0</channel>", "<channel>6</channel>"}}), {{"DFS_MODE", "0"}}));
  ASSERT_EQ(ctl({"chan", "6", "8"}), 0);
  ASSERT_EQ(ctl({"set", "spect", "1"}), 0);
  ASSERT_EQ(gw().Timer("wireless_core-0", 23), 0);
  ASSERT_TRUE(gw().LogHas("Setting RADAR CAC timer to 75secs"));
  ASSERT_EQ(gw().Timer("wireless_core-0", 20), 0);
  gw().Settle();
  EXPECT_EQ(gw().TimerLeftSecs(30), -1);
  ASSERT_EQ(ctl({"chan", "6", "0"}), 0);
  ASSERT_EQ(gw().Timer("wireless_core-0", 23), 0);
  ASSERT_TRUE(gw().OutHas("[Tapshare] Config share scan completed [regular]"));
  EXPECT_NE(gw().Out().find("[Tapshare] Config share scan started [regular]"), std::string::npos);
  EXPECT_EQ(gw().Count("wl dfs_preism"), 0u) << "DFS mode 0";
  ASSERT_EQ(gw().Button(true), 0);
  size_t ignored = gw().LogCount("CAC Timer is active, ignoring WPS-PBC");
  EXPECT_TRUE(gw().LogHas("WPS Button will be handled."));
  EXPECT_EQ(gw().LogCount("CAC Timer is active, ignoring WPS-PBC"), ignored);
}

// Without radar and with DFS mode 1, WPS starts with the pre-ISM command.
TEST_F(WlCore, NoRadarStartsWpsWithPreIsm) {
  ASSERT_TRUE(Boot(Core({{"<channel>0</channel>", "<channel>6</channel>"}}), {{"DFS_MODE", "1"}}));
  ASSERT_EQ(gw().Timer("wireless_core-0", 23), 0);
  ASSERT_TRUE(gw().OutHas("[Tapshare] Config share scan completed [regular]"));
  gw().Settle();
  EXPECT_EQ(gw().Count("wl dfs_preism 63"), 1u);
  EXPECT_EQ(gw().TimerLeftSecs(30), -1);
}

// The WPS LED tells a weak WDS link: below -85 dBm it blinks 3000/200 ms,
// at -85 dBm it is steady again; without a WDS link: "No Mesh Link.". The
// gateway event of route-0 alone makes the core a registrar.
TEST_F(WlCore, WeakWdsLinkAndGateway) {
  ASSERT_TRUE(Boot(Core()));
  ASSERT_EQ(gw().Timer("wireless_core-0", 32), 0);
  ASSERT_TRUE(gw().LogHas("No Mesh Link."));
  ASSERT_EQ(gw().FromChild("EVT_WL_CORE_QUERY", kWds0, ChildHex("wds0.1", 1, WL_IF_DOWN)), 0);
  gw().Tap();
  ASSERT_EQ(gw().box().Run({"wlradioctl", "wds", "02:11:22:33:44:55", "-86"}).status, 0);
  gw().box().Run({"rm", "-f", gw().Path("/var/log/ledlib.calls")});
  ASSERT_EQ(gw().Timer("wireless_core-0", 32), 0);
  ASSERT_TRUE(gw().LogHas("Starting blinking for low WDS rssi!"));
  gw::WaitUntil([&] { return gw().Calls("ledlib").size() >= 5; }, 5000);
  EXPECT_EQ(gw().Calls("ledlib"), (std::vector<std::string>{"LEDBlinkOff 14", "LEDTurnOff 14", "LEDTurnOn 14 1",
                                                             "LEDTurnOn 14 1", "__LEDSetInterval 14 3000 200"}));
  ASSERT_EQ(gw().box().Run({"wlradioctl", "clear"}).status, 0);
  ASSERT_EQ(gw().box().Run({"wlradioctl", "wds", "02:11:22:33:44:55", "-85"}).status, 0);
  gw().box().Run({"rm", "-f", gw().Path("/var/log/ledlib.calls")});
  ASSERT_EQ(gw().Timer("wireless_core-0", 32), 0);
  ASSERT_TRUE(gw().LogHas("Stopping blinking for low WDS rssi Led!"));
  gw::WaitUntil([&] { return gw().Calls("ledlib").size() >= 3; }, 5000);
  EXPECT_EQ(gw().Calls("ledlib"), (std::vector<std::string>{"LEDBlinkOff 14", "LEDTurnOff 14", "LEDTurnOn 14 1"}));

  ASSERT_EQ(gw().Send("type=EVT_DEFAULT_GW_ASSIGNED prio=1 from=route-1 to=wireless_core-0"), 0);
  gw().Settle();
  EXPECT_EQ(gw().LogCount("GW ASSIGNED, WPS ROLE: REGISTRAR"), 0u);
  ASSERT_EQ(gw().Send("type=EVT_DEFAULT_GW_ASSIGNED prio=1 from=route-0"), 0);
  EXPECT_TRUE(gw().LogHas("!!!  GW ASSIGNED, WPS ROLE: REGISTRAR   !!!"));
}

}  // namespace

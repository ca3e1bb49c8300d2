// The wireless_wds manager from outside: orch-probe in a box with the
// emulated radio, the wireless core, the access points and the WDS links;
// the bridge manager's events and the core's broadcasts injected with the
// probe; the key tool wdskey run for real against the emulated radio.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bridge_vlan_orch.h"
#include "wl_gateway_suite.h"

namespace {

using wltest::Edit;

const char kPeer1[] = "00:11:22:33:44:01";
const char kPeer2[] = "00:11:22:33:44:02";

std::string Link(int n, int enabled, const std::string &mac, const std::string &mode = "wpa2") {
  std::string name = "wireless_wds-" + std::to_string(n);
  return "<" + name + "><settings><enabled>" + std::to_string(enabled) + "</enabled><mac>" + mac +
         "</mac><security><mode>" + mode +
         "</mode><wep><auth_type>open</auth_type><key_type>0</key_type><key_index>1</key_index><key1></key1>"
         "<key2></key2><key3></key3><key4></key4></wep></security></settings></" +
         name + ">";
}

std::string Bridge(const char *bridge, const char *member) {
  BridgeIfaceInfo_s b;
  memset(&b, 0, sizeof b);
  snprintf(b.bridge, sizeof b.bridge, "%s", bridge);
  snprintf(b.iface, sizeof b.iface, "%s", member);
  return wltest::Hex(b);
}

class WlWdsOrch : public wltest::GatewaySuite {
 protected:

  // The access points of the factory with wireless_ap-0 in wpa2 (password
  // as given; ap0_enabled 0 leaves wireless_ap-1 to configure the radio),
  // the core and the links.
  bool Boot(const std::string &links, const std::string &password = "s3cret-pass", bool ap0_enabled = true,
            const std::string &chip = "0x14E4432C", const std::string &ap0_mode = "wpa2") {
    std::string ap = gw().Factory("wireless_ap");
    size_t ap1 = ap.find("<wireless_ap-1>");
    std::string head = ap.substr(0, ap1), tail = ap.substr(ap1);
    head = Edit(head, "<mode></mode>", "<mode>" + ap0_mode + "</mode>");
    head = Edit(head, "<password></password>", "<password>" + password + "</password>");
    if (!ap0_enabled) {
      head = Edit(head, "<enabled>1</enabled>", "<enabled>0</enabled>");
      tail = Edit(tail, "<enabled>0</enabled>", "<enabled>1</enabled>");
    }
    std::string config = head + tail + "<wireless_wds>" + links + "</wireless_wds>" + gw().Factory("wireless_core");
    gw().box().Run({"sh", "-c",
                    "for i in wds0.1 wds0.2 wds0.3 wds0.4; do ip link del $i 2>/dev/null; done; wlradioctl clear; "
                    "wlradioctl set chipid " + chip});
    return gw().Boot(config,
                     {{"calstate", ""}, {"DFS_MODE", "2"}, {"FCC_REG", "0"}, {"WLAN_SEC_0", ""}, {"WLAN_KEY_0", ""}},
                     {}, "EVT_IFACE_UP EVT_IFACE_DOWN");
  }
  std::string One(const std::string &key) {
    Answer a = gw().Req({Q(key)});
    for (auto &kv : a.items)
      if (kv.first == key) return kv.second;
    return "<status " + std::to_string(a.status) + ">";
  }
  bool StateIs(const std::string &inst, const std::string &state) {
    return gw::WaitUntil([&] { return One(inst + ":state") == state; }, 30000, 50);
  }
  int Joined(const char *ifname) {
    return gw().Send(std::string("type=EVT_BRIDGE_IFACE_ADDED from=bridge_vlan-0 data=") + Bridge("br0.1", ifname));
  }
  int AuthdConfigured(const std::string &to = "") {
    return gw().Send("type=EVT_WL_AUTHD_CONFIGURED from=wireless_core-0" + (to.empty() ? "" : " to=" + to));
  }
  // Commands orch ran that start with prefix.
  size_t Ran(const std::string &prefix) { return gw().Count(prefix); }
  std::string Sh(const std::string &line) { return gw().box().Run({"sh", "-c", line}).out; }
  bool Exists(const std::string &ifname) { return gw().box().Run({"ip", "link", "show", ifname}).status == 0; }

};

// Two links under a wpa2 access point: their peers in /var/wlan.conf ahead
// of the radio section, their interfaces up after the core, keyed with the
// access point's passphrase 8 s after joining the bridge.
TEST_F(WlWdsOrch, LinksComeUpKeyedWithTheAccessPointsPassphrase) {
  ASSERT_TRUE(Boot(Link(0, 1, kPeer1) + Link(1, 1, kPeer2)));
  ASSERT_TRUE(StateIs("wireless_wds-0", "WL_IF_UP")) << gw().Log().substr(0, 3000);
  ASSERT_TRUE(StateIs("wireless_wds-1", "WL_IF_UP"));
  std::string conf = gw().Read("/var/wlan.conf");
  std::string lines = std::string("wl0_wds=") + kPeer1 + " " + kPeer2 + " \nwl0_wds_timeout=1\n";
  size_t at = conf.find(lines);
  ASSERT_NE(at, std::string::npos) << conf;
  EXPECT_LT(at, conf.find("wl_unit=0")) << "the peers come before the radio section";
  EXPECT_EQ(One("wireless_wds-0:ifname"), "wds0.1");
  EXPECT_EQ(One("wireless_wds-1:ifname"), "wds0.2");
  ASSERT_TRUE(gw::WaitUntil([&] { return Exists("wds0.1") && Exists("wds0.2"); }, 20000));
  EXPECT_FALSE(gw().Up("wds0.1")) << "not up before its key";
  EXPECT_EQ(Ran("wdskey -i wds0.1 -c CCMP"), 0u);

  ASSERT_EQ(Joined("wds0.1"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return Ran("wdskey -i wds0.1 -c CCMP") == 1 && gw().Up("wds0.1"); }, 30000))
      << gw().Log().substr(0, 3000);
  std::string key;
  for (auto &c : gw().Commands())
    if (c.find("wdskey -i wds0.1 -c CCMP") == 0) key = c;
  EXPECT_EQ(key.find(std::string("wdskey -i wds0.1 -c CCMP -k 0 -m ") + kPeer1 + " -p *"), 0u) << key;
  EXPECT_EQ(gw().Out().find("s3cret-pass"), std::string::npos);
  EXPECT_EQ(gw().Log().find("s3cret-pass"), std::string::npos);
  // The radio got the link key of that passphrase for the peer.
  std::string derived = Sh("/usr/bin/python3 -c \"import hashlib; print(hashlib.pbkdf2_hmac('sha1', "
                           "b's3cret-pass', b'KOVRANE-PSK-LNK', 1024, 16).hex())\"");
  derived.erase(derived.find_last_not_of('\n') + 1);
  // The interface comes up just before the key tool runs (0.5 s ahead).
  std::string ioctls;
  ASSERT_TRUE(gw::WaitUntil(
      [&] { return (ioctls = gw().Read("/var/log/wl_ioctl.log")).find("wds0.1 45 set 164 ") != std::string::npos; },
      20000))
      << ioctls;
  size_t set_key = ioctls.find("wds0.1 45 set 164 ");
  EXPECT_NE(ioctls.substr(set_key, ioctls.find('\n', set_key) - set_key).find(derived), std::string::npos);
  EXPECT_FALSE(gw().Up("wds0.2")) << "wds0.2 has not joined a bridge";

  // The peer's signal on the link; a failing request reads "-".
  ASSERT_EQ(gw().box().Run({"wlradioctl", "wds", kPeer1, "-70"}).status, 0);
  EXPECT_EQ(One("wireless_wds-0:rssi"), "-70");
  ASSERT_EQ(gw().box().Run({"wlradioctl", "fail", "127"}).status, 0);
  EXPECT_EQ(One("wireless_wds-0:rssi"), "-");
  ASSERT_EQ(unlink(gw().Path("/var/run/wl_fail").c_str()), 0);
  EXPECT_EQ(gw().Req({Q("wireless_wds-0:no_such_key")}).status, 1);
  EXPECT_TRUE(gw().LogHas("Query-wireless_wds-0: Invalid key no_such_key"));

  // The core goes down: key cleared, interface down, both events.
  gw().Events();
  size_t none = Ran("wdskey -i wds0.1 -c NONE -k 0");
  ASSERT_EQ(gw().Send("type=EVT_WL_CORE_DOWN from=wireless_core-0 to=wireless_wds-0"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return Ran("wdskey -i wds0.1 -c NONE -k 0") == none + 1; }, 20000));
  EXPECT_TRUE(gw::WaitUntil([&] { return Ran("wlconf wds0.1 down") >= 1; }, 20000));
  EXPECT_EQ(One("wireless_wds-0:state"), "WL_IF_DOWN");
  EXPECT_FALSE(gw().Up("wds0.1"));
  auto events = gw().Events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "EVT_IFACE_DOWN wireless_wds-0> " + wltest::Hex(wltest::Iface("wds0.1"))),
            events.end());
  // A link that is down stays down whatever hostapd reports.
  ASSERT_EQ(AuthdConfigured(), 0);
  gw().Settle();
  EXPECT_FALSE(gw().Up("wds0.1"));
}

// Fault of the old bring-up: a link whose key could not be installed was
// raised anyway. Here wireless_ap-0 is wpa2 without a passphrase, so the
// link has none either.
TEST_F(WlWdsOrch, LinkWithoutItsKeyStaysDown) {
  ASSERT_TRUE(Boot(Link(0, 1, kPeer1), ""));
  ASSERT_TRUE(StateIs("wireless_wds-0", "WL_IF_UP")) << gw().Log().substr(0, 3000);
  ASSERT_TRUE(gw::WaitUntil([&] { return Exists("wds0.1"); }, 20000));
  ASSERT_EQ(Joined("wds0.1"), 0);
  ASSERT_TRUE(gw().LogHas("Cannot set encryption to wds interface"));
  gw().Settle();
  EXPECT_FALSE(gw().Up("wds0.1"));
  EXPECT_EQ(Ran("wdskey -i wds0.1 -c CCMP"), 0u);
  ASSERT_EQ(AuthdConfigured(), 0);
  gw().Settle();
  EXPECT_FALSE(gw().Up("wds0.1"));
  EXPECT_EQ(gw().LogCount("Bringing WDS Interface Up"), 0u);

  // The same access point security broadcast again with a passphrase that
  // is too short for the key tool: the link stays down too.
  ASSERT_TRUE(Boot(Link(0, 1, kPeer1), "short", true));
  ASSERT_TRUE(StateIs("wireless_wds-0", "WL_IF_UP"));
  ASSERT_TRUE(gw::WaitUntil([&] { return Exists("wds0.1"); }, 20000));
  ASSERT_EQ(Joined("wds0.1"), 0);
  ASSERT_TRUE(gw().LogHas("Cannot set encryption to wds interface"));
  ASSERT_EQ(AuthdConfigured(), 0);
  gw().Settle();
  EXPECT_FALSE(gw().Up("wds0.1"));
}

// Chip variants: 0x710 arms timer 31 at 0 ms and does nothing on it nor on
// the broadcast; 0x168CFF1A installs the key on the broadcast with the
// interface down.
TEST_F(WlWdsOrch, ChipVariants) {
  ASSERT_TRUE(Boot(Link(0, 1, kPeer1), "s3cret-pass", true, "0x710"));
  ASSERT_TRUE(StateIs("wireless_wds-0", "WL_IF_UP"));
  ASSERT_TRUE(gw::WaitUntil([&] { return Exists("wds0.1"); }, 20000));
  ASSERT_EQ(Joined("wds0.1"), 0);
  gw().Settle();
  ASSERT_EQ(AuthdConfigured(), 0);
  gw().Settle();
  EXPECT_EQ(Ran("wdskey -i wds0.1 -c CCMP"), 0u);
  EXPECT_FALSE(gw().Up("wds0.1"));
  EXPECT_EQ(gw().LogCount("Enabling WDS Interface after authd configured"), 0u);

  ASSERT_TRUE(Boot(Link(0, 1, kPeer1), "s3cret-pass", true, "0x168CFF1A"));
  ASSERT_TRUE(StateIs("wireless_wds-0", "WL_IF_UP"));
  ASSERT_TRUE(gw::WaitUntil([&] { return Exists("wds0.1"); }, 20000));
  ASSERT_EQ(gw().box().Run({"ip", "link", "set", "wds0.1", "up"}).status, 0);
  ASSERT_EQ(AuthdConfigured(), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return Ran("wdskey -i wds0.1 -c CCMP") == 1; }, 20000));
  gw().Settle();
  EXPECT_FALSE(gw().Up("wds0.1")) << "the interface stays down on this event";
}

// A disabled link never registers and ignores the link events; a
// re-registration drops a link without the key tool.
TEST_F(WlWdsOrch, DisabledLinkAndQuietDrop) {
  ASSERT_TRUE(Boot(Link(0, 1, kPeer1) + Link(1, 0, kPeer2), "", true, "0x14E4432C", "off"));
  ASSERT_TRUE(StateIs("wireless_wds-0", "WL_IF_UP"));
  EXPECT_EQ(One("wireless_wds-1:state"), "WL_IF_DOWN");
  EXPECT_EQ(One("wireless_wds-1:ifname"), "wds0.2");
  EXPECT_EQ(gw().Read("/var/wlan.conf").find(kPeer2), std::string::npos);
  ASSERT_EQ(gw().Timer("wireless_wds-1", 31), 0);
  ASSERT_EQ(Joined("wds0.2"), 0);
  ASSERT_EQ(AuthdConfigured("wireless_wds-1"), 0);
  gw().Settle();
  EXPECT_EQ(Ran("wdskey -i wds0.2"), 0u);
  EXPECT_EQ(gw().LogCount("wireless_wds-1: Enabling WDS"), 0u);

  // A link without a key (wireless_ap-0 is open) is raised by hostapd's
  // report (other chips).
  ASSERT_TRUE(gw::WaitUntil([&] { return Exists("wds0.1"); }, 20000));
  ASSERT_EQ(AuthdConfigured(), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Up("wds0.1"); }, 20000));

  size_t none = Ran("wdskey -i wds0.1 -c NONE");
  ASSERT_EQ(gw().Send("type=EVT_WL_CORE_REQ_QUERY from=wireless_core-0 to=wireless_wds-0"), 0);
  gw().Settle();
  EXPECT_EQ(Ran("wdskey -i wds0.1 -c NONE"), none) << "no key tool on the quiet drop";
  EXPECT_FALSE(gw().Up("wds0.1"));

  // A request naming its round is answered with it (the core stopped and
  // deleted, the answer lands in the probe's tap).
  ASSERT_EQ(gw().Cmd("devmgr-0:stop_inst", "wireless_core-0"), 0);
  ASSERT_EQ(gw().Cmd("devmgr-0:delete_inst", "wireless_core-0"), 0);
  gw().Tap();
  ASSERT_EQ(gw().Send("type=EVT_WL_CORE_REQ_QUERY from=wireless_core-0 to=wireless_wds-0 data=" +
                      wltest::Hex(uint32_t{7})),
            0);
  // (The core's periodic timers outlive it and land there too.)
  auto tap = gw().Tap();
  EXPECT_EQ(std::count_if(tap.begin(), tap.end(), [](const std::string &e) { return e.rfind("EVT_WL_CORE_QUERY", 0) == 0; }),
            1)
      << ::testing::PrintToString(tap);
  EXPECT_EQ(std::count(tap.begin(), tap.end(),
                       "EVT_WL_CORE_QUERY wireless_wds-0>wireless_core-0 " + wltest::ChildHex("wds0.1", 1, WL_IF_DOWN, 7)),
            1);
}

TEST_F(WlWdsOrch, GetSetAndApply) {
  ASSERT_TRUE(Boot(Link(0, 1, kPeer1, "off"), "", true, "0x14E4432C", "off"));
  ASSERT_TRUE(StateIs("wireless_wds-0", "WL_IF_UP"));
  ASSERT_EQ(gw().Cmd("cfgmgr-0:begin_transaction", "wireless_wds-0"), 0);
  auto set = [&](const std::string &key, const std::string &value) {
    return gw().Req({{UIKEY_SET, "wireless_wds-0:" + key, value}}).status;
  };
  auto get = [&](const std::string &key) {
    Answer a = gw().Req({{UIKEY_GET, "wireless_wds-0:" + key, ""}});
    return a.status == 0 && !a.items.empty() ? a.items[0].second : "<status " + std::to_string(a.status) + ">";
  };
  const std::vector<std::pair<std::string, std::string>> good = {
      {"enabled", "1"},       {"mac", "aa:BB:cc:DD:ee:01"}, {"sec_mode", "wep"},        {"wep_auth_type", "open"},
      {"wep_key_type", "1"},  {"wep_key_index", "2"},       {"wep_key1", "abcde"},      {"wep_key2", "0123456789"},
      {"wep_key3", "abcdefghijklm"}, {"wep_key4", "0123456789abcdef0123456789"}};
  for (auto &kv : good) {
    EXPECT_EQ(set(kv.first, kv.second), 0) << kv.first;
    EXPECT_EQ(get(kv.first), kv.second) << kv.first;
  }
  const struct {
    const char *key, *value;
  } bad[] = {{"mac", "00:11:22:33:44:55;touch /tmp/x"}, {"mac", "00:11:22:33:44"}, {"mac", "00:11:22:33:44:5g"},
             {"sec_mode", "wpa3"}, {"wep_key_index", "5"}, {"wep_key1", "abcdefghijk"}, {"no_such_key", "1"}};
  for (auto &c : bad) EXPECT_EQ(set(c.key, c.value), 1) << c.key << "=" << c.value;
  EXPECT_EQ(get("mac"), "aa:BB:cc:DD:ee:01");
  EXPECT_EQ(get("no_such_key"), "<status 1>");
  EXPECT_TRUE(gw().LogHas("Error: Invalid key: no_such_key"));
  EXPECT_TRUE(gw().LogHas("wireless_wds-0 set handler: wep_key1=*****"));
  EXPECT_EQ(gw().Log().find("0123456789abcdef0123456789"), std::string::npos);
  EXPECT_TRUE(gw().LogHas("wireless_wds-0 set handler: mac=aa:BB:cc:DD:ee:01"));
  ASSERT_EQ(gw().Cmd("cfgmgr-0:end_transaction", "wireless_wds-0"), 0);

  // A refused peer stored nothing: the apply keeps the old peer, and no
  // shell ever saw the text.
  size_t restarts = gw().LogCount("Inst array cleared");
  EXPECT_EQ(gw().Cmd("wireless_wds-0:apply"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return gw().LogCount("Inst array cleared") == restarts + 1; }, 30000));
  gw().Settle();
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return gw().Read("/var/wlan.conf").find(std::string("wl0_wds=") + kPeer1 + " \n") != std::string::npos; },
      30000))
      << gw().Read("/var/wlan.conf");
  ASSERT_TRUE(StateIs("wireless_wds-0", "WL_IF_UP"));
  EXPECT_NE(access("/tmp/x", F_OK), 0);
  EXPECT_NE(access(gw().Path("/tmp/x").c_str(), F_OK), 0);
  EXPECT_EQ(gw().Cmd("wireless_wds-0:no_such_command"), 1);

  // A restored peer that is no MAC address fails the configure step.
  ASSERT_EQ(gw().Cmd("probe-0:setleaf", "wireless_wds/wireless_wds-0/settings/mac 00:11:22:33:44:55;x"), 0);
  EXPECT_EQ(gw().Cmd("wireless_wds-0:apply"), 0);
  EXPECT_TRUE(gw().LogHas("Error on configure interface!"))
      << gw().Read("/var/wlan.conf");

  // Unreadable settings: apply answers 1 and restarts nothing.
  ASSERT_TRUE(gw::WaitUntil([&] { return gw().LogCount("Inst array cleared") == restarts + 2; }, 30000));
  gw().Settle();
  ASSERT_EQ(gw().Cmd("probe-0:dropnode", "wireless_wds/wireless_wds-0/settings"), 0);
  EXPECT_EQ(gw().Cmd("wireless_wds-0:apply"), 1);
  EXPECT_TRUE(gw().LogHas("Fatal Err. Cannot read config: wireless_wds-0"));
  gw().Settle();
  EXPECT_EQ(gw().LogCount("Inst array cleared"), restarts + 2);
}

}  // namespace

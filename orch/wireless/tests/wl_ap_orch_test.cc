// The wireless_ap manager from outside: orch-probe in a namespace box with
// the emulated radio, the probe standing in for the wireless core and the
// bridge manager, and the process controller (the stand-in with the
// stand-in hostapd, or the test in its place).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>

#include "bridge_vlan_orch.h"
#include "netpayload.h"
#include "pcmsg.h"
#include "wireless_ap_orch.h"
#include "wl_core_gateway.h"
#include "wlradio/tests/wl_test_util.h"

namespace {

using wltest::Hex;
using wltest::Iface;
using EventList = std::vector<std::string>;

// One access point's element.
std::string Ap(int n, const std::string &settings) {
  std::string name = "wireless_ap-" + std::to_string(n);
  return "<" + name + ">" + (n == 0 ? "<log><level>debug</level></log>" : "") + "<settings>" + settings +
         "</settings></" + name + ">";
}

// A record the process controller got from orch.
struct PcRecord {
  uint32_t command;
  std::string instance, process;
};

// orch-probe with access points only: the probe stands in for the core
// and the bridge manager; the process controller is the stand-in ("real")
// or the test bound to its endpoint ("fake").
class Gateway : public wltest::Gateway {
 public:
  Gateway(const std::string &aps, const std::string &pc) {
    if (!Made()) return;
    if (pc == "real" && !root().StartPc()) return;
    if (pc == "fake" && CommOpen(&pc_fd_, PC_ENDPOINT) != COMM_OK) return;
    // Slow enough that a test still sees a timer pending right after the
    // event that armed it.
    int scale = static_cast<int>(3 / gw::TimeScale());
    timer_scale = scale < 1 ? 1 : scale;
    ready_ = Boot("<wireless_ap>" + aps + "</wireless_ap>", {}, {},
                  "EVT_IFACE_UP EVT_IFACE_DOWN EVT_WL_AP_SECURITY_BCAST") &&
             box().Run({"insmod", "/lib/modules/wireless/wl.ko"}).status == 0;
  }
  ~Gateway() {
    if (pc_fd_ >= 0) CommClose(pc_fd_, PC_ENDPOINT);
  }
  bool ready() const { return ready_; }
  std::string Sh(const std::string &line) { return box().Run({"sh", "-c", line}).out; }
  // An event of the core (or another generator) to an instance, or a
  // broadcast for ap < 0.
  int Core(const char *type, int ap, const std::string &data = "", const char *from = "wireless_core-0") {
    std::string words = std::string("type=") + type + " from=" + from;
    if (ap >= 0) words += " to=wireless_ap-" + std::to_string(ap);
    if (!data.empty()) words += " data=" + data;
    return Send(words);
  }
  // The probe's deliveries, then the events to the absent core.
  EventList All() {
    EventList tap = Tap(), out = Events();
    out.insert(out.end(), tap.begin(), tap.end());
    return out;
  }
  // Pending timers "<owner> <id> <period>".
  std::vector<std::string> Timers() {
    std::vector<std::string> out;
    std::string owner, id;
    for (auto &kv : Req({Q("tmrmgr-0:list")}).items) {
      const std::string &k = kv.first;
      if (k.find(".module_id") != std::string::npos) owner = kv.second;
      if (k.find(".timer_id") != std::string::npos) id = kv.second;
      if (k.find(".period") != std::string::npos) out.push_back(owner + " " + id + " " + kv.second);
    }
    return out;
  }
  bool HasTimer(const std::string &owner, int id) {
    for (auto &t : Timers())
      if (t.rfind(owner + " " + std::to_string(id) + " ", 0) == 0) return true;
    return false;
  }
  bool HasTimerPeriod(const std::string &owner, int id, int period) {
    auto t = Timers();
    return std::count(t.begin(), t.end(), owner + " " + std::to_string(id) + " " + std::to_string(period)) > 0;
  }
  // What reached the test in the controller's place.
  std::vector<PcRecord> PcRecords() {
    while (pc_fd_ >= 0) {
      struct pollfd p = {pc_fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      CommPacket_s pkt;
      if (CommRecvPacket(pc_fd_, &pkt) != COMM_OK) break;
      if (pkt.kind == COMM_KIND_PCMSG && pkt.pcmsg)
        fake_.push_back({gw_get_be32(pkt.pcmsg->command), pkt.pcmsg->instance, pkt.pcmsg->process});
      CommFreePacket(&pkt);
    }
    return fake_;
  }
  size_t Records(uint32_t command, const std::string &inst) {
    size_t n = 0;
    for (auto &r : PcRecords()) n += r.command == command && r.instance == inst && r.process == "hostapd";
    return n;
  }
  size_t Starts(const std::string &inst) { return Records(PC_CMD_START, inst); }
  // hostapd starts of an instance in the stand-in controller's journal.
  size_t JournalStarts(const std::string &inst) {
    std::string log = Read("/var/log/pc.log"), want = "\tstart\t" + inst + "\thostapd\t";
    size_t n = 0;
    for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) n++;
    return n;
  }
  // A report as the controller sends it (fake controller only).
  bool Report(const std::string &inst, const char *process, const char *key, const char *value) {
    PCMsg_s msg;
    memset(&msg, 0, sizeof msg);
    snprintf(msg.instance, sizeof msg.instance, "%s", inst.c_str());
    snprintf(msg.process, sizeof msg.process, "%s", process);
    gw_put_be32(msg.command, PC_CMD_REPORT);
    snprintf(msg.u.report.key, sizeof msg.u.report.key, "%s", key);
    snprintf(msg.u.report.value, sizeof msg.u.report.value, "%s", value);
    CommPacket_s p;
    memset(&p, 0, sizeof p);
    snprintf(p.source, sizeof p.source, PC_ENDPOINT);
    snprintf(p.destination, sizeof p.destination, "devmgr");
    p.kind = COMM_KIND_PCMSG;
    p.pcmsg = &msg;
    return CommSendPacket(pc_fd_, &p) == COMM_OK;
  }

 private:
  bool ready_ = false;
  int pc_fd_ = -1;
  std::vector<PcRecord> fake_;
};

const char kWlanKey[] = "QM8163-wlan-key"; // WLAN_KEY_0 of bootenv.default

std::string Acl(const std::string &items, int mode = 0) {
  return "<acl><mode>" + std::to_string(mode) + "</mode><acl_list>" + items + "</acl_list></acl>";
}

std::string Wpa(const std::string &mode, const std::string &password) {
  return "<security>" + (mode.empty() ? "" : "<mode>" + mode + "</mode>") +
         "<wpa><auth_type>0</auth_type>" + password + "<rekey_interval>3600</rekey_interval>"
         "<wpa2_rsn_preauth>1</wpa2_rsn_preauth><radius><addr>10.0.0.9</addr><port>1812</port>"
         "<key>radius-secret</key><reauth_period>600</reauth_period></radius></wpa></security>";
}

std::string Wep(const std::string &mode) {
  return "<security><mode>" + mode + "</mode><wep><auth_type>restricted</auth_type><key_type>1</key_type>"
         "<key_index>2</key_index><key1>abcde</key1><key2>fghij</key2><key3>klmno</key3><key4>pqrst</key4>"
         "</wep><wpa><auth_type>0</auth_type><password>not-for-wep</password></wpa></security>";
}

std::string Settings(int enabled, const std::string &ssid, const std::string &security,
                     const std::string &acl = Acl("")) {
  return "<enabled>" + std::to_string(enabled) + "</enabled><ssid>" + ssid +
         "</ssid><frag_thres>2346</frag_thres><beacon_int>100</beacon_int><tx_rate>auto</tx_rate>" + security + acl;
}

WirelessChildInfo_s Child(const char *ifname, uint32_t state) {
  WirelessChildInfo_s c;
  memset(&c, 0, sizeof c);
  snprintf(c.ifname, sizeof c.ifname, "%s", ifname);
  c.if_state = state;
  return c;
}

std::string Bridge(const char *bridge, const char *member) {
  BridgeIfaceInfo_s b;
  memset(&b, 0, sizeof b);
  snprintf(b.bridge, sizeof b.bridge, "%s", bridge);
  snprintf(b.iface, sizeof b.iface, "%s", member);
  return Hex(b);
}

std::string ModulesLoaded(uint8_t wps) {
  WirelessCoreInfo_s info;
  memset(&info, 0, sizeof info);
  info.wps_enabled = wps;
  return Hex(info);
}

WirelessApSecurity_s Security(const char *mode, const char *ssid) {
  WirelessApSecurity_s s;
  memset(&s, 0, sizeof s);
  snprintf(s.sec_mode, sizeof s.sec_mode, "%s", mode);
  memcpy(s.ssid, ssid, strnlen(ssid, sizeof s.ssid));
  return s;
}

WirelessApSecurity_s WpaSecurity(const char *ssid, const char *password) {
  WirelessApSecurity_s s = Security("wpa2", ssid);
  snprintf(s.wpa.password, sizeof s.wpa.password, "%s", password);
  s.wpa.rekey_interval = 3600;
  s.wpa.wpa2_rsn_preauth = 1;
  return s;
}

// Appends what the core adds at its first child report: the radio's
// virtual interfaces, which "wlconf wl0 up" then makes.
void RadioUp(Gateway &g) {
  g.Sh("echo 'wl0_vifs=wl0.1 wl0.2 wl0.3 wl0.5' >> \"$GW_ROOT/var/wlan.conf\"; wlconf wl0 up");
}

// The interface's flags as "ip link" shows them: up, promiscuous, all-multicast.
bool Flags(Gateway &g, const char *ifname) {
  std::string l = g.Sh(std::string("ip -o link show ") + ifname);
  size_t from = l.find('<'), to = l.find('>');
  if (from == std::string::npos || to == std::string::npos) return false;
  std::string flags = "," + l.substr(from + 1, to - from - 1) + ",";
  return flags.find(",UP,") != std::string::npos && flags.find(",PROMISC,") != std::string::npos &&
         flags.find(",ALLMULTI,") != std::string::npos;
}

bool IsUp(Gateway &g, const char *ifname) {
  std::string l = g.Sh(std::string("ip -o link show ") + ifname);
  size_t from = l.find('<'), to = l.find('>');
  return from != std::string::npos && to != std::string::npos &&
         ("," + l.substr(from + 1, to - from - 1) + ",").find(",UP,") != std::string::npos;
}

// Bring-up with the stand-in controller and hostapd: registration, the
// interface steps on the core's events, and timer 31: 25 s + k after the
// interface came up, 5 s + k after it joined its bridge, none once the
// interface went down in between.
TEST(WirelessAp, BringUpAndAuthenticatorStart) {
  Gateway g(Ap(0, Settings(1, "main", "<security><wpa><auth_type>0</auth_type></wpa></security>")) +
                Ap(1, Settings(1, "guest", "<security><mode>off</mode></security>")) +
                Ap(2, Settings(1, "second", Wpa("wpa2", "<password>second-pass</password>"))) +
                Ap(3, Settings(1, "third", Wpa("wpa2", "<password>third-pass</password>"))),
            "real");
  ASSERT_TRUE(g.ready()) << g.Read("/tmp/orch.err");

  // Registration at start: one query per enabled access point.
  EventList ev = g.All();
  for (int n = 0; n < 4; n++) {
    const char *ifn[] = {"wl0", "wl0.1", "wl0.2", "wl0.3"};
    std::string want = "EVT_WL_CORE_QUERY wireless_ap-" + std::to_string(n) + ">wireless_core-0 " +
                       Hex(Child(ifn[n], WL_IF_DOWN));
    EXPECT_EQ(std::count(ev.begin(), ev.end(), want), 1) << want;
  }

  // Modules loaded: each BSS section in order of the answers, then
  // IFACE_CREATED back to the core.
  for (int n = 0; n < 4; n++) ASSERT_EQ(g.Core("EVT_WL_MODULES_LOADED", n, ModulesLoaded(1)), 0);
  ev = g.All();
  for (const char *ifn : {"wl0", "wl0.1", "wl0.2", "wl0.3"}) {
    std::string n = std::string(ifn) == "wl0" ? "0" : std::string(ifn).substr(4);
    std::string want = "EVT_WL_IFACE_CREATED wireless_ap-" + n + ">wireless_core-0 " +
                       Hex(Child(ifn, WL_IF_CONFIGURED));
    EXPECT_EQ(std::count(ev.begin(), ev.end(), want), 1) << want;
  }
  std::string conf = g.Read("/var/wlan.conf");
  size_t s0 = conf.find("wl0_ssid=main\n"), s1 = conf.find("wl0.1_ssid=guest\n"),
         s2 = conf.find("wl0.2_ssid=second\n"), s3 = conf.find("wl0.3_ssid=third\n");
  ASSERT_NE(s3, std::string::npos) << conf;
  EXPECT_LT(s0, s1);
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, s3);

  // Core up: each interface up with its flags, announced, reported, and
  // its hostapd start armed at 25 s + k (each timer read right after the
  // event that armed it). wl0.2 and wl0.3 join br0: 5 s + k; then wl0.3
  // goes down before its timer expires: nothing is started for it.
  RadioUp(g);
  for (int n = 0; n < 4; n++) {
    std::string inst = "wireless_ap-" + std::to_string(n);
    ASSERT_EQ(g.Core("EVT_WL_CORE_UP", n), 0);
    g.Settle();
    EXPECT_TRUE(g.HasTimerPeriod(inst, 31, 25 + n)) << inst;
    if (n < 2) continue;
    std::string ifn = "wl0." + std::to_string(n);
    ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_ADDED", n, Bridge("br0", ifn.c_str()), "bridge_vlan-0"), 0);
    g.Settle();
    EXPECT_TRUE(g.HasTimerPeriod(inst, 31, 5 + n)) << inst;
  }
  ASSERT_EQ(g.Core("EVT_WL_CORE_DOWN", 3), 0);
  g.Settle();
  EXPECT_FALSE(g.HasTimer("wireless_ap-3", 31));
  ev = g.All();
  for (const char *ifn : {"wl0", "wl0.1", "wl0.2", "wl0.3"}) {
    std::string n = std::string(ifn) == "wl0" ? "0" : std::string(ifn).substr(4);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "EVT_IFACE_UP wireless_ap-" + n + "> " + Hex(Iface(ifn))), 1) << ifn;
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "EVT_WL_IFACE_UP wireless_ap-" + n + ">wireless_core-0"), 1) << ifn;
    if (n != "3") {
      EXPECT_TRUE(Flags(g, ifn)) << g.Sh(std::string("ip -o link show ") + ifn);
    }
  }
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "EVT_IFACE_DOWN wireless_ap-3> " + Hex(Iface("wl0.3"))), 1);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "EVT_WL_IFACE_DOWN wireless_ap-3>wireless_core-0"), 1);
  std::string calls = g.Read("/var/log/wlconf.calls");
  EXPECT_NE(calls.find("wlconf\twl0\tup"), std::string::npos) << calls;
  EXPECT_NE(calls.find("wlconf\twl0.1\tstart"), std::string::npos) << calls;
  EXPECT_NE(g.Read("/tmp/orch.out").find("\033[32;2mHOSTAPD Enters EVT_BRIDGE_IFACE_ADDED\n\033[0m"),
            std::string::npos);

  // The bridged one starts first, with its bridge; then wl0 unbridged;
  // the open guest network needs none.
  ASSERT_TRUE(gw::WaitUntil([&] { return g.JournalStarts("wireless_ap-2") == 1; }, 20000, 50));
  EXPECT_NE(g.Read("/var/hostapd.conf.wl0.2").find("bridge=br0\n"), std::string::npos);
  ASSERT_TRUE(gw::WaitUntil([&] { return g.JournalStarts("wireless_ap-0") == 1; }, 30000, 50));
  EXPECT_EQ(g.Read("/var/hostapd.conf.wl0").find("bridge="), std::string::npos);
  ASSERT_TRUE(gw::WaitUntil([&] { return !g.HasTimer("wireless_ap-1", 31); }, 30000, 50));
  g.Settle();
  EXPECT_EQ(g.JournalStarts("wireless_ap-1"), 0u);
  EXPECT_EQ(g.JournalStarts("wireless_ap-3"), 0u);
  EXPECT_EQ(g.JournalStarts("wireless_ap-2"), 1u);
}

// The event table with the test as the process controller: reading of the
// settings as the security broadcast and /var/wlan.conf show them, the
// refusals, the bridge events, the WEP re-apply, the chip-specific steps
// after the authenticator start, and the reports of hostapd.
TEST(WirelessAp, EventTableReadingAndReports) {
  std::string acl;
  for (int i = 0; i < 40; i++) {
    char mac[18];
    snprintf(mac, sizeof mac, "00:11:22:33:44:%02X", i);
    acl += i == 3 ? "<item></item><item/>" : "";
    acl += std::string("<item>") + mac + "</item>";
  }
  Gateway g(Ap(0, Settings(1, "main", "<security><wpa><auth_type>0</auth_type><rekey_interval>3600</rekey_interval>"
                                      "<wpa2_rsn_preauth>1</wpa2_rsn_preauth></wpa></security>",
                           Acl(acl, 1))) +
                Ap(1, Settings(1, "guest", Wpa("wpa2", ""))) + Ap(2, Settings(1, "home", Wep("wep"))) +
                Ap(3, Settings(1, "caps", Wep("WEP"))) + Ap(4, Settings(0, "off", "")) +
                Ap(5, Settings(1, "tab\there", "")),
            "fake");
  ASSERT_TRUE(g.ready()) << g.Read("/tmp/orch.err");
  EventList ev = g.All();
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string &e) { return e.rfind("EVT_WL_CORE_QUERY", 0) == 0; }),
            5);

  for (int n = 0; n <= 5; n++) ASSERT_EQ(g.Core("EVT_WL_MODULES_LOADED", n, ModulesLoaded(1)), 0);
  ev = g.All();
  // wireless_ap-0 without a mode or password: WLAN_SEC_0 and WLAN_KEY_0;
  // wireless_ap-1 keeps an empty password; "wep" carries its WEP block and
  // a zero WPA block; "WEP" reads no block.
  WirelessApSecurity_s home = Security("wep", "home");
  snprintf(home.wep.auth_type, sizeof home.wep.auth_type, "restricted");
  home.wep.key_type = 1;
  home.wep.key_index = 2;
  const char *keys[] = {"abcde", "fghij", "klmno", "pqrst"};
  for (int i = 0; i < 4; i++) snprintf(home.wep.keys[i], sizeof home.wep.keys[i], "%s", keys[i]);
  const std::string bcast = "EVT_WL_AP_SECURITY_BCAST wireless_ap-";
  std::vector<std::string> want = {
      bcast + "0> " + Hex(WpaSecurity("main", kWlanKey)),
      bcast + "1> " + Hex(WpaSecurity("guest", "")),
      bcast + "2> " + Hex(home),
      bcast + "3> " + Hex(Security("WEP", "caps")),
  };
  for (const auto &w : want) EXPECT_EQ(std::count(ev.begin(), ev.end(), w), 1) << w.substr(0, 200);
  EXPECT_EQ(Hex(home).size(), 2048u);
  for (const char *who : {"wireless_ap-4", "wireless_ap-5"})
    for (const auto &e : ev)
      EXPECT_TRUE(e.find("EVT_WL_IFACE_CREATED " + std::string(who)) == std::string::npos &&
                  e.find("EVT_WL_AP_SECURITY_BCAST " + std::string(who)) == std::string::npos)
          << e;
  // The disabled one is refused; a value the BSS writer refuses leaves
  // wl0.5 created, then down.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "EVT_IFACE_DOWN wireless_ap-5> " + Hex(Iface("wl0.5"))), 1);
  std::string log = g.Log();
  EXPECT_NE(log.find("Error: wl iface is not enabled, but tried to get up!"), std::string::npos);
  EXPECT_NE(log.find("Error on configure interface!"), std::string::npos);
  EXPECT_NE(log.find("Cannot get the interface configured. Error on current state: 2"), std::string::npos);
  EXPECT_NE(log.find("Cannot get the interface configured. Error on current state: 0"), std::string::npos);
  EXPECT_EQ(log.find(kWlanKey), std::string::npos);
  // The first 32 non-empty items of the access list.
  std::string conf = g.Read("/var/wlan.conf");
  std::string maclist;
  for (int i = 0; i < 32; i++) {
    char mac[19];
    snprintf(mac, sizeof mac, "00:11:22:33:44:%02X ", i);
    maclist += mac;
  }
  EXPECT_NE(conf.find("wl0_maclist=" + maclist + "\n"), std::string::npos) << conf;

  // Again on a configured interface: no new reading, the same answers.
  ASSERT_EQ(g.Core("EVT_WL_MODULES_LOADED", 1, ModulesLoaded(1)), 0);
  ev = g.All();
  EXPECT_EQ(ev, (EventList{bcast + "1> " + Hex(WpaSecurity("guest", "")),
                        "EVT_WL_IFACE_CREATED wireless_ap-1>wireless_core-0 " + Hex(Child("wl0.1", WL_IF_CONFIGURED))}));
  EXPECT_EQ(g.Read("/var/wlan.conf"), conf);

  // Interface queries: no answer until up. Core up on a down interface:
  // refused, nothing to the core.
  ASSERT_EQ(g.Send("type=EVT_QUERY_IFACE from=probe-0 to=wireless_ap-0"), 0);
  ASSERT_EQ(g.Core("EVT_WL_CORE_UP", 4), 0);
  EXPECT_EQ(g.All(), EventList{});
  EXPECT_NE(g.Log().find("Error on current state: 0"), std::string::npos);
  RadioUp(g);
  ASSERT_EQ(g.Core("EVT_WL_CORE_UP", 0), 0);
  g.Settle();
  EXPECT_TRUE(g.HasTimerPeriod("wireless_ap-0", 31, 25));
  for (int n = 1; n <= 3; n++) ASSERT_EQ(g.Core("EVT_WL_CORE_UP", n), 0);
  g.All();
  ASSERT_EQ(g.Send("type=EVT_QUERY_IFACE from=probe-0 to=wireless_ap-0"), 0);
  EXPECT_EQ(g.All(), EventList{"EVT_IFACE_UP wireless_ap-0>probe-0 " + Hex(Iface("wl0"))});

  // Bridge events: another member, an interface not up, another bridge.
  ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_ADDED", 0, Bridge("br0", "wl0.1"), "bridge_vlan-0"), 0);
  ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_ADDED", 4, Bridge("br0", "wl0.4"), "bridge_vlan-0"), 0);
  g.Settle();
  EXPECT_FALSE(g.HasTimerPeriod("wireless_ap-0", 31, 5));
  EXPECT_NE(g.Log().find("Interface is not up, discarding bridge event"), std::string::npos);
  ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_ADDED", 0, Bridge("br0", "wl0"), "bridge_vlan-0"), 0);
  ASSERT_EQ(g.Core("EVT_BRIDGE_DELETED", 0, Bridge("br9", ""), "bridge_vlan-0"), 0);
  g.Settle();
  EXPECT_TRUE(g.HasTimerPeriod("wireless_ap-0", 31, 5));
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Starts("wireless_ap-0") == 1; }, 20000, 50));
  size_t stops = 0;
  stops = g.Records(PC_CMD_STOP, "wireless_ap-0");

  // Reports: an exit is logged and hostapd started again; another process
  // is not ours; an unknown key is logged only.
  ASSERT_TRUE(g.Report("wireless_ap-0", "hostapd", "exit", "3"));
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Starts("wireless_ap-0") == 2; }, 10000, 20));
  ASSERT_TRUE(g.Report("wireless_ap-0", "udhcpc", "exit", "4"));
  ASSERT_TRUE(g.Report("wireless_ap-0", "hostapd", "foo", "bar"));
  g.Settle();
  log = g.Log();
  EXPECT_NE(log.find("Authenticator exited with code=3"), std::string::npos);
  EXPECT_EQ(log.find("Authenticator exited with code=4"), std::string::npos);
  EXPECT_NE(log.find("Authenticator exited with unhandled signal=bar\nWon't be restarted!"), std::string::npos);
  EXPECT_EQ(g.Starts("wireless_ap-0"), 2u);
  // A "stop" ends a hostapd the access point stopped itself, a start having
  // followed: logged, neither restarted nor counted.
  ASSERT_TRUE(g.Report("wireless_ap-0", "hostapd", "stop", "15"));
  g.Settle();
  EXPECT_NE(g.Log().find("Authenticator exited with signal=15"), std::string::npos);
  EXPECT_EQ(g.Starts("wireless_ap-0"), 2u);

  // Leaving the bridge stops hostapd and lowers the interface; its state
  // stays up.
  ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_DELETED", -1, Bridge("br0", "wl0"), "bridge_vlan-0"), 0);
  g.Settle();
  size_t now = 0;
  now = g.Records(PC_CMD_STOP, "wireless_ap-0");
  EXPECT_EQ(now, stops + 1);
  EXPECT_NE(g.Log().find("Bridge [br0] deleted us. We are [wl0]. Stopping Authenticator!"), std::string::npos);
  EXPECT_FALSE(IsUp(g, "wl0"));
  ASSERT_EQ(g.Send("type=EVT_QUERY_IFACE from=probe-0 to=wireless_ap-0"), 0);
  EXPECT_EQ(g.All(), EventList{"EVT_IFACE_UP wireless_ap-0>probe-0 " + Hex(Iface("wl0"))});

  // hostapd ready: the WEP lines again, except on the chip 0x14E4432C.
  ASSERT_EQ(g.Send("type=EVT_WL_AUTHD_CONFIGURED from=wireless_core-0"), 0);
  g.Settle();
  EXPECT_EQ(g.LogCount("WEP Parameters set."), 0u);
  g.box().Run({"wlradioctl", "set", "chipid", "0x14E44318"});
  ASSERT_EQ(g.Send("type=EVT_WL_AUTHD_CONFIGURED from=wireless_core-0"), 0);
  g.Settle();
  EXPECT_EQ(g.LogCount("WEP Parameters set."), 1u);
  EXPECT_EQ(g.LogCount("wireless_ap-2: WEP Parameters set."), 1u);
  EXPECT_GT(g.Read("/var/wlan.conf").size(), conf.size());

  // After the authenticator start: the transmit antenna on 0x14E44315,
  // the private tool's lines on 0x710 (RTSCTS 5, no AGGR).
  g.box().Run({"wlradioctl", "set", "chipid", "0x14E44315"});
  ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_ADDED", 2, Bridge("br0", "wl0.2"), "bridge_vlan-0"), 0);
  auto ran = [&](const std::string &line) {
    auto c = g.Commands();
    return std::count(c.begin(), c.end(), line) > 0;
  };
  // The number the BSS writer chose from the core's transmit-antenna
  // setting, absent here.
  ASSERT_TRUE(gw::WaitUntil([&] { return ran("wl txant 0"); }, 20000, 50)) << g.Read("/tmp/orch.out");
  ASSERT_TRUE(g.SetBootVar("RTSCTS", "5"));
  g.box().Run({"wlradioctl", "set", "chipid", "0x710"});
  ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_ADDED", 3, Bridge("br0", "wl0.3"), "bridge_vlan-0"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return ran("iwpriv wifi0 ba_control 65535"); }, 20000, 50));
  EXPECT_TRUE(ran("iwpriv wifi0 set_rtscts 5"));

  // Events it does not handle.
  ASSERT_EQ(g.Core("EVT_PRODUCT_MODE_AP", 0), 0);
  g.Settle();
  EXPECT_NE(g.Log().find("Unsupported Event(EVT_PRODUCT_MODE_AP)"), std::string::npos);

  // Core down, twice: the second finds it down and still answers.
  g.All();
  ASSERT_EQ(g.Core("EVT_WL_CORE_DOWN", 0), 0);
  ASSERT_EQ(g.Core("EVT_WL_CORE_DOWN", 0), 0);
  ev = g.All();
  EXPECT_EQ(ev, (EventList{"EVT_IFACE_DOWN wireless_ap-0> " + Hex(Iface("wl0")),
                        "EVT_WL_IFACE_DOWN wireless_ap-0>wireless_core-0",
                        "EVT_WL_IFACE_DOWN wireless_ap-0>wireless_core-0"}));
  EXPECT_NE(g.Log().find("Wireless Ap interface is in the same state 0"), std::string::npos);
  EXPECT_FALSE(g.HasTimer("wireless_ap-0", 31));

  // Asked to register again: every enabled one reads its settings and
  // queries the core.
  ASSERT_EQ(g.Send("type=EVT_WL_CORE_REQ_QUERY from=wireless_core-0"), 0);
  ev = g.All();
  EXPECT_EQ(std::count(ev.begin(), ev.end(),
                       "EVT_WL_CORE_QUERY wireless_ap-0>wireless_core-0 " + Hex(Child("wl0", WL_IF_DOWN))),
            1);
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string &e) { return e.rfind("EVT_WL_CORE_QUERY", 0) == 0; }),
            5);
  // A request naming its round is answered with it.
  ASSERT_EQ(g.Core("EVT_WL_CORE_REQ_QUERY", 0, Hex(uint32_t{7})), 0);
  WirelessChildInfo_s echoed = Child("wl0", WL_IF_DOWN);
  echoed.round = 7;
  EXPECT_EQ(g.All(), (EventList{"EVT_WL_CORE_QUERY wireless_ap-0>wireless_core-0 " + Hex(echoed)}));
}

// The WPA password as the access point reads it: 8 to 63 characters are a
// passphrase, 64 hexadecimal digits a raw key; anything else is refused
// whole (logged, the security in use kept, nothing cut) and Debian's
// hostapd takes every file written.
// A crash loop of one access point's hostapd: five ends are restarted, the
// sixth takes that access point down with no start; the other keeps its
// hostapd and stays up. An apply raises it again with all its restarts.
TEST(WirelessAp, CrashLoopTakesOnlyThatAccessPointDown) {
  Gateway g(Ap(0, Settings(1, "main", Wpa("wpa2", "<password>main-pass-1</password>"))) +
                Ap(1, Settings(1, "guest", Wpa("wpa2", "<password>guest-pass-1</password>"))),
            "fake");
  ASSERT_TRUE(g.ready()) << g.Read("/tmp/orch.err");
  for (int n = 0; n < 2; n++) ASSERT_EQ(g.Core("EVT_WL_MODULES_LOADED", n, ModulesLoaded(1)), 0);
  RadioUp(g);
  for (int n = 0; n < 2; n++) {
    ASSERT_EQ(g.Core("EVT_WL_CORE_UP", n), 0);
    ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_ADDED", n, Bridge("br0", n ? "wl0.1" : "wl0"), "bridge_vlan-0"), 0);
  }
  g.All();
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Starts("wireless_ap-0") == 1 && g.Starts("wireless_ap-1") == 1; }, 30000,
                            50));
  auto state = [&](const char *inst) {
    Answer a = g.Req({Q(std::string(inst) + ":state")});
    return a.items.empty() ? std::string("<none>") : a.items[0].second;
  };
  for (int i = 1; i <= 6; i++) {
    ASSERT_TRUE(g.Report("wireless_ap-1", "hostapd", "signal", "9")) << i;
    g.Settle();
    if (i < 6) {
      ASSERT_TRUE(gw::WaitUntil([&] { return g.Starts("wireless_ap-1") == 1u + i; }, 10000, 20)) << i;
    }
  }
  EXPECT_EQ(state("wireless_ap-1"), "WL_IF_DOWN");
  EXPECT_TRUE(g.LogHas("wireless_ap-1: hostapd of wl0.1 ended too often; the access point is taken down"));
  g.Settle();
  EXPECT_EQ(g.Starts("wireless_ap-1"), 6u);
  EXPECT_EQ(state("wireless_ap-0"), "WL_IF_UP");
  EXPECT_EQ(g.Starts("wireless_ap-0"), 1u);
  EXPECT_EQ(g.Records(PC_CMD_STOP, "wireless_ap-0"), 0u);

  // The apply (the radio's restart played by the probe): the next end is
  // restarted.
  ASSERT_EQ(g.Cmd("wireless_ap-1:apply"), 0);
  ASSERT_EQ(g.Core("EVT_WL_MODULES_LOADED", 1, ModulesLoaded(1)), 0);
  ASSERT_EQ(g.Core("EVT_WL_CORE_UP", 1), 0);
  ASSERT_EQ(g.Core("EVT_BRIDGE_IFACE_ADDED", 1, Bridge("br0", "wl0.1"), "bridge_vlan-0"), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Starts("wireless_ap-1") == 7; }, 30000, 50)) << state("wireless_ap-1");
  ASSERT_TRUE(g.Report("wireless_ap-1", "hostapd", "signal", "9"));
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Starts("wireless_ap-1") == 8; }, 10000, 20)) << state("wireless_ap-1");
  EXPECT_EQ(state("wireless_ap-1"), "WL_IF_UP");
}

TEST(WirelessAp, WpaPasswordIsAPassphraseOrAKey) {
  const std::string first = "first-pass-1", hex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789",
                    pass63(63, 'p'), refusal = ": the WPA password is neither 8 to 63 printable characters nor 64 "
                                               "hexadecimal digits; security left as it was";
  ASSERT_EQ(hex64.size(), 64u);
  Gateway g(Ap(0, Settings(1, "home", Wpa("wpa2", "<password>" + first + "</password>"))) +
                Ap(1, Settings(1, "guest", Wpa("wpa2", "<password>" + std::string(300, 'g') + "</password>"))),
            "fake");
  ASSERT_TRUE(g.ready()) << g.Read("/tmp/orch.err");
  const std::string bcast = "EVT_WL_AP_SECURITY_BCAST wireless_ap-";
  for (int n = 0; n < 2; n++) ASSERT_EQ(g.Core("EVT_WL_MODULES_LOADED", n, ModulesLoaded(0)), 0);
  EventList ev = g.All();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), bcast + "0> " + Hex(WpaSecurity("home", first.c_str()))), 1);
  // A first reading has no security to keep: the mode stays, with no key,
  // rather than an open network.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), bcast + "1> " + Hex(WpaSecurity("guest", ""))), 1);
  EXPECT_TRUE(g.LogHas("wireless_ap-1" + refusal));

  struct Case {
    std::string value, kept;  // the leaf, the password then in use
    const char *line;         // its line in hostapd's file
  } cases[] = {
      {std::string(64, 'g'), first, "wpa_passphrase="}, {std::string(65, 'g'), first, "wpa_passphrase="},
      {std::string(300, 'g'), first, "wpa_passphrase="}, {hex64, hex64, "wpa_psk="},
      {std::string(64, 'g'), hex64, "wpa_psk="},         {pass63, pass63, "wpa_passphrase="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value.substr(0, 8) + " x" + std::to_string(c.value.size()));
    ASSERT_EQ(g.Cmd("probe-0:setleaf", "wireless_ap/wireless_ap-0/settings/security/wpa/password " + c.value), 0);
    // Down and configured again: the settings are read anew.
    ASSERT_EQ(g.Core("EVT_WL_CORE_DOWN", 0), 0);
    ASSERT_EQ(g.Core("EVT_WL_MODULES_LOADED", 0, ModulesLoaded(0)), 0);
    ev = g.All();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), bcast + "0> " + Hex(WpaSecurity("home", c.kept.c_str()))), 1);
    std::string text = g.Read("/var/hostapd.conf.wl0");
    EXPECT_NE(text.find("\n" + std::string(c.line) + c.kept + "\n"), std::string::npos) << text;
    if (c.value != c.kept) {
      EXPECT_TRUE(g.LogHas("wireless_ap-0" + refusal));
    }
    // No line but the probe's own request shows the value.
    std::istringstream log(g.Log());
    for (std::string l; std::getline(log, l);)
      if (l.find(c.value) != std::string::npos) {
        EXPECT_NE(l.find("probe-0 for setleaf:"), std::string::npos) << l;
      }

    std::string out = wltest::DebianHostapd(text, g.root().Root(), "wl0", g.root().Root() + "/tmp/deb.conf");
    EXPECT_EQ(wltest::HostapdComplaints(out), std::vector<std::string>{}) << out;
    EXPECT_EQ(out.find("errors found in configuration file"), std::string::npos) << out;
    EXPECT_NE(out.find("Configuration file: "), std::string::npos) << out;
  }
}

}  // namespace

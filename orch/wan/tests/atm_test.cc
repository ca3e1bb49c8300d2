// The ATM chain from outside: orch-probe runs in a namespace box made for
// its device root; the probe sends the DSL line's events in the name of
// "dsl-0" and records what pvc-N and rfc2684-N send; the stand-ins xtmctl,
// nasd and the emulated xtm control device leave their records under the
// root, and the box shows the network devices and processes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace {

using orchtest::Hex;

std::string IfaceHex(const char *name) {
  IfaceInfo_s f;
  std::memset(&f, 0, sizeof f);
  PayloadSetText(f.ifname, sizeof f.ifname, name);
  f.wan = 1;
  return Hex(&f, sizeof f);
}

std::string Pvc(const std::string &name, const std::string &vpi, const std::string &vci,
                const std::string &cls = "UBR", const std::string &rates = "<pcr>0</pcr><scr>0</scr><mbs>0</mbs>") {
  return "<" + name + "><settings><name>" + name + "</name><vpi>" + vpi + "</vpi><vci>" + vci +
         "</vci><traffic_class>" + cls + "</traffic_class>" + rates + "</settings></" + name + ">";
}

const char kLogger[] =
    "<logger><logger-0><log><level>debug</level></log><settings><count>1000</count><output>"
    "<fileSystem><enable>0</enable></fileSystem><syslog><enable>0</enable></syslog>"
    "<console><enable>0</enable></console></output></settings></logger-0></logger>";

// The DSL connection wan-0 over pvc-0 and rfc2684-0.
const char kWan[] =
    "<wan><wan-0><settings><enabled>1</enabled><l2type>dsl</l2type><linktype>dhcp</linktype>"
    "<l2device>dsl-0</l2device><entities><pvc>pvc-0</pvc><rfc2684>rfc2684-0</rfc2684>"
    "<dhcpc>dhcpc-0</dhcpc></entities></settings></wan-0></wan>";

// orch-probe over a factory configuration of the given manager elements.
class Gateway {
 public:
  explicit Gateway(const std::string &elements, bool driver = true) {
    if (!root_.Made()) return;
    std::ofstream(root_.Root() + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config>" << kLogger << elements << "</config>\n";
    if (!driver) unlink((root_.Root() + "/dev/bcmxtmcfg0").c_str());
    ready_ = root_.Start(ORCH_PROBE_BIN);
  }
  bool ready() const { return ready_; }
  OrchRoot &root() { return root_; }
  gw::NsBox &box() { return root_.Box(); }

  // A request waits while orch runs the xtm tool's commands one by one,
  // which takes seconds on a loaded machine.
  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(30000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  int Set(const std::string &key, const std::string &value) { return Req({{UIKEY_SET, key, value}}).status; }
  std::string Query(const std::string &key) {
    Answer a = Req({Q(key)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  // Waits until every event queued so far, and what it caused, is handled:
  // a marker of the lowest priority reaches the probe after all of them.
  void Settle() {
    std::string from = "mark-" + std::to_string(marks_++);
    Send("type=EVT_ROUTE_ENTRY prio=0 from=" + from + " to=probe-0");
    EXPECT_TRUE(gw::WaitUntil(
        [&] { return Joined("events").find("generator=" + from + " ") != std::string::npos; }, 60000, 20))
        << "the queue did not settle (" << from << ")";
  }
  std::string Joined(const std::string &what) {
    std::string all;
    for (size_t first = 0;;) {
      Answer a = Req({Q("probe-0:" + what, std::to_string(first))});
      if (a.items.empty()) break;
      for (auto &kv : a.items) all += kv.second + "\n";
      first += a.items.size();
    }
    return all;
  }
  std::string Log() {
    std::string all;
    for (auto &kv : Req({Q("logger-0:getlog", "1000")}).items) all += kv.second + "\n";
    return all;
  }
  // The xtmctl calls, each argument vector after "xtmctl" joined by blanks.
  std::vector<std::string> Xtmctl() {
    std::vector<std::string> out;
    for (auto &call : gw::ParseCallLog(root_.Read("/var/log/xtmctl.calls"))) {
      std::string line;
      for (size_t i = 1; i < call.argv.size(); i++) line += (i > 1 ? " " : "") + call.argv[i];
      out.push_back(line);
    }
    return out;
  }
  std::vector<gw::LoggedCall> Nasd() { return gw::ParseCallLog(root_.Read("/var/log/nasd.calls")); }
  // Processes of the box named nasd, zombies included.
  int NasdCount() {
    gw::NsResult r = box().Run({"sh", "-c", "cat /proc/[0-9]*/comm 2>/dev/null | grep -cx nasd"});
    return std::atoi(r.out.c_str());
  }
  bool WaitNasd(int n) { return gw::WaitUntil([&] { return NasdCount() == n; }, 20000, 20); }
  std::string Link(const std::string &dev) { return box().Run({"ip", "-o", "link", "show", dev}).out; }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
  int marks_ = 0;
};

int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Commits a setting and restarts the instance, which reads it at start.
void Restart(Gateway &g, const std::string &inst, const std::string &key, const std::string &value) {
  ASSERT_EQ(g.Req({C("cfgmgr-0:begin_transaction", inst), {UIKEY_SET, inst + ":" + key, value},
                   C("cfgmgr-0:commit", inst), C("cfgmgr-0:end_transaction", inst)})
                .status,
            0);
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", inst), 0);
  ASSERT_EQ(g.Cmd("devmgr-0:start_inst", inst), 0);
}

TEST(Pvc, ApplySetAndDefaults) {
  Gateway g("<pvc>" + Pvc("pvc-0", "8", "35") + Pvc("pvc-1", "8", "35") + "</pvc>");
  ASSERT_TRUE(g.ready());
  // The start asks the line for its state.
  g.Settle();
  EXPECT_NE(g.Joined("tap").find("type=EVT_QUERY_DSL_LINK generator=pvc-0 destination=dsl-0 size=0"),
            std::string::npos);

  // Duplicates, by the stored configuration.
  EXPECT_EQ(g.Cmd("pvc-0:apply"), 1);
  EXPECT_NE(g.Log().find("VPI/VCI duplication detected, VPI:8 VCI:35"), std::string::npos);
  ASSERT_EQ(g.Req({C("cfgmgr-0:begin_transaction", "pvc-1"), {UIKEY_SET, "pvc-1:vci", "36"},
                   C("cfgmgr-0:commit", "pvc-1"), C("cfgmgr-0:end_transaction", "pvc-1")})
                .status,
            0);
  EXPECT_EQ(g.Cmd("pvc-0:apply"), 0);
  // Only both numbers equal make a duplicate: another VPI with the same VCI is none.
  ASSERT_EQ(g.Req({C("cfgmgr-0:begin_transaction", "pvc-1"), {UIKEY_SET, "pvc-1:vpi", "9"},
                   {UIKEY_SET, "pvc-1:vci", "35"}, C("cfgmgr-0:commit", "pvc-1"),
                   C("cfgmgr-0:end_transaction", "pvc-1")})
                .status,
            0);
  EXPECT_EQ(g.Cmd("pvc-0:apply"), 0);

  // Set on a running instance: a changed circuit asks sysmgr-0 for a reboot
  // once per set; the running value, or a class refused, asks nothing.
  g.Settle();  // pvc-1's own request, from the commit above
  g.Cmd("probe-0:clear");
  ASSERT_EQ(g.Cmd("cfgmgr-0:begin_transaction", "pvc-0"), 0);
  struct Case {
    const char *key, *value;
    int status, reboots;
  } cases[] = {
      {"vpi", "8", 0, 0},           {"vpi", "9", 0, 1},         {"vpi", "9", 0, 1},
      {"vci", "35", 0, 0},          {"vci", "40", 0, 1},        {"traffic_class", "ubr", 1, 0},
      {"traffic_class", "UBR", 0, 0}, {"traffic_class", "VBR_RT", 0, 1}, {"pcr", "100", 0, 0},
      {"colour", "red", 1, 0},      {"vpi", "abc", 22, 0},      {"vpi", "256", 22, 0},
      {"vci", "3x", 22, 0},
  };
  int want = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(g.Set(std::string("pvc-0:") + c.key, c.value), c.status);
    want += c.reboots;
    g.Settle();
    EXPECT_EQ(Count(g.Joined("tap"), "type=EVT_REBOOT_REQUIRED generator=pvc-0 destination=sysmgr-0 size=0"), want);
  }
  EXPECT_NE(g.Log().find("Set-pvc-0: Invalid value ubr for key traffic_class"), std::string::npos);
  Answer got = g.Req({{UIKEY_GET, "pvc-0:traffic_class", ""}});
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(got.items[0].second, "VBR_RT");
  g.Cmd("cfgmgr-0:end_transaction", "pvc-0");

  // An instance made but not started has no running circuit: no reboot.
  Answer made = g.Req({C("devmgr-0:create_inst", "pvc")});
  ASSERT_EQ(made.items.size(), 1u);
  EXPECT_EQ(g.Set(made.items[0].second + ":vpi", "77"), 0);
  g.Settle();
  EXPECT_EQ(Count(g.Joined("tap"), "EVT_REBOOT_REQUIRED generator=" + made.items[0].second + " "), 0);

  // Factory values: the running record on the factory configuration (the
  // file is changed under it), then the file once the running
  // configuration came from flash, then the file's absence.
  std::ofstream(g.root().Root() + "/etc/config.xml")
      << "<?xml version=\"1.0\"?>\n<config><pvc>"
      << Pvc("pvc-0", "1", "40", "CBR", "<pcr>1000</pcr><scr>500</scr><mbs>20</mbs>") << "</pvc></config>\n";
  auto values = [&] {
    Answer a = g.Req({C("pvc-0:default_values")});
    std::string s = std::to_string(a.status);
    for (auto &kv : a.items) s += " " + kv.first + "=" + kv.second;
    return s;
  };
  EXPECT_EQ(values(), "0 pvc-0:vpi=8 pvc-0:vci=35 pvc-0:traffic_class=1 pvc-0:pcr=0 pvc-0:scr=0 pvc-0:mbs=0");
  ASSERT_EQ(g.Cmd("cfgmgr-0:save"), 0);
  EXPECT_EQ(values(), "0 pvc-0:vpi=1 pvc-0:vci=40 pvc-0:traffic_class=2 pvc-0:pcr=1000 pvc-0:scr=500 pvc-0:mbs=20");
  unlink((g.root().Root() + "/etc/config.xml").c_str());
  EXPECT_EQ(values(), "2");
  EXPECT_NE(g.Log().find("Couldn't parse default configuration file:/etc/config.xml"), std::string::npos);

  // The line's events: every EVT_DSL_UP assigns, EVT_DSL_DOWN releases once.
  g.Cmd("probe-0:clear");
  ASSERT_EQ(g.Cmd("probe-0:subscribe", "type=EVT_PVC_ASSIGNED from=pvc-0"), 0);
  ASSERT_EQ(g.Cmd("probe-0:subscribe", "type=EVT_PVC_RELEASED from=pvc-0"), 0);
  for (const char *e : {"EVT_DSL_DOWN", "EVT_DSL_UP", "EVT_DSL_UP", "EVT_DSL_DOWN", "EVT_DSL_DOWN"})
    g.Send(std::string("type=") + e + " from=dsl-0 to=pvc-0");
  g.Settle();
  uint32_t circuit[6] = {1, 0, 0, 0, 8, 35};  // UBR, rates, VPI, VCI as running
  std::string events = g.Joined("events");
  EXPECT_EQ(Count(events, "type=EVT_PVC_ASSIGNED generator=pvc-0 destination= size=24 data=" +
                              Hex(circuit, sizeof circuit)),
            2);
  EXPECT_EQ(Count(events, "type=EVT_PVC_RELEASED generator=pvc-0 destination= size=0"), 1);
}

TEST(Rfc2684, LineUpAndDown) {
  Gateway g("<pvc>" + Pvc("pvc-0", "0", "35") + "</pvc><rfc2684><rfc2684-0><settings><encaps>LLC</encaps>" +
            "</settings></rfc2684-0></rfc2684>" + kWan);
  ASSERT_TRUE(g.ready());
  EXPECT_NE(g.Log().find("Encapsulation set as: LLC Enum value: 1"), std::string::npos);
  EXPECT_EQ(g.Query("rfc2684-0:iface"), "");
  EXPECT_EQ(g.Query("rfc2684-0:vdsl_support"), "false");
  EXPECT_EQ(g.Cmd("pvc-0:apply"), 0);  // a single circuit is no duplicate
  ASSERT_EQ(g.Cmd("probe-0:subscribe", "type=EVT_IFACE_UP from=rfc2684-0"), 0);
  ASSERT_EQ(g.Cmd("probe-0:subscribe", "type=EVT_IFACE_DOWN from=rfc2684-0"), 0);

  // Line up.
  ASSERT_EQ(g.Send("type=EVT_DSL_UP from=dsl-0"), 0);
  g.Settle();
  EXPECT_EQ(g.Xtmctl(), (std::vector<std::string>{"start", "operate tdte --show", "operate intf --state 1 enable",
                                                  "operate conn --add 1.0.35 aal5 llcsnap_eth 1",
                                                  "operate conn --addq 1.0.35 400 0 wrr 1"}));
  EXPECT_FALSE(std::ifstream(g.root().Root() + "/var/tdteshow").good());
  std::string decoded = ShellOutput(
      "/usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read()[-32:]; "
      "t,m,p,c,n,s=struct.unpack('=IIHH16sI',d); print(t,m,p,c,n.rstrip(b'\\\\0').decode())\" '" +
      g.root().Root() + "/var/xtm/netdev.requests'");
  EXPECT_EQ(decoded, "1 1 0 35 nas0\n");
  std::string link = g.Link("nas0");
  EXPECT_NE(link.find("link/ether 00:1a:2b:3c:4d:51"), std::string::npos) << link;
  size_t open = link.find('<'), close = link.find('>');
  ASSERT_NE(close, std::string::npos);
  std::string flags = "," + link.substr(open + 1, close - open - 1) + ",";
  for (const char *f : {",UP,", ",PROMISC,", ",ALLMULTI,", ",MULTICAST,"}) EXPECT_NE(flags.find(f), std::string::npos) << flags;
  EXPECT_NE(g.Link("far-nas0").find("far-nas0"), std::string::npos);
  ASSERT_TRUE(g.WaitNasd(1));
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Nasd().size() >= 2; }, 20000));
  std::vector<gw::LoggedCall> nasd = g.Nasd();
  EXPECT_EQ(nasd[0].argv, (std::vector<std::string>{"/bin/nasd", "nas0"}));
  ASSERT_EQ(nasd[1].argv.size(), 2u) << "only the control device is inherited";
  EXPECT_EQ(nasd[1].argv[1].substr(nasd[1].argv[1].size() - 15), "/dev/bcmxtmcfg0");
  std::string events = g.Joined("events");
  EXPECT_NE(events.find("type=EVT_IFACE_UP generator=rfc2684-0 destination= size=40 data=" + IfaceHex("nas0")),
            std::string::npos);
  EXPECT_EQ(g.Query("rfc2684-0:iface"), "nas0");
  // orch holds no descriptor of the control device once nasd has it.
  EXPECT_EQ(ShellOutput("ls -l /proc/" + std::to_string(g.root().Pid()) + "/fd | grep -c bcmxtmcfg0"), "0\n");

  // A second assignment leaves one nasd.
  ASSERT_EQ(g.Send("type=EVT_DSL_UP from=dsl-0"), 0);
  g.Settle();
  EXPECT_TRUE(g.WaitNasd(1));
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Nasd().size() == 4; }, 20000));

  // Line down: nasd killed and reaped, the interface announced down, then
  // the device deleted.
  g.Cmd("probe-0:clear");
  ASSERT_EQ(g.Send("type=EVT_DSL_DOWN from=dsl-0"), 0);
  g.Settle();
  EXPECT_TRUE(g.WaitNasd(0));
  EXPECT_NE(g.Joined("events").find("type=EVT_IFACE_DOWN generator=rfc2684-0 destination= size=40 data=" +
                                    IfaceHex("nas0")),
            std::string::npos);
  EXPECT_EQ(g.Xtmctl().back(), "operate conn --deletenetdev 1.0.35");
  EXPECT_EQ(g.Link("nas0"), "");
  EXPECT_EQ(g.Link("far-nas0"), "");

  // A VCI beyond 16 bits names the same connection when added and deleted.
  Restart(g, "pvc-0", "vci", "65571");
  ASSERT_EQ(g.Send("type=EVT_DSL_UP from=dsl-0"), 0);
  g.Settle();
  EXPECT_EQ(g.Xtmctl().back(), "operate conn --addq 1.0.35 400 0 wrr 1");
  EXPECT_NE(g.Link("nas0"), "");
  // A nasd that ended by itself is forgotten, not signalled at teardown.
  ASSERT_TRUE(g.WaitNasd(1));
  ASSERT_EQ(g.box().Run({"sh", "-c", "kill $(grep -lx nasd /proc/[0-9]*/comm | cut -d/ -f3)"}).status, 0);
  EXPECT_TRUE(g.WaitNasd(0));
  EXPECT_TRUE(gw::WaitUntil([&] { return g.Log().find("of rfc2684-0 ended") != std::string::npos; }, 20000, 20));
  ASSERT_EQ(g.Send("type=EVT_DSL_DOWN from=dsl-0"), 0);
  g.Settle();
  EXPECT_EQ(g.Xtmctl().back(), "operate conn --deletenetdev 1.0.35");
  EXPECT_EQ(g.Link("nas0"), "");

  // Encapsulations: read and logged at start (LLC above, another word of
  // a stored configuration in DriverMissingOrRefusing); the connection is
  // LLC/SNAP bridged whatever they say. A set takes only the two words.
  Restart(g, "pvc-0", "vci", "35");
  for (const char *word : {"x", "llc", ""}) {
    SCOPED_TRACE(word);
    Answer refused = g.Req({C("cfgmgr-0:begin_transaction", "rfc2684-0"), {UIKEY_SET, "rfc2684-0:encaps", word}});
    EXPECT_EQ(refused.status, 22);
    EXPECT_EQ(refused.items, (std::vector<std::pair<std::string, std::string>>{{"refusal", "not one of LLC, VCMUX"}}));
    EXPECT_EQ(g.Cmd("cfgmgr-0:end_transaction", "rfc2684-0"), 0);
  }
  for (auto &[encaps, value] : std::vector<std::pair<std::string, int>>{{"VCMUX", 0}}) {
    SCOPED_TRACE(encaps);
    Restart(g, "rfc2684-0", "encaps", encaps);
    EXPECT_NE(g.Log().find("Encapsulation set as: " + encaps + " Enum value: " + std::to_string(value)),
              std::string::npos);
    ASSERT_EQ(g.Send("type=EVT_DSL_UP from=dsl-0"), 0);
    g.Settle();
    EXPECT_EQ(g.Xtmctl()[g.Xtmctl().size() - 2], "operate conn --add 1.0.35 aal5 llcsnap_eth 1");
    EXPECT_TRUE(g.WaitNasd(1));
  }
  EXPECT_EQ(g.Req({{UIKEY_GET, "rfc2684-0:encaps", ""}}).status, 5);  // no transaction open

  // The stop of the instance removes what the line made.
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "rfc2684-0"), 0);
  g.Settle();
  EXPECT_TRUE(g.WaitNasd(0));
  EXPECT_EQ(g.Link("nas0"), "");
  EXPECT_EQ(g.Xtmctl().back(), "operate conn --deletenetdev 1.0.35");
}

TEST(Rfc2684, DriverMissingOrRefusing) {
  Gateway g("<pvc>" + Pvc("pvc-0", "0", "35") + "</pvc><rfc2684><rfc2684-3><settings><encaps>x</encaps>" +
                "</settings></rfc2684-3></rfc2684>",
            false);
  ASSERT_TRUE(g.ready());
  EXPECT_NE(g.Log().find("Encapsulation set as: x Enum value: 2"), std::string::npos);
  ASSERT_EQ(g.Cmd("probe-0:subscribe", "type=EVT_IFACE_UP from=rfc2684-3"), 0);
  uint32_t circuit[6] = {1, 0, 0, 0, 0, 35};
  const std::string assign = "type=EVT_PVC_ASSIGNED from=pvc-0 to=rfc2684-3 data=" + Hex(circuit, sizeof circuit);

  // No control device.
  ASSERT_EQ(g.Send(assign), 0);
  g.Settle();
  EXPECT_NE(g.root().Out().find("Open device /dev/bcmxtmcfg0 failed"), std::string::npos);
  EXPECT_NE(g.Log().find("Could not create interface nas3!"), std::string::npos);
  EXPECT_EQ(g.NasdCount(), 0);
  EXPECT_TRUE(g.Nasd().empty());
  EXPECT_EQ(g.Joined("events").find("EVT_IFACE_UP"), std::string::npos);
  EXPECT_EQ(g.Query("rfc2684-3:iface"), "");

  // A driver that refuses: the descriptor is closed each time.
  std::ofstream(g.root().Root() + "/dev/bcmxtmcfg0").close();
  std::ofstream(g.root().Root() + "/dev/bcmxtmcfg0.fail") << "22\n";
  for (int i = 0; i < 2; i++) ASSERT_EQ(g.Send(assign), 0);
  g.Settle();
  EXPECT_EQ(Count(g.root().Out(), "xtmCreateNetworkDevice() failed!"), 3);
  EXPECT_EQ(ShellOutput("ls -l /proc/" + std::to_string(g.root().Pid()) + "/fd | grep -c bcmxtmcfg0"), "0\n");
  EXPECT_EQ(g.Link("nas3"), "");

  // Then it accepts: rfc2684-3 makes nas3. A nasd that cannot be run
  // first: the parent logs it and the child's end is reaped.
  unlink((g.root().Root() + "/dev/bcmxtmcfg0.fail").c_str());
  const std::string nasd = g.root().Root() + "/bin/nasd";
  ASSERT_EQ(rename(nasd.c_str(), (nasd + ".away").c_str()), 0);
  ASSERT_EQ(g.Send(assign), 0);
  g.Settle();
  EXPECT_NE(g.Log().find("EXECVP FAILED"), std::string::npos);
  EXPECT_NE(g.root().Out().find("execvp failed: No such file or directory"), std::string::npos);
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return g.box().Run({"sh", "-c", "cut -d')' -f2 /proc/[0-9]*/stat | grep -c '^ Z'"}).out == "0\n"; },
      20000, 20))
      << "the failed child is reaped";
  EXPECT_TRUE(g.Nasd().empty());
  ASSERT_EQ(rename((nasd + ".away").c_str(), nasd.c_str()), 0);
  ASSERT_EQ(g.Send(assign), 0);
  g.Settle();
  EXPECT_EQ(g.Query("rfc2684-3:iface"), "nas3");
  EXPECT_NE(g.Joined("events").find("data=" + IfaceHex("nas3")), std::string::npos);
  EXPECT_TRUE(g.WaitNasd(1));
  // Events of another generator leave the device alone.
  ASSERT_EQ(g.Send("type=EVT_IFACE_DOWN from=rfc2684-0 to=rfc2684-3 data=" + IfaceHex("nas3")), 0);
  g.Settle();
  EXPECT_NE(g.Link("nas3"), "");
  ASSERT_EQ(g.Cmd("devmgr-0:stop_inst", "rfc2684-3"), 0);
  EXPECT_TRUE(g.WaitNasd(0));
  EXPECT_EQ(g.Link("nas3"), "");
}

}  // namespace

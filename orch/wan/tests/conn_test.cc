// The conn manager from outside: orch-probe and the stand-in process
// controller in a namespace box with a UTS namespace of its own, the box's
// telnet port, host name and counters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace {

// Runs the connection manager in a box and checks its effects: the hosts file, saved settings,
// service records, events and counter answers. The cases share one ConnBox, and each must call
// Boot before a request, since Boot creates the client. Settings go in through a committed
// transaction, while a new host name reaches the system only with a separate apply command.
// Service records and events arrive on their own time, so the cases poll for them. The text here
// is what precedes the host name in /var/hosts.
const char kHostsHead[] = "# This file is OVERWRITTEN, if hostname changes.\n127.0.0.1 localhost\n127.0.1.1 ";

// One root and box for every case; each boot brings the root back as mkroot
// left it and starts pc and orch-probe on it.
class ConnBox {
 public:
  // If the root could not be made or kept, kept_ stays false and each Boot fails, which stops the
  // case at its ASSERT_TRUE.
  ConnBox() : root_(true, "TESTPROD", false, {}, "gwbox") { kept_ = root_.Made() && root_.Keep(); }
  bool Boot(const std::string &config, const std::map<std::string, std::string> &boot = {}) {
    if (!kept_ || !root_.Restore()) return false;
    std::string factory = root_.Read("/etc/config.xml");
    size_t from = factory.find("<logger>"), to = factory.find("</logger>");
    // The 9 is the length of "</logger>", so the closing tag is copied too: with from 20 and to 50
    // the copy takes 39 characters. A missing tag gives an empty string.
    std::string logger = from < to && to != std::string::npos ? factory.substr(from, to + 9 - from) : "";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before orch-probe starts and needs it.
    std::ofstream(root_.Root() + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config>" << logger << config << "</config>\n";
    for (auto &kv : boot)
      if (!SetBootVar(kv.first.c_str(), kv.second.c_str())) return false;
    c_.reset();  // its socket went with the old root
    if (!root_.StartPc() || !root_.Start(ORCH_PROBE_BIN)) return false;
    // Until a Boot has succeeded c_ is null, and a failed start leaves it null again, so no
    // request may follow a Boot that returned false.
    c_ = std::make_unique<Client>("cli");
    return true;
  }
  OrchRoot &root() { return root_; }
  gw::NsBox &box() { return root_.Box(); }
  Answer Req(const std::vector<Item> &items) { return c_->Request(items, gw::Scaled(15000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  // Folds the outcome into one string: "key=value" for exactly one item, otherwise the status in
  // angle brackets. "<0>" therefore means success without a single answer, "<-1>" a failure.
  std::string Query(const std::string &key, const std::string &value) {
    Answer a = Req({Q(key, value)});
    return a.items.size() == 1 ? a.items[0].first + "=" + a.items[0].second : "<" + std::to_string(a.status) + ">";
  }
  // Items in a transaction on conn-0, committed; the status.
  int Set(const std::vector<std::pair<std::string, std::string>> &kv) {
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", "conn-0")};
    for (auto &p : kv) all.push_back({UIKEY_SET, "conn-0:" + p.first, p.second});
    all.push_back(C("cfgmgr-0:commit", "conn-0"));
    int status = Req(all).status;
    // Sent as a request of its own after the status is taken, so a refused set still gets its end
    // command and the caller still sees the refusal.
    Cmd("cfgmgr-0:end_transaction", "conn-0");
    return status;
  }
  // The controller's service records of conn-0 ("enable NAME", "disable NAME").
  std::vector<std::string> Services() {
    std::vector<std::string> out;
    // A record's words are kind, instance, service, action and then details, so "record conn-0
    // telnet enable ..." becomes "enable telnet". The log's order is kept.
    for (auto &l : gw::ParseCallLog(root_.Read("/var/log/pc.log")))
      if (l.argv.size() > 3 && l.argv[0] == "record" && l.argv[1] == "conn-0") out.push_back(l.argv[3] + " " + l.argv[2]);
    return out;
  }
  // On a timeout this returns what was last read, and it may return more than n records. Callers
  // compare the whole list or its size, so missing and surplus records both fail.
  std::vector<std::string> WaitServices(size_t n) {
    std::vector<std::string> got;
    gw::WaitUntil([&] { return (got = Services()).size() >= n; }, 8000, 20);
    return got;
  }

 private:
  // Declared before c_, so the client is destroyed before the root that holds its socket.
  OrchRoot root_;
  std::unique_ptr<Client> c_;
  bool kept_ = false;
};

ConnBox &Shared() {
  static ConnBox box;
  return box;
}

// Drops white space between tags so that saved XML can be searched as one run of text: "<a>\n <b>x
// y</b>\n</a>" becomes "<a><b>x y</b></a>". Spaces inside a tag or within text stay.
std::string Squeezed(const std::string &xml) {
  std::string out;
  bool in_tag = false;
  for (size_t i = 0; i < xml.size(); i++) {
    char c = xml[i];
    if (c == '<') in_tag = true;
    if (c == '>') in_tag = false;
    if (!in_tag && (c == '\n' || c == ' ' || c == '\t') && (out.empty() || out.back() == '>')) {
      // Looks past the whole run of blanks: it goes only if a tag or the end follows, so the blank
      // in "<a> x" is kept.
      size_t next = xml.find_first_not_of(" \t\n", i);
      if (next == std::string::npos || xml[next] == '<') continue;
    }
    out += c;
  }
  return out;
}

TEST(ConnMgr, FirstStartBuildsTheDefaultsAndOffersTelnetOnce) {
  ConnBox &g = Shared();
  ASSERT_TRUE(g.Boot(""));
  auto recs = g.WaitServices(1);
  EXPECT_EQ(recs, std::vector<std::string>{"enable telnet"});
  for (auto &l : gw::ParseCallLog(g.root().Read("/var/log/pc.log"))) {
    // The length test also protects begin() + 4 below, which would pass the end of a shorter
    // record.
    if (l.argv.size() < 4 || l.argv[0] != "record" || l.argv[1] != "conn-0") continue;
    EXPECT_EQ(std::vector<std::string>(l.argv.begin() + 4, l.argv.end()),
              (std::vector<std::string>{"flags=0", "path=/sbin/telnetd", "proto=0", "port=23", "maxconn=1"}));
  }
  ASSERT_EQ(g.Cmd("cfgmgr-0:save"), 0);
  EXPECT_NE(Squeezed(g.root().Read("/var/config.xml"))
                .find("<conn><conn-0><log><level>crit</level></log><settings><enabled>1</enabled>"
                      "<hostname>Home-Gateway</hostname><conns><conn><name>telnet</name><enabled>1</enabled>"
                      "<path>/sbin/telnetd</path><maxconn>1</maxconn><proto>0</proto><port>23</port></conn></conns>"
                      "</settings></conn-0></conn>"),
            std::string::npos)
      << g.root().Read("/var/config.xml");
  EXPECT_EQ(g.root().Read("/var/hosts"), std::string(kHostsHead) + "Home-Gateway\n");
  EXPECT_EQ(g.Query("conn-0:hostname", ""), "<0>");  // a get, not a query: no answer
  // The get of conns expands to six items per service with the service's index appended to each
  // name. The comparison covers their order too.
  Answer get = g.Req({C("cfgmgr-0:begin_transaction", "conn-0"), {UIKEY_GET, "conn-0:conns", ""},
                      {UIKEY_GET, "conn-0:hostname", ""}, C("cfgmgr-0:end_transaction", "conn-0")});
  EXPECT_EQ(get.items, (std::vector<std::pair<std::string, std::string>>{
                           {"conn-0:name0", "telnet"}, {"conn-0:path0", "/sbin/telnetd"}, {"conn-0:enabled0", "1"},
                           {"conn-0:maxconn0", "1"}, {"conn-0:proto0", "0"}, {"conn-0:port0", "23"},
                           {"conn-0:hostname", "Home-Gateway"}}));

  // The listener: a first connection is greeted and held; a second one at
  // the same time is closed at once.
  auto r = g.box().Run({"bash", "-c",
                        "exec 3<>/dev/tcp/127.0.0.1/23 && IFS= read -r -t 10 a <&3 && "
                        "exec 4<>/dev/tcp/127.0.0.1/23 && b=$(timeout 10 cat <&4); echo \"$a|$b|$?\""},
                       gw::Scaled(30000));
  // read strips the newline but keeps the carriage return. The second connection yields no text,
  // and the final 0 is the status of timeout: had the connection been held, it would be 124.
  EXPECT_EQ(r.out, "Home Gateway telnet service\r||0\n") << r.err;
}

TEST(ConnMgr, TelnetEnabledDecidesAtStartAndRestartDiffers) {
  ConnBox &g = Shared();
  auto config = [](const char *enabled) {
    return std::string("<conn><conn-0><settings><enabled>") + enabled +
           "</enabled><hostname>gw</hostname><conns>"
           "<conn><name>telnet</name><enabled>1</enabled><path>/sbin/telnetd</path><maxconn>1</maxconn>"
           "<proto>0</proto><port>23</port></conn>"
           "<conn><name>spare</name><enabled>0</enabled><path>/sbin/telnetd</path><maxconn>2</maxconn>"
           "<proto>6</proto><port>2323</port></conn></conns></settings></conn-0></conn>";
  };
  struct Case {
    const char *telnet, *enabled;
    std::vector<std::string> start, restart;
  };
  // At start, OFF wins over enabled 1 and ON over enabled 0. A restart first disables both
  // services; then OFF enables none, ON enables even spare, whose own flag is 0, and the empty
  // value enables only telnet, whose own flag is 1.
  const Case cases[] = {
      {"OFF", "1", {}, {"disable telnet", "disable spare"}},
      {"ON", "0", {"enable telnet"}, {"disable telnet", "enable telnet", "disable spare", "enable spare"}},
      {"", "0", {}, {"disable telnet", "enable telnet", "disable spare"}},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(g.Boot(config(c.enabled), {{"TELNET_ENABLED", c.telnet}})) << c.telnet;
    // The start's records come before the restart's.
    ASSERT_EQ(g.Cmd("conn-0:restart"), 0);
    std::vector<std::string> all = c.start;
    all.insert(all.end(), c.restart.begin(), c.restart.end());
    EXPECT_EQ(g.WaitServices(all.size()), all) << c.telnet;
  }
  // stop disables without enabling; an unknown command answers 2.
  ASSERT_EQ(g.Cmd("conn-0:stop"), 0);
  // The last case left three records and stop adds two, hence 5 and the offset 3 below. Changing
  // the last entry of cases changes both numbers.
  auto all = g.WaitServices(5);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.end()),
            (std::vector<std::string>{"disable telnet", "disable spare"}));
  EXPECT_EQ(g.Cmd("conn-0:bogus"), 2);
}

TEST(ConnMgr, HostNameSetAppliedAndAnnounced) {
  ConnBox &g = Shared();
  ASSERT_TRUE(g.Boot(""));
  // The subscription has to precede the apply, or the probe would have no event to show.
  ASSERT_EQ(g.Cmd("probe-0:subscribe", "type=EVT_HOSTNAME_UPDATED from=conn-0"), 0);
  ASSERT_EQ(g.Set({{"hostname", "gw-1"}}), 0);
  EXPECT_EQ(g.root().Read("/var/hosts"), std::string(kHostsHead) + "Home-Gateway\n");  // until apply
  ASSERT_EQ(g.Cmd("conn-0:apply"), 0);
  EXPECT_EQ(g.box().Run({"hostname"}).out, "gw-1\n");
  EXPECT_EQ(g.root().Read("/var/hosts"), std::string(kHostsHead) + "gw-1\n");
  std::string name(64, '\0');
  // Overwrites four of the 64 zero bytes, so the length stays 64 and the expected payload is the
  // name followed by 60 zeros.
  name.replace(0, 4, "gw-1");
  const std::string want = "type=EVT_HOSTNAME_UPDATED generator=conn-0 destination= size=64 data=" +
                           orchtest::Hex(name.data(), name.size());
  EXPECT_TRUE(gw::WaitUntil(
      [&] {
        for (auto &kv : g.Req({Q("probe-0:events")}).items)
          if (kv.second == want) return true;
        return false;
      },
      5000, 20));

  // 40 characters are kept as the first 31.
  const std::string forty = "h123456789" "0123456789" "0123456789" "012345678x";
  // The set accepts all 40 characters, as its limit is 63; the cut to 31 shows only after the
  // apply.
  ASSERT_EQ(g.Set({{"hostname", forty}}), 0);
  ASSERT_EQ(g.Cmd("conn-0:apply"), 0);
  EXPECT_EQ(g.box().Run({"hostname"}).out, forty.substr(0, 31) + "\n");
  EXPECT_EQ(g.root().Read("/var/hosts"), std::string(kHostsHead) + forty.substr(0, 31) + "\n");

  // Only a plain host name of 1 to 63 characters is taken.
  for (const std::string &bad : {std::string("a b"), std::string("a\nb"), std::string(64, 'a'), std::string()})
    EXPECT_EQ(g.Set({{"hostname", bad}}), 22) << bad;
  EXPECT_EQ(g.Set({{"hostname", std::string(63, 'a')}}), 0);
  // state: the first service only, by its name.
  EXPECT_EQ(g.Set({{"state", "telnet:0"}}), 0);
  // The flag is matched as text, not as a number, so "01" is refused. These refusals must also
  // leave the 0 set above in place for the saved file.
  for (const char *bad : {"other:1", "telnet:2", "telnet:", "telnet", "telnet:01"})
    EXPECT_EQ(g.Set({{"state", bad}}), 22) << bad;
  for (const char *bad : {"2", "", "01"}) EXPECT_EQ(g.Set({{"enabled", bad}}), 22) << bad;
  // An unknown setting answers 21, a known one with a bad value 22.
  EXPECT_EQ(g.Set({{"bogus", "1"}}), 21);
  ASSERT_EQ(g.Cmd("cfgmgr-0:save"), 0);
  // Name and flag are searched as neighbours, so the match is telnet's own flag and not the outer
  // enabled. No apply came after the state was set.
  EXPECT_NE(Squeezed(g.root().Read("/var/config.xml")).find("<conn><name>telnet</name><enabled>0</enabled>"),
            std::string::npos);
}

TEST(ConnMgr, CountersFromProcNetDev) {
  ConnBox &g = Shared();
  ASSERT_TRUE(g.Boot(""));
  auto rx = [&] {
    std::string v = g.box().Run({"cat", "/sys/class/net/lo/statistics/rx_bytes"}).out;
    return v.substr(0, v.find('\n'));
  };
  // The two sides read the counter at different moments, so they agree only while no traffic
  // crosses lo in between.
  EXPECT_EQ(g.Query("conn-0:net_dev_stats:rcv_byt", "lo"), "conn-0:net_dev_stats:rcv_byt=" + rx());
  // This kernel prints 16 columns: a counter of the device's 24 reads 0.
  EXPECT_EQ(g.Query("conn-0:net_dev_stats:mcast_tx_packets", "lo"), "conn-0:net_dev_stats:mcast_tx_packets=0");
  for (auto &bad : std::vector<std::pair<std::string, std::string>>{
           {"net_dev_stats:rcv_byt", "nosuch0"}, {"net_dev_stats:bogus", "lo"}, {"net_dev_stats", "lo"}})
    EXPECT_EQ(g.Query("conn-0:" + bad.first, bad.second), "<-1>") << bad.first;
  EXPECT_EQ(g.Req({Q("conn-0:net_dev_stats:rcv_byt")}).status, -1);
  // An unknown key is no error but simply has no answer, unlike the bad counter requests above.
  EXPECT_EQ(g.Query("conn-0:nothing", "lo"), "<0>");

  // wan-0's interface as the event manager learned it.
  IfaceInfo_s lo;
  // The whole struct is sent as bytes, so the unused ones must be zero.
  std::memset(&lo, 0, sizeof lo);
  PayloadSetText(lo.ifname, sizeof lo.ifname, "lo");
  ASSERT_EQ(g.Cmd("probe-0:send", "type=EVT_IFACE_UP from=wan-0 data=" + orchtest::Hex(lo)), 0);
  // The event may arrive after the send has returned. rx() is read afresh on each try, and the
  // answer's key is "stat", not the key asked for.
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Query("conn-0:down_wan_stat.0", "wan-0") == "conn-0:stat=" + rx(); },
                            5000, 20));
  // An instance with no known interface reads 0, whereas a key without its .0 or .1 fails.
  EXPECT_EQ(g.Query("conn-0:down_wan_stat.1", "wan-9"), "conn-0:stat=0");
  EXPECT_EQ(g.Query("conn-0:up_wan_stat", "wan-0"), "<-1>");

  // The device's 24 columns, from a fixture in place of the kernel's file.
  const std::string dev = g.root().Root() + "/proc/net/dev";
  ASSERT_EQ(unlink(dev.c_str()), 0);
  std::string line = "  eth9:";
  // Column i holds 1000 + i, so a wrong answer tells which column was read: 1009 can only be
  // column 9.
  for (int i = 1; i <= 24; i++) line += " " + std::to_string(1000 + i);
  std::ofstream(dev) << "Inter-|   Receive\n face |bytes\n" << line << "\n";
  // Each number is a column counted from 1 after the device name. Two pairs of names share a
  // column: 2 for received packets and 10 for sent ones.
  const std::pair<const char *, int> columns[] = {
      {"rcv_byt", 1},           {"total_rx_packets", 2},     {"rcv_pkt", 2},           {"errors_rx_packets", 3},
      {"discard_rx_packets", 4}, {"mcast_rx_packets", 8},    {"snd_byt", 9},           {"total_tx_packets", 10},
      {"snd_pkt", 10},          {"errors_tx_packets", 11},   {"discard_tx_packets", 12}, {"mcast_tx_packets", 17},
      {"unicast_rx_packets", 20}, {"unicast_tx_packets", 21}, {"broadcast_rx_packets", 22},
      {"broadcast_tx_packets", 23}, {"unknown_rx_packets", 24}};
  for (auto &c : columns)
    EXPECT_EQ(g.Query(std::string("conn-0:net_dev_stats:") + c.first, "eth9"),
              std::string("conn-0:net_dev_stats:") + c.first + "=" + std::to_string(1000 + c.second));
  PayloadSetText(lo.ifname, sizeof lo.ifname, "eth9");
  ASSERT_EQ(g.Cmd("probe-0:send", "type=EVT_IFACE_UP from=wan-3 data=" + orchtest::Hex(lo)), 0);
  ASSERT_TRUE(gw::WaitUntil([&] { return g.Query("conn-0:up_wan_stat.1", "wan-3") == "conn-0:stat=1010"; }, 5000, 20));
  // Up reads the sent columns and down the received ones, with .0 for bytes and .1 for packets: up
  // .0 is column 9, down .1 is column 2.
  EXPECT_EQ(g.Query("conn-0:up_wan_stat.0", "wan-3"), "conn-0:stat=1009");
  EXPECT_EQ(g.Query("conn-0:down_wan_stat.1", "wan-3"), "conn-0:stat=1002");
}

}  // namespace

// orch-probe in a namespace box with a configuration of LAN instances, for
// the black-box tests of the LAN managers: requests, the probe's events,
// the log and orch's command trace.
#ifndef ORCH_LAN_TESTS_GATEWAY_H
#define ORCH_LAN_TESTS_GATEWAY_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "lease_renewals.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace lantest {

using Items = std::vector<std::pair<std::string, std::string>>;

using orchtest::Hex;

inline IfaceInfo_s Iface(const char *name, uint32_t vlan = 0, uint32_t wan = 0) {
  IfaceInfo_s f;
  std::memset(&f, 0, sizeof f);
  f.vlan_id = vlan;
  PayloadSetText(f.ifname, sizeof f.ifname, name);
  f.wan = wan;
  return f;
}

// A recorded delivery as the probe shows it.
inline std::string Rec(const char *type, const char *gen, const char *dest, const std::string &hex) {
  return std::string("type=") + type + " generator=" + gen + " destination=" + dest +
         " size=" + std::to_string(hex.size() / 2) + " data=" + hex;
}

class Gateway {
 public:
  // config: the elements after the factory's logger; defaults: the whole
  // /etc/defaults.xml, or empty for the factory's.
  // pc: the stand-in process controller starts before orch; peers:
  // namespaces of LAN hosts or providers joined to the box (NsBox::Veth);
  // ipc: the box gets an IPC namespace of its own.
  Gateway(const std::string &config, const std::string &defaults = "",
          const std::vector<std::vector<std::string>> &setup = {}, bool pc = false,
          const std::vector<std::string> &peers = {}, bool ipc = false)
      : root_(true, "TESTPROD", ipc, peers) {
    if (!root_.Made()) return;
    std::string factory = root_.Read("/etc/config.xml");
    size_t from = factory.find("<logger>"), to = factory.find("</logger>");
    std::string logger = from < to && to != std::string::npos ? factory.substr(from, to + 9 - from) : "";
    std::ofstream(root_.Root() + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config>" << logger << config << "</config>\n";
    if (!defaults.empty()) std::ofstream(root_.Root() + "/etc/defaults.xml") << defaults;
    for (auto &argv : setup)
      if (root_.Box().Run(argv).status != 0) return;
    ready_ = (!pc || root_.StartPc()) && root_.Start(ORCH_PROBE_BIN);
  }
  bool ready() const { return ready_; }
  // orch again on the same root: the configuration stored by "save"; err
  // gets the ended orch's standard error (sanitizer reports of its exit).
  bool Restart(std::string *err = nullptr) {
    root_.Stop();
    if (err) *err = root_.Err();
    return ready_ = root_.Start(ORCH_PROBE_BIN);
  }
  gw::NsBox &box() { return root_.Box(); }
  const OrchRoot &root() const { return root_; }
  OrchRoot &root() { return root_; }
  std::string Run(const std::vector<std::string> &argv) { return box().Run(argv).out; }

  // Commands such as "apply" run several programs one after the other
  // (brctl, vconfig, each through a shell): a loaded machine needs time.
  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(30000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  int Up(const char *from, const IfaceInfo_s &f) { return Send(std::string("type=EVT_IFACE_UP from=") + from + " data=" + Hex(f)); }
  int Down(const char *from, const IfaceInfo_s &f) {
    return Send(std::string("type=EVT_IFACE_DOWN from=") + from + " data=" + Hex(f));
  }
  // Items of a transaction on inst holding the given items (committed when
  // asked); the transaction is closed also when an item failed.
  Answer Tx(const std::string &inst, const std::vector<Item> &items, bool commit = false) {
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", inst)};
    all.insert(all.end(), items.begin(), items.end());
    if (commit) all.push_back(C("cfgmgr-0:commit", inst));
    all.push_back(C("cfgmgr-0:end_transaction", inst));
    Answer r = Req(all);
    if (r.status != 0) Cmd("cfgmgr-0:end_transaction", inst);
    return r;
  }
  // The probe's recorded list ("events" or "tap").
  std::vector<std::string> Recorded(const std::string &what) {
    std::vector<std::string> got;
    for (auto &kv : Req({Q("probe-0:" + what)}).items) got.push_back(kv.second);
    return got;
  }
  // Waits until every event queued so far (and those it caused) is handled:
  // a marker of the lowest priority has reached the probe.
  void Settle() {
    Send("type=EVT_ROUTE_ENTRY prio=0 from=mark-" + std::to_string(marks_) + " to=probe-0");
    std::string want = "generator=mark-" + std::to_string(marks_++);
    gw::WaitUntil(
        [&] {
          for (auto &e : Recorded("events"))
            if (e.find(want) != std::string::npos) return true;
          return false;
        },
        30000, 20);
  }
  // The probe's events since the last call, markers left out.
  std::vector<std::string> Events() {
    Settle();
    std::vector<std::string> out;
    for (auto &e : Recorded("events"))
      if (e.find("generator=mark-") == std::string::npos) out.push_back(e);
    Cmd("probe-0:clear");
    return out;
  }
  std::string Log() {
    std::string all;
    for (auto &kv : Req({Q("logger-0:getlog", "1000")}).items) all += kv.second + "\n";
    return all;
  }
  // The command lines orch ran, in order, from its trace.
  std::vector<std::string> Commands() const { return orchtest::Commands(root_.Out()); }
  // The start records the stand-in controller logged for an instance, each
  // its arguments (times: when each was logged).
  std::vector<std::vector<std::string>> PcStarts(const std::string &inst, std::vector<double> *times = nullptr) const {
    std::vector<std::vector<std::string>> out;
    for (auto &l : gw::ParseCallLog(root_.Read("/var/log/pc.log"))) {
      if (l.argv.size() < 4 || l.argv[0] != "record" || l.argv[1] != inst || l.argv[3] != "start") continue;
      std::vector<std::string> args;
      for (size_t i = 3; i < l.argv.size(); i++)
        if (l.argv[i].rfind("arg=", 0) == 0) args.push_back(l.argv[i].substr(4));
      out.push_back(args);
      if (times) times->push_back(l.time);
    }
    return out;
  }
  // The fields of the last start record of an instance, each followed by "|".
  std::string PcLastStart(const std::string &inst) const {
    std::string last;
    for (auto &l : gw::ParseCallLog(root_.Read("/var/log/pc.log"))) {
      if (l.argv.size() < 4 || l.argv[0] != "record" || l.argv[1] != inst || l.argv[3] != "start") continue;
      last.clear();
      for (auto &a : l.argv) last += a + "|";
    }
    return last;
  }
  // How many ends of an instance's daemons the controller logged.
  size_t PcEnds(const std::string &inst) const {
    size_t n = 0;
    for (auto &l : gw::ParseCallLog(root_.Read("/var/log/pc.log")))
      n += l.argv.size() > 1 && l.argv[0] == "end" && l.argv[1] == inst;
    return n;
  }
  size_t Count(const std::string &command) const {
    size_t n = 0;
    for (auto &c : Commands()) n += c == command;
    return n;
  }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
  int marks_ = 0;
};

// A list read whole through its parts ("<what>.next" names where the next
// starts): every item in order, or an empty list when a part failed or
// more than 50 parts came.
inline Items ReadParts(Gateway &g, const std::string &query, const std::string &next_key) {
  Items all;
  std::string from;
  for (int parts = 0; parts < 50; parts++) {
    Answer a = g.Req({Q(query, from)});
    if (a.status != 0) return {};
    from.clear();
    for (auto &kv : a.items)
      if (kv.first == next_key) from = kv.second;
      else all.push_back(kv);
    if (from.empty()) return all;
  }
  return {};
}

}  // namespace lantest

#endif

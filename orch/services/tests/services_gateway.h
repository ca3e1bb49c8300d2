// orch-probe and the stand-in process controller in a namespace box with a
// configuration of the device-service managers, for their black-box tests:
// requests, the probe's events and tap, pc's journal, the stand-ins' call
// logs and orch's command trace.
#ifndef ORCH_SERVICES_TESTS_GATEWAY_H
#define ORCH_SERVICES_TESTS_GATEWAY_H

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace svctest {

class Gateway {
 public:
  // config: the elements after the factory's logger; setup: programs run in
  // the box before orch starts.
  explicit Gateway(const std::string &config, const std::vector<std::vector<std::string>> &setup = {}) {
    if (!root_.Made()) return;
    std::string factory = root_.Read("/etc/config.xml");
    size_t from = factory.find("<logger>"), to = factory.find("</logger>");
    std::string logger = from < to && to != std::string::npos ? factory.substr(from, to + 9 - from) : "";
    std::ofstream(R("/etc/config.xml")) << "<?xml version=\"1.0\"?>\n<config>" << logger << config << "</config>\n";
    for (auto &argv : setup)
      if (box().Run(argv).status != 0) return;
    ready_ = root_.StartPc() && root_.Start(ORCH_PROBE_BIN);
  }
  bool ready() const { return ready_; }
  OrchRoot &root() { return root_; }
  gw::NsBox &box() { return root_.Box(); }
  std::string R(const std::string &rel) const { return root_.Root() + rel; }
  std::string Read(const std::string &rel) const { return root_.Read(rel); }
  std::string Sh(const std::string &line) { return box().Run({"sh", "-c", line}).out; }

  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(15000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  // The one item a query answers as "key=value" pairs, or "<none>".
  std::string Query(const std::string &key, const std::string &value = "") {
    Answer a = Req({Q(key, value)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  bool WaitQuery(const std::string &key, const std::string &want, int ms = 15000) {
    return gw::WaitUntil([&] { return Query(key) == want; }, ms, 50);
  }
  // A transaction on inst holding the items, committed when asked; closed
  // also when an item failed.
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
  bool Settle() {
    Send("type=EVT_ROUTE_ENTRY prio=0 from=mark-" + std::to_string(marks_) + " to=probe-0");
    std::string want = "generator=mark-" + std::to_string(marks_++);
    return gw::WaitUntil(
        [&] {
          for (auto &e : Recorded("events"))
            if (e.find(want) != std::string::npos) return true;
          return false;
        },
        30000, 20);
  }
  // A stand-in's call log (/var/log/<name>.calls, pc.log for "pc").
  std::vector<gw::LoggedCall> Calls(const std::string &file) { return gw::ParseCallLog(Read("/var/log/" + file)); }
  // pc's journal lines of one kind ("record", "start", "stop", ...) for a
  // process.
  std::vector<gw::LoggedCall> Pc(const std::string &kind, const std::string &process) {
    std::vector<gw::LoggedCall> out;
    for (auto &l : Calls("pc.log"))
      if (l.argv.size() > 2 && l.argv[0] == kind && l.argv[2] == process) out.push_back(l);
    return out;
  }
  // The logger's stored lines.
  std::string Log() {
    std::string all;
    for (auto &kv : Req({Q("logger-0:getlog", "1000")}).items) all += kv.second + "\n";
    return all;
  }
  std::vector<std::string> Commands() const { return orchtest::Commands(root_.Out()); }

 private:
  OrchRoot root_{true, "TESTPROD", false};
  Client c_{"cli"};
  bool ready_ = false;
  int marks_ = 0;
};

}  // namespace svctest

#endif

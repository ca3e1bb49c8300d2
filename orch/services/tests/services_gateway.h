// The LAN tests' gateway (orch-probe in a namespace box) with the stand-in
// process controller, for the black-box tests of the device-service
// managers: adds single-answer queries, the stand-ins' call logs and pc's
// journal.
#ifndef ORCH_SERVICES_TESTS_GATEWAY_H
#define ORCH_SERVICES_TESTS_GATEWAY_H

#include <string>
#include <vector>

#include "calllog.h"
#include "gw/testtime.h"
#include "lan_gateway.h"

namespace svctest {

class Gateway : public lantest::Gateway {
 public:
  // config: the elements after the factory's logger; ipc: the box gets an
  // IPC namespace of its own.
  explicit Gateway(const std::string &config, bool ipc = false) : lantest::Gateway(config, "", {}, true, {}, ipc) {}
  std::string R(const std::string &rel) const { return root().Root() + rel; }
  std::string Read(const std::string &rel) const { return root().Read(rel); }
  std::string Sh(const std::string &line) { return Run({"sh", "-c", line}); }
  // The one item a query answers, or "<none>".
  std::string Query(const std::string &key, const std::string &value = "") {
    Answer a = Req({Q(key, value)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  bool WaitQuery(const std::string &key, const std::string &want, int ms = 15000) {
    return gw::WaitUntil([&] { return Query(key) == want; }, ms, 50);
  }
  // A stand-in's call log under /var/log ("pc.log": pc's journal).
  std::vector<gw::LoggedCall> Calls(const std::string &file) { return gw::ParseCallLog(Read("/var/log/" + file)); }
  // pc's journal lines of one kind ("record", "start", "stop", ...) for a
  // process.
  std::vector<gw::LoggedCall> Pc(const std::string &kind, const std::string &process) {
    std::vector<gw::LoggedCall> out;
    for (auto &l : Calls("pc.log"))
      if (l.argv.size() > 2 && l.argv[0] == kind && l.argv[2] == process) out.push_back(l);
    return out;
  }
};

}  // namespace svctest

#endif

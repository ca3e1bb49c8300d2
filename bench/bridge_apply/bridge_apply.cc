// One "apply" of bridge_vlan-0 with 16 members (veth ports in orch's
// namespace box): the command's round trip (the bridge removed and built
// again, the members asked for their interfaces), and the same followed by
// the 16 members' EVT_IFACE_UP (injected by the probe) until every port is
// in the bridge. Each is reported with orch's own CPU time and as a share
// of the 5000 ms that orch's main loop may wait.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "msgclient.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_bench.h"

namespace {

const int kMembers = 16;
const double kLoopWaitMs = 5000;

int request(const std::vector<std::pair<int, std::pair<std::string, std::string>>> &items) {
  UIKeyList_s list = {nullptr, nullptr}, answer = {nullptr, nullptr};
  for (auto &it : items) UIUtilsAddKey(&list, it.first, it.second.first.c_str(), it.second.second.c_str());
  int status = -1;
  int rc = UIFXSendRecvTimeout(&list, &status, &answer, 60);
  UIUtilsFreeKeys(&list);
  UIUtilsFreeKeys(&answer);
  return rc == 0 ? status : -1;
}

// The probe's "data=" words: the record's bytes as lower-case hex digits.
std::string hex(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(data);
  std::string out;
  for (size_t i = 0; i < n; i++) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

// The bridge's 16 members are veth ports in orch's box, named in its
// configuration before orch starts.
bool start() {
  orchbench::OrchStart o;
  o.program = ORCH_PROBE_BIN;
  o.prepare = [](gw::NsBox &box, const std::string &root) {
    std::string ifaces;
    for (int i = 0; i < kMembers; i++) {
      std::string n = std::to_string(i);
      ifaces += "<iface index=\"" + n + "\">eth-" + n + "</iface>";
      if (box.Run({"ip", "link", "add", "m" + n, "type", "veth", "peer", "name", "p" + n}).status != 0) return false;
      box.Run({"ip", "link", "set", "m" + n, "up"});
    }
    std::ofstream(root + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config><bridge_vlan><bridge_vlan-0><settings><vlanid>1</vlanid><name/>"
           "<active>1</active><ismgmt>0</ismgmt><ifaces>"
        << ifaces << "</ifaces></settings></bridge_vlan-0></bridge_vlan></config>\n";
    return true;
  };
  return orchbench::StartOrch(o);
}

double cpu_ms(pid_t pid) { return orchbench::CpuNs(pid) / 1e6; }

int ports_in_bridge() {
  gw::NsResult r = orchbench::Box().Run({"ip", "-o", "link", "show", "master", "br0.1"});
  int n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

void report(benchmark::State &state, double cpu_before, double wall_ms) {
  double iters = static_cast<double>(state.iterations());
  state.counters["orch_cpu_ms"] = (cpu_ms(orchbench::OrchPid()) - cpu_before) / iters;
  state.counters["share_of_5000ms_wait"] = wall_ms / iters / kLoopWaitMs;
}

void BM_Apply(benchmark::State &state) {
  double cpu = cpu_ms(orchbench::OrchPid()), wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (request({{UIKEY_COMMAND, {"bridge_vlan-0:apply", ""}}}) != 0) state.SkipWithError("apply failed");
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  report(state, cpu, wall);
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ApplyWith16MembersUp(benchmark::State &state) {
  double cpu = cpu_ms(orchbench::OrchPid()), wall = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (request({{UIKEY_COMMAND, {"bridge_vlan-0:apply", ""}}}) != 0) state.SkipWithError("apply failed");
    for (int i = 0; i < kMembers; i++) {
      IfaceInfo_s f;
      std::memset(&f, 0, sizeof f);
      PayloadSetText(f.ifname, sizeof f.ifname, ("m" + std::to_string(i)).c_str());
      std::string from = "eth-" + std::to_string(i);
      request({{UIKEY_COMMAND, {"probe-0:send", "type=EVT_IFACE_UP from=" + from + " to=bridge_vlan-0 data=" + hex(&f, sizeof f)}}});
    }
    auto limit = t0 + std::chrono::seconds(120);
    while (ports_in_bridge() < kMembers) {
      if (std::chrono::steady_clock::now() > limit) {
        state.SkipWithError("the members did not join");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  report(state, cpu, wall);
}
BENCHMARK(BM_ApplyWith16MembersUp)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (!start()) {
    std::fprintf(stderr, "bridge_apply_bench: orch did not start\n");
    orchbench::StopOrch();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  orchbench::StopOrch();
  benchmark::Shutdown();
  return 0;
}

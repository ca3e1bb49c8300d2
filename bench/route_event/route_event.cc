// One EVT_IP_ASSIGNED of the default connection wan-0 (sent by the probe)
// with 20 static routes in wan-0's group and 5 LAN records in wan2vlan-0:
// the commands route-0 and wan2vlan-0 run for it (counted in orch's trace)
// and the time until the loop has handled it and what it caused (a marker
// event of the lowest priority reaches the probe), with orch's CPU time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "msgclient.h"
#include "netpayload.h"
#include "nsbox.h"
#include "orch_bench.h"

namespace {

const int kRoutes = 20;
// LAN links are v1 to v5; v0 is the WAN side, so start() creates kLans + 1 veth pairs.
const int kLans = 5;
std::string g_trace;  // orch's standard output
// Grows with each settle() call, so a marker name is never reused and an older event cannot be
// taken for the current one.
int g_marks = 0;

// Blocks until the answer or the timeout. A failed exchange gives an empty vector, just like an
// answer without keys; settle() then simply asks again.
std::vector<std::pair<std::string, std::string>> request(int type, const std::string &key, const std::string &value) {
  UIKeyList_s list = {nullptr, nullptr}, answer = {nullptr, nullptr};
  UIUtilsAddKey(&list, type, key.c_str(), value.c_str());
  int status = -1;
  std::vector<std::pair<std::string, std::string>> out;
  if (UIFXSendRecvTimeout(&list, &status, &answer, 60) == 0)
    for (UIKey_s *k = answer.head; k; k = k->next) out.emplace_back(k->key, k->value);
  // Both lists are freed on success and failure alike; the pairs in out are string copies and
  // outlive them.
  UIUtilsFreeKeys(&list);
  UIUtilsFreeKeys(&answer);
  return out;
}

std::string hex(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(data);
  std::string out;
  // High nibble first: byte 0x2f becomes "2f". The unsigned pointer keeps bytes from 0x80 up from
  // giving a negative index.
  for (size_t i = 0; i < n; i++) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

void send_ip(const char *from, const char *ifname, const char *ip, const char *gw) {
  IpInfo_s r;
  PayloadSetIp(&r, ifname, ip, "255.255.255.0", gw, "", "", IP_ORIGIN_WAN);
  request(UIKEY_COMMAND, "probe-0:send", std::string("type=EVT_IP_ASSIGNED from=") + from + " data=" + hex(&r, sizeof r));
}

// Everything queued so far has been handled once a lowest-priority marker
// reaches the probe.
bool settle() {
  std::string mark = "mark-" + std::to_string(g_marks++);
  request(UIKEY_COMMAND, "probe-0:send", "type=EVT_ROUTE_ENTRY prio=0 from=" + mark + " to=probe-0");
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    // The space after the mark in the search keeps mark-1 from matching mark-10. There is no sleep
    // between polls, so the marker is noticed within about one query round trip.
    for (auto &kv : request(UIKEY_QUERY, "probe-0:events", ""))
      if (kv.second.find("generator=" + mark + " ") != std::string::npos) {
        // Sent only after the marker was found, so the clear cannot remove the entry this loop
        // waits for.
        request(UIKEY_COMMAND, "probe-0:clear", "");
        return true;
      }
  }
  return false;
}

// Counts from the start of the trace every time, so a caller needs the difference of two calls.
size_t commands() {
  std::ifstream in(g_trace);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    n += line.find(" <<--- ") != std::string::npos && line.find("time_longest:") == std::string::npos;
  return n;
}

bool start() {
  orchbench::OrchStart o;
  o.program = ORCH_PROBE_BIN;
  o.prepare = [](gw::NsBox &box, const std::string &root) {
    std::vector<std::vector<std::string>> setup;
    for (int i = 0; i <= kLans; i++) {
      std::string n = "v" + std::to_string(i);
      std::string addr = i == 0 ? "10.0.0.2/24" : "192.168." + std::to_string(i) + ".1/24";
      setup.push_back({"ip", "link", "add", n, "type", "veth", "peer", "name", n + "p"});
      setup.push_back({"ip", "link", "set", n, "up"});
      // A veth end has carrier only while its peer is up too.
      setup.push_back({"ip", "link", "set", n + "p", "up"});
      setup.push_back({"ip", "addr", "add", addr, "dev", n});
    }
    for (auto &argv : setup)
      if (box.Run(argv).status != 0) return false;
    std::string entries;
    for (int i = 0; i < kRoutes; i++)
      entries += "<entry index=\"" + std::to_string(i + 1) + "\"><destination>10." + std::to_string(100 + i) +
                 ".0.0</destination><gw>10.0.0.254</gw><netmask>255.255.0.0</netmask><metric>1</metric></entry>";
    std::ofstream(root + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config><route><route-0><settings><default_gw>wan-0</default_gw>"
           "<static_routes><connection><id>wan-0</id><entries>"
        << entries
        << "</entries></connection></static_routes></settings></route-0></route>"
           "<wan2vlan><wan2vlan-0><maps/></wan2vlan-0></wan2vlan></config>\n";
    return true;
  };
  // orch's trace goes to a file of our own.
  char path[] = "/tmp/route_event_trace.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  // Set before orch starts, so main() removes the file even when the start fails.
  g_trace = path;
  o.out = fd;
  bool up = orchbench::StartOrch(o);
  close(fd);
  if (!up) return false;
  for (int i = 1; i <= kLans; i++) {
    std::string n = std::to_string(i);
    send_ip(("lan-" + n).c_str(), ("v" + n).c_str(), ("192.168." + n + ".1").c_str(), "");
  }
  // Drains the set-up events first, so their commands fall before the benchmark's baseline.
  return settle();
}

void BM_DefaultConnectionAddress(benchmark::State &state) {
  double cpu = orchbench::CpuNs(orchbench::OrchPid()), wall = 0;
  size_t before = commands();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    send_ip("wan-0", "v0", "10.0.0.2", "10.0.0.1");
    if (!settle()) state.SkipWithError("the event was not handled");
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  double iters = static_cast<double>(state.iterations());
  state.counters["commands_per_event"] = static_cast<double>(commands() - before) / iters;
  state.counters["loop_ms_per_event"] = wall / iters;
  // Nanoseconds to milliseconds, then per event: 30,000,000 ns over 20 iterations gives 1.5.
  state.counters["orch_cpu_ms"] = (orchbench::CpuNs(orchbench::OrchPid()) - cpu) / 1e6 / iters;
}
BENCHMARK(BM_DefaultConnectionAddress)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  bool up = start();
  if (up) benchmark::RunSpecifiedBenchmarks();
  else std::fprintf(stderr, "route_event_bench: orch did not start\n");
  orchbench::StopOrch();
  // The name is empty if start() failed before mkstemp made the file.
  if (!g_trace.empty()) unlink(g_trace.c_str());
  benchmark::Shutdown();
  return up ? 0 : 1;
}

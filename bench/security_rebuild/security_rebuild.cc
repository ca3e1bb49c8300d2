// The security manager with 16 access-control rules of 4 clients each (two
// addresses, a MAC and a range, each blocked from two applications: 128
// rules in accesscontrol-filter), in orch-probe inside a namespace box:
//  - BM_Start/0 and /1: orch's start to its first answer without and with
//    security-0; the difference is the security start (kernel settings,
//    the chain skeleton, the firewall read and its chains, the links);
//  - BM_WanEventRebuild: one EVT_IP_ASSIGNED of wan-0 (sent by the probe)
//    and a query sent right behind it: the whole rebuild until the query's
//    answer, and the query's own answer time as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "netpayload.h"
#include "orch_fixture.h"

namespace {

const int kRules = 16;

std::string Hex(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const auto *p = static_cast<const unsigned char *>(data);
  std::string out;
  for (size_t i = 0; i < n; i++) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

std::string Security() {
  std::string rules;
  for (int i = 1; i <= kRules; i++) {
    std::string n = std::to_string(i), h = std::to_string(i * 4);
    char mac[18];
    std::snprintf(mac, sizeof mac, "00:11:22:33:44:%02x", i);
    rules += "<rule id=\"" + n + "\" name=\"r" + n +
             "\" active=\"1\"><interface><lan>ALL</lan><wan>ALL</wan></interface><blocked_clients>"
             "<ip>192.168.1." + h + "</ip><ip>192.168.1." + std::to_string(i * 4 + 1) + "</ip>"
             "<mac>" + mac + "</mac><ip_range>192.168.2." + h + "-192.168.2." + std::to_string(i * 4 + 3) +
             "</ip_range></blocked_clients><all_traffic_blocked>0</all_traffic_blocked>"
             "<blocked_applications><rule>1</rule><rule>2</rule></blocked_applications></rule>";
  }
  return "<security><security-0><settings><firewall><enabled>1</enabled><spi><wan-0>1</wan-0></spi>"
         "<access_control><enabled>1</enabled>" + rules +
         "</access_control><macfilter><enabled>0</enabled><filtered/></macfilter><antidos><enabled>0</enabled>"
         "</antidos></firewall><app_db>"
         "<rule id=\"1\" name=\"HTTP\" hidden=\"0\"><tcp><port_number><lan>80</lan><wan>80</wan></port_number>"
         "</tcp></rule><rule id=\"2\" name=\"HTTPS\" hidden=\"0\"><tcp><port_number><lan>443</lan><wan>443</wan>"
         "</port_number></tcp></rule></app_db></settings></security-0></security>";
}

OrchRoot *g_root = nullptr;

void WriteConfig(bool security) {
  std::ofstream(g_root->Root() + "/etc/config.xml")
      << "<?xml version=\"1.0\"?>\n<config>" << (security ? Security() : "") << "</config>\n";
}

double Ms(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
}

void BM_Start(benchmark::State &state) {
  WriteConfig(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    g_root->Stop();
    state.ResumeTiming();
    if (!g_root->Start(ORCH_PROBE_BIN)) state.SkipWithError("orch did not start");
  }
}
BENCHMARK(BM_Start)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_WanEventRebuild(benchmark::State &state) {
  WriteConfig(true);
  g_root->Stop();
  if (!g_root->Start(ORCH_PROBE_BIN)) {
    state.SkipWithError("orch did not start");
    return;
  }
  Client c("bench");
  IfaceInfo_s f;
  std::memset(&f, 0, sizeof f);
  PayloadSetText(f.ifname, sizeof f.ifname, "d0");
  IpInfo_s ip;
  std::memset(&ip, 0, sizeof ip);
  PayloadSetText(ip.ifname, sizeof ip.ifname, "d0");
  PayloadSetText(ip.ip, sizeof ip.ip, "10.0.0.2");
  PayloadSetText(ip.netmask, sizeof ip.netmask, "255.255.255.0");
  const std::string up = "type=EVT_IFACE_UP from=wan-0 data=" + Hex(&f, sizeof f);
  const std::string assigned = "type=EVT_IP_ASSIGNED from=wan-0 data=" + Hex(&ip, sizeof ip);
  if (c.Request({C("probe-0:send", up)}, 60000).status != 0) state.SkipWithError("probe send failed");
  double answer_ms = 0;
  for (auto _ : state) {
    if (c.Request({C("probe-0:send", assigned)}, 60000).status != 0) state.SkipWithError("probe send failed");
    auto t1 = std::chrono::steady_clock::now();
    // Served once the event before it has run.
    if (c.Request({Q("security-0:FWL.acr_count")}, 60000).status != 0) state.SkipWithError("query failed");
    answer_ms += Ms(t1);
  }
  state.counters["request_answer_ms"] = answer_ms / static_cast<double>(state.iterations());
  std::string save = g_root->Box().Run({"iptables-save", "-t", "filter"}).out;
  int rules = 0;
  for (size_t at = 0; (at = save.find("-A accesscontrol-filter ", at)) != std::string::npos; at++) rules++;
  state.counters["accesscontrol_rules"] = rules;
  if (rules != kRules * 4 * 2) state.SkipWithError("accesscontrol-filter does not hold the 128 rules");
}
BENCHMARK(BM_WanEventRebuild)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  g_root = new OrchRoot;
  if (!g_root->Made()) {
    std::fprintf(stderr, "security_rebuild_bench: no device root (run as root)\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  delete g_root;
  benchmark::Shutdown();
  return 0;
}

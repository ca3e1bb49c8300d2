// Cost of reading LANDevice.1.Hosts whole, as a GetParameterValues of the
// table does, against a running orch whose DHCP server's lease file holds
// 1, 20 and 80 leases: the count, the instance list and, per host, its seven
// parameters (each a server lookup, the two counting requests and its own;
// Active one ping). The leases' addresses are on the box's loopback, so
// every ping answers at once; a host that does not answer costs up to a
// second more. Each round starts orch on a lease file of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "dev_func.h"
#include "lan.h"
#include "orch_bench.h"
#include "request.h"

namespace {

int g_leases = 1;

const char kConfig[] =
    "<?xml version=\"1.0\"?>\n<config><dhcps><dhcps-0><settings><name>LAN</name><enabled>1</enabled>"
    "<iface>lan-0</iface><startip>127.0.0.2</startip><endip>127.0.0.254</endip><subnet>255.0.0.0</subnet>"
    "<gw>127.0.0.1</gw><dns>127.0.0.1</dns><leasetime>86400</leasetime><options/><clients/></settings>"
    "</dhcps-0></dhcps></config>\n";

std::string leases(int n) {
  std::string text;
  long expiry = static_cast<long>(time(nullptr)) + 86400;
  for (int i = 0; i < n; i++) {
    char line[160];
    std::snprintf(line, sizeof line, "%ld 02:00:00:00:%02x:%02x 127.0.0.%d host%d * vendor 1:* 2:* 3:* 5\n", expiry,
                  i / 256, i % 256, i + 2, i);
    text += line;
  }
  return text;
}

using Param = int (*)(int, void *, int *, char **, int);

void BM_HostsTable(benchmark::State &state) {
  state.SetLabel("leases=" + std::to_string(g_leases));
  const Param texts[] = {dev_LAN_Hosts_Host_IPAddress, dev_LAN_Hosts_Host_MACAddress, dev_LAN_Hosts_Host_HostName,
                         dev_LAN_Hosts_Host_AddressSource, dev_LAN_Hosts_Host_InterfaceType};
  const Param ints[] = {dev_LAN_Hosts_Host_LeaseTimeRemaining, dev_LAN_Hosts_Host_Active};
  std::vector<char> buf(DEV_VALUE_SIZE);
  std::vector<int> list(LAN_HOSTS_MAX);
  for (auto _ : state) {
    int locate[4] = {1, 0, 0, 0};
    int count = 0;
    if (dev_LAN_Hosts_Hostnum(DEV_OP_GET, &count, locate, nullptr, 0) != 0 || count != g_leases ||
        get_lanhosts_instance(list.data(), locate) != 0) {
      state.SkipWithError("count or list failed");
      return;
    }
    for (int k = 1; k <= count; k++) {
      locate[1] = k;
      for (Param p : texts)
        if (p(DEV_OP_GET, buf.data(), locate, nullptr, 0) != 0) {
          state.SkipWithError("read failed");
          return;
        }
      for (Param p : ints) {
        int v = 0;
        if (p(DEV_OP_GET, &v, locate, nullptr, 0) != 0) {
          state.SkipWithError("read failed");
          return;
        }
      }
    }
  }
  state.counters["hosts"] = g_leases;
}
BENCHMARK(BM_HostsTable)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (int n : {1, 20, 80}) {
    g_leases = n;
    orchbench::OrchStart start;
    start.client_name = REQ_CLIENT_NAME;
    start.keep = false;
    start.prepare = [n](gw::NsBox &, const std::string &root) {
      std::ofstream(root + "/etc/config.xml") << kConfig;
      std::ofstream(root + "/var/lib/misc/dnsmasq.leases") << leases(n);
      return true;
    };
    if (!orchbench::StartOrch(start)) {
      std::fprintf(stderr, "orch did not start\n");
      orchbench::StopOrch();
      return 1;
    }
    benchmark::ConsoleReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    orchbench::StopOrch();
  }
  return 0;
}

// Cost of the WAN mapping against a running orch holding 1, 4 and 9 DSL wan
// instances: the lookup of the last connection device (one instance list,
// then one l2type get per instance up to it) and the "wandev" role with the
// default connection on the last instance (a count and a lookup for every
// device before it). Each round starts orch on a configuration of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "orch_bench.h"
#include "request.h"
#include "wan_map.h"

namespace {

int g_wans = 1;

std::string config(int wans) {
  std::string text = "<?xml version=\"1.0\"?>\n<config><wan>";
  for (int i = 0; i < wans; i++)
    text += "<wan-" + std::to_string(i) +
            "><settings><enabled>1</enabled><l2type>dsl</l2type><linktype>dhcp</linktype>"
            "<l2device>dsl-0</l2device><entities/></settings></wan-" + std::to_string(i) + ">";
  text += "</wan><route><route-0><settings><default_gw>wan-" + std::to_string(wans - 1) +
          "</default_gw><static_routes/></settings></route-0></route></config>\n";
  return text;
}

void BM_ConnDevLookup(benchmark::State &state) {
  state.SetLabel("wans=" + std::to_string(g_wans));
  char name[WAN_NAME_SIZE];
  for (auto _ : state) {
    if (get_WAN_name_of_WANDevice(1, g_wans, name, sizeof name) != 0) {
      state.SkipWithError("lookup failed");
      return;
    }
  }
  state.counters["round_trips"] = 2;  // the instance list and the one l2type
}
BENCHMARK(BM_ConnDevLookup)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WanPara(benchmark::State &state) {
  state.SetLabel("wans=" + std::to_string(g_wans));
  std::string want = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice." + std::to_string(g_wans) +
                     ".WANIPConnection.1.ExternalIPAddress";
  char buf[WAN_PARA_SIZE];
  for (auto _ : state) {
    buf[0] = '\0';
    if (dev_get_wan_para(buf) != 0 || want != buf) {
      state.SkipWithError("dev_get_wan_para failed");
      return;
    }
  }
}
BENCHMARK(BM_WanPara)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  for (int wans : {1, 4, 9}) {
    g_wans = wans;
    orchbench::OrchStart start;
    start.client_name = REQ_CLIENT_NAME;
    start.keep = false;
    start.prepare = [wans](gw::NsBox &, const std::string &root) {
      std::ofstream(root + "/etc/config.xml") << config(wans);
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

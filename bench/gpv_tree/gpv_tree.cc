// GetParameterValues of "InternetGatewayDevice." over a tree of 1000
// parameters (10 objects of 100, strings and numbers), with a device layer
// that answers at once: the whole request as the session handler runs it
// (parse, dispatch under tree_lock, the response written out). Reports the
// time per request and, outside sanitizer builds, the heap allocations per
// parameter (malloc, calloc and realloc of the whole process, the XML
// library's included).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "dev_func.h"
#include "gpv_tree_stub.h"
#include "http.h"
#include "init.h"
#include "logger.h"
#include "qbuf.h"
#include "soap.h"
#include "TRF_param.h"

#if defined(__SANITIZE_ADDRESS__)
#define COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COUNT_ALLOCS 0
#endif
#endif
#ifndef COUNT_ALLOCS
#define COUNT_ALLOCS 1
#endif

namespace {
std::atomic<long> g_allocs{0};
}

#if COUNT_ALLOCS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void *realloc(void *p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

constexpr int kObjects = 10;
constexpr int kPerObject = 100;

std::string ParamXml() {
  std::string x = "<!--Param.xml--><TR069><roles><lib name=\"bench\"/></roles>"
                  "<obj name=\"InternetGatewayDevice\" rw=\"0\">";
  for (int o = 0; o < kObjects; o++) {
    x += "<obj name=\"Object" + std::to_string(o) + "\" rw=\"0\">";
    for (int i = 0; i < kPerObject; i++) {
      static const char *const kTypes[] = {"string", "unsignedInt", "boolean", "int"};
      const char *type = kTypes[i % 4];
      x += std::string("<param name=\"Parameter") + std::to_string(i) + "\" type=\"" + type + "\" rw=\"2\" dev_func=\"" +
           (i % 4 == 0 ? "bench_text" : "bench_int") + "\"/>";
    }
    x += "</obj>";
  }
  return x + "</obj></TR069>";
}

const char kRequest[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
    "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">bench</cwmp:ID></soap:Header><soap:Body>"
    "<cwmp:GetParameterValues><ParameterNames soapenc:arrayType=\"xsd:string[1]\">"
    "<string>InternetGatewayDevice.</string></ParameterNames></cwmp:GetParameterValues></soap:Body></soap:Envelope>";

// One request as the handler runs it; false when no response came out.
bool OneRequest(std::vector<char> &in, std::vector<char> &out) {
  memcpy(in.data(), kRequest, sizeof kRequest);
  bool ok = get_head_method(in.data()) == 0 && gen_xml_header();
  if (ok) {
    process_soap_head(p[0].header);
    ok = process_method(p[0].method) == 0 && mxmlSaveString(xmlroot, out.data(), int(out.size()), MXML_NO_CALLBACK) > 0;
  }
  mxmlDelete(xmlroot);
  xmlroot = nullptr;
  mxmlDelete(xmltop);
  xmltop = nullptr;
  return ok;
}

void BM_WholeTree(benchmark::State &state) {
  std::vector<char> in(sizeof kRequest), out(QBUF_SIZE);
  long allocs = 0, requests = 0;
  for (auto _ : state) {
    long before = g_allocs.load();
    if (!OneRequest(in, out)) {
      state.SkipWithError("no response");
      return;
    }
    allocs += g_allocs.load() - before;
    requests++;
  }
  state.counters["params"] = kObjects * kPerObject;
  if (COUNT_ALLOCS && requests > 0)
    state.counters["allocs_per_param"] = double(allocs) / double(requests) / (kObjects * kPerObject);
  if (strstr(out.data(), "cwmp:ParameterValueStruct[1000]") == nullptr) state.SkipWithError("short answer");
}
BENCHMARK(BM_WholeTree)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // The message client of the whole-tree read binds below a root of its own.
  char root[] = "/tmp/gpv_tree_bench.XXXXXX";
  if (!mkdtemp(root)) return 1;
  setenv("GW_ROOT", root, 1);
  mkdir((std::string(root) + "/var").c_str(), 0755);
  mkdir((std::string(root) + "/var/socks").c_str(), 0755);
  def_level = 0;  // nothing logged
  log_out_mode = 4;
  if (pthread_mutex_init(&tree_lock, nullptr) != 0) return 1;
  std::string xml = ParamXml();
  if (load_param_xml(xml.data(), xml.size()) != 0) {
    fprintf(stderr, "the tree did not load\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  free_object_tree();
  rmdir((std::string(root) + "/var/socks").c_str());
  rmdir((std::string(root) + "/var").c_str());
  rmdir(root);
  return 0;
}

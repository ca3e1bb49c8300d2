// The DSL statistics scan over any xdslctl output (also as the one shell
// run of the per-tone lists' pipelines), and the "xdsl_config" JSON over
// any text: the first byte picks the statistics name (or JSON).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dsl_orch.h"
#include "dsl_stats.h"

namespace {
void Ignore(const char *value, void *ctx) { *static_cast<size_t *>(ctx) += std::strlen(value); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t names = 0;
  while (DslStatName(names)) names++;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (data[0] % (names + 1) == names) {
    XdslConfig_s config;
    uint8_t mask = 0;
    if (CreateXDSLConfigFromJSONString(text.c_str(), 0x7F, &config) == 0) CalculateHexValues(&config, &mask);
    DslParseMask(text.c_str(), &mask);
    return 0;
  }
  FILE *in = text.empty() ? std::fopen("/dev/null", "r") : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  if (!in) return 0;
  size_t total = 0;
  DslStatAnswerFrom(DslStatName(data[0] % (names + 1)), in, Ignore, &total);
  std::fclose(in);
  DslStatToneAnswersFrom(text.data(), text.size(), DslStatName(data[0] % (names + 1)), Ignore, &total);
  return 0;
}

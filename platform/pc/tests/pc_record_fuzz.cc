// Any bytes as a received record: parsing must never read outside the record,
// and what it accepts must keep within the record's limits.
#include <regex.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "pc_record.h"
#include "pcmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Short inputs are spread over a whole record so the fields get reached.
  std::vector<uint8_t> rec(data, data + size);
  if (size < PCMSG_SIZE && size > 0) {
    rec.assign(PCMSG_SIZE, 0);
    for (size_t i = 0; i < size; i++) rec[(i * 131) % PCMSG_SIZE] = data[i];
    if (size > 4) memcpy(rec.data() + 48, data, 4);
  }
  PcRequest rq;
  std::string why;
  if (!PcParseRecord(rec.data(), rec.size(), &rq, &why)) {
    if (why.empty()) abort();
    return 0;
  }
  if (rq.args.size() > PC_MAX_ARGS || rq.patterns.size() > PC_MAX_PATTERNS) abort();
  if (rq.instance.empty() || rq.instance.size() >= PC_INSTANCE_SIZE) abort();
  if (rq.process.empty() || rq.process.size() >= PC_PROCESS_SIZE) abort();
  for (auto &p : rq.patterns) {
    regex_t re;
    if (regcomp(&re, p.expression.c_str(), REG_EXTENDED) == 0) regfree(&re);
  }
  return 0;
}

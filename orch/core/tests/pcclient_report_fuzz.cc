// Any record arriving from the controller: the report reaches the manager's
// handler with every text terminated inside its field, and the record is
// always freed.
#include <cstdlib>
#include <cstring>

#include "gw/be.h"
#include "log.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"

namespace {

uint32_t Check(Manager_s *, Instance_s *, PCReport_s *r) {
  if (strnlen(r->process, sizeof r->process) == sizeof r->process) abort();
  if (strnlen(r->key, sizeof r->key) == sizeof r->key) abort();
  if (strnlen(r->value, sizeof r->value) == sizeof r->value) abort();
  return 0;
}
uint32_t Start(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}
void Quiet(int, const char *) {}

bool Setup() {
  OrchResetForTests();
  Manager_s *m = OrchAllocate("svc");
  m->StartInst = Start;
  m->ReportHnd = Check;
  if (OrchAddToList(m) != 0 || !CreateInstance("svc-0") || ExecuteStartInst("svc-0") != 0) abort();
  OrchLogSetTap(Quiet);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  PCMsg_s *msg = static_cast<PCMsg_s *>(calloc(1, sizeof(PCMsg_s)));
  if (!msg) return 0;
  if (size >= sizeof(PCMsg_s)) {
    memcpy(msg, data, sizeof(PCMsg_s));
  } else if (size > 0) {
    // Short inputs: a report to the known instance (odd first byte) or to
    // whatever the bytes name, with the bytes spread over its text fields.
    auto *raw = reinterpret_cast<uint8_t *>(msg);
    for (size_t i = 0; i < size; i++) raw[(i * 131) % sizeof(PCMsg_s)] = data[i];
    gw_put_be32(msg->command, data[0] & 2 ? uint32_t(data[0]) : uint32_t(PC_CMD_REPORT));
    if (data[0] & 1) pcmsg_put_text(msg->instance, sizeof msg->instance, "svc-0");
  }
  CommPacket_s pkt;
  memset(&pkt, 0, sizeof pkt);
  pkt.pcmsg = msg;
  ProcessPCMessage(-1, &pkt);
  if (pkt.pcmsg) abort();
  return 0;
}

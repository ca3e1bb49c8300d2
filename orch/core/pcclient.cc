// Records to the process controller and reports from it.
#include "pcclient.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "orch.h"
#include "request.h"

namespace {

// Builds PCMsg_s records and sends them to the process controller without blocking. Each request
// function takes a zero-filled record from NewRecord, fills in what its command needs and gives it
// to Send, which owns it from then on. Send first flushes the held list, so a new record cannot
// overtake older ones, and a full queue puts the new one at the list's tail. In the other
// direction, ProcessPCMessage turns a report record into terminated strings for
// ExecuteReportHandler and then frees the record.
constexpr const char *kSelf = "devmgr";

PCMsg_s *NewRecord(const char *instance, const char *process, uint32_t command) {
  PCMsg_s *msg = static_cast<PCMsg_s *>(calloc(1, sizeof(PCMsg_s)));
  if (!msg) {
    OrchLog(3, "Cannot allocate memory for PCMsg_s structure\n");
    return nullptr;
  }
  pcmsg_put_text(msg->instance, sizeof msg->instance, instance);
  pcmsg_put_text(msg->process, sizeof msg->process, process);
  gw_put_be32(msg->command, command);
  return msg;
}

void PutArgs(char (*slots)[PC_ARG_SIZE], uint8_t *argc_field, uint32_t argc,
             const char *const argv[]) {
  gw_put_be32(argc_field, argc);
  for (uint32_t i = 0; i < argc && argv; i++) pcmsg_put_text(slots[i], PC_ARG_SIZE, argv[i]);
}

// Records that found the controller's queue full, oldest first. They leave
// in order as soon as there is room again (PCFlushRecords, called by the
// main loop): orch never waits for the controller, and loses no record
// while the controller is merely busy.
struct Held {
  PCMsg_s *msg;
  Held *next;
};
// g_held_tail holds the address of the last next pointer, or of g_held itself when the list is
// empty, so Hold appends without walking. Code that empties the list must point it back at g_held,
// or the next append would write into a freed node.
Held *g_held = nullptr, **g_held_tail = &g_held;
unsigned g_held_count = 0;
const unsigned kMaxHeld = 512;

// 0 sent, 1 queue full, 2 failed.
int SendNow(PCMsg_s *msg) {
  CommPacket_s pkt;
  memset(&pkt, 0, sizeof pkt);
  strcpy(pkt.source, kSelf);
  strcpy(pkt.destination, PC_ENDPOINT);
  pkt.kind = COMM_KIND_PCMSG;
  pkt.pcmsg = msg;
  int rc = CommSendPacketNoWait(giUIFileDesc, &pkt);
  if (rc == 0) return 0;
  // Only a send error with errno EAGAIN or EWOULDBLOCK counts as a full queue. errno is read
  // straight after the call, before a log call or a free could change it.
  return rc == COMM_ERR_SEND && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 2;
}

// 0 held, 1 dropped (the caller answers failure).
int Hold(PCMsg_s *msg) {
  if (g_held_count >= kMaxHeld) {
    OrchLog(3, "Couldn't send message to Proces Controller");
    free(msg);
    return 1;
  }
  // Logged only when the list is still empty, so one congested spell gives one line instead of one
  // per record.
  if (!g_held) OrchLog(4, "Records to %s held back: its queue is full\n", PC_ENDPOINT);
  Held *h = static_cast<Held *>(malloc(sizeof(Held)));
  if (!h) {
    OrchLog(3, "Couldn't send message to Proces Controller");
    free(msg);
    return 1;
  }
  h->msg = msg;
  h->next = nullptr;
  *g_held_tail = h;
  g_held_tail = &h->next;
  g_held_count++;
  return 0;
}

// Hands the record to the socket (or to the queue behind held ones) and
// frees it.
uint32_t Send(PCMsg_s *msg) {
  PCFlushRecords();
  // Records still held after the flush mean the queue is full, so this one goes behind them
  // without a try. An answer of 0 therefore means sent or held; a held record that fails later is
  // only logged.
  int rc = g_held ? 1 : SendNow(msg);
  if (rc == 1) return Hold(msg) == 0 ? 0 : 1;
  free(msg);
  if (rc != 0) {
    OrchLog(3, "Couldn't send message to Proces Controller");
    return 1;
  }
  return 0;
}

bool ArgcFits(uint32_t argc) {
  if (argc <= PC_MAX_ARGS) return true;
  OrchLog(3, "Param count(%d) is greater than max value(%d)\n", (int)argc, PC_MAX_ARGS);
  return false;
}

// A received text field, cut to the field when it carries no terminator.
void CopyField(char *dst, size_t dst_size, const char *field, size_t field_size) {
  size_t n = pcmsg_text_len(field, field_size);
  // dst_size must be at least 1. With dst_size 64 and 64 bytes of text, n becomes 63 and dst[63]
  // takes the terminator.
  if (n >= dst_size) n = dst_size - 1;
  memcpy(dst, field, n);
  dst[n] = '\0';
}

}  // namespace

extern "C" uint32_t PCFlushRecords(void) {
  while (g_held) {
    int rc = SendNow(g_held->msg);
    // A full queue leaves the record at the head for the next call. A failed one is logged and
    // then removed like a sent one, so it cannot block those behind it.
    if (rc == 1) break;
    if (rc == 2) OrchLog(3, "Couldn't send message to Proces Controller");
    Held *h = g_held;
    g_held = h->next;
    if (!g_held) g_held_tail = &g_held;
    g_held_count--;
    free(h->msg);
    free(h);
  }
  return g_held_count;
}

extern "C" void PCDropHeldRecords(void) {
  while (g_held) {
    Held *h = g_held;
    g_held = h->next;
    free(h->msg);
    free(h);
  }
  g_held_tail = &g_held;
  g_held_count = 0;
}

extern "C" uint32_t PCStart(const char *instance, uint32_t flags, const char *process,
                            const char *path, uint32_t argc, const char *const argv[],
                            uint32_t pattern_count, const ReportPattern_s *patterns) {
  // Both counts are checked before anything is allocated, because the loops below write one slot
  // per argument and per pattern.
  if (!ArgcFits(argc) || pattern_count > PC_MAX_PATTERNS) return 1;
  PCMsg_s *msg = NewRecord(instance, process, PC_CMD_START);
  if (!msg) return 1;
  auto &s = msg->u.start;
  gw_put_be32(s.flags, flags);
  pcmsg_put_text(s.path, sizeof s.path, path);
  PutArgs(s.argv, s.argc, argc, argv);
  // A null patterns pointer is sent as count 0 whatever pattern_count says, in step with the loop
  // below, which then fills nothing.
  gw_put_be32(s.pattern_count, patterns ? pattern_count : 0);
  for (uint32_t i = 0; patterns && i < pattern_count; i++) {
    pcmsg_put_text(s.pattern_key[i], PC_PATTERN_KEY_SIZE, patterns[i].key);
    pcmsg_put_text(s.pattern_expr[i], PC_PATTERN_EXPR_SIZE, patterns[i].expression);
  }
  return Send(msg);
}

extern "C" uint32_t PCStop(const char *instance, const char *process) {
  PCMsg_s *msg = NewRecord(instance, process, PC_CMD_STOP);
  return msg ? Send(msg) : 1;
}

extern "C" uint32_t PCSignal(const char *instance, const char *process, uint32_t signo) {
  PCMsg_s *msg = NewRecord(instance, process, PC_CMD_SIGNAL);
  if (!msg) return 1;
  gw_put_be32(msg->u.signal.signo, signo);
  return Send(msg);
}

extern "C" uint32_t SCEnable(const char *instance, const char *service, const char *path,
                             uint32_t argc, const char *const argv[], uint32_t maxconn,
                             uint32_t proto, uint32_t port) {
  if (!ArgcFits(argc)) return 1;
  PCMsg_s *msg = NewRecord(instance, service, PC_CMD_ENABLE);
  if (!msg) return 1;
  auto &s = msg->u.service;
  gw_put_be32(s.proto, proto);
  gw_put_be32(s.port, port);
  gw_put_be32(s.maxconn, maxconn);
  pcmsg_put_text(s.path, sizeof s.path, path);
  PutArgs(s.argv, s.argc, argc, argv);
  return Send(msg);
}

extern "C" uint32_t SCDisable(const char *instance, const char *service) {
  PCMsg_s *msg = NewRecord(instance, service, PC_CMD_DISABLE);
  return msg ? Send(msg) : 1;
}

extern "C" uint32_t ProcessPCMessage(int descriptor, CommPacket_s *packet) {
  (void)descriptor;
  if (!packet || !packet->pcmsg) return 0;
  PCMsg_s *msg = reinterpret_cast<PCMsg_s *>(packet->pcmsg);
  uint32_t command = gw_get_be32(msg->command);
  uint32_t rc = 0;
  if (command != PC_CMD_REPORT) {
    OrchLog(3, "Unsupported message type(%d) for orch\n", (int)command);
  } else {
    PCReport_s report;
    memset(&report, 0, sizeof report);
    char instance[PC_INSTANCE_SIZE + 1];
    CopyField(instance, sizeof instance, msg->instance, sizeof msg->instance);
    CopyField(report.process, sizeof report.process, msg->process, sizeof msg->process);
    CopyField(report.key, sizeof report.key, msg->u.report.key, sizeof msg->u.report.key);
    CopyField(report.value, sizeof report.value, msg->u.report.value, sizeof msg->u.report.value);
    rc = ExecuteReportHandler(instance, &report);
  }
  // The record is released here for reports and unsupported commands alike, and the pointer is
  // cleared so that the packet does not keep a reference to freed memory.
  free(packet->pcmsg);
  packet->pcmsg = nullptr;
  return rc;
}

// Requests from other processes, the request lock and the manager "msgmgr".
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core_internal.h"
#include "event.h"
#include "log.h"
#include "orch.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"

int giUIFileDesc = -1;

namespace {

struct MsgLock {
  char *owner; // NULL: free
  int32_t timeout;
  long heard;  // timer-clock second of the owner's lock or latest datagram
};

MsgLock gpstLock = {nullptr, 0, 0};

const char kMsgInstance[] = "msgmgr-0";

// A name the client chose (cli -n) serves runs one after another, each
// opening the endpoint for its request alone: its lock outlasts the gaps
// between them by this many seconds of silence.
const long kNamedOwnerSilenceS = 30;

char g_last_refused[sizeof(((CommPacket_s *)nullptr)->source) + 128];

// Why the item being handled was refused; "" when its handler did not say.
char g_refusal[160];

// A datagram is taken only from the socket its source field names: a
// requester's name decides who holds the lock and whose reports count.
bool sender_matches(const char *source, const char *sender) {
  char expected[256];
  if (!sender[0] || !CommEndpointPath(expected, sizeof expected, source)) return false;
  if (std::strcmp(expected, sender) == 0) return true;
  // The same socket reached through another spelling of the root.
  struct stat a, b;
  return stat(expected, &a) == 0 && stat(sender, &b) == 0 && S_ISSOCK(a.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void refuse(const char *source, const char *sender) {
  char what[sizeof g_last_refused];
  std::snprintf(what, sizeof what, "%s|%s", source, sender);
  // One line per offending sender, not one per datagram.
  if (std::strcmp(what, g_last_refused) == 0) return;
  std::memcpy(g_last_refused, what, sizeof what);
  OrchLog(4, "Dropped datagram from %s claiming to be %s\n", sender[0] ? sender : "(unbound)", source);
}

// Whether name is, or has the form of, the name of an instance ("core-0"):
// such a requester would act with the daemon's own name.
bool names_instance(const char *name) {
  const char *dash = std::strchr(name, '-');
  if (!dash) return false;
  size_t n = static_cast<size_t>(dash - name);
  for (Manager_s *m = GetManagerList(); m; m = m->next) {
    if (std::strlen(m->name) != n || std::strncmp(m->name, name, n) != 0) continue;
    bool number = dash[1] != '\0';
    for (const char *d = dash + 1; *d; d++) number = number && std::isdigit(static_cast<unsigned char>(*d));
    if (number) return true;
    for (Instance_s *i = m->instances; i; i = i->next)
      if (std::strcmp(i->name, name) == 0) return true;
    return false;
  }
  return false;
}

// A requester is a client process: not "core-0" (commands queued inside
// orch run under that name) and not another instance's name.
bool requester_is_client() {
  const char *r = OrchGetRequester();
  return r[0] && !names_instance(r);
}

// Peers whose queue was found full: one line per peer until a datagram to
// it leaves again.
char g_full_peers[8][COMM_NAME_SIZE];

void note_send(const char *peer, bool full) {
  int free_slot = -1;
  for (int i = 0; i < 8; i++) {
    if (std::strcmp(g_full_peers[i], peer) == 0) {
      if (!full) g_full_peers[i][0] = '\0';
      return;
    }
    if (free_slot < 0 && !g_full_peers[i][0]) free_slot = i;
  }
  if (!full) return;
  if (free_slot >= 0) std::snprintf(g_full_peers[free_slot], COMM_NAME_SIZE, "%s", peer);
  OrchLog(4, "Answer to %s dropped: its queue is full\n", peer);
}

// Keeps the items that fit in one datagram; true when some were dropped.
bool fit_answer(UIKeyList_s *answer) {
  size_t room = COMM_MAX_DATAGRAM - COMM_HEADER_SIZE, used = 0;
  UIKey_s *prev = nullptr;
  for (UIKey_s *k = answer->head; k; prev = k, k = k->next) {
    used += UIKeyWireSize(k);
    if (used <= room) continue;
    UIKeyList_s rest = {k, answer->tail};
    if (prev) prev->next = nullptr;
    else answer->head = nullptr;
    answer->tail = prev;
    UIUtilsFreeKeys(&rest);
    return true;
  }
  return false;
}

// Timers count whole seconds of uptime from the second they were made in,
// part of which has passed already: a lock's timer runs one second more
// than the milliseconds asked, rounded up, so the lock holds at least that
// long. The longest lock is the longest such timer.
const int32_t kMaxLockMs = (INT_MAX / 1000 - 1) * 1000;

int32_t lock_period_ms(int32_t timeout) { return (timeout / 1000 + (timeout % 1000 != 0) + 1) * 1000; }

// "lock"/"update" value: milliseconds; empty means the default. Answers
// -1, with the refusal, for anything that is not a number of milliseconds
// the lock can hold.
int32_t parse_timeout(const char *value) {
  if (!value || !*value) return MSG_LOCK_DEFAULT_MS;
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(value, &end, 10);
  if (errno || end == value || *end != '\0' || v <= 0 || v > kMaxLockMs) {
    RequestRefusal("not a time-out of 1 to %d milliseconds", static_cast<int>(kMaxLockMs));
    return -1;
  }
  return static_cast<int32_t>(v);
}

uint32_t take_lock(Instance_s *inst, const char *key, int32_t timeout, const char *failure) {
  if (timeout <= 0 || TimerCreate(inst->name, MSG_LOCK_TIMER_ID, lock_period_ms(timeout), 0) != 0) {
    OrchLog(3, failure, inst->name, key);
    return 1;
  }
  if (MessageLock(timeout) != 0) {  // no memory for the owner's name: no lock
    TimerDelete(inst->name, MSG_LOCK_TIMER_ID);
    OrchLog(3, failure, inst->name, key);
    return 1;
  }
  return 0;
}

bool lock_timer_pending(const char *owner) {
  for (Timer_s *t = TimerGetList(); t; t = t->next)
    if (t->timer_id == MSG_LOCK_TIMER_ID && std::strcmp(t->owner, owner) == 0) return true;
  return false;
}

// Sends the answer to packet's source: the items that fit, never waiting.
void send_answer(int descriptor, const CommPacket_s *packet, uint32_t status, UIKeyList_s *answer) {
  if (fit_answer(answer)) {
    OrchLog(4, "Answer to %s cut to the items that fit in one datagram\n", packet->source);
    if (status == 0) status = COMM_STATUS_ANSWER_CUT;
  }
  CommPacket_s reply;
  std::memset(&reply, 0, sizeof reply);
  reply.sequence = packet->sequence;
  std::snprintf(reply.source, sizeof reply.source, "%s", ORCH_ENDPOINT);
  std::memcpy(reply.destination, packet->source, sizeof reply.destination);
  reply.destination[sizeof reply.destination - 1] = '\0';
  reply.kind = COMM_KIND_KEYLIST;
  reply.status = status;
  reply.keys = answer;
  // Never wait for a requester that does not read its answers: orch would
  // stand still with it.
  int sent = CommSendPacketNoWait(descriptor, &reply);
  note_send(reply.destination, sent == COMM_ERR_SEND && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void refuse_instance_name(int descriptor, const CommPacket_s *packet) {
  char what[sizeof g_last_refused];
  std::snprintf(what, sizeof what, "instance|%s", packet->source);
  if (std::strcmp(what, g_last_refused) != 0) {
    std::memcpy(g_last_refused, what, sizeof what);
    OrchLog(4, "Refused requester %s: the name of an instance\n", packet->source);
  }
  if (packet->kind != COMM_KIND_KEYLIST) return;
  UIKeyList_s none = {nullptr, nullptr};
  send_answer(descriptor, packet, 1, &none);
}

// A client without a name of its own uses its process id: only that
// process ever serves the endpoint.
bool process_id_name(const char *name) {
  if (!*name) return false;
  for (const char *c = name; *c; c++)
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

// A lock ends with its owner: once no process serves the owner's endpoint
// (a process-id name at once, a chosen one after its silence), nobody
// could unlock it but its timer, which may run for weeks.
void end_lock_of_gone_owner() {
  const char *owner = gpstLock.owner;
  if (!owner || CommEndpointLive(owner)) return;
  if (!process_id_name(owner) && OrchUptime() - gpstLock.heard < kNamedOwnerSilenceS) return;
  OrchLog(4, "%s: lock of %s ended: its endpoint is closed\n", kMsgInstance, owner);
  MessageUnlock();
  TimerDelete(kMsgInstance, MSG_LOCK_TIMER_ID);
}

// Whether every item asks who holds the lock: answered to every client,
// so that a refused one can tell why and by whom.
bool asks_lock_only(const CommPacket_s *packet) {
  const UIKey_s *item = packet->keys ? packet->keys->head : nullptr;
  if (!item) return false;
  for (; item; item = item->next)
    if (item->type != UIKEY_QUERY || !item->key || std::strcmp(item->key, "msgmgr-0:islocked") != 0) return false;
  return true;
}

uint32_t MsgStart(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t MsgCommand(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  bool lock_key = std::strcmp(key, "lock") == 0 || std::strcmp(key, "unlock") == 0 || std::strcmp(key, "update") == 0;
  if (lock_key && !requester_is_client()) {
    // A queued command runs as "core-0": a lock in that name would keep
    // every client out.
    OrchLog(3, "%s: %s refused for requester %s\n", inst->name, key, OrchGetRequester());
    return 1;
  }
  if (std::strcmp(key, "lock") == 0) {
    const char *owner = MessageGetLockOwner();
    if (owner && std::strcmp(owner, OrchGetRequester()) == 0) return 1;
    return take_lock(inst, key, parse_timeout(value), "%s: Unsuccesful LOCK try  in timercreation%s\n");
  }
  if (std::strcmp(key, "unlock") == 0) {
    MessageUnlock();
    if (TimerDelete(inst->name, MSG_LOCK_TIMER_ID) != 0) {
      OrchLog(3, "%s: Unsuccesful UNLOCK try  in timerdeletion%s\n", inst->name, key);
      return 1;
    }
    return 0;
  }
  if (std::strcmp(key, "update") == 0) {
    // Only a held lock is renewed, and a refused time-out leaves it as it
    // was; once renewing has begun, a failure leaves the lock free rather
    // than held without a timer.
    int32_t timeout = parse_timeout(value);
    if (timeout < 0) {
      OrchLog(3, "%s: Unsuccesful UPDATE  try  in timercreation%s\n", inst->name, key);
      return 1;
    }
    MessageUnlock();
    if (TimerDelete(inst->name, MSG_LOCK_TIMER_ID) != 0) {
      OrchLog(3, "%s: Unsuccesful UPDATE try  in timerdeletion%s\n", inst->name, key);
      return 1;
    }
    return take_lock(inst, key, timeout, "%s: Unsuccesful UPDATE  try  in timercreation%s\n");
  }
  return RequestUnknownCommand(inst->name, key);
}

int32_t MsgEvent(Manager_s *, Instance_s *inst, Event_s *e) {
  if (e->type != EVT_TIMER_EXPIRED) {
    OrchLog(4, "Unsupported Event:(%s) for module %s\n", EMgrReturnEventString(e->type), inst->name);
    return 1;
  }
  uint32_t id = 0;
  if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
  // An expiry queued before the lock was taken afresh must not free the
  // new lock: only a lock whose timer is gone has lapsed.
  if (id == MSG_LOCK_TIMER_ID && !lock_timer_pending(inst->name)) MessageUnlock();
  return 0;
}

uint32_t MsgQuery(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "islocked") != 0) return 1;
  const char *owner = MessageGetLockOwner();
  QueryAddToResponse(inst->name, response, "LockOwner:", owner ? owner : "");
  if (owner) {
    char to[16];
    std::snprintf(to, sizeof to, "%d", static_cast<int>(MessageGetLockTO()));
    QueryAddToResponse(inst->name, response, "TimeOut:", to);
  }
  return 0;
}

} // namespace

extern "C" {

uint32_t QueryAddToResponse(const char *inst_name, UIKeyList_s *response, const char *key, const char *value) {
  if (!response) return 0;
  // "instance:key", cut to ORCH_ANSWER_KEY_MAX characters.
  char item[ORCH_ANSWER_KEY_MAX + 1];
  size_t n = 0;
  for (const char *part : {inst_name ? inst_name : "", ":", key ? key : ""}) {
    size_t len = strnlen(part, ORCH_ANSWER_KEY_MAX - n);
    std::memcpy(item + n, part, len);
    n += len;
  }
  item[n] = '\0';
  UIUtilsAddKey(response, UIKEY_RESPONSE, item, value ? value : "");
  return 0;
}

void RequestRefusal(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(g_refusal, sizeof g_refusal, format, ap);
  va_end(ap);
  // The tools print it as part of one line.
  for (char *c = g_refusal; *c; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = ' ';
}

int RequestCheckBoolean(const char *value) {
  if (value && (std::strcmp(value, "0") == 0 || std::strcmp(value, "1") == 0)) return 0;
  RequestRefusal("not a boolean (0 or 1)");
  return 1;
}

uint32_t RequestUnknownCommand(const char *instance, const char *key) {
  OrchLog(4, "%s: unsupported command %s\n", instance, key);
  RequestRefusal("unknown command");
  return 2;
}

uint32_t MessageLock(int32_t timeout_ms) {
  char *copy = strdup(OrchGetRequester());
  if (!copy) return 1;
  std::free(gpstLock.owner);
  gpstLock.owner = copy;
  gpstLock.timeout = timeout_ms;
  gpstLock.heard = OrchUptime();
  return 0;
}

uint32_t MessageUnlock(void) {
  std::free(gpstLock.owner);
  gpstLock.owner = nullptr;
  return 0;
}

uint32_t MessageCheckLock(const char *name) {
  if (!gpstLock.owner) return 0;
  return (!name || std::strcmp(gpstLock.owner, name) != 0) ? 1 : 0;
}

const char *MessageGetLockOwner(void) { return gpstLock.owner; }
int32_t MessageGetLockTO(void) { return gpstLock.timeout; }

uint32_t ProcessUIMessage(int descriptor, CommPacket_s *packet) {
  UIKeyList_s answer = {nullptr, nullptr};
  uint32_t status = 0;
  if (gpstLock.owner && std::strcmp(gpstLock.owner, OrchGetRequester()) == 0) gpstLock.heard = OrchUptime();
  else end_lock_of_gone_owner();
  if (MessageCheckLock(OrchGetRequester()) && !asks_lock_only(packet)) {
    status = 1;
  } else {
    for (UIKey_s *item = packet->keys ? packet->keys->head : nullptr; item; item = item->next) {
      char *copy = item->key ? strdup(item->key) : nullptr;
      if (!copy) {
        status = 1;
        break;
      }
      char *colon = std::strchr(copy, ':');
      if (!colon) {
        std::free(copy);
        status = 2;
        break;
      }
      *colon = '\0';
      const char *inst = copy, *key = colon + 1;
      g_refusal[0] = '\0';
      switch (item->type) {
        case UIKEY_QUERY: status = ExecuteQueryHandler(inst, &answer, key, item->value); break;
        case UIKEY_GET: status = ExecuteGetHandler(inst, &answer, key, item->value); break;
        case UIKEY_SET: status = ExecuteSetHandler(inst, &answer, key, item->value); break;
        case UIKEY_COMMAND: status = ExecuteCommandHandler(inst, &answer, key, item->value); break;
        default: status = 1; break;
      }
      std::free(copy);
      if (status) {
        OrchLog(3, "Error on executing request.Error code=%d\n", static_cast<int>(status));
        if (g_refusal[0]) UIUtilsAddKey(&answer, UIKEY_RESPONSE, COMM_REFUSAL_KEY, g_refusal);
        break;
      }
    }
  }
  send_answer(descriptor, packet, status, &answer);
  UIUtilsFreeKeys(&answer);
  if (packet->keys) {
    UIUtilsFreeKeys(packet->keys);
  }
  return 0;
}

uint32_t ProcessMessage(int descriptor) {
  CommPacket_s packet;
  std::memset(&packet, 0, sizeof packet);
  char sender[256] = "";
  int rc = CommRecvPacketFrom(descriptor, &packet, sender, sizeof sender);
  if (rc != 0) {
    OrchLog(7, "RetVal=%d\n", rc);
    CommFreePacket(&packet);
    return 1;
  }
  packet.source[sizeof packet.source - 1] = '\0';
  if (!sender_matches(packet.source, sender)) {
    refuse(packet.source, sender);
    CommFreePacket(&packet);
    return 0;
  }
  if (names_instance(packet.source)) {
    // Requests under the name of an instance are answered with the lock's
    // refusal and run nothing.
    refuse_instance_name(descriptor, &packet);
    CommFreePacket(&packet);
    return 0;
  }
  OrchSetRequester(packet.source);
  if (packet.kind == COMM_KIND_KEYLIST)
    ProcessUIMessage(descriptor, &packet);
  else if (packet.kind == COMM_KIND_PCMSG && std::strcmp(packet.source, PC_ENDPOINT) == 0)
    ProcessPCMessage(descriptor, &packet);
  else if (packet.kind == COMM_KIND_PCMSG)
    // Daemon reports decide restarts: only the process controller sends them.
    OrchLog(4, "Dropped process-controller record from %s\n", packet.source);
  CommFreePacket(&packet);
  OrchSetRequester("core-0");
  return 0;
}

void RequestResetForTests(void) {
  std::memset(g_full_peers, 0, sizeof g_full_peers);
  MessageUnlock();
  gpstLock.timeout = 0;
  g_last_refused[0] = '\0';
  g_refusal[0] = '\0';
}

Manager_s *CreateMessageOrch(void) {
  Manager_s *mgr = OrchAllocate("msgmgr");
  if (!mgr) return nullptr;
  mgr->StartInst = MsgStart;
  mgr->CommandHnd = MsgCommand;
  mgr->EventHnd = MsgEvent;
  mgr->QueryHnd = MsgQuery;
  return mgr;
}

} // extern "C"

// The TR-069 module's side of agent's message queue: posting messages,
// the liveness check, the notification list read from noti.conf, the
// matching of configuration changes and events against it, and the object
// messages of WAN connections and forwarding entries.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "devmgr.h"
#include "event.h"
#include "gw/root.h"
#include "log.h"
#include "orch.h"
#include "timer.h"
#include "tr069c_orch.h"

namespace tr069 {

namespace {

const char kNotiConf[] = "/var/tr069/noti.conf";
const char kParamXml[] = "/etc/tr069/param.xml";

// msgsnd takes a leading long followed by the message bytes, and the size passed to it leaves the
// long out, so type must stay the first member.
struct QueueMessage {
  long type;  // the kernel's own long
  char text[kQueueText];
};

// A word as fscanf's "%Ns" reads it: blanks skipped, then at most max
// characters that are not blanks. False at the end of the text.
bool NextWord(const std::string &text, size_t *pos, size_t max, std::string *word) {
  size_t i = *pos;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
  if (i >= text.size()) {
    *pos = i;
    return false;
  }
  size_t start = i;
  // A word longer than max is cut, not skipped: its remainder becomes the next word and shifts the
  // fields that follow.
  while (i < text.size() && i - start < max && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '\0')
    i++;
  if (i == start) {  // a NUL byte: fscanf stops there too
    *pos = text.size();
    return false;
  }
  *word = text.substr(start, i - start);
  *pos = i;
  return true;
}

// Reads a text field of an event payload, ending at the first NUL, the field width or the
// payload's end, so a sender need not terminate a full field. A null payload or an offset past its
// end gives "".
std::string Field(const void *data, uint32_t size, size_t offset, size_t width) {
  if (!data || size < offset) return "";
  const char *p = static_cast<const char *>(data) + offset;
  size_t n = std::min<size_t>(width, size - offset);
  return std::string(p, strnlen(p, n));
}

// Payload words are in host byte order, and memcpy avoids relying on alignment. A missing word
// reads as 0, the same as a real 0, so callers check the size first.
uint32_t Word(const void *data, uint32_t size, size_t offset) {
  uint32_t v = 0;
  if (data && size >= offset + sizeof v) std::memcpy(&v, static_cast<const char *>(data) + offset, sizeof v);
  return v;
}

// The decimal number after the first '-' of a name, plus 1, as text.
bool NumberAfterDash(const std::string &name, std::string *out) {
  // "wan-2" gives "3": names count from 0, object instances from 1. A dash with no digits after it
  // gives "1", since atoi then returns 0; only a name without a dash fails.
  size_t dash = name.find('-');
  if (dash == std::string::npos) return false;
  *out = std::to_string(std::atoi(name.c_str() + dash + 1) + 1);
  return true;
}

bool StartsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The index is the bit number in the EVT_DSLSTATS_CHANGE mask, so the order must not change: bit 0
// is ul_attn, bit 5 dl_attn.
const char *const kDslBits[] = {"ul_attn", "ul_mrate", "ul_pwr", "ul_rate", "ul_snr",
                                "dl_attn", "dl_mrate", "dl_pwr", "dl_rate", "dl_snr"};

bool IsPpp(const std::string &t) { return t == "pppoe" || t == "pppoa"; }
bool IsIp(const std::string &t) { return t == "bridge" || t == "static" || t == "dhcp"; }

void SendObject(bool add, const std::string &wan, const std::string &conn) {
  std::string text = WanObjectText(add, wan, conn);
  if (!text.empty()) PostToAgent(text);
}

}  // namespace

int OpenAgentQueue() {
  // ftok derives the key from the file's device and inode, so param.xml must exist, and replacing
  // it with a new file can change the key and lead to another queue. The queue is created here if
  // it is missing.
  key_t key = ftok(gw::path(kParamXml).c_str(), 255);
  int q = key == -1 ? -1 : msgget(key, IPC_CREAT | 0);
  if (q < 0) OrchLog(3, "msgget failure.\n");
  return q;
}

// Text beyond kQueueText - 1 bytes is cut, which is why lists go through SplitMessages first. The
// buffer is static, so calls must not overlap.
int SendAgentMessage(int queue, const std::string &text) {
  static QueueMessage m;
  m.type = kQueueType;
  size_t n = std::min(text.size(), kQueueText - 1);
  std::memcpy(m.text, text.data(), n);
  m.text[n] = '\0';
  // The length counts the closing NUL. IPC_NOWAIT makes a full queue fail at once with -1 instead
  // of blocking the caller.
  if (msgsnd(queue, &m, n + 1, IPC_NOWAIT) != 0) {
    OrchLog(3, "msgsnd failed.\n");
    return -1;
  }
  return 0;
}

// Returns 0 when agent accepts a TCP connection on kAgentPort and -1 otherwise, so callers compare
// with 0 and must not use it as a boolean.
int IsAgentRunning() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    OrchLog(3, "socket failure.\n");
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kAgentPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  int r;
  do {
    r = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  close(s);
  if (r != 0) {
    OrchLog(3, "Agent is not running.\n");
    return -1;
  }
  return 0;
}

int PostToAgent(const std::string &text) {
  int q = OpenAgentQueue();
  return q < 0 ? -1 : SendAgentMessage(q, text);
}

// Packs units greedily and in order, repeating cmd at the head of each message. A message closes
// when it holds kMaxMessagePaths units or the next one would not fit. With no units the result is
// one message holding cmd alone.
std::vector<std::string> SplitMessages(const std::string &cmd, const std::vector<std::string> &units) {
  std::vector<std::string> out;
  std::string cur = cmd;
  size_t count = 0;
  for (const std::string &u : units) {
    // Dropping such a unit here guarantees that every remaining one fits a fresh message, so the
    // split below never emits a message without units.
    if (cmd.size() + 1 + u.size() > kQueueText - 1) continue;  // fits no message
    if (count == kMaxMessagePaths || cur.size() + 1 + u.size() > kQueueText - 1) {
      out.push_back(cur);
      cur = cmd;
      count = 0;
    }
    cur += ' ';
    cur += u;
    count++;
  }
  if (count || out.empty()) out.push_back(cur);
  return out;
}

// A failed send does not stop the rest; the result is -1 if at least one message failed.
int PostUnits(const std::string &cmd, const std::vector<std::string> &units) {
  int q = OpenAgentQueue();
  if (q < 0) return -1;
  int r = 0;
  for (const std::string &m : SplitMessages(cmd, units))
    if (SendAgentMessage(q, m) != 0) r = -1;
  return r;
}

// An entry is four blank-separated words: kind, instance, key and path. Line ends carry no
// meaning, so a missing word shifts all later entries, and an incomplete last entry is dropped.
// The kind limit of 7 just holds "generic"; an eight-letter kind would leave its last letter to be
// read as the instance.
std::vector<NotiEntry> ParseNotiConf(const std::string &text) {
  std::vector<NotiEntry> list;
  size_t pos = 0;
  std::string kind, instance, key, path;
  while (NextWord(text, &pos, 7, &kind) && NextWord(text, &pos, 31, &instance) &&
         NextWord(text, &pos, 255, &key) && NextWord(text, &pos, 255, &path)) {
    NotiEntry e;
    size_t hash = key.find('#');
    // A key "NAME#dl_snr" becomes key "NAME" and sub_key "dl_snr". The sub key is copied out
    // before the key is cut at the hash.
    if (hash != std::string::npos) {
      e.sub_key = key.substr(hash + 1, 31);
      key.resize(hash);
    }
    e.instance = instance;
    e.key = key;
    e.path = path;
    if (kind == "evt") {
      e.kind = 1;
      e.event_id = EMgrReturnEventId(e.key.c_str());
    } else if (kind == "generic") {
      e.kind = 1;
    }
    list.push_back(std::move(e));
  }
  return list;
}

// The old list goes first, so a missing noti.conf leaves no entries and returns -1. Entries whose
// event name gave no id are kept but not subscribed.
int RefreshNotiList(Instance_s *inst, Priv *p) {
  p->noti.clear();
  std::ifstream in(gw::path(kNotiConf), std::ios::binary);
  if (!in) return -1;
  std::ostringstream text;
  text << in.rdbuf();
  p->noti = ParseNotiConf(text.str());
  for (const NotiEntry &e : p->noti)
    if (e.kind == 1 && e.event_id) EMgrSubcribeToEvent(e.event_id, e.instance.c_str(), inst->name);
  return 0;
}

void ListNoti(const Priv *p) {
  for (const NotiEntry &e : p->noti)
    OrchLog(7, "%s %s %s %s\n", e.instance.c_str(), e.key.c_str(), e.sub_key.c_str(), e.path.c_str());
}

void AddPendingChange(Instance_s *inst, Priv *p, const std::string &path) {
  // pending_set filters duplicates while pending keeps arrival order; both must change together. A
  // repeated path returns here and so does not postpone the timer.
  if (!p->pending_set.insert(path).second) return;
  p->pending.push_back(path);
  p->pending_flag = 1;
  if (inst->daemon_state == DAEMON_RUNNING) {
    // Each new path restarts the 3 second wait, so a burst goes out together: paths arriving at 0
    // s and 2 s are sent at 5 s.
    TimerDelete(inst->name, kTimerNotification);
    TimerCreate(inst->name, kTimerNotification, 3000, 0);
  }
}

uint32_t SendPendingChanges(Instance_s *inst, Priv *p) {
  // The paths stay queued until a call made while the daemon runs.
  if (inst->daemon_state != DAEMON_RUNNING) return 0;
  p->pending_flag = 0;
  std::vector<std::string> units;
  units.swap(p->pending);
  // Cleared along with the list, or a path already sent could never be queued again.
  p->pending_set.clear();
  p->message = "2";
  for (const std::string &u : units) p->message += " " + u;
  OrchLog(7, "NotiMsg: %s\n", p->message.c_str());
  PostUnits("2", units);
  return 0;
}

// Command 6 adds and names the parent, a blank and the new number; command 7 deletes and names the
// full object with a closing dot. For "wan-0" and "dhcp-1" the add ends in
// "WANConnectionDevice.1.WANIPConnection. 2" and the delete in
// "WANConnectionDevice.1.WANIPConnection.2.". An empty result means a needed number was missing.
std::string WanObjectText(bool add, const std::string &wan, const std::string &conn) {
  std::string dev, num;
  if (!NumberAfterDash(wan, &dev)) return "";
  const char *kind = nullptr;
  if (StartsWith(conn, "pppox")) kind = "WANPPPConnection";
  else if (StartsWith(conn, "static") || StartsWith(conn, "dhcp") || StartsWith(conn, "bridge"))
    kind = "WANIPConnection";
  std::string base = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.";
  // A connection name of no known kind, the empty one included, addresses the WANConnectionDevice
  // itself.
  if (!kind) return add ? "6 " + base + " " + dev : "7 " + base + dev + ".";
  if (!NumberAfterDash(conn, &num)) return "";
  return add ? "6 " + base + dev + "." + kind + ". " + num : "7 " + base + dev + "." + kind + "." + num + ".";
}

// Turns a change of count into numbered entries: 2 to 4 adds 3 and 4, while 4 to 2 deletes 4 and
// then 3. Equal counts give no units and leave cmd untouched.
std::vector<std::string> RouteUnits(int32_t old_count, int32_t new_count, std::string *cmd) {
  std::vector<std::string> units;
  const std::string base = "InternetGatewayDevice.Layer3Forwarding.Forwarding.";
  // Bounded: a count comes from another manager's payload.
  const int32_t kMax = 4096;
  old_count = std::max<int32_t>(0, std::min(old_count, kMax));
  new_count = std::max<int32_t>(0, std::min(new_count, kMax));
  if (new_count > old_count) {
    *cmd = "6";
    for (int32_t n = old_count + 1; n <= new_count; n++) units.push_back(base + " " + std::to_string(n));
  } else if (new_count < old_count) {
    *cmd = "7";
    for (int32_t n = old_count; n > new_count; n--) units.push_back(base + std::to_string(n) + ".");
  }
  return units;
}

std::vector<std::string> RouteTexts(const void *data, uint32_t size) {
  std::vector<std::string> texts;
  const size_t words = data ? size / sizeof(int32_t) : 0;
  if (words < 4) return texts;
  std::vector<int32_t> w(words);
  std::memcpy(w.data(), data, words * sizeof(int32_t));
  const int32_t gone = w[2], came = w[3];
  // After four header words come the deleted numbers, then the added ones. Seven words with gone 1
  // and came 2 pass, as 1 + 2 = 7 - 4. A mismatch returns nothing, and MatchEvent falls back to
  // the counts.
  if (gone < 0 || came < 0 || static_cast<size_t>(gone) + static_cast<size_t>(came) != words - 4) return texts;
  const std::string base = "InternetGatewayDevice.Layer3Forwarding.Forwarding.";
  for (size_t i = 4; i < words; i++) {
    if (w[i] <= 0) continue;  // no instance number
    const std::string n = std::to_string(w[i]);
    texts.push_back(i < 4 + static_cast<size_t>(gone) ? "7 " + base + n + "." : "6 " + base + " " + n);
  }
  return texts;
}

// Cases that break leave their hits to the loop at the end; cases that return must queue their
// own. The hits point into p->noti, so the list must not be refreshed while they are in use.
void MatchEvent(Instance_s *inst, Priv *p, const Event_s *evt) {
  const std::string gen = evt->generator;
  // Copy the paths first: adding arms timers only.
  std::vector<const NotiEntry *> hits;
  auto plain = [&](uint32_t type) {
    for (const NotiEntry &e : p->noti)
      if (e.kind == 1 && e.event_id == type && e.instance == gen && e.sub_key.empty()) hits.push_back(&e);
  };
  switch (evt->type) {
    case EVT_SETTINGS_CHANGED: {
      if (!evt->data || evt->size < sizeof(SettingsChange_s)) return;
      std::string in = Field(evt->data, evt->size, offsetof(SettingsChange_s, instance), 32);
      std::string leaf = Field(evt->data, evt->size, offsetof(SettingsChange_s, path), 256);
      for (const NotiEntry &e : p->noti)
        if (e.instance == in && e.key == leaf) hits.push_back(&e);
      break;
    }
    case EVT_INSTANCE_OP: {
      if (!evt->data || evt->size < sizeof(InstanceOp_s)) return;
      uint32_t op = Word(evt->data, evt->size, offsetof(InstanceOp_s, op));
      std::string name = Field(evt->data, evt->size, offsetof(InstanceOp_s, instance), 32);
      // An entry with an empty sub_key matches every instance name.
      for (const NotiEntry &e : p->noti)
        if (e.kind == 1 && e.event_id == EVT_INSTANCE_OP && StartsWith(name, e.sub_key.c_str())) hits.push_back(&e);
      for (const NotiEntry *e : hits) AddPendingChange(inst, p, e->path);
      if (StartsWith(name, "wan")) {
        WanOp *found = nullptr;
        for (WanOp &w : p->wan_ops)
          if (w.instance == name) found = &w;
        if (!found) {
          p->wan_ops.push_back(WanOp{0, name});
          found = &p->wan_ops.back();
        }
        // One record is kept per WAN instance, so a later operation overwrites the earlier one.
        found->op = op;
        if (op == 1) p->wan_created = 1;
      }
      return;
    }
    case EVT_IP_ASSIGNED:
    case EVT_IP_RELEASED:
    case EVT_DHCPS_LEASES_CHANGED:
      for (const NotiEntry &e : p->noti)
        if (e.kind == 1 && e.event_id == evt->type && e.instance == gen) hits.push_back(&e);
      break;
    case EVT_BRIDGE_IFACE_ADDED:
    case EVT_BRIDGE_IFACE_DELETED: {
      std::string member = Field(evt->data, evt->size, 16, 16);
      if (!evt->data || evt->size < 32) return;
      for (const NotiEntry &e : p->noti)
        if (e.kind == 1 && e.event_id == evt->type && e.instance == gen && e.sub_key == member) hits.push_back(&e);
      break;
    }
    case EVT_DSLSTATS_CHANGE: {
      if (!evt->data || evt->size < 4) return;
      uint32_t mask = Word(evt->data, evt->size, 0);
      for (const NotiEntry &e : p->noti) {
        if (e.kind != 1 || e.event_id != EVT_DSLSTATS_CHANGE) continue;
        for (int bit = 0; bit < 10; bit++)
          if ((mask & (1u << bit)) && e.sub_key == kDslBits[bit]) {
            hits.push_back(&e);
            break;
          }
      }
      break;
    }
    case EVT_WAN_TYPE_CHANGED: {
      if (!evt->data || evt->size < 128) return;
      std::string old_type = Field(evt->data, evt->size, 0, 32), old_conn = Field(evt->data, evt->size, 32, 32);
      std::string new_type = Field(evt->data, evt->size, 64, 32), new_conn = Field(evt->data, evt->size, 96, 32);
      // Only a switch between the PPP and IP groups changes the object's kind. A move such as dhcp
      // to static ends here, with no messages and no notification.
      if (!((IsPpp(old_type) && IsIp(new_type)) || (IsIp(old_type) && IsPpp(new_type)))) return;
      SendObject(false, gen, old_conn);
      SendObject(true, gen, new_conn);
      for (const NotiEntry &e : p->noti)
        if (e.kind == 1 && e.event_id == evt->type && e.instance == gen) hits.push_back(&e);
      break;
    }
    case EVT_WAN_DEVICE_OP: {
      if (!evt->data || evt->size < 8) return;
      uint32_t op = Word(evt->data, evt->size, 0);
      std::string conn = Field(evt->data, evt->size, 8, evt->size - 8);
      if (op != 1) {
        // An eight-byte payload has an empty connection name, which addresses the whole WAN device
        // object.
        SendObject(false, gen, conn);
      } else if (p->wan_created) {
        // The flag set by an instance creation is used up here, so one creation allows one add
        // message.
        p->wan_created = 0;
        SendObject(true, gen, conn);
      }
      return;
    }
    case EVT_ROUTE_ENTRY: {
      plain(evt->type);
      for (const NotiEntry *e : hits) AddPendingChange(inst, p, e->path);
      if (!evt->data || evt->size < 8) return;
      std::vector<std::string> texts = RouteTexts(evt->data, evt->size);
      if (!texts.empty()) {
        // One entry a message: agent stops a message at its first unit it
        // cannot carry out (an entry it already added or deleted itself).
        int q = OpenAgentQueue();
        for (const std::string &t : texts)
          if (q >= 0) SendAgentMessage(q, t);
        return;
      }
      // Without usable entry numbers, the first two words serve as the old and new route counts.
      int32_t counts[2];
      std::memcpy(counts, evt->data, sizeof counts);
      std::string cmd;
      std::vector<std::string> units = RouteUnits(counts[0], counts[1], &cmd);
      if (!units.empty()) PostUnits(cmd, units);
      return;
    }
    default:
      plain(evt->type);
      break;
  }
  for (const NotiEntry *e : hits) AddPendingChange(inst, p, e->path);
}

}  // namespace tr069

// Manager "ddns": the dynamic-DNS accounts, ddnsd's account file and cache,
// and the daemon's supervision. See ddns_orch.h.
#include "ddns_orch.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "boardinfo.h"
#include "config.h"
#include "event.h"
#include "fieldtext.h"
#include "gw/root.h"
#include "gw/safefile.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "pcclient.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

// Turns the stored accounts into a configuration file for the daemon and runs it while a default
// gateway exists. ReadConfig fills the record; a gateway event stores the interface and starts a
// timer, and its expiry leads through StartStep and WriteAccounts to the process start. Reports
// come back through ReportHnd: a response updates one server's status, and an end goes to
// DaemonEndedStep, which restarts the daemon or completes a stop. Queries read the running record,
// while get and set requests work on the transaction copy, which reaches the record through commit
// and "apply".
bool DdnsSplitReport(const char *value, std::string *code, std::string *host) {
  const char *comma = value ? std::strchr(value, ',') : nullptr;
  if (!comma) return false;
  // The first comma divides: "200,a.example" gives code "200" and host "a.example", and further
  // commas stay in the host. Without a comma neither output is touched.
  code->assign(value, comma - value);
  host->assign(comma + 1);
  return true;
}

// Takes the text before the comma of each line that also has something after it: "a.example,x"
// gives "a.example", while "a.example," and ",x" give nothing.
std::vector<std::string> DdnsCacheHosts(const std::string &text) {
  const size_t kPiece = 126;
  std::vector<std::string> hosts;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // A longer line is handled in pieces, each parsed as a line of its own: 300 bytes become 126,
    // 126 and 48. Since a piece has at least one byte, the loop moves on each time.
    if (end - at > kPiece) end = at + kPiece;
    std::string line = text.substr(at, end - at);
    at = end;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t comma = line.find(',');
    if (comma == std::string::npos || comma == 0 || comma + 1 == line.size()) continue;
    hosts.push_back(line.substr(0, comma));
  }
  return hosts;
}

namespace {

const char kProcess[] = "ddnsd";
const char kProgram[] = "/usr/bin/ddnsd";
const char kAccounts[] = "/var/ddnsd.cfg";
const char kCache[] = "/var/ddnsd.cache";
// Both timers arrive as the same event and are told apart by these ids: this one delays the start
// after a new gateway, the other paces the retries.
const uint32_t kStartTimer = 58;
const uint32_t kRetryTimer = 1;
const uint32_t kProcFlags = 4;
const uint32_t kBadValue = COMM_STATUS_BAD_VALUE;

// ReadConfig clears a record with memset, so it must hold plain data only, no std::string.
struct DdnsServer_s {
  int32_t id;
  int32_t active;
  char hostname[52];
  char service[16];
  char username[256];
  char password[32];
  // "0" after the configuration is read, "1" once the cache lists the host, or up to four
  // characters of the code the daemon reported.
  char status[5];
  bool cut;  // a stored value was longer than its field: never written cut
};

// The longest text each field of a record holds whole.
struct Field_s {
  const char *name;
  size_t max;
};
// The limits follow from the field sizes, less one for the NUL: a 52-byte hostname holds 51
// characters and a 32-byte password 31. ReadConfig uses them to mark cut values, SetHandler to
// refuse them.
const Field_s kFields[] = {{"hostname", sizeof(DdnsServer_s::hostname) - 1},
                           {"service", sizeof(DdnsServer_s::service) - 1},
                           {"username", sizeof(DdnsServer_s::username) - 1},
                           {"password", sizeof(DdnsServer_s::password) - 1}};

// The room of a field, 0 for one the record does not keep (interval).
size_t FieldMax(const std::string &field) {
  for (const Field_s &f : kFields)
    if (field == f.name) return f.max;
  return 0;
}

// The daemon's state is the instance's daemon state.
struct DdnsPrivate_s {
  uint32_t enabled = 0;
  char iface[16] = {};
  int32_t active_servers = 0;
  int32_t server_count = 0;
  // The lowest positive id that no stored server uses, offered to whoever creates the next one.
  int32_t new_server_id = 1;
  std::vector<DdnsServer_s> servers;
  DaemonSup_s sup = {};
};

using orch::SetText;

DdnsPrivate_s *Priv(Instance_s *inst) {
  return inst ? static_cast<DdnsPrivate_s *>(inst->private_data) : nullptr;
}

using orch::Is;
bool Begins(const char *s, const char *prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The cast matters: deleting through the void pointer would not run the vector's destructor.
void Release(Manager_s *, void *priv) { delete static_cast<DdnsPrivate_s *>(priv); }

// One table serves both directions, so each event is dropped with the same sender filter it was
// subscribed with.
void Subscribe(bool on, Instance_s *inst) {
  const std::pair<uint32_t, const char *> events[] = {{EVT_DEFAULT_GW_ASSIGNED, "route-0"},
                                                       {EVT_DEFAULT_GW_RELEASED, "route-0"},
                                                       {EVT_DEMAND_STOPPED, nullptr},
                                                       {EVT_DEMAND_STARTED, nullptr}};
  for (auto &ev : events) {
    if (on) EMgrSubcribeToEvent(ev.first, ev.second, inst->name);
    else EMgrUnsubcribeFromEvent(ev.first, ev.second, inst->name);
  }
}

// A path below node (the tree's paths name their first node).
const char *Child(TreeNode_s *node, const char *name) {
  const char *v = node ? TreeGetKeyContent(node->child, name) : nullptr;
  return v ? v : "";
}

// The path is looked up from the first child, so an entry without children cannot be set and gives
// 1, a failure like any other nonzero result.
int SetChild(TreeNode_s *node, const char *name, const char *value) {
  return node && node->child ? TreeSetKeyContent(node->child, name, value) : 1;
}

// The server list, counts and next id from the running configuration.
bool ReadConfig(Instance_s *inst, DdnsPrivate_s *p) {
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  TreeNode_s *settings = cfg ? TreeFindNode(cfg, "settings") : nullptr;
  if (!settings) {
    OrchLog(3, "Couldn't find instance's config:%s\n", inst->name);
    if (cfg) ConfigFree(cfg);
    return false;
  }
  const char *enabled = TreeGetKeyContent(settings->child, "enabled");
  // Only a value starting with 0 disables; a missing or empty one counts as enabled.
  p->enabled = enabled && enabled[0] == '0' ? 0 : 1;
  p->active_servers = 0;
  p->server_count = 0;
  // The list is rebuilt from nothing, so each status falls back to "0" until the cache or a report
  // sets it again.
  p->servers.clear();
  for (TreeNode_s *n = settings->child; n; n = n->next) {
    if (!Is(n->name, "server")) continue;
    DdnsServer_s s;
    std::memset(&s, 0, sizeof s);
    const char *id = TreeGetAttrValue(n, "id"), *active = TreeGetAttrValue(n, "active");
    s.id = id ? std::atoi(id) : 0;
    s.active = active ? std::atoi(active) : 0;
    SetText(s.hostname, Child(n, "hostname"));
    SetText(s.service, Child(n, "service"));
    SetText(s.username, Child(n, "username"));
    SetText(s.password, Child(n, "password"));
    // Measures the stored text, not the copy. A password of 40 characters against a limit of 31
    // marks the whole server as cut.
    for (const Field_s &f : kFields) s.cut |= std::strlen(Child(n, f.name)) > f.max;
    SetText(s.status, "0");
    p->servers.push_back(s);
    p->server_count++;
    if (s.active > 0) p->active_servers++;
  }
  ConfigFree(cfg);
  // One of the ids 1 to count + 1 must be free, as count servers cannot take them all; that ends
  // the search below. With ids 1, 2 and 4 the vector has 5 places and the search stops at 3. Ids
  // beyond the range, such as 9, cannot affect the result and are skipped.
  std::vector<bool> used(static_cast<size_t>(p->server_count) + 2, false);
  for (auto &s : p->servers)
    if (s.id >= 1 && s.id <= p->server_count + 1) used[static_cast<size_t>(s.id)] = true;
  p->new_server_id = 1;
  while (used[static_cast<size_t>(p->new_server_id)]) p->new_server_id++;
  return true;
}

// A value that could end a line or a section of the account file.
bool Unsafe(const char *v, bool host) {
  if (!v) return false;
  // The cast keeps bytes above 0x7f, as in UTF-8 text, from being negative and so counted as
  // control characters. Brackets matter for the host alone, since it becomes the section name.
  for (const char *c = v; *c; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f || (host && (*c == '[' || *c == ']'))) return true;
  return false;
}

// Fails without an interface, that is before a gateway is known, and when no server is fit to be
// written. A server left out does not hold back the others: of three active ones with one cut, two
// sections are written.
bool WriteAccounts(Instance_s *inst, const DdnsPrivate_s *p) {
  if (!p->iface[0]) return false;
  std::string text;
  int sections = 0;
  for (auto &s : p->servers) {
    if (s.active == 0) continue;
    // Checked here as well as in SetHandler, because ReadConfig takes stored values as they are.
    if (Unsafe(s.hostname, true) || Unsafe(s.username, false) || Unsafe(s.password, false) ||
        Unsafe(s.service, false)) {
      OrchLog(3, "%s: server %d holds a line break or bracket, left out\n", inst->name, static_cast<int>(s.id));
      continue;
    }
    // A cut name would update another host, a cut password fail the login;
    // an empty name makes a section the daemon cannot tell from the last.
    if (s.cut || !s.hostname[0]) {
      OrchLog(3, "%s: server %d has %s, left out\n", inst->name, static_cast<int>(s.id),
              s.cut ? "a value longer than its field" : "no host name");
      continue;
    }
    // The host name opens the section and the other values follow, one to a line, which is why
    // none may contain a line break.
    text += std::string("[") + s.hostname + "]\nusername=" + s.username + "\npassword=" + s.password +
            "\ninterface=" + p->iface + "\nservice=" + s.service + "\n";
    sections++;
  }
  // The passwords are in it: owner only.
  return sections > 0 && gw::write_file(gw::path(kAccounts), text.data(), text.size(), 0600) == 0;
}

// Returns 1 only if the account file could not be made. A daemon that is already up, or not
// needed, counts as success.
uint32_t StartStep(Instance_s *inst, DdnsPrivate_s *p) {
  if (inst->state != INST_RUNNING) {
    OrchLog(5, "%s instance is not available\n", inst->name);
    return 0;
  }
  switch (inst->daemon_state) {
    case DAEMON_RUNNING:
      OrchLog(5, "DDNSD is already running\n");
      return 0;
    case DAEMON_RESTARTING:
      OrchLog(5, "DDNSD is restarting\n");
      return 0;
    case DAEMON_STOPPING:
      // A start asked for while the old process is still ending is remembered as a restart, so two
      // processes do not run side by side.
      inst->daemon_state = DAEMON_RESTARTING;
      return 0;
    default:
      break;
  }
  // This attempt takes the place of a retry that may be pending.
  TimerDelete(inst->name, kRetryTimer);
  if (!p->enabled || p->active_servers == 0) {
    OrchLog(5, "ddnsd is not needed\n");
    return 0;
  }
  if (!WriteAccounts(inst, p)) {
    OrchLog(3, "Could not create config file for ddnsd\n");
    return 1;
  }
  char name[BSD_PRODUCT_NAME_LEN] = {};
  BSDProductNameGet(name);
  OrchLog(6, "DDNS device name '%s'\n", name);
  // The 3 passed to PCStart is the number of entries here; change both together.
  const char *argv[] = {kAccounts, kCache, name};
  // The group captures code and host together: "response: 200,a.example" followed by a carriage
  // return yields "200,a.example", which ReportHnd splits again. Text without digits and a comma
  // does not match.
  static const ReportPattern_s kPatterns[] = {{"response", "^response: ([0-9]+,.+)\r"}};
  DaemonStarted(inst, &p->sup, PCStart(inst->name, kProcFlags, kProcess, kProgram, 3, argv, 1, kPatterns));
  return 0;
}

// 1 when the daemon was already stopped.
uint32_t StopStep(Instance_s *inst, DdnsPrivate_s *p) {
  // Read before DaemonStop, which may change it. The "stop" command passes the result on to its
  // caller.
  bool was_stopped = inst->daemon_state == DAEMON_STOPPED;
  DaemonStop(inst, &p->sup);
  return was_stopped ? 1 : 0;
}

// Starts at once only if DaemonRestart says so; while an old process is still running, the start
// follows from the report of its end.
void RestartStep(Instance_s *inst, DdnsPrivate_s *p) {
  if (DaemonRestart(inst, &p->sup, 0)) StartStep(inst, p);
}

// The cache's hosts with an address are up to date.
void ReadCache(DdnsPrivate_s *p) {
  // No cache file is no error: the statuses stay as they are.
  std::ifstream in(gw::path(kCache), std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto &host : DdnsCacheHosts(text))
    for (auto &s : p->servers)
      if (host == s.hostname) {
        SetText(s.status, "1");
        break;
      }
}

// The daemon ended: the cache is read; a stopping instance completes its
// stop; an end nobody asked for restarts it through the back-off.
void DaemonEndedStep(Instance_s *inst, DdnsPrivate_s *p) {
  // Must come first: in a stopping instance DaemonEnded frees the record that this fills.
  ReadCache(p);
  if (inst->state == INST_STOPPING) {
    TimerDelete(inst->name, kStartTimer);
    DaemonEnded(inst, &p->sup);  // frees the record, tells devmgr-0
    return;
  }
  if (DaemonEnded(inst, &p->sup)) StartStep(inst, p);
}

// Starts no daemon. That waits for a default gateway, which supplies the interface the account
// file needs.
uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = new (std::nothrow) DdnsPrivate_s;
  if (!p) return 1;
  if (!ReadConfig(inst, p)) {
    OrchLog(3, "Couldn't read config %s\n", inst->name);
    delete p;
    return 1;
  }
  p->sup.process = kProcess;
  p->sup.program = "DDNSD";
  p->sup.timer = kRetryTimer;
  // Attached once the configuration is read; until then a failure deletes the record here. The
  // subscriptions come last, when the handlers can find it.
  inst->private_data = p;
  inst->state = INST_RUNNING;
  inst->daemon_state = DAEMON_STOPPED;
  Subscribe(true, inst);
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  DdnsPrivate_s *p = Priv(inst);
  TimerDelete(inst->name, kStartTimer);
  Subscribe(false, inst);
  if (p) StopStep(inst, p);
  // Set before the end is handled, as DaemonEndedStep looks at this state to choose between
  // completing the stop and starting again.
  inst->state = INST_STOPPING;
  if (!p) {
    DecideDaemonRestart(inst);
    return 0;
  }
  if (inst->daemon_state != DAEMON_STOPPED) return 0;  // its end report completes the stop
  // The daemon was already down, so no report of its end will come and the stop is completed here.
  DaemonEndedStep(inst, p);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  DdnsPrivate_s *p = Priv(inst);
  if (!p) return 1;
  switch (e->type) {
    case EVT_DEFAULT_GW_ASSIGNED: {
      char ifname[16];
      // Takes the name from its place in the address record, with the payload's size given so that
      // a short payload can be recognised.
      PayloadGetText(ifname, sizeof ifname, e->data, e->size, offsetof(IpInfo_s, ifname), 16);
      SetText(p->iface, ifname);
      // The account file names the interface, so a daemon started with the old file has to end.
      // The new file is written when the timer expires.
      StopStep(inst, p);
      // Each new assignment starts the wait afresh: a second one after 3 seconds moves the start
      // to 8 seconds after the first.
      TimerDelete(inst->name, kStartTimer);
      TimerCreate(inst->name, kStartTimer, 5000, 0);
      return 0;
    }
    case EVT_DEFAULT_GW_RELEASED:
      // With no interface WriteAccounts refuses, so a "restart" or "apply" does not start the
      // daemon until a gateway returns.
      SetText(p->iface, "");
      StopStep(inst, p);
      TimerDelete(inst->name, kStartTimer);
      return 0;
    case EVT_TIMER_EXPIRED: {
      uint32_t id = 0;
      // A payload too short for an id leaves 0, which is neither timer, so the event is ignored.
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kStartTimer) {
        StartStep(inst, p);
        TimerDelete(inst->name, kStartTimer);
      } else if (id == kRetryTimer) {
        RestartStep(inst, p);
      }
      return 0;
    }
    default: {
      const char *name = EMgrReturnEventString(e->type);
      OrchLog(4, "Unsupported event(%s)\n", name ? name : "?");
      return 1;
    }
  }
}

// The pointer leads into the vector and holds only until ReadConfig rebuilds the list.
DdnsServer_s *Server(DdnsPrivate_s *p, int id) {
  for (auto &s : p->servers)
    if (s.id == id) return &s;
  return nullptr;
}

const char *DaemonStateText(uint32_t s) {
  switch (s) {
    case DAEMON_STOPPED: return "stopped";
    case DAEMON_RUNNING: return "running";
    case DAEMON_RESTARTING: return "restarting";
    default: return "stopping";
  }
}

// Answers from the running record, so changes in a transaction do not show before an "apply".
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  DdnsPrivate_s *p = Priv(inst);
  if (!p || !key) return 1;
  char text[16];
  const int32_t *number = Is(key, "active_servers") ? &p->active_servers
                          : Is(key, "server_count") ? &p->server_count
                          : Is(key, "new_server_id") ? &p->new_server_id
                                                     : nullptr;
  // The plain counters go first because "server_count" also begins with "server" and would
  // otherwise be taken for a status request.
  if (number) {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(*number));
    QueryAddToResponse(inst->name, response, key, text);
    return 0;
  }
  if (Is(key, "daemon_state")) {
    QueryAddToResponse(inst->name, response, key, DaemonStateText(inst->daemon_state));
    return 0;
  }
  if (Begins(key, "server")) {
    const char *dot = std::strchr(key, '.');
    // atoi stops at the next dot, so "server.3" and "server.3.status" both mean id 3. An unknown
    // id is logged and answered with an empty text, still with result 0.
    DdnsServer_s *s = dot ? Server(p, std::atoi(dot + 1)) : nullptr;
    if (!s) OrchLog(4, "%s: Invalid request\n", inst->name);
    QueryAddToResponse(inst->name, response, key, s ? s->status : "");
    return 0;
  }
  OrchLog(4, "Unsupported query(%s)\n", key);
  return 1;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  DdnsPrivate_s *p = Priv(inst);
  if (!p || !key) return 1;
  if (Is(key, "restart")) {
    RestartStep(inst, p);
    return 0;
  }
  if (Is(key, "apply")) {
    if (!ReadConfig(inst, p)) {
      // A failed read returns before it touches the old list, so the list is emptied here; a later
      // start then finds no section to write.
      p->servers.clear();
      OrchLog(3, "Couldn't read config %s\n", inst->name);
      return 1;
    }
    // The running daemon has the old accounts, so it must be restarted to take up the new ones.
    RestartStep(inst, p);
    return 0;
  }
  if (Is(key, "stop")) return StopStep(inst, p);
  OrchLog(4, "Unsupported command(%s)\n", key);
  return 2;
}

// The settings node of the open transaction, or null when none is open.
TreeNode_s *Settings(Instance_s *inst) {
  return inst->transaction && inst->transaction->child ? TreeFindNode(inst->transaction->child, "settings")
                                                       : nullptr;
}

// The server entry of the transaction copy whose id attribute is id.
TreeNode_s *Entry(TreeNode_s *settings, const std::string &id) {
  // Ids are compared as text, so "03" would not find "3". That is why new_server refuses leading
  // zeros.
  for (TreeNode_s *n = settings ? settings->child : nullptr; n; n = n->next)
    if (Is(n->name, "server") && Is(TreeGetAttrValue(n, "id"), id.c_str())) return n;
  return nullptr;
}

// Overwrites the attribute if it exists. A new one belongs to the tree only once TreeAddAttr
// succeeds, so any failure before that deletes it here.
bool SetAttr(TreeNode_s *node, const char *name, const char *value) {
  TreeAttr_s *a = TreeFindAttr(node, name);
  if (a) return TreeSetAttrValue(a, value) == 0;
  a = TreeCreateAttr();
  if (!a) return false;
  if (TreeSetAttrName(a, name) != 0 || TreeSetAttrValue(a, value) != 0 || TreeAddAttr(node, a) != 0) {
    TreeDeleteAttr(a);
    return false;
  }
  return true;
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (!key) return 1;
  TreeNode_s *settings = Settings(inst);
  if (Is(key, "settings")) {
    QueryAddToResponse(inst->name, response, "enabled", settings ? Child(settings, "enabled") : "");
    return 0;
  }
  if (Is(key, "server_ids")) {
    int index = 0;
    for (TreeNode_s *n = settings ? settings->child : nullptr; n; n = n->next) {
      if (!Is(n->name, "server")) continue;
      const char *id = TreeGetAttrValue(n, "id");
      // Numbered from 0 in document order, whatever the ids are: entries 2 and 5 give "server.id0"
      // = 2 and "server.id1" = 5.
      QueryAddToResponse(inst->name, response, ("server.id" + std::to_string(index++)).c_str(), id ? id : "");
    }
    return 0;
  }
  if (Begins(key, "server.")) {
    // Skips the 7 characters of "server." and keeps the text up to the next dot. Anything after
    // that dot is ignored, as the whole entry is returned.
    std::string id(key + 7);
    id = id.substr(0, id.find('.'));
    if (id.empty()) {
      OrchLog(4, "%s: Invalid request\n", inst->name);
      return 1;
    }
    TreeNode_s *n = Entry(settings, id);
    if (!n) {
      OrchLog(4, "%s: Invalid request\n", inst->name);
      return 2;
    }
    const std::string at = "server." + std::to_string(std::atoi(id.c_str())) + ".";
    const char *active = TreeGetAttrValue(n, "active");
    QueryAddToResponse(inst->name, response, (at + "active").c_str(), active ? active : "");
    for (const char *f : {"hostname", "service", "username"})
      QueryAddToResponse(inst->name, response, (at + f).c_str(), Child(n, f));
    QueryAddToResponse(inst->name, response, (at + "password").c_str(), "");  // never given out
    QueryAddToResponse(inst->name, response, (at + "interval").c_str(), Child(n, "interval"));
    return 0;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

// Changes the transaction copy alone; the daemon and the running record follow after a commit and
// "apply".
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!key || !value) return kBadValue;
  TreeNode_s *settings = Settings(inst);
  if (!settings) return 1;
  if (Is(key, "enabled")) return SetChild(settings, "enabled", value) == 0 ? 0 : 1;
  if (Is(key, "new_server")) {
    // The id names the entry in every later request: a whole positive
    // number, written one way, that no entry has yet.
    const bool number = gw_valid_uint(value, 1, 0x7fffffffUL, nullptr) && value[0] != '0';
    if (!number || Entry(settings, value)) {
      const char *why = number ? "an entry with that id exists" : "not a positive number without leading zeros";
      OrchLog(3, "%s: Failed to create server node: id %s: %s\n", inst->name, value, why);
      RequestRefusal("%s", why);
      return 1;
    }
    // The new entry is copied from the stored defaults, which gives it the child nodes SetChild
    // needs.
    TreeNode_s *tmpl = TreeFindNode(settings->child, "defaults/server");
    TreeNode_s *copy = tmpl ? TreeCopyNode(tmpl) : nullptr;
    // The steps run in order and stop at the first failure. The copy joins the tree in the last
    // one, so after a failure it is still owned here and deleted.
    if (!copy || !SetAttr(copy, "id", value) || SetChild(copy, "interval", "0") != 0 ||
        TreeAddChild(settings, copy) != 0) {
      if (copy) TreeDeleteNode(copy);
      OrchLog(3, "%s: Failed to create server node\n", inst->name);
      return 1;
    }
    return 0;
  }
  if (Is(key, "del_server")) {
    TreeNode_s *n = Entry(settings, value);
    if (!n) {
      OrchLog(3, "%s: Failed to delete server node\n", inst->name);
      return 1;
    }
    // Unlinked before it is deleted; otherwise the settings list would still lead to freed memory.
    TreeRemoveChild(settings, n);
    TreeDeleteNode(n);
    return 0;
  }
  if (Begins(key, "server")) {
    // For "server.3.hostname" this leaves "3.hostname", split below into id "3" and field
    // "hostname". The length test keeps a bare "server", 6 characters long, from being read past
    // its end.
    std::string rest(std::strlen(key) > 7 ? key + 7 : "");
    size_t dot = rest.find('.');
    std::string id = rest.substr(0, dot), field = dot == std::string::npos ? "" : rest.substr(dot + 1);
    if (id.empty()) {
      OrchLog(4, "%s: Invalid request\n", inst->name);
      return 1;
    }
    TreeNode_s *n = Entry(settings, id);
    if (!n) {
      OrchLog(4, "%s: Invalid request\n", inst->name);
      return 2;
    }
    // Held as an attribute of the entry, unlike the fields below, which are child nodes.
    if (field == "active") return SetAttr(n, "active", value) ? 0 : 1;
    if (field == "hostname" || field == "service" || field == "username" || field == "password" ||
        field == "interval") {
      // The account file is line-based: no value may add a line or a section.
      if (Unsafe(value, field == "hostname")) return kBadValue;
      // Gives 0 for "interval", which the record does not keep, so that value has no length limit
      // here.
      const size_t max = FieldMax(field);
      if (max && std::strlen(value) > max) {
        OrchLog(3, "Set-%s: %s of server %s is longer than %zu characters\n", inst->name, field.c_str(), id.c_str(),
                max);
        RequestRefusal("too long (%zu characters, at most %zu)", std::strlen(value), max);
        return kBadValue;
      }
      return SetChild(n, field.c_str(), value) == 0 ? 0 : 1;
    }
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, field.c_str());
    return 3;
  }
  OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
  return 4;
}

uint32_t ReportHnd(Manager_s *, Instance_s *inst, PCReport_s *r) {
  OrchLog(7, "DDNS report %s:%s:%s\n", r->process, r->key, r->value);
  if (!Is(r->process, kProcess)) return 0;
  DdnsPrivate_s *p = Priv(inst);
  if (!p) return 0;
  // The controller reports an end it was asked for as "stop".
  if (Is(r->key, PC_REPORT_EXIT) || Is(r->key, PC_REPORT_SIGNAL) || Is(r->key, PC_REPORT_STOP)) {
    OrchLog(6, "ddnsd exited with code=%s\n", r->value);
    // May free the record when the instance is stopping, so p must not be used afterwards.
    DaemonEndedStep(inst, p);
    return 0;
  }
  if (!Is(r->key, "response")) return 0;
  std::string code, host;
  if (!DdnsSplitReport(r->value, &code, &host)) {
    OrchLog(4, "Invalid ddnsd report\n");
    return 1;
  }
  for (auto &s : p->servers)
    if (host == s.hostname) {
      // The field has 5 bytes, so four characters of the code and the NUL fit.
      SetText(s.status, code.substr(0, 4).c_str());
      return 0;
    }
  // A host that matches no server changes nothing and is not treated as a failure.
  OrchLog(4, "%s: Invalid server\n", inst->name);
  return 0;
}

}  // namespace

// ReleaseHnd has to be set along with the others, since the record made in StartInst needs delete.
extern "C" Manager_s *CreateDDNSOrch(void) {
  Manager_s *mgr = OrchAllocate("ddns");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->ReportHnd = ReportHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->ReleaseHnd = Release;
  return mgr;
}

// Test-only manager "probe" (instance "probe-0"), linked into orch-probe:
// lets black-box tests (and the sandbox, through cli) inject events in any
// instance's name, record the events probe-0 receives and the directed
// events the core could not deliver, make orch fork children and run timed
// commands.
//
// Commands (cli command probe-0:KEY VALUE); VALUE is words NAME=VALUE:
//   send       type=<EVT_* name or number> [prio=0..2] [from=<generator>]
//              [to=<destination>, none: broadcast] [data=<hex bytes>]
//   subscribe, unsubscribe
//              type=<name or number> [from=<generator>, none: any]
//              (a bare number is a type too)
//   setleaf    <manager>/<instance>/settings/... TEXT: writes an existing
//              leaf of the committed configuration
//   dropnode   <manager>/<instance>/settings/...: removes a node of the
//              committed configuration (a damaged or restored one)
//   clear      forgets the recorded events and the tap
//   untimer    OWNER ID: deletes that instance's timer ID (a case that
//              steps a manager by hand holds its clock)
//   run LINE   runs a shell line (ExecTimedCommand); runv WORDS runs the
//              blank-separated words as an argument vector (ExecTimedArgv).
//              The answer's status is the exit status, 255 when the runner
//              refused or could not start it; the item "result" is the
//              runner's own answer
//   broadcast N, chain N, exec N, status N: see ProbeCommand
// Queries (cli query probe-0:KEY [FIRST]):
//   events     the events delivered to probe-0, "event<i>" each
//   tap        directed events to instances that do not exist, "tap<i>"
//   seen       short lines "<type> <generator>" and "report <process> <key>"
// An answer holds the items from index FIRST (0 when none) on, as many as
// fit in one datagram; asking again from the next index gives the rest.
// A recorded event reads "type=<name> generator=<g> destination=<d or
// empty> size=<n> data=<hex>".
// Environment: ORCH_PROBE_SUBSCRIBE names event types (blank-separated)
// that probe-0 records from its start on.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "event.h"
#include "config.h"
#include "exec.h"
#include "msgclient.h"
#include "orch.h"
#include "pcmsg.h"
#include "request.h"
#include "timer.h"
#include "xmltree.h"

namespace {

const size_t kKeep = 1000; // recorded events kept, the oldest go first
const size_t kMaxData = 12288;  // the largest payload, a DHCP pool (11816 bytes), in hex fits a datagram
const uint32_t kChain = 101;
const uint32_t kBadValue = 22;

std::vector<std::string> g_seen;
std::deque<std::string> g_events, g_tap;

bool parse_type(const std::string &text, uint32_t &type);

uint32_t ProbeStart(Manager_s *, Instance_s *inst) {
  inst->state = INST_RUNNING;
  // Event types named (blank-separated) in ORCH_PROBE_SUBSCRIBE are
  // recorded from the start, before any event of the start is delivered.
  if (const char *types = std::getenv("ORCH_PROBE_SUBSCRIBE")) {
    std::string word;
    for (const char *p = types;; p++) {
      if (*p && *p != ' ') {
        word += *p;
        continue;
      }
      uint32_t type = 0;
      if (!word.empty() && parse_type(word, type)) EMgrSubcribeToEvent(type, nullptr, inst->name);
      word.clear();
      if (!*p) break;
    }
  }
  return 0;
}

int count(const char *value) {
  int n = value ? std::atoi(value) : 0;
  return n < 0 ? 0 : (n > 1000 ? 1000 : n);
}

std::string hex(const void *data, uint32_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto *p = static_cast<const unsigned char *>(data);
  for (uint32_t i = 0; p && i < size; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unhex(const std::string &text, std::vector<unsigned char> &out) {
  if (text.size() % 2 || text.size() / 2 > kMaxData) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return true;
}

void record(std::deque<std::string> &into, const Event_s *e) {
  const char *name = EMgrReturnEventString(e->type);
  into.push_back(std::string("type=") + (name ? name : std::to_string(e->type)) + " generator=" + e->generator +
                 " destination=" + e->destination + " size=" + std::to_string(e->size) +
                 " data=" + hex(e->data, e->size));
  if (into.size() > kKeep) into.pop_front();
}

void TapEvent(const Event_s *e) { record(g_tap, e); }

// An event type by its exact name or as a decimal number (the core judges
// the range, so tests can see its refusals too).
bool parse_type(const std::string &text, uint32_t &type) {
  for (uint32_t id = 0; id < EVT_MAX; id++) {
    const char *name = EMgrReturnEventString(id);
    if (name && text == name && !(text[0] >= '0' && text[0] <= '9')) {
      type = id;
      return true;
    }
  }
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  type = static_cast<uint32_t>(std::atoi(text.c_str()));
  return true;
}

// The words NAME=VALUE of a command's value; a bare word is "type".
struct Fields {
  bool ok = true;
  bool has_type = false, has_from = false, has_to = false;
  uint32_t type = 0, prio = EVT_PRIORITY_NORMAL;
  std::string from, to;
  std::vector<unsigned char> data;
};

Fields parse_fields(const char *value) {
  Fields f;
  std::string text = value ? value : "";
  size_t at = 0;
  while (f.ok && at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    size_t eq = word.find('=');
    std::string name = eq == std::string::npos ? "type" : word.substr(0, eq);
    std::string v = eq == std::string::npos ? word : word.substr(eq + 1);
    if (name == "type") {
      f.ok = parse_type(v, f.type);
      f.has_type = true;
    } else if (name == "prio") {
      f.ok = v.size() == 1 && v[0] >= '0' && v[0] <= '2';
      f.prio = static_cast<uint32_t>(v[0] - '0');
    } else if (name == "from" || name == "to") {
      f.ok = !v.empty() && v.size() < ORCH_NAME_SIZE;
      (name == "from" ? f.has_from : f.has_to) = true;
      (name == "from" ? f.from : f.to) = v;
    } else if (name == "data") {
      f.ok = unhex(v, f.data);
    } else {
      f.ok = false;
    }
  }
  f.ok = f.ok && f.has_type;
  return f;
}

// The exit status of a shell wait status; -1 stays.
int exit_status(int st) {
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

uint32_t ProbeCommand(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (std::strcmp(key, "run") == 0 || std::strcmp(key, "runv") == 0) {
    int rc;
    if (std::strcmp(key, "run") == 0) {
      rc = exit_status(ExecTimedCommand(__FILE__, __LINE__, "%s", value ? value : ""));
    } else {
      std::vector<std::string> words;
      std::string text = value ? value : "";
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      std::vector<const char *> argv;
      for (const std::string &w : words) argv.push_back(w.c_str());
      argv.push_back(nullptr);
      rc = ExecTimedArgv(__FILE__, __LINE__, argv.data());
    }
    QueryAddToResponse(inst->name, response, "result", std::to_string(rc).c_str());
    return rc < 0 ? 255 : static_cast<uint32_t>(rc);
  }
  if (std::strcmp(key, "send") == 0) {
    Fields f = parse_fields(value);
    if (!f.ok) return kBadValue;
    int32_t rc = EMgrSendEvent(f.type, f.prio, f.has_from ? f.from.c_str() : inst->name,
                               f.has_to ? f.to.c_str() : nullptr, f.data.empty() ? nullptr : f.data.data(),
                               static_cast<uint32_t>(f.data.size()));
    return rc == 0 ? 0 : 1;
  }
  if (std::strcmp(key, "subscribe") == 0 || std::strcmp(key, "unsubscribe") == 0) {
    Fields f = parse_fields(value);
    if (!f.ok || f.has_to || !f.data.empty()) return kBadValue;
    const char *gen = f.has_from ? f.from.c_str() : nullptr;
    int32_t rc = key[0] == 's' ? EMgrSubcribeToEvent(f.type, gen, inst->name)
                               : EMgrUnsubcribeFromEvent(f.type, gen, inst->name);
    return rc == 0 ? 0 : 1;
  }
  if (std::strcmp(key, "setleaf") == 0) {
    // An existing leaf of the committed configuration, as a commit of a
    // set would leave it (for managers whose set keys do not exist yet).
    std::string v = value ? value : "";
    size_t blank = v.find(' ');
    std::string path = "config/" + v.substr(0, blank);
    std::string text = blank == std::string::npos ? "" : v.substr(blank + 1);
    TreeNode_s *root = ConfigGetRoot();
    if (!root) return 2;
    if (TreeSetKeyContent(root, path.c_str(), text.c_str()) == 0) return 0;
    return root->child && TreeSetKeyContent(root->child, path.c_str(), text.c_str()) == 0 ? 0 : 2;
  }
  if (std::strcmp(key, "dropnode") == 0) {
    std::string path = std::string("config/") + (value ? value : "");
    size_t slash = path.rfind('/');
    TreeNode_s *root = ConfigGetRoot();
    if (!root) return 2;
    for (TreeNode_s *top : {root, root->child}) {
      TreeNode_s *parent = top ? TreeFindNode(top, path.substr(0, slash).c_str()) : nullptr;
      TreeNode_s *node = top ? TreeFindNode(top, path.c_str()) : nullptr;
      if (parent && node && TreeRemoveChild(parent, node) == 0) {
        TreeDeleteNode(node);
        return 0;
      }
    }
    return 2;
  }
  if (std::strcmp(key, "untimer") == 0) {
    char owner[64] = "";
    unsigned id = 0;
    if (!value || std::sscanf(value, "%63s %u", owner, &id) != 2) return kBadValue;
    return TimerDelete(owner, id) == 0 ? 0 : 1;
  }
  if (std::strcmp(key, "clear") == 0) {
    g_events.clear();
    g_tap.clear();
    g_seen.clear();
    return 0;
  }
  if (std::strcmp(key, "exec") == 0) {
    // Each timed command runs while children that nobody waits for end, so
    // several ends meet in one SIGCHLD; each command still gets its own
    // status.
    int wrong = 0;
    for (int i = 0, n = count(value); i < n; i++) {
      for (int k = 0; k < 3; k++)
        if (fork() == 0) _exit(0);
      int st = ExecTimedCommand(__FILE__, __LINE__, "exit %d", i % 3);
      wrong += !(WIFEXITED(st) && WEXITSTATUS(st) == i % 3);
    }
    return wrong ? 9 : 0;
  }
  if (std::strcmp(key, "status") == 0) {
    // The shell's status reaches the caller.
    int st = ExecTimedCommand(__FILE__, __LINE__, "exit %d", count(value));
    return WIFEXITED(st) && WEXITSTATUS(st) == count(value) ? 0 : 9;
  }
  if (std::strcmp(key, "broadcast") == 0) {
    return EMgrSendEvent(static_cast<uint32_t>(count(value)), 1, inst->name, nullptr, "x", 1) == 0 ? 0 : 1;
  }
  if (std::strcmp(key, "chain") == 0) {
    // That many events to itself, each sent by the handler of the one before.
    int n = count(value);
    return EMgrSendEvent(kChain, 1, inst->name, inst->name, &n, sizeof n) == 0 ? 0 : 1;
  }
  return 1;
}

int32_t ProbeEvent(Manager_s *, Instance_s *inst, Event_s *e) {
  g_seen.push_back(std::to_string(e->type) + " " + e->generator);
  record(g_events, e);
  int left = 0;
  if (e->type == kChain && e->size == sizeof left) std::memcpy(&left, e->data, sizeof left);
  if (--left > 0) EMgrSendEvent(kChain, 1, inst->name, inst->name, &left, sizeof left);
  // A lease list answered to the probe is the asker's to free (u32 count,
  // then the array's pointer).
  struct {
    uint32_t count;
    void *leases;
  } list;
  if (e->type == EVT_DHCPS_LEASES && e->data && e->size == sizeof list && !std::strcmp(e->destination, inst->name)) {
    std::memcpy(&list, e->data, sizeof list);
    std::free(list.leases);
  }
  return 0;
}

uint32_t ProbeReport(Manager_s *, Instance_s *, PCReport_s *r) {
  g_seen.push_back(std::string("report ") + r->process + " " + r->key);
  return 0;
}

// Room for the items of one answer: well inside a datagram with its header
// and the per-item framing.
const size_t kAnswerRoom = COMM_MAX_DATAGRAM / 2;

template <class List>
void answer(Instance_s *inst, UIKeyList_s *response, const char *prefix, const List &list, size_t first) {
  size_t used = 0;
  for (size_t i = first; i < list.size(); i++) {
    std::string item = prefix + std::to_string(i);
    used += std::strlen(inst->name) + 1 + item.size() + list[i].size() + 16;
    if (used > kAnswerRoom && i > first) break;
    QueryAddToResponse(inst->name, response, item.c_str(), list[i].c_str());
  }
}

uint32_t ProbeQuery(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (std::strcmp(key, "fill") == 0) {
    // That many answer items of 1000 bytes each.
    const std::string big(1000, 'x');
    for (int i = 0, n = count(value); i < n; i++)
      QueryAddToResponse(inst->name, response, ("fill" + std::to_string(i)).c_str(), big.c_str());
    return 0;
  }
  size_t first = 0;
  if (value && *value) {
    if (std::strlen(value) > 9 || std::strspn(value, "0123456789") != std::strlen(value)) return kBadValue;
    first = static_cast<size_t>(std::atol(value));
  }
  if (std::strcmp(key, "seen") == 0) answer(inst, response, "seen", g_seen, first);
  else if (std::strcmp(key, "events") == 0) answer(inst, response, "event", g_events, first);
  else if (std::strcmp(key, "tap") == 0) answer(inst, response, "tap", g_tap, first);
  else return 1;
  return 0;
}

} // namespace

extern "C" void RegisterProbeManager(void) {
  Manager_s *mgr = OrchAllocate("probe");
  if (!mgr) return;
  mgr->StartInst = ProbeStart;
  mgr->CommandHnd = ProbeCommand;
  mgr->EventHnd = ProbeEvent;
  mgr->QueryHnd = ProbeQuery;
  mgr->ReportHnd = ProbeReport;
  if (OrchAddToList(mgr) == 0) CreateInstance("probe-0");
  EMgrSetTap(TapEvent);
}

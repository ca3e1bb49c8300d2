// The manager "eth": each instance eth-<n> brings up the loopback and its
// Ethernet interface with the board's MAC address, loads the switch modules
// its settings name, polls /proc/linkstatus and sets the switch port's speed
// and duplex through ethswctl.
#include "eth_orch.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "event.h"
#include "exec.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "lan_tree.h"
#include "log.h"
#include "netlib.h"
#include "netpayload.h"
#include "nvs.h"
#include "orch.h"
#include "request.h"
#include "setvalue.h"
#include "timer.h"

namespace {

// Opened through gw::path(), while the log lines print this plain form.
const char kLinkFile[] = "/proc/linkstatus";
// StartInst creates the timer with this id, EventHnd matches it in the payload of
// EVT_TIMER_EXPIRED and StopInst deletes by it, so the three must agree.
const uint32_t kLinkTimer = 1;
const int32_t kLinkPeriodMs = 10000;
// SetHandler returns this code only for the key "switch", when WriteLeaf reports that a missing
// leaf could not be made.
const uint32_t kNoMemory = 20;

// The position of a name is the record's switch_type. StartInst tests for 5 and 6 by number, so
// inserting or reordering names would load the wrong modules. SetHandler accepts only these words
// for "switch".
const char *const kSwitchNames[] = {"none", "rtl8306", "ar8216", "icplus", "bcm5325e", "bcm6829", "bcm53125"};
const uint32_t kSwitchTypes = sizeof kSwitchNames / sizeof kSwitchNames[0];

// The module lines of each switch type, as the driver package expects them.
const char *const kBcm6829[] = {
    "insmod /lib/modules/quelmar/qswdrv.ko      &&insmod /lib/modules/quelmar/bcm6328_mii.ko &&insmod "
    "/lib/modules/quelmar/bcm_6829.ko",
    nullptr};
// Run one after the other up to the nullptr, which is what ends the loop in StartInst.
const char *const kBcm53125[] = {
    "insmod /lib/modules/quelmar/qswdrv.ko", "insmod /lib/modules/quelmar/bcm4718_mii.ko",
    "insmod /lib/modules/quelmar/bcm_53115.ko g_dev_name=eth0 g_mii_dev=\"Broadcom BCM4718 MII Bus\"", nullptr};

// Link state last printed by the link-state reader, shared by all instances.
int g_link_printed = 0;

// Null until StartInst attaches the record. The handlers that can run without one test the result,
// while SendIface, UpDown and LinkPoll rely on it.
EthPrivate_s *Priv(Instance_s *inst) { return static_cast<EthPrivate_s *>(inst->private_data); }

// A missing or unknown name gives 0, the same index as "none", so no modules are loaded for it.
uint32_t SwitchIndex(const char *name) {
  for (uint32_t i = 0; name && i < kSwitchTypes; i++)
    if (std::strcmp(name, kSwitchNames[i]) == 0) return i;
  return 0;
}

// The payload carries only the interface name; the rest is zeroed so that no stack bytes travel
// with the event. Callers pass a null receiver for state changes and the asker's name when
// answering EVT_QUERY_IFACE.
void SendIface(Instance_s *inst, uint32_t type, const char *to) {
  IfaceInfo_s info;
  std::memset(&info, 0, sizeof info);
  PayloadSetText(info.ifname, sizeof info.ifname, Priv(inst)->name);
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, to, &info, sizeof info);
}

// Compares the wanted state with admin_state and acts only on a change. A state other than 1
// counts as down. The result 1 means that nothing had to be done, not that a call failed.
uint32_t UpDown(Instance_s *inst, uint32_t state) {
  EthPrivate_s *p = Priv(inst);
  uint32_t s = state == 1 ? 1 : 0;
  if (s == p->admin_state) {
    OrchLog(4, "Ethernet is in the same state %d\n", static_cast<int>(state));
    return 1;
  }
  p->admin_state = s;
  if (s) {
    NetlibConfigureIface(p->name, "", IFF_UP | IFF_RUNNING, NETLIB_SET_FLAGS);
    SendIface(inst, EVT_IFACE_UP, nullptr);
  } else {
    NetlibConfigureIface(p->name, "", IFF_UP, NETLIB_CLEAR_FLAGS);
    SendIface(inst, EVT_IFACE_DOWN, nullptr);
  }
  return 0;
}

// One read of at most 1024 bytes, as the driver serves the whole table at
// once; false after the failure's log.
bool ReadLinkFile(std::string *text, bool stdio_errors) {
  // The stdio_errors flag picks the channel for failures: perror for the speed reader, the log for
  // the state reader.
  const std::string path = gw::path(kLinkFile);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (stdio_errors) std::perror("open");
    else OrchLog(4, "fopen failed for %s\n", kLinkFile);
    return false;
  }
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf);
  // close() may overwrite errno, so the value of read() is kept here and put back before perror
  // prints it.
  int err = errno;
  close(fd);
  if (n < 0) {
    errno = err;
    if (stdio_errors) std::perror("read");
    else OrchLog(4, "ferror in reading %s\n", kLinkFile);
    return false;
  }
  // read() adds no terminator, hence the explicit length.
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

// False for an empty string, a sign or a space, so text that passes can go to atoi.
bool Digits(const std::string &s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// The port is what follows the first three characters of the name, so "eth0" gives port 0. The
// same speed and duplex are sent twice, once with -x 0 and once with -x 1. The port is quoted
// because it becomes part of a command line.
void ApplyPort(EthPrivate_s *p) {
  const std::string port = gw::shell_quote(std::strlen(p->name) > 3 ? p->name + 3 : "");
  for (int x = 0; x <= 1; x++)
    ExecTimedCommand("eth_orch", __LINE__, "ethswctl -c setlinkstatus -n 0 -p %s -x %d -y %u -z %u", port.c_str(), x,
                     p->speed, p->duplex);
}

// Compares a fresh reading with the stored link_state and sends an event only on a transition.
// While the interface is administratively down no event goes out, yet link_state still follows the
// file. The reading also refreshes speed and duplex in the record.
void LinkPoll(Instance_s *inst) {
  EthPrivate_s *p = Priv(inst);
  uint32_t s = EthNetlibCheckLinkState(p);
  if (p->admin_state == 1) {
    if (s == 0 && p->link_state == 1) {
      OrchLog(7, "(%s): Sending EVT_LINKSTATE_DOWN acIface:%s\n", inst->name, p->name);
      SendIface(inst, EVT_LINKSTATE_DOWN, nullptr);
    } else if (s == 1 && p->link_state == 0) {
      OrchLog(7, "(%s): Sending EVT_LINKSTATE_UP acIface:%s\n", inst->name, p->name);
      SendIface(inst, EVT_LINKSTATE_UP, nullptr);
    }
  }
  p->link_state = s;
}

// --- handlers ----------------------------------------------------------------

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  // Zeroed memory matters: an empty mac later means that no address was found, and speed and
  // duplex start at 0.
  auto *p = static_cast<EthPrivate_s *>(std::calloc(1, sizeof(EthPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 1;
  }
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  const char *name = cfg ? lan::Leaf(cfg, "name") : nullptr;
  // The name reaches ethswctl's command line and the interface calls.
  if (!name || std::strlen(name) > 15 || !gw_valid_ifname(name)) {
    // The configuration may have been read even though its name was refused, so it is released
    // here along with the record.
    OrchLog(2, "Couldn't find instance(%s)'s config!\n", inst->name);
    if (cfg) ConfigFree(cfg);
    std::free(p);
    return 1;
  }
  // The check above lets through at most 15 characters, so the name fits the 16-byte field with
  // its terminator.
  lan::CopyCut(p->name, sizeof p->name, name);
  const char *txq = lan::Leaf(cfg, "txqueuelen");
  p->txqueuelen = txq ? static_cast<uint32_t>(std::strtoul(txq, nullptr, 10)) : 100;
  const char *check = lan::Leaf(cfg, "checklink");
  // Polling is off when the leaf is missing or reads as 0; other numbers turn it on.
  p->checklink = check && std::atoi(check) != 0 ? 1 : 0;
  p->switch_type = SwitchIndex(lan::Leaf(cfg, "switch"));
  ConfigFree(cfg);
  // Must come before UpDown, which finds the record through the instance.
  inst->private_data = p;
  // UpDown(inst, 1) below does its work only if the stored state differs, so the record has to
  // start as down.
  p->admin_state = 0;

  // The loopback gets address, netmask and broadcast before it is raised, and the route is added
  // once it is up.
  NetlibConfigureIface("lo", "127.0.0.1", 0, NETLIB_SET_ADDR);
  NetlibConfigureIface("lo", "255.0.0.0", 0, NETLIB_SET_NETMASK);
  NetlibConfigureIface("lo", "127.255.255.255", 0, NETLIB_SET_BROADCAST);
  NetlibConfigureIface("lo", "", IFF_UP | IFF_RUNNING, NETLIB_SET_FLAGS);
  ExecTimedCommand("eth_orch", __LINE__, "route add -net 127.0.0.0 netmask 255.0.0.0 lo");

  // The returned string belongs to the caller and is freed after the copy. Without a value mac
  // stays empty and the interface keeps the address it has.
  char *mac = BSDGet("MAC_ETH_0");
  if (mac) {
    lan::CopyCut(p->mac, sizeof p->mac, mac);
    std::free(mac);
  }
  if (p->mac[0]) {
    // Many Linux drivers refuse a new hardware address while the interface is up, so it is taken
    // down first and raised again below.
    NetlibConfigureIface(p->name, "", IFF_UP, NETLIB_CLEAR_FLAGS);
    NetlibConfigureIface(p->name, p->mac, 0, NETLIB_SET_MAC);
  }
  NetlibConfigureIface(p->name, "", IFF_UP | IFF_ALLMULTI | IFF_MULTICAST, NETLIB_SET_FLAGS);
  // Starting from "linked" makes the first poll report a missing cable as EVT_LINKSTATE_DOWN,
  // while a first poll that finds the link up sends nothing.
  p->link_state = 1;
  UpDown(inst, 1);

  // The numbers are positions in kSwitchNames. Other types leave the pointer null and the loop
  // below runs nothing.
  const char *const *lines = p->switch_type == 5 ? kBcm6829 : p->switch_type == 6 ? kBcm53125 : nullptr;
  // Passed as an argument of "%s", so that a percent sign in a module line would not be read as a
  // format.
  for (; lines && *lines; lines++) ExecTimedCommand("eth_orch", __LINE__, "%s", *lines);
  EMgrSendEvent(EVT_ETH_SWITCH_UP, EVT_PRIORITY_NORMAL, inst->name, "product-0", nullptr, 0);

  if (p->checklink && TimerCreate(inst->name, kLinkTimer, kLinkPeriodMs, 1) != 0) {
    OrchLog(7, "%s:: Error in TimerCreate()!! System will reboot!\n", "devmgr-0");
    return static_cast<uint32_t>(-3);
  }
  // Reached only when the poll timer exists or none was asked for.
  inst->state = INST_RUNNING;
  return 0;
}

// The timer goes first. If it cannot be deleted, the method returns before the free, so the record
// stays in place for polls that may still arrive.
uint32_t StopInst(Manager_s *, Instance_s *inst) {
  EthPrivate_s *p = Priv(inst);
  if (p && p->checklink && TimerDelete(inst->name, kLinkTimer) != 0) {
    OrchLog(3, "%s:: Failed to stop timer!\n", inst->name);
    return static_cast<uint32_t>(-1);
  }
  // Needs the record and its interface name, hence before the free.
  if (p) UpDown(inst, 0);
  std::free(p);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  EthPrivate_s *p = Priv(inst);
  switch (e->type) {
    case EVT_TIMER_EXPIRED: {
      // A payload too short for an id leaves 0, which differs from kLinkTimer, so such an event is
      // ignored. The copy avoids reading the payload through a pointer that may be misaligned.
      uint32_t id = 0;
      if (e->data && e->size >= sizeof id) std::memcpy(&id, e->data, sizeof id);
      if (id == kLinkTimer && p) LinkPoll(inst);
      return 0;
    }
    case EVT_QUERY_IFACE:
      // Only the asker gets the answer, and only while the interface is up; when it is down
      // nothing is sent.
      if (p && p->admin_state == 1) SendIface(inst, EVT_IFACE_UP, e->generator);
      return 0;
    // Accepted without action, which keeps it out of the "Unsupported Event" log.
    case EVT_PRODUCT_MODE_AP:
      return 0;
    default:
      OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
      return 1;
  }
}

// Checks the key before the record, so an invalid key is logged even when the instance has no
// record. Link and speed answers come from a new read of the link file instead of stored values.
uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  EthPrivate_s *p = Priv(inst);
  const bool known = !std::strcmp(key, "name") || !std::strcmp(key, "mac_addr") || !std::strcmp(key, "linkstatus") ||
                     !std::strcmp(key, "linkstate") || !std::strcmp(key, "switch_port_status") ||
                     !std::strcmp(key, "linemode") || !std::strcmp(key, "linkspeed") || !std::strcmp(key, "adminstate");
  if (!known) {
    OrchLog(3, "Query-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  if (!p) return 1;
  std::string answer;
  if (!std::strcmp(key, "name")) {
    answer = p->name;
  } else if (!std::strcmp(key, "mac_addr")) {
    char mac[32] = "";
    NetlibGetIFaceMac(p->name, mac);
    answer = mac;
  } else if (!std::strcmp(key, "linkstatus")) {
    // Besides the answer, this refreshes speed and duplex in the record when the line parses.
    p->link_state = EthNetlibCheckLinkState(p);
    answer = p->link_state ? "Up" : "NoLink";
  } else if (!std::strcmp(key, "adminstate")) {
    // What the commands "up" and "down" set, whatever the cable does.
    answer = p->admin_state ? "1" : "0";
  } else if (!std::strcmp(key, "linkstate") || !std::strcmp(key, "switch_port_status")) {
    p->link_state = EthNetlibCheckLinkState(p);
    answer = p->link_state ? "1" : "0";
  } else {
    // Only "linemode" and "linkspeed" get here. A speed of 0 also covers a file that could not be
    // read or parsed, shown as "N/A" or "0".
    uint32_t speed = EthNetlibCheckLinkSpeed(p->name);
    char text[32] = "";
    if (!std::strcmp(key, "linemode")) {
      const char *mode = speed == 0 ? "N/A" : speed == 10 ? "10T" : speed == 100 ? "100TX" : speed == 1000 ? "1000T" : "";
      std::snprintf(text, sizeof text, "%s", mode);
    } else if (speed == 0) {
      std::snprintf(text, sizeof text, "0");
    } else if (speed >= 1000) {
      // Whole division: 1000 becomes "1Gbps", while 100 takes the branch below and becomes
      // "100Mbps".
      std::snprintf(text, sizeof text, "%uGbps", speed / 1000);
    } else {
      std::snprintf(text, sizeof text, "%uMbps", speed);
    }
    answer = text;
  }
  QueryAddToResponse(inst->name, response, key, answer.c_str());
  return 0;
}

// The result of UpDown is dropped, so a second "up" in a row still succeeds.
uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  EthPrivate_s *p = Priv(inst);
  if (!p) return 1;
  if (!std::strcmp(key, "up")) UpDown(inst, 1);
  else if (!std::strcmp(key, "down")) UpDown(inst, 0);
  else return 1;
  return 0;
}

// The tree under the instance's open transaction, or null when there is none. Get and Set work on
// this tree, not on the running record.
TreeNode_s *Top(Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

// A missing leaf is answered with its fallback. "txqueuelen" has none and returns 2 instead.
uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  const char *fallback = nullptr;
  if (!std::strcmp(key, "switch")) fallback = "none";
  else if (!std::strcmp(key, "duplexmode")) fallback = "Auto";
  else if (!std::strcmp(key, "maxbitrate")) fallback = "100";
  else if (std::strcmp(key, "txqueuelen") != 0) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *top = Top(inst);
  const char *v = top ? TreeGetKeyContent(top, (std::string("settings/") + key).c_str()) : nullptr;
  if (!v && !fallback) return 2;
  QueryAddToResponse(inst->name, response, key, v ? v : fallback);
  return 0;
}

// Writes settings/<leaf>, making the leaf when missing; false on failure.
bool WriteLeaf(Instance_s *inst, const char *leaf, const char *value, bool *no_memory) {
  // The caller sets no_memory to false beforehand; it turns true only when the leaf could not be
  // created. Other failures, such as no open transaction, return false and leave it alone.
  TreeNode_s *top = Top(inst);
  const std::string path = std::string("settings/") + leaf;
  TreeNode_s *settings = top ? TreeFindNode(top, "settings") : nullptr;
  if (settings && !TreeFindNode(top, path.c_str())) {
    TreeNode_s *node = TreeCreateNode();
    // Adding to the parent comes last, so on failure the node has no owner yet and is deleted
    // here.
    if (!node || TreeSetNodeName(node, leaf) != 0 || TreeAddChild(settings, node) != 0) {
      if (node) TreeDeleteNode(node);
      *no_memory = true;
      return false;
    }
  }
  return top && TreeSetKeyContent(top, path.c_str(), value) == 0;
}

// "txqueuelen" and "switch" are only stored and take effect when StartInst next reads them.
// "duplexmode" and "maxbitrate" are sent to the switch first and stored afterwards.
uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  const char *v = value ? value : "";
  bool no_memory = false;
  // Values the start would read as another number or as no switch are
  // refused, not stored as something else.
  if (!std::strcmp(key, "txqueuelen")) {
    if (!orch::SetNumber(v, 0, UINT32_MAX)) return orch::kSetRefused;
    return WriteLeaf(inst, "txqueuelen", v, &no_memory) ? 0 : 2;
  }
  if (!std::strcmp(key, "switch")) {
    if (!orch::SetWordOf(v, kSwitchNames)) return orch::kSetRefused;
    if (!WriteLeaf(inst, "switch", v, &no_memory)) {
      if (!no_memory) return 2;
      OrchLog(2, "Memory allocation failed %s:%d\n", "Set", __LINE__);
      return kNoMemory;
    }
    return 0;
  }
  const bool duplex = !std::strcmp(key, "duplexmode");
  if (!duplex && std::strcmp(key, "maxbitrate") != 0) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  EthPrivate_s *p = Priv(inst);
  int code = -1;
  // "Auto" shares code 1 with "Full" for the duplex and stands for 0 as a bit rate. Words outside
  // these lists keep -1 and are refused below.
  if (duplex) code = !std::strcmp(v, "Half") ? 0 : (!std::strcmp(v, "Full") || !std::strcmp(v, "Auto")) ? 1 : -1;
  else code = !std::strcmp(v, "Auto") ? 0 : !std::strcmp(v, "10") ? 10 : !std::strcmp(v, "100") ? 100 : -1;
  if (code < 0 || !p) return code < 0 ? static_cast<uint32_t>(-1) : 1;
  // Reading the link first loads the current speed and duplex, then the requested one replaces its
  // field, so ApplyPort sends a full pair. With 100 and Full in the file, "Half" sends speed 100
  // and duplex 0. Read afterwards, the file would overwrite the request.
  p->link_state = EthNetlibCheckLinkState(p);
  if (duplex) p->duplex = static_cast<uint32_t>(code);
  else p->speed = static_cast<uint32_t>(code);
  ApplyPort(p);
  return WriteLeaf(inst, key, v, &no_memory) ? 0 : static_cast<uint32_t>(-1);
}

}  // namespace

extern "C" int EthParseLinkStatus(const char *text, size_t n, const char *ifname, EthLinkLine_s *out) {
  // Cleared first, so every failure return leaves zeros in out.
  std::memset(out, 0, sizeof *out);
  if (!text || !ifname || !ifname[0]) return ETH_LINK_NOT_FOUND;
  // The tab belongs to the search text: "eth1" plus a tab cannot match the start of "eth10".
  const std::string all(text, n), head = std::string(ifname) + "\t";
  // A line of its own, so that eth1 is not found inside eth10's line.
  size_t at = 0;
  // Compares only at line starts and jumps past each newline. Without a match the position ends at
  // the text's size, which the next test reports as not found.
  while (at < all.size() && all.compare(at, head.size(), head) != 0) {
    size_t nl = all.find('\n', at);
    at = nl == std::string::npos ? all.size() : nl + 1;
  }
  if (at >= all.size()) return ETH_LINK_NOT_FOUND;
  size_t end = all.find('\n', at);
  const std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::string f[4];
  size_t from = 0;
  for (int i = 0; i < 4; i++) {
    // The first three fields must end in a tab; the fourth takes the rest of the line.
    size_t tab = i < 3 ? line.find('\t', from) : line.size();
    if (tab == std::string::npos) return ETH_LINK_UNPARSABLE;
    f[i] = line.substr(from, tab - from);
    from = tab + 1;
  }
  // Words end at white space; the duplex word is given without "Duplex".
  f[3] = f[3].substr(0, f[3].find_first_of(" \t\r\v\f"));
  const std::string suffix = "Duplex";
  // The strict comparison keeps a bare "Duplex" whole; "FullDuplex" becomes "Full".
  if (f[3].size() > suffix.size() && f[3].compare(f[3].size() - suffix.size(), suffix.size(), suffix) == 0)
    f[3].resize(f[3].size() - suffix.size());
  // For "eth0", "LinkUp", "100Mbps" and "FullDuplex" this gives port "0", state "Up" and speed
  // "100". A wrong prefix or unit gives an empty string, which the test below rejects.
  const std::string port = f[0].substr(0, 3) == "eth" ? f[0].substr(3) : "";
  const std::string state = f[1].substr(0, 4) == "Link" ? f[1].substr(4) : "";
  const std::string mbps = f[2].size() > 4 && f[2].compare(f[2].size() - 4, 4, "Mbps") == 0 ? f[2].substr(0, f[2].size() - 4) : "";
  // Six digits keep atoi within int, and the size limits make sure that the copies into out cut
  // nothing.
  if (!Digits(port) || port.size() > 6 || state.empty() || state.size() >= sizeof out->state ||
      state.find_first_of(" \t\r\v\f") != std::string::npos || !Digits(mbps) || mbps.size() > 6 || f[3].empty() ||
      f[3].size() >= sizeof out->duplex)
    return ETH_LINK_UNPARSABLE;
  out->port = std::atoi(port.c_str());
  out->speed = std::atoi(mbps.c_str());
  lan::CopyCut(out->state, sizeof out->state, state.c_str());
  lan::CopyCut(out->duplex, sizeof out->duplex, f[3].c_str());
  return ETH_LINK_PARSED;
}

extern "C" uint32_t EthNetlibCheckLinkState(EthPrivate_s *record) {
  const char *fn = "EthNetlibCheckLinkState";
  OrchLog(7, "%s called for %s and interface %s\n", fn, kLinkFile, record->name);
  std::string text;
  EthLinkLine_s line;
  // The value -1 marks a file that could not be read. ReadLinkFile has logged that already, so
  // neither message below is added.
  int r = ReadLinkFile(&text, false) ? EthParseLinkStatus(text.data(), text.size(), record->name, &line) : -1;
  if (r != ETH_LINK_PARSED) {
    if (r == ETH_LINK_NOT_FOUND) {
      OrchLog(4, "%s: %s not found int %s\n", fn, record->name, kLinkFile);
      std::printf("%s: %s not found int %s\n", fn, record->name, kLinkFile);
    } else if (r == ETH_LINK_UNPARSABLE) {
      OrchLog(4, "%s: could not parse %s\n", fn, kLinkFile);
      std::printf("%s: could not parse %s\n", fn, kLinkFile);
    }
    std::fflush(stdout);
    // Counts as not up, so the next reading that finds the link up is printed again.
    g_link_printed = 0;
    return 0;
  }
  // Taken over even when the line says the link is down. A duplex word other than "Full" or "Half"
  // leaves the record's value alone.
  record->speed = static_cast<uint32_t>(line.speed);
  if (!std::strcmp(line.duplex, "Full")) record->duplex = 1;
  else if (!std::strcmp(line.duplex, "Half")) record->duplex = 0;
  uint32_t up = 0;
  if (!std::strcmp(line.state, "Up")) {
    // Repeated polls print nothing as long as the state stays the same.
    if (g_link_printed == 0)
      std::printf("%s LOG: dev=eth%d LinkState=Link%s Speed=%dMbps %s\n", fn, line.port, line.state, line.speed,
                  line.duplex);
    g_link_printed = 1;
    up = 1;
  } else {
    if (g_link_printed == 1) std::printf("%s LOG: dev=eth%d LinkState=Link%s\n", fn, line.port, line.state);
    g_link_printed = 0;
  }
  std::fflush(stdout);
  return up;
}

// Reads the file anew and needs no instance record, so only the interface name is required.
extern "C" uint32_t EthNetlibCheckLinkSpeed(const char *ifname) {
  const char *fn = "EthNetlibCheckLinkSpeed";
  std::string text;
  if (!ReadLinkFile(&text, true)) return 0;
  EthLinkLine_s line;
  int r = EthParseLinkStatus(text.data(), text.size(), ifname, &line);
  if (r == ETH_LINK_NOT_FOUND) OrchLog(4, "%s: %s not found int %s\n", fn, ifname, kLinkFile);
  if (r == ETH_LINK_UNPARSABLE) OrchLog(4, "%s: could not parse %s\n", fn, kLinkFile);
  return r == ETH_LINK_PARSED ? static_cast<uint32_t>(line.speed) : 0;
}

// Only builds the manager and hooks in the handlers; interface, modules and timer are touched once
// StartInst runs.
extern "C" Manager_s *CreateEthOrch(void) {
  Manager_s *mgr = OrchAllocate("eth");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  return mgr;
}

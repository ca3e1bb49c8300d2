// RM: which management services (ping, telnet, ssh, web, snmp) answer
// from outside, from which clients and on which outside ports, rendered
// into remote-mgmt-input (filter) and remote-mgmt-dpnat (nat);
// remote-mgmt-marker (mangle) is made and flushed but gets no rule.
// The redirects match only what does not come in on a LAN bridge: a LAN
// client browsing some site's port 8080 must reach that site.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config.h"
#include "event.h"
#include "gw/shellarg.h"
#include "log.h"
#include "request.h"
#include "security_internal.h"

namespace {

// Turns the stored remote access settings into iptables rules and serves the get, set, command and
// query calls on them. RMReadConfig checks the committed settings and fills the record kept in the
// instance's private data, and CreateRMCmds builds rules from that record alone. The get and set
// handlers work on the transaction copy instead, so a set changes no rule until a later "apply"
// reads the settings again. RMInit must run first, since it makes both the record and the chains.
// The enumerators index kServiceNames and the record's arrays, so their order must stay the same
// as the names'.
enum { kTelnet, kWeb, kSsh, kSnmp, kServices };
const char *const kServiceNames[kServices] = {"telnet", "web", "ssh", "snmp"};

}  // namespace

// Holds copies of everything it needs, since the tree it is read from is freed at the end of the
// read.
struct RemoteMgmt_s {
  uint32_t enabled = 0;
  uint32_t all = 0;
  // Kept equal to clients.size(); 0 when all is set, because the list is then not read.
  uint32_t client_count = 0;
  std::vector<std::string> clients;  // document order
  uint32_t ping = 0;
  uint32_t service[kServices] = {};
  std::vector<AppDbCommand_s> ports[kServices];  // tcp node, then udp node
};

using namespace security;

namespace {

// NULL until RMInit has made the record; callers test for it.
RemoteMgmt_s *State(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  return p ? p->rm : nullptr;
}

// An IPv4 address, optionally with a prefix length /0 to /32.
bool ValidClient(const char *s) {
  if (!s || std::strlen(s) > 19) return false;
  const char *slash = std::strchr(s, '/');
  if (!slash) return gw_valid_ipv4(s, nullptr);
  std::string addr(s, static_cast<size_t>(slash - s));
  return gw_valid_ipv4(addr.c_str(), nullptr) && gw_valid_uint(slash + 1, 0, 32, nullptr);
}

// A flag leaf "0" or "1"; anything else leaves the flag as it was.
void ReadFlag(const char *text, uint32_t *flag) {
  // Only the first character counts.
  if (text && (text[0] == '0' || text[0] == '1')) *flag = text[0] == '1';
}

// Reads the committed settings/remote_management into st (a fresh record
// holding the last read's flags): 0, or 1 to 4 as the Part numbers them.
int RMReadConfig(Instance_s *inst, RemoteMgmt_s *st) {
  // The tree belongs to this function. Every path past the NULL test runs down to ConfigFree, so a
  // new early return would leak it.
  TreeNode_s *rm = ConfigReadInstance(inst->name, "settings/remote_management");
  if (!rm) return 1;
  int rc = 0;
  const char *enabled = Leaf(rm, "enabled");
  TreeNode_s *ips = Child(rm, "accessible_ips");
  TreeNode_s *services = Child(rm, "services");
  const char *all = Leaf(ips, "all");
  // Tested before the other nodes, so a disabled configuration is a successful read even when the
  // client list or the services are missing.
  if (enabled && enabled[0] == '0') {
    st->enabled = 0;
    OrchLog(6, "%s: Remote Management is disabled\n", inst->name);
  } else if (!enabled || enabled[0] != '1') {
    OrchLog(3, "%s: Config is corrupted\n", inst->name);
    rc = 1;
  } else if (!ips) {
    OrchLog(3, "%s: Config is corrupted\n", inst->name);
    rc = 2;
  } else if (!all || (all[0] != '0' && all[0] != '1')) {
    OrchLog(3, "%s: Config is corrupted, invalid access all value\n", inst->name);
    rc = 3;
  } else if (!services) {
    OrchLog(3, "%s: Config is corrupted\n", inst->name);
    rc = 4;
  } else {
    st->enabled = 1;
    st->all = all[0] == '1';
    // With access for all the loop starts at NULL and the list stays empty.
    for (TreeNode_s *c = st->all ? nullptr : ips->child; c; c = c->next) {
      if (!Named(c, "ip")) continue;
      // The address reaches iptables as an argument: only an address.
      if (!ValidClient(c->value)) {
        OrchLog(4, "%s-rm: Invalid client address passed over\n", inst->name);
        continue;
      }
      st->clients.push_back(c->value);
      st->client_count++;
    }
    ReadFlag(Leaf(services, "ping"), &st->ping);
    for (int s = 0; s < kServices; s++) {
      TreeNode_s *node = Child(services, kServiceNames[s]);
      if (!node) continue;
      const char *on = Leaf(node, "enabled");
      ReadFlag(on, &st->service[s]);
      // Ports are read only for a service switched on by this very read; a flag merely carried
      // over brings no ports and therefore no rules.
      if (!on || on[0] != '1') continue;
      for (const char *proto : {"tcp", "udp"}) {
        TreeNode_s *ports = Child(node, proto);
        if (!ports) continue;
        AppDbCommand_s cmd{};
        if (get_port_info(ports, &cmd) == 0) st->ports[s].push_back(cmd);
      }
    }
  }
  ConfigFree(rm);
  return rc;
}

// Reads into a separate record and moves it over the live one only on success, so a failed read
// leaves the current settings as they were. The ping and service flags are copied in first because
// ReadFlag keeps the old value where a leaf is missing.
uint32_t ReadAgain(Instance_s *inst, RemoteMgmt_s *st) {
  RemoteMgmt_s fresh;
  fresh.ping = st->ping;
  std::memcpy(fresh.service, st->service, sizeof fresh.service);
  if (RMReadConfig(inst, &fresh) != 0) {
    OrchLog(3, "%s-rm: Couldn't read config\n", inst->name);
    return 1;
  }
  *st = std::move(fresh);
  return 0;
}

void FlushAll(Instance_s *inst) {
  ChainFlush(inst, "remote-mgmt-input", SEC_TABLE_FILTER);
  ChainFlush(inst, "remote-mgmt-dpnat", SEC_TABLE_NAT);
  ChainFlush(inst, "remote-mgmt-marker", SEC_TABLE_MANGLE);
}

// The accept and redirect pair of one port, for all clients (client NULL)
// or one.
void PortRules(const char *proto, const char *client, const char *lan, const char *wan) {
  // The filter rule matches the inside port because the nat redirect has already rewritten the
  // destination by then. With lan 80 and wan 8080, a packet to 8080 is redirected to 80 and then
  // accepted as --dport 80.
  Ipt accept("iptables -t filter -A remote-mgmt-input -p");
  accept.Arg(proto);
  Ipt redirect("iptables -t nat -A remote-mgmt-dpnat ! -i br+ -p");
  redirect.Arg(proto);
  if (client) {
    accept.Words("-s").Arg(client);
    redirect.Words("-s").Arg(client);
  }
  accept.Words("--dport").Arg(lan).Words("-j ACCEPT").Run();
  redirect.Words("--dport").Arg(wan).Words("-j REDIRECT --to-ports").Arg(lan).Run();
}

}  // namespace

extern "C" {

int RMInit(Instance_s *inst) {
  SecurityPrivate_s *p = Priv(inst);
  if (!p) return 1;
  // Allocated once and reused if init runs again; only its contents are reset.
  if (!p->rm) p->rm = new (std::nothrow) RemoteMgmt_s;
  if (!p->rm) return 1;
  *p->rm = RemoteMgmt_s();
  if (RMReadConfig(inst, p->rm) != 0) {
    *p->rm = RemoteMgmt_s();
    OrchLog(3, "%s-rm: Couldn't read config\n", inst->name);
    return 1;
  }
  // Deletion comes before creation to clear chains left from an earlier run. On a first start the
  // -X commands fail, which does not matter as the exit status is not looked at.
  static const char *const kChains[] = {
      "iptables -t filter -X remote-mgmt-input", "iptables -t nat -X remote-mgmt-dpnat",
      "iptables -t mangle -X remote-mgmt-marker", "iptables -t filter -N remote-mgmt-input",
      "iptables -t nat -N remote-mgmt-dpnat",     "iptables -t mangle -N remote-mgmt-marker",
  };
  for (const char *cmd : kChains) run_iptables_cmd(cmd);
  ChainInstall(inst, "remote-mgmt");
  return 0;
}

// Only adds rules and never clears any, so the chains must be empty beforehand or the rules
// double. Disabled settings add nothing and still count as success.
int CreateRMCmds(Instance_s *inst) {
  RemoteMgmt_s *st = State(inst);
  if (!st || !st->enabled) return 0;
  if (st->ping) {
    if (st->all)
      run_iptables_cmd("iptables -I remote-mgmt-input -p ICMP --icmp-type 8 -j ACCEPT");
    else
      for (const std::string &c : st->clients)
        Ipt("iptables -I remote-mgmt-input -s").Arg(c).Words("-p ICMP --icmp-type 8 -j ACCEPT").Run();
  }
  for (int s : {kTelnet, kSsh, kWeb, kSnmp}) {
    if (!st->service[s]) continue;
    for (const AppDbCommand_s &n : st->ports[s]) {
      // Tokenize writes NULs into its text, so it works on copies. The tokens point into these
      // strings, which must outlive the loop below.
      std::string lan_ports(n.lan_ports), wan_ports(n.wan_ports);
      uint32_t nl = 0, nw = 0;
      char **li = nullptr, **wi = nullptr;
      Tokenize(lan_ports.data(), ',', &nl, &li);
      Tokenize(wan_ports.data(), ',', &nw, &wi);
      for (uint32_t i = 0; i < nl; i++) {
        // Inside and outside ports pair up by position: lan "80,443" with wan "8080,8443" gives 80
        // with 8080 and 443 with 8443. If wan is only "8080", 443 is passed over. The index test
        // has to come first, as it keeps wi[i] within the array.
        if (i >= nw || !ValidPortItem(li[i]) || !ValidPortItem(wi[i])) {
          OrchLog(4, "%s-rm: Port %s of %s passed over\n", inst->name, li[i], kServiceNames[s]);
          continue;
        }
        if (st->all)
          PortRules(n.protocol, nullptr, li[i], wi[i]);
        else
          for (const std::string &c : st->clients) PortRules(n.protocol, c.c_str(), li[i], wi[i]);
      }
      // Frees the pointer arrays only; the tokens are part of the strings above.
      std::free(li);
      std::free(wi);
    }
  }
  return 0;
}

int32_t RMEventHnd(Manager_s *, Instance_s *, Event_s *e) {
  switch (e->type) {
    // The rules hold no interface address and no device beyond the br+ pattern, so these changes
    // need no rebuild.
    case EVT_IFACE_UP:
    case EVT_IFACE_DOWN:
    case EVT_IP_ASSIGNED:
    case EVT_IP_RELEASED:
      return 0;
    default:
      OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
      return 1;
  }
}

uint32_t RMCommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  RemoteMgmt_s *st = State(inst);
  if (st && !std::strcmp(key, "apply")) {
    // Read before flushing, so a bad configuration leaves the working rules in place. The flush
    // must then precede the install, which only adds.
    if (ReadAgain(inst, st) != 0) return 1;
    FlushAll(inst);
    ChainInstall(inst, "remote-mgmt");
    return 0;
  }
  if (st && !std::strcmp(key, "stop")) {
    // Empties the chains but keeps the record, so installing the group again brings the same rules
    // back.
    FlushAll(inst);
    return 0;
  }
  OrchLog(4, "%s-rm: Unsupported command(%s)\n", inst->name, key);
  return 1;
}

uint32_t RMQueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *) {
  RemoteMgmt_s *st = State(inst);
  // Counts the valid clients of the last successful read, not pending changes in the transaction
  // copy.
  if (st && !std::strcmp(key, "ipclient_count")) {
    QueryAddToResponse(inst->name, resp, "REM.ipclient_count", std::to_string(st->client_count).c_str());
    return 0;
  }
  OrchLog(4, "%s-rm: Unsupported query(%s)\n", inst->name, key);
  return 1;
}

uint32_t RMGetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *resp, const char *key, const char *) {
  TreeNode_s *rm = TxNode(inst, "remote_management");
  TreeNode_s *services = Child(rm, "services");
  if (!std::strcmp(key, "settings")) {
    GetRespVal(inst->name, resp, 0, rm, "REM", "enabled");
    GetRespVal(inst->name, resp, 0, Child(rm, "accessible_ips"), "REM.accessible_ips", "all");
    GetRespVal(inst->name, resp, 0, services, "REM.services", "ping");
    for (const char *s : {"telnet", "web", "snmp", "ssh"}) {
      std::string prefix = std::string("REM.services.") + s;
      GetRespVal(inst->name, resp, 0, Child(services, s), prefix.c_str(), "enabled");
    }
    return 0;
  }
  if (!std::strcmp(key, "client_ips")) {
    int k = 0;
    for (TreeNode_s *c = Child(Child(rm, "accessible_ips"), "ip"); c; c = c->next) {
      // Numbered from zero in list order: ip0, ip1 and so on.
      std::string item = "REM.accessible_ips.ip" + std::to_string(k++);
      QueryAddToResponse(inst->name, resp, item.c_str(), c->value ? c->value : "");
    }
    return 0;
  }
  for (const char *s : kServiceNames) {
    // 9 is the length of "services.", so "services.web" leaves "web" to compare.
    if (std::strncmp(key, "services.", 9) || std::strcmp(key + 9, s)) continue;
    TreeNode_s *node = Child(services, s);
    if (!node) return 0;
    std::string prefix = std::string("REM.services.") + s;
    GetRespVal(inst->name, resp, 0, node, prefix.c_str(), "enabled");
    // Reports tcp when the service has such a node, otherwise udp, and of that only the first port
    // entry, whatever its element name.
    const char *proto = Child(node, "tcp") ? "tcp" : "udp";
    TreeNode_s *first = Child(Child(node, proto), nullptr);
    prefix += std::string(".") + proto + ".ports";
    GetRespVal(inst->name, resp, 0, first, prefix.c_str(), "lan");
    GetRespVal(inst->name, resp, 0, first, prefix.c_str(), "wan");
    return 0;
  }
  OrchLog(4, "%s-rm: Unsupported key(%s)\n", inst->name, key);
  return 3;
}

uint32_t RMSetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  TreeNode_s *rm = TxNode(inst, "remote_management");
  const char *v = value ? value : "";
  static const char *const kFlags[] = {"enabled",
                                       "accessible_ips.all",
                                       "services.ping",
                                       "services.telnet.enabled",
                                       "services.web.enabled",
                                       "services.snmp.enabled",
                                       "services.ssh.enabled"};
  for (const char *f : kFlags) {
    if (std::strcmp(key, f)) continue;
    // The dotted key becomes a tree path: "services.web.enabled" turns into
    // "services/web/enabled".
    std::string path(key);
    for (char &c : path)
      if (c == '.') c = '/';
    if (rm) TreeSetKeyContent(rm->child, path.c_str(), v);
    return 0;
  }
  TreeNode_s *ips = Child(rm, "accessible_ips");
  if (!std::strcmp(key, "add_client_ip")) {
    // The same check as on reading, so an address accepted here is not passed over at the next
    // apply.
    if (!ValidClient(v)) {
      OrchLog(4, "%s-rm: Invalid value for %s\n", inst->name, key);
      return 22;
    }
    return AddNode(ips, "ip", v) ? 0 : 1;
  }
  if (!std::strcmp(key, "del_client_ip") || !std::strcmp(key, "flush_ip_list")) {
    // Only two keys reach this point, so the first letter tells flush from delete.
    bool all = key[0] == 'f';
    for (TreeNode_s *c = Child(ips, "ip"); c;) {
      // Fetched first because DropNode frees c.
      TreeNode_s *next = c->next;
      if (all ? Named(c, "ip") : !safe_strcmp(c->value, v)) {
        DropNode(c);
        // A delete removes at most one entry, the first match; finding none is also answered with
        // 0.
        if (!all) break;
      }
      c = next;
    }
    return 0;
  }
  OrchLog(4, "%s-rm: Unsupported key(%s)\n", inst->name, key);
  return 3;
}

}  // extern "C"

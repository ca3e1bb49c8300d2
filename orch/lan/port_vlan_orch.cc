// The manager "port_vlan" (instance port_vlan-0): the table of LAN ports
// (settings/ports/port entries: iface, name, pvid, tagging, portpriority,
// funtag, funreg), port templates from defaults/port_vlan of
// /etc/defaults.xml for ports that have no entry yet, and the lists of the
// LAN and WAN interfaces that came up, fed by every EVT_IFACE_UP and
// EVT_IFACE_DOWN. It applies nothing itself: the bridge VLAN manager reads
// the tagging of its members' ports from the table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bridge_vlan_orch.h"
#include "config.h"
#include "event.h"
#include "gw/root.h"
#include "lan_tree.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"

namespace {

// The leaves Report writes for each port, in this order. SetHandler also uses the list: it accepts
// a leaf named here even when the port's entry lacks it, and SetLeaf then makes it. A name added
// here thus becomes both readable and settable.
const char *const kLeaves[] = {"iface", "name", "pvid", "tagging", "portpriority", "funtag", "funreg"};

// One interface that came up. EventHnd allocates it and frees it when the interface goes down;
// ReleasePriv frees what is left. Both texts are cut to 31 characters on the way in.
struct PortIfaceEntry_s {
  char ifname[32];
  char instance[32];
  PortIfaceEntry_s *next;
};

// Owned by the instance: the template copy and both lists are separate allocations that
// ReleasePriv frees. Either list is nullptr when empty, and templates is nullptr when the defaults
// file has no such section.
struct PortVlanPrivate_s {
  TreeNode_s *templates;  // copy of defaults/port_vlan
  PortIfaceEntry_s *up;
  PortIfaceEntry_s *wan;
};

// An instance that has not started (one made by create_inst) has no record:
// its requests see no templates and empty lists.
PortVlanPrivate_s *Priv(Instance_s *inst) {
  // Static storage starts zeroed, so its three pointers are nullptr. It is shared by all instances
  // without a record and must stay unwritten, which is why EventHnd tests private_data itself
  // before it touches a list.
  static PortVlanPrivate_s none;
  auto *p = static_cast<PortVlanPrivate_s *>(inst->private_data);
  return p ? p : &none;
}

using lan::Leaf;
using lan::StartsWith;

// A missing leaf and an empty one both read as "", so callers can compare and concatenate without
// a null test.
std::string LeafOr(TreeNode_s *port, const char *leaf) {
  const char *v = Leaf(port, leaf);
  return v ? v : "";
}

// Writes a leaf of a port entry and makes it first when the entry has none. The new node belongs
// to port once TreeAddChild succeeds; until then it has to be deleted here.
void SetLeaf(TreeNode_s *port, const char *leaf, const char *text) {
  TreeNode_s *c = lan::Child(port, leaf);
  if (!c) {
    c = TreeCreateNode();
    if (!c || TreeSetNodeName(c, leaf) != 0 || TreeAddChild(port, c) != 0) {
      if (c) TreeDeleteNode(c);
      return;
    }
  }
  TreeSetNodeValue(c, text);
}

// The instance name a switch port belongs to, as the lists compare it.
std::string Mapped(const char *name) {
  // Other names stand for themselves. A name such as port-3 becomes eth-3, and "0" takes its place
  // when the conversion yields no string.
  if (!StartsWith(name, "port-")) return name;
  char *m = GetSwitchInterfaceInstFromPortName(name);
  std::string out = m ? m : "0";
  std::free(m);
  return out;
}

// Decimal after the first dash (0 when none).
int NumberOf(const char *name) {
  // atoi stops at the first character that is no digit, so wireless_ap-2 gives 2 and eth-0-3 gives
  // 0.
  const char *dash = std::strchr(name, '-');
  return dash ? std::atoi(dash + 1) : 0;
}

// A template's kind is the value of its first attribute, whatever that attribute is called, so the
// attribute order in the defaults file matters.
const char *FirstAttr(TreeNode_s *t) { return t->attr && t->attr->value ? t->attr->value : ""; }

// --- the table ---------------------------------------------------------------

TreeNode_s *TxSettings(Instance_s *inst) {
  // The table is read and edited in the transaction copy, not in the running configuration.
  // Without a transaction this is nullptr, and lan::Child passes that on, so TxPorts and
  // TableEntry find nothing.
  return inst->transaction ? TreeFindNode(inst->transaction->child, "settings") : nullptr;
}

TreeNode_s *TxPorts(Instance_s *inst) { return lan::Child(TxSettings(inst), "ports"); }

// Answers the node inside the transaction copy, not a duplicate: SetHandler edits it in place, and
// a caller must not delete it. Of two entries with the same iface the first wins.
TreeNode_s *TableEntry(Instance_s *inst, const char *iface) {
  TreeNode_s *ports = TxPorts(inst);
  for (TreeNode_s *p = ports ? ports->child : nullptr; p; p = p->next) {
    const char *v = Leaf(p, "iface");
    if (v && std::strcmp(v, iface) == 0) return p;
  }
  return nullptr;
}

// A filled copy of a template for the instance, or nullptr: the templates
// themselves stay as the defaults file has them.
TreeNode_s *TemplateCopy(Instance_s *inst, const char *name) {
  // Maps an instance name to the template kind it needs. Other names, switch ports (port-) among
  // them, give nullptr, and the loop below then does not run.
  const char *want = StartsWith(name, "wireless_ap") ? "wireless"
                     : StartsWith(name, "wireless_wds") ? "wds"
                     : StartsWith(name, "eth")          ? "eth"
                                                        : nullptr;
  TreeNode_s *templates = Priv(inst)->templates;
  for (TreeNode_s *t = want && templates ? templates->child : nullptr; t; t = t->next) {
    if (std::strcmp(FirstAttr(t), want) != 0) continue;
    TreeNode_s *copy = TreeCopyNode(t);
    if (!copy) return nullptr;
    SetLeaf(copy, "iface", name);
    // Labels count from 1 while instances count from 0: wireless_ap-0 becomes "Wireless 1" and
    // wireless_wds-1 becomes "WDS 2". An eth copy keeps the name its template has.
    if (std::strcmp(want, "eth") != 0) {
      std::string label = (want[0] == 'w' && want[1] == 'd' ? "WDS " : "Wireless ") + std::to_string(NumberOf(name) + 1);
      SetLeaf(copy, "name", label.c_str());
    }
    return copy;
  }
  return nullptr;
}

// Port look-up: a copy of the table entry or of a filled template.
TreeNode_s *LookUp(Instance_s *inst, const char *name) {
  // Both branches give a tree of the caller's own, so ReportUpPorts can delete the result without
  // asking where it came from. A table entry goes before a template.
  if (TreeNode_s *p = TableEntry(inst, name)) return TreeCopyNode(p);
  return TemplateCopy(inst, name);
}

// The eth-0 rule's entry (a copy).
TreeNode_s *Eth0Entry(Instance_s *inst) {
  // The stored entry is taken as it is, so a name set by the user survives; only a copy made from
  // the template is labelled "Ethernet".
  if (TreeNode_s *p = TableEntry(inst, "eth-0")) return TreeCopyNode(p);
  TreeNode_s *copy = TemplateCopy(inst, "eth-0");
  if (copy) SetLeaf(copy, "name", "Ethernet");
  return copy;
}

// Goes from the port's instance to its interface name through the LAN list, then looks for that
// name in the WAN list. A port that is not up on the LAN side is never WAN.
bool IsWan(Instance_s *inst, const char *port_iface) {
  const PortIfaceEntry_s *up = Priv(inst)->up;
  while (up && std::strcmp(up->instance, port_iface) != 0) up = up->next;
  if (!up) return false;
  size_t n = std::strlen(up->ifname);
  // A VLAN interface on top of the port counts too. With eth1 up, both eth1 and eth1.100 on the
  // WAN list match, while eth10 does not, because the character after the prefix must be a dot.
  for (const PortIfaceEntry_s *w = Priv(inst)->wan; w; w = w->next)
    if (std::strcmp(w->ifname, up->ifname) == 0 || (std::strncmp(w->ifname, up->ifname, n) == 0 && w->ifname[n] == '.'))
      return true;
  return false;
}

// Calls f with the settings/ifaces list of each bridge in the running
// configuration, its instance name and settings node; f answers false to
// stop. Answers false when a bridge has no settings.
bool EachBridge(const std::function<bool(const char *, TreeNode_s *, TreeNode_s *)> &f) {
  // The tree is freed before returning, so f may use the nodes and names it gets only during its
  // call and must copy what it keeps.
  TreeNode_s *bridges = ConfigRead("config/bridge_vlan");
  bool ok = true;
  for (TreeNode_s *b = bridges ? bridges->child : nullptr; b; b = b->next) {
    TreeNode_s *settings = lan::Child(b, "settings");
    if (!settings) {
      OrchLog(3, "Settings could not be found!");
      ok = false;
      break;
    }
    // Stopping early at the wish of f still answers true; false is kept for a bridge without
    // settings, after which no further bridge is visited.
    if (!f(b->name ? b->name : "", settings, lan::Child(settings, "ifaces"))) break;
  }
  ConfigFree(bridges);
  return ok;
}

// Compares the text of the elements, not their names. A missing list contains nothing.
bool Listed(TreeNode_s *ifaces, const char *name) {
  for (TreeNode_s *e = ifaces ? ifaces->child : nullptr; e; e = e->next)
    if (std::strcmp(lan::Text(e), name) == 0) return true;
  return false;
}

// Decides whether free_ports leaves a port out. A wired port with tagging "1" stays free even when
// a bridge lists it; a wireless port is taken as soon as one bridge does, whatever its tagging.
bool InUse(TreeNode_s *port) {
  std::string iface = LeafOr(port, "iface");
  if (!StartsWith(iface.c_str(), "wireless") && LeafOr(port, "tagging") == "1") return false;
  bool used = false;
  EachBridge([&](const char *, TreeNode_s *, TreeNode_s *ifaces) {
    // Each call overwrites the result, so the walk has to stop at the first hit; otherwise a later
    // bridge without the port would reset it to false.
    used = Listed(ifaces, iface.c_str());
    return !used;
  });
  return used;
}

// Adds one port as keys like port0.iface and port0.pvid, with "" for leaves the entry lacks. A
// tagreadonly of nullptr leaves that key out.
void Report(Instance_s *inst, UIKeyList_s *response, const char *prefix, int n, TreeNode_s *port,
            const char *tagreadonly) {
  for (const char *leaf : kLeaves) {
    std::string key = prefix + std::to_string(n) + "." + leaf;
    QueryAddToResponse(inst->name, response, key.c_str(), LeafOr(port, leaf).c_str());
  }
  if (tagreadonly) {
    std::string key = prefix + std::to_string(n) + ".tagreadonly";
    QueryAddToResponse(inst->name, response, key.c_str(), tagreadonly);
  }
}

// "ports" (free false) and "free_ports" (free true).
void ReportUpPorts(Instance_s *inst, UIKeyList_s *response, bool free) {
  const char *prefix = free ? "free_port" : "port";
  int n = 0;
  bool eth0_done = false;
  for (const PortIfaceEntry_s *e = Priv(inst)->up; e; e = e->next) {
    TreeNode_s *port = LookUp(inst, e->instance);
    // An up interface with neither a table entry nor a matching template is not a port and takes
    // no number.
    if (!port) continue;
    std::string iface = LeafOr(port, "iface");
    if (!IsWan(inst, iface.c_str())) {
      // All instances whose name starts with eth-0 are reported as one port, at the place of the
      // first that is not WAN. With eth-0-1, eth-0-2 and wireless_ap-0 up, the answer has port0
      // for eth-0 and port1 for the wireless one.
      if (StartsWith(iface.c_str(), "eth-0")) {
        TreeNode_s *eth0 = eth0_done ? nullptr : Eth0Entry(inst);
        if (eth0 && !(free && InUse(eth0))) Report(inst, response, prefix, n++, eth0, "0");
        if (eth0) TreeDeleteNode(eth0);
        // Set even when the entry was missing or in use, so the later eth-0 instances do not try
        // again.
        eth0_done = true;
      } else if (!(free && InUse(port))) {
        // Tagging is marked read-only for wireless ports alone; the free list does not carry the
        // mark.
        const char *ro = free ? nullptr : StartsWith(iface.c_str(), "wireless") ? "1" : "0";
        Report(inst, response, prefix, n++, port, ro);
      }
    }
    TreeDeleteNode(port);
  }
}

// Table test: true when the port needs no entry or has one.
bool InTable(Instance_s *inst, const char *name) {
  // Only these kinds belong in the table. Anything else answers true, which keeps the callers from
  // adding an entry for it.
  if (!StartsWith(name, "eth") && !StartsWith(name, "wireless_ap") && !StartsWith(name, "wireless_wds") &&
      !StartsWith(name, "port"))
    return true;
  if (TableEntry(inst, name)) return true;
  OrchLog(4, "%s is not in the config.xml!!! It is being created.\n", name);
  return false;
}

// Adds an entry for the port to the transaction copy. Callers check InTable first, since nothing
// here looks for an existing entry.
void AddFromTemplate(Instance_s *inst, const char *name) {
  TreeNode_s *templates = Priv(inst)->templates;
  TreeNode_s *found = nullptr;
  const char *label = nullptr;
  for (TreeNode_s *t = templates ? templates->child : nullptr; t && !found; t = t->next) {
    const char *kind = FirstAttr(t);
    // The label chosen along with the template is a format for the port's number. The switch port
    // label has no number in it and is told apart by that below.
    if (StartsWith(name, "wireless_wds") && StartsWith(kind, "wds")) {
      label = "WDS %d";
    } else if (StartsWith(name, "wireless_ap") && StartsWith(kind, "wireless")) {
      label = "Wireless %d";
    } else if (StartsWith(name, "eth") && StartsWith(kind, "eth")) {
      label = "Ethernet %d";
    } else if (StartsWith(name, "port-") && StartsWith(kind, "eth")) {
      label = "Ethernet";
    } else {
      continue;
    }
    found = t;
  }
  // Tested before the ports element is made, so a name without a template leaves no empty element
  // behind.
  if (!found) return;
  TreeNode_s *settings = TxSettings(inst);
  if (!settings) return;
  TreeNode_s *ports = lan::Child(settings, "ports");
  if (!ports) {
    ports = TreeCreateNode();
    if (!ports || TreeSetNodeName(ports, "ports") != 0 || TreeAddChild(settings, ports) != 0) {
      if (ports) TreeDeleteNode(ports);
      return;
    }
  }
  TreeNode_s *copy = TreeCopyNode(found);
  if (!copy) return;
  SetLeaf(copy, "iface", name);
  char text[32];
  if (std::strcmp(label, "Ethernet") == 0) {
    const char *dash = std::strchr(name, '-');
    // A switch port name is expected to have two dashes, as in port-0-1. Another form is only
    // logged; the entry is still added.
    if (!dash || !std::strchr(dash + 1, '-')) OrchLog(2, "Numbers could not be got from %s", name);
    std::snprintf(text, sizeof text, "Ethernet");
  } else {
    // The number is one above the instance's: eth-1 becomes "Ethernet 2".
    std::snprintf(text, sizeof text, label, NumberOf(name) + 1);
  }
  SetLeaf(copy, "name", text);
  // From here the table owns the copy; if it could not be attached it is still ours to delete.
  if (TreeAddChild(ports, copy) != 0) TreeDeleteNode(copy);
}

// The name asked for is mapped first, so a request for port-1 is answered by the list entry eth-1.
bool UpListed(Instance_s *inst, const char *name) {
  std::string mapped = Mapped(name);
  for (const PortIfaceEntry_s *e = Priv(inst)->up; e; e = e->next)
    if (mapped == e->instance) return true;
  return false;
}

// --- handlers ----------------------------------------------------------------

void ReleasePriv(Manager_s *, void *data) {
  auto *p = static_cast<PortVlanPrivate_s *>(data);
  if (!p) return;
  for (PortIfaceEntry_s *list : {p->up, p->wan}) {
    while (list) {
      PortIfaceEntry_s *next = list->next;
      std::free(list);
      list = next;
    }
  }
  if (p->templates) TreeDeleteNode(p->templates);
  std::free(p);
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  XMLParser_s *parser = XMLCreateParser();
  if (!parser) {
    OrchLog(3, "Couldn't create XML parser\n");
    return 1;
  }
  // A failed parse ends the start before anything is attached to the instance, so the parser is
  // all there is to release.
  if (XMLParseFile(parser, gw::path("/etc/defaults.xml").c_str()) != XML_OK) {
    OrchLog(3, "Couldn't parse default configuration file:%s\n", "/etc/defaults.xml");
    XMLDeleteParser(parser);
    return 2;
  }
  auto *p = static_cast<PortVlanPrivate_s *>(std::calloc(1, sizeof(PortVlanPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    XMLDeleteParser(parser);
    return 3;
  }
  TreeNode_s *defaults = parser->root ? TreeFindNode(parser->root, "defaults/port_vlan") : nullptr;
  // Copied because the parser's tree goes away with the parser below. A file without the section
  // still lets the instance start, only without templates.
  p->templates = defaults ? TreeCopyNode(defaults) : nullptr;
  // The record is attached before the subscriptions are made, because EventHnd drops events that
  // find none.
  inst->private_data = p;
  inst->state = INST_RUNNING;
  XMLDeleteParser(parser);
  EMgrSubcribeToEvent(EVT_IFACE_UP, nullptr, inst->name);
  EMgrSubcribeToEvent(EVT_IFACE_DOWN, nullptr, inst->name);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  if (e->type != EVT_IFACE_UP && e->type != EVT_IFACE_DOWN) {
    OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
    return 1;
  }
  // A payload shorter than the structure is ignored rather than read past its end.
  if (!e->data || e->size < sizeof(IfaceInfo_s) || !inst->private_data) return 0;
  IfaceInfo_s info;
  std::memcpy(&info, e->data, sizeof info);
  char ifname[16];
  PayloadGetText(ifname, sizeof ifname, &info, sizeof info, offsetof(IfaceInfo_s, ifname), sizeof info.ifname);
  // The event's own wan field picks the list, and a down event searches only that one. It must
  // therefore carry the same value as the up event did for the entry to be found.
  PortIfaceEntry_s **list = info.wan == 1 ? &Priv(inst)->wan : &Priv(inst)->up;
  if (e->type == EVT_IFACE_UP) {
    std::string mapped = Mapped(e->generator);
    PortIfaceEntry_s **tail = list;
    // Walks the links rather than the entries, so that at the end tail is the empty last link, or
    // the head of an empty list. Appending there keeps the order of arrival, which sets the
    // numbering in the answers.
    for (; *tail; tail = &(*tail)->next) {
      if (mapped == (*tail)->instance) {
        OrchLog(4, "Instance:%s Iface:%s is already in list.\n", e->generator, ifname);
        return 0;
      }
    }
    auto *entry = static_cast<PortIfaceEntry_s *>(std::calloc(1, sizeof(PortIfaceEntry_s)));
    if (!entry) {
      OrchLog(3, "New entry could not be created in the list.\n");
      return 0;
    }
    lan::CopyCut(entry->ifname, sizeof entry->ifname, ifname);
    lan::CopyCut(entry->instance, sizeof entry->instance, e->generator);
    *tail = entry;
    return 0;
  }
  if (!*list) {
    OrchLog(4, "Empty List! No need to delete.\n");
    return 0;
  }
  // Holding the address of the link lets the first entry be unlinked like any other. One event
  // removes at most one entry.
  for (PortIfaceEntry_s **at = list; *at; at = &(*at)->next) {
    PortIfaceEntry_s *entry = *at;
    if (std::strcmp(entry->ifname, ifname) == 0 && std::strcmp(entry->instance, e->generator) == 0) {
      OrchLog(7, "%s is being deleted\n", entry->instance);
      *at = entry->next;
      std::free(entry);
      break;
    }
  }
  return 0;
}

uint32_t QueryHnd(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  bool up = std::strcmp(key, "upIfaces") == 0;
  if (!up && std::strcmp(key, "wanIfaces") != 0) return 1;
  const char *prefix = up ? "upIface" : "wanIface";
  int n = 0;
  // Numbers run from 0 in order of arrival, as in upIface0.name and upIface0.instance. An empty
  // list adds nothing and still answers 0.
  for (const PortIfaceEntry_s *e = up ? Priv(inst)->up : Priv(inst)->wan; e; e = e->next, n++) {
    std::string base = prefix + std::to_string(n);
    QueryAddToResponse(inst->name, response, (base + ".name").c_str(), e->ifname);
    QueryAddToResponse(inst->name, response, (base + ".instance").c_str(), e->instance);
  }
  return 0;
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *value) {
  if (!value) value = "";
  if (std::strcmp(key, "ports") == 0 || std::strcmp(key, "free_ports") == 0) {
    ReportUpPorts(inst, response, key[0] == 'f');
    return 0;
  }
  // Lists the table as it stands, whether the ports are up or not, and without the tagreadonly
  // key.
  if (std::strcmp(key, "ports_in_config") == 0) {
    TreeNode_s *ports = TxPorts(inst);
    int n = 0;
    for (TreeNode_s *p = ports ? ports->child : nullptr; p; p = p->next) Report(inst, response, "port", n++, p, nullptr);
    return 0;
  }
  // The rest of the key names the leaf and the value names the port: port_pvid with eth-1 answers
  // pvid of eth-1. Failures come back as text under the leaf's key, not as an error code.
  if (StartsWith(key, "port_")) {
    const char *leaf = key + 5;
    TreeNode_s *ports = TxPorts(inst);
    bool seen = false;
    for (TreeNode_s *p = ports ? ports->child : nullptr; p; p = p->next) {
      const char *iface = Leaf(p, "iface");
      if (!iface || std::strcmp(iface, value) != 0) continue;
      seen = true;
      if (const char *v = Leaf(p, leaf)) return QueryAddToResponse(inst->name, response, leaf, v);
    }
    return QueryAddToResponse(inst->name, response, leaf, seen ? "NOT_A_VARIABLE" : "PORT_NOT_FOUND");
  }
  if (std::strcmp(key, "registered_vlans") == 0) {
    int n = 0;
    // Lists the bridges that have the port given as value, each as <port>.member<n> with
    // bridge/name/vlanid. They come from the running configuration, so changes still in the
    // transaction do not show.
    bool ok = EachBridge([&](const char *bridge, TreeNode_s *settings, TreeNode_s *ifaces) {
      if (Listed(ifaces, value)) {
        std::string k = std::string(value) + ".member" + std::to_string(n++);
        std::string v = std::string(bridge) + "/" + LeafOr(settings, "name") + "/" + LeafOr(settings, "vlanid");
        QueryAddToResponse(inst->name, response, k.c_str(), v.c_str());
      }
      return true;
    });
    // Lines for the bridges before the one without settings are already in the response when this
    // answers 1.
    return ok ? 0 : 1;
  }
  OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
  return 1;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  // Creates the missing entries for all ports on the LAN list at once; the value plays no part.
  if (std::strcmp(key, "port") == 0) {
    for (const PortIfaceEntry_s *e = Priv(inst)->up; e; e = e->next)
      if (!InTable(inst, e->instance)) AddFromTemplate(inst, e->instance);
    return 0;
  }
  // Answered 0, a key or port nobody has would pass for a setting taken.
  if (!StartsWith(key, "port_")) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    RequestRefusal("unknown key");
    return 1;
  }
  // The first slash splits port from value: eth-1/5 sets the leaf of eth-1 to 5, and any further
  // slash stays in the value.
  const char *slash = std::strchr(value, '/');
  if (!slash) {
    OrchLog(7, "Parse error!!!\n");
    RequestRefusal("not PORT/VALUE");
    return 1;
  }
  std::string port(value, static_cast<size_t>(slash - value));
  const char *leaf = key + 5;
  // An up port gets its entry before the look-up below, so its first setting already finds one. A
  // port that is down must have an entry from earlier.
  if (UpListed(inst, port.c_str()) && !InTable(inst, port.c_str())) {
    OrchLog(7, "Port with instance %s is not in config. It is being put!\n", port.c_str());
    AddFromTemplate(inst, port.c_str());
  }
  TreeNode_s *entry = TableEntry(inst, port.c_str());
  bool known = false;
  for (const char *l : kLeaves) known = known || std::strcmp(l, leaf) == 0;
  // A leaf outside the known list is accepted only if the entry already has it, so a mistyped key
  // cannot add a new element to the table.
  if (!entry || (!lan::Child(entry, leaf) && !known)) {
    OrchLog(4, "Port %s could not be found! Nothing changed!\n", port.c_str());
    if (entry) {
      RequestRefusal("unknown key");
      return 1;
    }
    RequestRefusal("no port %s in the table (a port is added while it is up)", port.c_str());
    return COMM_STATUS_BAD_VALUE;
  }
  SetLeaf(entry, leaf, slash + 1);
  return 0;
}

}  // namespace

// Turns a switch port name into the instance of its switch interface: port-1-3 gives eth-1, since
// atoi stops at the second dash. The result is heap memory the caller must free, the "0" for other
// names included.
extern "C" char *GetSwitchInterfaceInstFromPortName(const char *name) {
  if (!StartsWith(name, "port-")) {
    OrchLog(2, "%s is not a switch port", name ? name : "");
    char *zero = strdup("0");
    return zero;
  }
  char *out = static_cast<char *>(std::malloc(15));
  if (!out) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "GetSwitchInterfaceInstFromPortName", __LINE__);
    return strdup("0");
  }
  // Fifteen bytes hold "eth-", a ten-digit number and the terminator; snprintf cuts anything
  // longer.
  std::snprintf(out, 15, "eth-%d", std::atoi(name + 5));
  return out;
}

extern "C" Manager_s *CreatePortVLANOrch(void) {
  Manager_s *mgr = OrchAllocate("port_vlan");
  if (!mgr) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "CreatePortVLANOrch", __LINE__);
    return nullptr;
  }
  mgr->StartInst = StartInst;
  mgr->EventHnd = EventHnd;
  mgr->QueryHnd = QueryHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  // The record points to lists and a tree of its own, so it needs this handler rather than a plain
  // free.
  mgr->ReleaseHnd = ReleasePriv;
  return mgr;
}

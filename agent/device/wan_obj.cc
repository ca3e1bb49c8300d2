// WAN connection objects: AddObject and DeleteObject of connection devices
// and their connection objects as groups of orch instances, the link type
// that decides the connection object, and ConnectionType.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "dev_common.h"
#include "kept_last.h"
#include "wan_map.h"

static_assert(std::is_same<decltype(&dev_obj_wanconndev), dev_param_fn>::value, "object shape");
static_assert(std::is_same<decltype(&dev_WANConnectionDev_XLinkType), dev_param_fn>::value, "parameter shape");

namespace {

enum Kind { KIND_NONE, KIND_PPP, KIND_DHCP, KIND_STATIC };

struct LinkRow {
  const char *tr098, *linktype;
  Kind kind;
};
const LinkRow kLinkTypes[] = {{"PPPoA", "pppoa", KIND_PPP},   {"PPPoE", "pppoe", KIND_PPP},
                              {"EoA", "bridge", KIND_NONE},  {"IPoA", "dhcp", KIND_DHCP},
                              {"CIP", "static", KIND_STATIC}};

Kind kind_of(const std::string &linktype) {
  for (const LinkRow &row : kLinkTypes)
    if (linktype == row.linktype) return row.kind;
  return KIND_NONE;
}

// One request of its own; 0 only when orch took it.
int send_one(int (*send)(Request_s *), uint32_t type, const char *module, const char *key, const char *value) {
  Request_s *r = RequestGenerateHead(type, module, key, value, nullptr);
  if (!r) return -1;
  int rc = send(r);
  RequestFree(r);
  return rc == REQ_OK ? 0 : -1;
}

bool save() { return dev_send_command("cfgmgr-0", "save", nullptr) == 0; }

// The wan name and link type of (locate[0], locate[1]).
bool wan_and_linktype(const int *locate, char *name, std::string *linktype) {
  char buf[32];
  if (!locate || get_WAN_name_of_WANDevice(locate[0], locate[1], name, WAN_NAME_SIZE) != 0 ||
      get_WAN_linktype_of_WANDevice(locate[0], locate[1], buf, sizeof buf) != 0)
    return false;
  *linktype = buf;
  return true;
}

void linktype_incorrect(const std::string &linktype) {
  printf("Link type query return incorrect %s: \n", linktype.c_str());
  fflush(stdout);
}

// Adds a connection entity of cls to wan: created, linked, the wan enabled,
// committed and started. On any failure what this call made is taken back.
int conn_add(const char *wan, const char *cls, int *number) {
  char entity[WAN_NAME_SIZE];
  if (dev_create_inst(cls, entity, sizeof entity) < 0) return -1;
  std::string link = std::string(cls) + ":" + entity;
  bool linked = send_one(RequestSendNoSave, REQ_SET, wan, "add_entity", link.c_str()) == 0;
  bool ok = linked && send_one(RequestSendNoSave, REQ_SET, wan, "enabled", "1") == 0;
  const char *names[] = {entity};
  bool committed = ok && dev_commit_insts(names, 1) == 0;
  if (!committed) {
    // The chain may have started the entity before it stopped.
    dev_remove_inst(entity, ok);
    if (linked) send_one(RequestSendNoSave, REQ_SET, wan, "delete_entity", link.c_str());
    return -1;
  }
  if (number) *number = 1;
  return 1;
}

// Unlinks and removes the entity; then saves. The wan's own transaction is
// committed by the wrapped sets, so no commit of it is sent.
int conn_remove(const char *wan, const char *cls, const char *entity) {
  std::string link = std::string(cls) + ":" + entity;
  if (send_one(RequestSendNoSave, REQ_SET, wan, "delete_entity", link.c_str()) != 0) return -1;
  if (send_one(RequestSendNoSave, REQ_SET, wan, "enabled", "0") != 0) return -1;
  if (dev_remove_inst(entity, 1) != 0 || !save()) return -1;
  return 0;
}

// Results of the delete helpers besides 0 and -1: no entity to delete.
const int kNoEntity = -3;

int ppp_delete(const char *wan) {
  char pppox[WAN_NAME_SIZE] = "";
  GetWanEntities(wan, nullptr, nullptr, nullptr, pppox, nullptr, nullptr);
  if (!pppox[0]) return kNoEntity;
  return conn_remove(wan, "pppox", pppox);
}

int ip_delete(const char *wan) {
  char stat[WAN_NAME_SIZE] = "", dhcpc[WAN_NAME_SIZE] = "";
  GetWanEntities(wan, nullptr, nullptr, nullptr, nullptr, stat, dhcpc);
  if (stat[0]) return conn_remove(wan, "static", stat);
  if (dhcpc[0]) return conn_remove(wan, "dhcpc", dhcpc);
  return kNoEntity;
}

int ppp_add_delete(int op, int *number, int *locate) {
  char wan[WAN_NAME_SIZE];
  std::string linktype;
  if (!wan_and_linktype(locate, wan, &linktype)) return -1;
  if (linktype != "pppoe" && linktype != "pppoa") {
    linktype_incorrect(linktype);
    return -1;
  }
  if (op == DEV_OBJ_ADD) return conn_add(wan, "pppox", number);
  int rc = ppp_delete(wan);
  return rc == kNoEntity ? -1 : rc;
}

int ip_add_delete(int op, int *number, int *locate) {
  char wan[WAN_NAME_SIZE];
  std::string linktype;
  if (!wan_and_linktype(locate, wan, &linktype)) return -1;
  if (op == DEV_OBJ_ADD) {
    if (linktype == "static" || linktype == "dhcp") {
      bool stat = linktype == "static";
      int rc = conn_add(wan, stat ? "static" : "dhcpc", number);
      if (rc < 0) dev_say(stat ? "Creating new static instance failed" : "Creating new dhcpc instance failed");
      return rc;
    }
    dev_say("@@@ unknown  link");
    linktype_incorrect(linktype);
    return -1;
  }
  if (linktype != "dhcp" && linktype != "static") {
    linktype_incorrect(linktype);
    return -1;
  }
  int rc = ip_delete(wan);
  return rc == kNoEntity ? -1 : rc;
}

// Takes back the instances an AddObject made, entities first, the wan
// last; started ones are stopped first.
void take_back(const std::vector<std::string> &made, bool started) {
  for (size_t k = made.size(); k-- > 0;) dev_remove_inst(made[k].c_str(), started);
}

int conndev_add(int *number, const int *locate) {
  int dev = locate[0];
  *number = 0;
  bool dsl = dev <= 1;
  std::vector<std::string> made;  // in creation order: wan, then its links
  char name[WAN_NAME_SIZE];
  if (dev_create_inst("wan", name, sizeof name) < 0) {
    dev_say("Creating new wan instance failed");
    return -1;
  }
  made.push_back(name);
  const char *links[] = {dsl ? "rfc2684" : "wan_vlan", dsl ? "pvc" : nullptr};
  const char *fails[] = {dsl ? "Creating new rfc2684 instance failed" : "Creating new wan_vlan instance failed",
                         "Creating new pvc instance failed"};
  for (int k = 0; k < 2 && links[k]; ++k) {
    if (dev_create_inst(links[k], name, sizeof name) < 0) {
      dev_say(fails[k]);
      take_back(made, false);
      return -1;
    }
    made.push_back(name);
  }
  const std::string &wan = made[0];
  std::vector<std::pair<const char *, std::string>> sets = {
      {"enabled", "0"}, {"l2type", dsl ? "dsl" : "eth"}, {"l2device", dsl ? "dsl-0" : "eth-0"}};
  if (dsl) {
    sets.push_back({"add_entity", "pvc:" + made[2]});
    sets.push_back({"add_entity", "rfc2684:" + made[1]});
  } else {
    sets.push_back({"add_entity", "wan_vlan:" + made[1]});
  }
  // The new instance's transaction is open since create_inst: bare sets.
  for (const auto &s : sets) {
    if (send_one(RequestSpecial, REQ_SET, wan.c_str(), s.first, s.second.c_str()) != 0) {
      take_back(made, false);
      return -1;
    }
  }
  // Started dependants first, the wan last.
  std::vector<const char *> order;
  if (dsl) order = {made[2].c_str(), made[1].c_str(), wan.c_str()};
  else order = {made[1].c_str(), wan.c_str()};
  if (dev_commit_insts(order.data(), static_cast<int>(order.size())) != 0) {
    take_back(made, true);
    return -1;
  }
  *number = wan_number_of_name(wan.c_str());
  return 0;
}

int conndev_delete(int *number, const int *locate) {
  char wan[WAN_NAME_SIZE];
  if (get_WAN_name_of_WANDevice(locate[0], locate[1], wan, 12) != 0) return -1;
  Request_s *r = RequestGenerateHead(REQ_GET, wan, "entities", nullptr, nullptr);
  if (!r) return -1;
  if (RequestSend(r) != REQ_OK) {
    RequestFree(r);
    dev_say("Get wan entities query failed");
    return -1;
  }
  std::vector<std::string> entities;
  for (Response_s *e = r->pstResponse; e; e = e->next)
    if (e->value && e->value[0]) entities.push_back(e->value);
  RequestFree(r);
  int rc = dev_send_command("devmgr-0", "stop_inst", wan);
  bool ok = rc == 0 || rc == 3;
  for (size_t k = 0; ok && k < entities.size(); ++k) ok = dev_remove_inst(entities[k].c_str(), 1) == 0;
  ok = ok && dev_remove_inst(wan, 0) == 0 && save();
  if (!ok) {
    printf("------Delete status is %d\n", -1);
    fflush(stdout);
    return -1;
  }
  *number = locate[1];
  return 0;
}

// Link types (their TR-098 names) kept for the end of a SetParameterValues:
// the change deletes and creates entities, so it is written last, once
// nothing else of the request can fail.
KeptLast g_link_kept;

// The old connection object goes first; a device that never got one has
// nothing to delete. 1 (the device restarts) or -1.
int write_link_type(int *locate, const LinkRow *next) {
  char wan[WAN_NAME_SIZE];
  std::string current;
  if (!wan_and_linktype(locate, wan, &current)) return -1;
  if (current == next->linktype) return 0;
  Kind was = kind_of(current);
  if (was != KIND_NONE && was != next->kind) {
    int rc = was == KIND_PPP ? ppp_delete(wan) : ip_delete(wan);
    if (rc != 0 && rc != kNoEntity) return -1;
  }
  if (send_one(RequestSend, REQ_SET, wan, "linktype", next->linktype) != 0) {
    dev_say("@@@ Set link type request failed");
    return -1;
  }
  if (next->kind == KIND_NONE || next->kind == was) return 1;
  int number = 0;
  int rc = next->kind == KIND_PPP ? ppp_add_delete(DEV_OBJ_ADD, &number, locate)
                                  : ip_add_delete(DEV_OBJ_ADD, &number, locate);
  return rc == 1 ? 1 : -1;
}

}  // namespace

int wanpppconn_add_delete(int op, int *number, int *locate) { return ppp_add_delete(op, number, locate); }

int wanipconn_add_delete(int op, int *number, int *locate) { return ip_add_delete(op, number, locate); }

int dev_obj_wanconndev(int op, void *value, int *locate, char **, int) {
  if (!value || !locate) return -1;
  auto *number = static_cast<int *>(value);
  if (op == DEV_OBJ_ADD) return conndev_add(number, locate);
  if (op == DEV_OBJ_DEL) return conndev_delete(number, locate);
  return -1;
}

int dev_obj_wanpppconn(int op, void *value, int *locate, char **, int) {
  if (op != DEV_OBJ_ADD && op != DEV_OBJ_DEL) return -1;
  return wanpppconn_add_delete(op, static_cast<int *>(value), locate);
}

int dev_obj_wanipconn(int op, void *value, int *locate, char **, int) {
  if (op != DEV_OBJ_ADD && op != DEV_OBJ_DEL) return -1;
  return wanipconn_add_delete(op, static_cast<int *>(value), locate);
}

int dev_WANConnectionDev_XLinkType(int op, void *value, int *locate, char **, int) {
  if (!value || !locate) return -1;
  char wan[WAN_NAME_SIZE];
  if (op == DEV_OP_NOTI) {
    if (get_WAN_name_of_WANDevice(locate[0], locate[1], wan, sizeof wan) != 0) return -1;
    return dev_noti_source(value, wan, "settings/linktype");
  }
  if (op == DEV_OP_DONE)
    return g_link_kept.Done(value, locate, [locate](const std::string &name) {
      for (const LinkRow &row : kLinkTypes)
        if (name == row.tr098) return write_link_type(locate, &row);
      return -1;
    });
  std::string current;
  if (op == DEV_OP_GET) {
    char buf[32];
    if (get_WAN_linktype_of_WANDevice(locate[0], locate[1], buf, sizeof buf) != 0) return -1;
    for (const LinkRow &row : kLinkTypes) {
      if (strcmp(buf, row.linktype) == 0) {
        snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "%s", row.tr098);
        return 0;
      }
    }
    return -1;
  }
  if (op != DEV_OP_SET) return -1;
  // A value outside the table is refused before anything is asked.
  const char *text = static_cast<const char *>(value);
  const LinkRow *next = nullptr;
  for (const LinkRow &row : kLinkTypes)
    if (strcasecmp(text, row.tr098) == 0) next = &row;
  if (!next) return -2;
  if (!wan_and_linktype(locate, wan, &current)) return -1;
  if (current == next->linktype) {
    g_link_kept.Drop(locate);
    return 0;
  }
  // orch judges the link type into a copy it drops.
  if (RequestProbing() && send_one(RequestSend, REQ_SET, wan, "linktype", next->linktype) != 0)
    return RequestSetFailure();
  return g_link_kept.Keep(locate, next->tr098);
}

int dev_WANX_ConnectionType(int op, void *value, int *locate, char **, int) {
  if (!value) return -1;
  if (op == DEV_OP_NOTI) {
    static_cast<dev_noti_sources *>(value)->count = 0;
    return 0;
  }
  if ((op != DEV_OP_GET && op != DEV_OP_SET) || !locate) return op == DEV_OP_GET ? 0 : -1;
  char buf[32];
  if (get_WAN_linktype_of_WANDevice(locate[0], locate[1], buf, sizeof buf) != 0) return op == DEV_OP_GET ? 0 : -1;
  const char *type = !buf[0] ? "Unconfigured" : strcmp(buf, "bridge") == 0 ? "IP_Bridged" : "IP_Routed";
  // The type follows the link type: a set can only confirm it.
  if (op == DEV_OP_SET) return strcmp(static_cast<const char *>(value), type) == 0 ? 0 : -2;
  snprintf(static_cast<char *>(value), DEV_VALUE_SIZE, "%s", type);
  return 0;
}

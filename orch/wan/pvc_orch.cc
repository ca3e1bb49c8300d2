// The manager "pvc": ATM circuits announced to the layers above while the
// DSL line is up.
#include "pvc_orch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config.h"
#include "event.h"
#include "gw/root.h"
#include "log.h"
#include "orch.h"
#include "request.h"
#include "setvalue.h"
#include "xmltree.h"

namespace {

// Private record of a running instance: the assigned flag, then the circuit
// as read at start (the payload of EVT_PVC_ASSIGNED).
struct PvcPrivate_s {
  uint32_t assigned;
  PvcInfo_s info;
};

const char *const kKeys[] = {"name", "vpi", "vci", "traffic_class", "pcr", "scr", "mbs"};

PvcPrivate_s *Priv(const Instance_s *inst) { return static_cast<PvcPrivate_s *>(inst->private_data); }

void Send(const Instance_s *inst, uint32_t type, const char *to, const void *data, uint32_t size) {
  EMgrSendEvent(type, EVT_PRIORITY_NORMAL, inst->name, to, data, size);
}

// A decimal setting as the circuit holds it: missing or not a number is 0,
// a negative text wraps as it would in a 32-bit word.
uint32_t Number(const char *text) {
  return text ? static_cast<uint32_t>(std::strtoll(text, nullptr, 10)) : 0;
}

// The circuit of a settings copy (the node "settings").
void ReadCircuit(TreeNode_s *settings, PvcInfo_s *info) {
  info->vpi = Number(TreeGetKeyContent(settings, "settings/vpi"));
  info->vci = Number(TreeGetKeyContent(settings, "settings/vci"));
  info->traffic_class = PvcClassOf(TreeGetKeyContent(settings, "settings/traffic_class"));
  info->pcr = Number(TreeGetKeyContent(settings, "settings/pcr"));
  info->scr = Number(TreeGetKeyContent(settings, "settings/scr"));
  info->mbs = Number(TreeGetKeyContent(settings, "settings/mbs"));
}

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  auto *p = static_cast<PvcPrivate_s *>(std::calloc(1, sizeof(PvcPrivate_s)));
  if (!p) {
    OrchLog(2, "Memory allocation failed %s:%d\n", "StartInst", __LINE__);
    return 3;
  }
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) {
    OrchLog(2, "Couldn't find instance(%s)'s config\n", inst->name);
    OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
    std::free(p);
    return 4;
  }
  ReadCircuit(cfg, &p->info);
  ConfigFree(cfg);
  OrchLog(7, "VCI=%d\n", static_cast<int>(p->info.vci));
  OrchLog(6, "%s:VPI =%d VCI=%d\n", inst->name, static_cast<int>(p->info.vpi), static_cast<int>(p->info.vci));
  inst->private_data = p;
  inst->state = INST_RUNNING;
  Send(inst, EVT_QUERY_DSL_LINK, "dsl-0", nullptr, 0);
  return 0;
}

void Release(const Instance_s *inst, PvcPrivate_s *p) {
  if (!p || !p->assigned) return;
  p->assigned = 0;
  Send(inst, EVT_PVC_RELEASED, nullptr, nullptr, 0);
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  PvcPrivate_s *p = Priv(inst);
  Release(inst, p);
  std::free(p);
  inst->private_data = nullptr;
  inst->state = INST_STOPPED;
  Send(inst, EVT_INST_STOPPED, "devmgr-0", nullptr, 0);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  PvcPrivate_s *p = Priv(inst);
  switch (e->type) {
    case EVT_DSL_UP:
      if (!p) return 1;
      p->assigned = 1;
      Send(inst, EVT_PVC_ASSIGNED, nullptr, &p->info, sizeof p->info);
      return 0;
    case EVT_DSL_DOWN:
      Release(inst, p);
      return 0;
    case EVT_WAN_TYPE:
      return 0;
    default:
      OrchLog(4, "Unsupported Event:(%s) for module %s\n", EMgrReturnEventString(e->type), inst->name);
      return 1;
  }
}

// Whether two instances of the manager carry the same VPI and VCI in the
// stored configuration. The walk stops, finding nothing, at the first
// instance whose settings cannot be read.
bool Duplicated(const Manager_s *mgr) {
  for (const Instance_s *a = mgr->instances; a; a = a->next) {
    TreeNode_s *ca = ConfigReadInstance(a->name, "settings");
    if (!ca) return false;
    PvcInfo_s ia{};
    ReadCircuit(ca, &ia);
    ConfigFree(ca);
    for (const Instance_s *b = a; b; b = b->next) {
      if (std::strcmp(a->name, b->name) == 0) continue;
      TreeNode_s *cb = ConfigReadInstance(b->name, "settings");
      if (!cb) continue;
      PvcInfo_s ib{};
      ReadCircuit(cb, &ib);
      ConfigFree(cb);
      if (ia.vpi == ib.vpi && ia.vci == ib.vci) return true;
    }
  }
  return false;
}

void AddNumber(const Instance_s *inst, UIKeyList_s *response, const char *key, uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(v));
  QueryAddToResponse(inst->name, response, key, text);
}

// The factory circuit: the running record while the running configuration
// is the factory one, else the instance's settings in /etc/config.xml.
uint32_t DefaultValues(const Instance_s *inst, UIKeyList_s *response) {
  PvcInfo_s info{};
  if (IsDefaultConfig()) {
    if (Priv(inst)) info = Priv(inst)->info;
  } else {
    XMLParser_s *parser = XMLCreateParser();
    if (!parser) {
      OrchLog(3, "Couldn't create XML parser\n");
      return 1;
    }
    if (XMLParseFile(parser, gw::path(CONFIG_FACTORY_FILE).c_str()) != XML_OK) {
      OrchLog(3, "Couldn't parse default configuration file:%s\n", CONFIG_FACTORY_FILE);
      XMLDeleteParser(parser);
      return 2;
    }
    auto *rec = static_cast<PvcPrivate_s *>(std::calloc(1, sizeof(PvcPrivate_s)));
    if (!rec) {
      OrchLog(2, "Memory allocation failed %s:%d\n", "CommandHnd", __LINE__);
      XMLDeleteParser(parser);
      return 3;
    }
    TreeNode_s *cfg = ConfigReadInstanceFromXML(inst->name, "settings", parser);
    if (!cfg) {
      OrchLog(3, "Couldn't read instance(%s)'s config\n", inst->name);
      std::free(rec);
      XMLDeleteParser(parser);
      return 4;
    }
    ReadCircuit(cfg, &rec->info);
    info = rec->info;
    ConfigFree(cfg);
    std::free(rec);
    XMLDeleteParser(parser);
  }
  AddNumber(inst, response, "vpi", info.vpi);
  AddNumber(inst, response, "vci", info.vci);
  AddNumber(inst, response, "traffic_class", info.traffic_class);
  AddNumber(inst, response, "pcr", info.pcr);
  AddNumber(inst, response, "scr", info.scr);
  AddNumber(inst, response, "mbs", info.mbs);
  return 0;
}

uint32_t CommandHnd(Manager_s *mgr, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (std::strcmp(key, "apply") == 0) {
    if (!Duplicated(mgr)) return 0;
    PvcPrivate_s *p = Priv(inst);
    OrchLog(3, "VPI/VCI duplication detected, VPI:%d VCI:%d\n", p ? static_cast<int>(p->info.vpi) : 0,
            p ? static_cast<int>(p->info.vci) : 0);
    return 1;
  }
  if (std::strcmp(key, "default_values") == 0) return DefaultValues(inst, response);
  OrchLog(4, "Command-%s: Invalid key %s\n", inst->name, key);
  return 2;
}

bool Known(const char *key) {
  for (const char *k : kKeys)
    if (std::strcmp(key, k) == 0) return true;
  return false;
}

// The transaction copy is the instance's element; its child is "settings".
TreeNode_s *Settings(const Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (!Known(key)) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  TreeNode_s *settings = Settings(inst);
  const char *v = settings ? TreeGetKeyContent(settings, ("settings/" + std::string(key)).c_str()) : nullptr;
  if (!v) {
    OrchLog(3, "Get-%s: Couldn't get value for key: %s\n", inst->name, key);
    return 2;
  }
  QueryAddToResponse(inst->name, response, key, v);
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  if (!Known(key)) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // The circuit is read back as numbers: the VPI as the 8 bits of its
  // header field, the VCI as a 32-bit number (the driver takes its low 16
  // bits alike when it adds and deletes the connection).
  if (!std::strcmp(key, "vpi") && !orch::SetNumber(value, 0, 255)) return orch::kSetRefused;
  if (!std::strcmp(key, "vci") && !orch::SetNumber(value, 0, UINT32_MAX)) return orch::kSetRefused;
  bool is_class = std::strcmp(key, "traffic_class") == 0;
  if (is_class && PvcClassOf(value) == PVC_CLASS_OTHER) {
    OrchLog(3, "Set-%s: Invalid value %s for key %s\n", inst->name, value, key);
    return 1;
  }
  TreeNode_s *settings = Settings(inst);
  if (!settings || TreeSetKeyContent(settings, ("settings/" + std::string(key)).c_str(), value) != 0) {
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key, value);
    return 2;
  }
  // The running circuit stays as it is until the instance starts again:
  // a changed circuit of a running instance asks for that restart.
  const PvcPrivate_s *p = Priv(inst);
  if (!p) return 0;
  bool changed = false;
  if (std::strcmp(key, "vpi") == 0) changed = Number(value) != p->info.vpi;
  else if (std::strcmp(key, "vci") == 0) changed = Number(value) != p->info.vci;
  else if (is_class) changed = PvcClassOf(value) != p->info.traffic_class;
  if (changed) Send(inst, EVT_REBOOT_REQUIRED, "sysmgr-0", nullptr, 0);
  return 0;
}

}  // namespace

extern "C" uint32_t PvcClassOf(const char *text) {
  if (!text) return PVC_CLASS_OTHER;
  if (std::strcmp(text, "UBR") == 0) return PVC_CLASS_UBR;
  if (std::strcmp(text, "CBR") == 0) return PVC_CLASS_CBR;
  if (std::strcmp(text, "VBR_NRT") == 0) return PVC_CLASS_VBR_NRT;
  if (std::strcmp(text, "VBR_RT") == 0) return PVC_CLASS_VBR_RT;
  return PVC_CLASS_OTHER;
}

extern "C" Manager_s *CreatePVCOrch(void) {
  Manager_s *mgr = OrchAllocate("pvc");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->CommandHnd = CommandHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  return mgr;
}

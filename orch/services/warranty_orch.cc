// The manager "warranty": keeps the owner's registration data and answers
// the update manager's token query.
#include "warranty_orch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "event.h"
#include "log.h"
#include "netpayload.h"
#include "orch.h"
#include "request.h"
#include "xmltree.h"

namespace {

// Keeps one in-memory registration record per instance and serves the token from it. Read fills
// the record from the committed settings, at start and again on the "apply" command. The get and
// set handlers work on the open transaction's tree instead, so a value just set reaches the
// record, and with it the token reply, only after it has been committed and applied.
struct WarrantyPrivate_s {
  char acName[64];
  char acEmail[64];
  char acPhone[32];
  char acToken[33];  // a token of up to 32 characters, with its terminator
  char acUserToken[32];
  char acTimestamp[32];
};

// These keys gate both handlers, and each needs a row in Read as well: a key listed only here
// could be set but would not reach the record.
const char *const kKeys[] = {"name", "email", "phone", "token", "usertoken", "timestamp"};

bool Known(const char *key) {
  for (const char *k : kKeys)
    if (std::strcmp(k, key) == 0) return true;
  return false;
}

// Fills the record from the committed settings; a key that is absent
// leaves its field as it was. False when the instance has no settings.
bool Read(const Instance_s *inst, WarrantyPrivate_s *p) {
  // The tree belongs to this function, so it is freed only after the last field has been filled
  // from it.
  TreeNode_s *cfg = ConfigReadInstance(inst->name, "settings");
  if (!cfg) return false;
  struct {
    const char *path;
    char *field;
    size_t size;
  } const rows[] = {{"settings/name", p->acName, sizeof p->acName},
                    {"settings/email", p->acEmail, sizeof p->acEmail},
                    {"settings/phone", p->acPhone, sizeof p->acPhone},
                    {"settings/token", p->acToken, sizeof p->acToken},
                    {"settings/usertoken", p->acUserToken, sizeof p->acUserToken},
                    {"settings/timestamp", p->acTimestamp, sizeof p->acTimestamp}};
  for (auto &r : rows)
    if (const char *v = TreeGetKeyContent(cfg, r.path)) PayloadSetText(r.field, r.size, v);
  ConfigFree(cfg);
  return true;
}

// Gives nullptr when no transaction is open; GetHandler then answers with empty text and
// SetHandler returns 2.
TreeNode_s *Settings(const Instance_s *inst) { return inst->transaction ? inst->transaction->child : nullptr; }

uint32_t StartInst(Manager_s *, Instance_s *inst) {
  // Zeroed memory makes each field an empty string, which is what a key absent from the settings
  // leaves behind on this first read.
  auto *p = static_cast<WarrantyPrivate_s *>(std::calloc(1, sizeof(WarrantyPrivate_s)));
  if (!p) return 1;
  if (!Read(inst, p)) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    std::free(p);
    return 1;
  }
  // Set only once the read has succeeded, so a failed start leaves no pointer to the freed record.
  inst->private_data = p;
  inst->state = INST_RUNNING;
  return 0;
}

uint32_t StopInst(Manager_s *, Instance_s *inst) {
  std::free(inst->private_data);
  OrchInstStopped(inst);
  return 0;
}

int32_t EventHnd(Manager_s *, Instance_s *inst, Event_s *e) {
  std::printf("warranty: event %s from %s\n", EMgrReturnEventString(e->type), e->generator);
  std::printf("warranty: event for %s\n", inst->name);
  std::fflush(stdout);
  if (e->type != EVT_QUERY_CPE_TOKEN) {
    OrchLog(4, "Unsupported Event(%s)\n", EMgrReturnEventString(e->type));
    return 1;
  }
  OrchLog(6, "EVT_QUERY_CPE_TOKEN Event gotten)\n");
  auto *p = static_cast<WarrantyPrivate_s *>(inst->private_data);
  // A missing record still gets a reply, with an empty token, so the asker is not left waiting.
  const char *token = p ? p->acToken : "";
  // The reply goes back to the event's sender and counts the terminator: an empty token is 1 byte,
  // a 32-character one 33.
  EMgrSendEvent(EVT_WARRANTY_RESP, EVT_PRIORITY_NORMAL, inst->name, e->generator, token,
                static_cast<uint32_t>(std::strlen(token) + 1));
  return 0;
}

uint32_t GetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  if (!Known(key)) {
    OrchLog(3, "Get-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  // Only known keys get here; the longest path, "settings/usertoken", takes 18 characters and a
  // terminator, so it is not cut.
  char path[64];
  std::snprintf(path, sizeof path, "settings/%s", key);
  TreeNode_s *settings = Settings(inst);
  const char *v = settings ? TreeGetKeyContent(settings, path) : nullptr;
  QueryAddToResponse(inst->name, response, key, v ? v : "");
  return 0;
}

uint32_t SetHandler(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *value) {
  if (!value) value = "";
  if (!Known(key)) {
    OrchLog(3, "Set-%s: Invalid key %s\n", inst->name, key);
    return 1;
  }
  char path[64];
  std::snprintf(path, sizeof path, "settings/%s", key);
  TreeNode_s *settings = Settings(inst);
  if (!settings || TreeSetKeyContent(settings, path, value) != 0) {
    // The token is a secret: its value stays out of the log.
    OrchLog(3, "Set-%s: Couldn't Set key-value:%s-%s \n", inst->name, key,
            std::strcmp(key, "token") == 0 ? "****" : value);
    return 2;
  }
  return 0;
}

uint32_t CommandHnd(Manager_s *, Instance_s *inst, UIKeyList_s *, const char *key, const char *) {
  if (std::strcmp(key, "apply") != 0) return RequestUnknownCommand(inst->name, key);
  auto *p = static_cast<WarrantyPrivate_s *>(inst->private_data);
  // Read fails before it touches a field, so a failed apply leaves the earlier record in use.
  if (!p || !Read(inst, p)) {
    OrchLog(2, "Couldn't find instance's config:%s\n", inst->name);
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" Manager_s *CreateWarrantyOrch(void) {
  Manager_s *mgr = OrchAllocate("warranty");
  if (!mgr) return nullptr;
  mgr->StartInst = StartInst;
  mgr->StopInst = StopInst;
  mgr->EventHnd = EventHnd;
  mgr->GetHandler = GetHandler;
  mgr->SetHandler = SetHandler;
  mgr->CommandHnd = CommandHnd;
  return mgr;
}

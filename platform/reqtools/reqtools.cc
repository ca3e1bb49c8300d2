/*
 * Carries requests from the command-line tools to orch and turns failures and refusals into exit
 * codes and words. Every request goes through exchange(), which opens the endpoint, sends, waits
 * and closes again, so no endpoint stays open between two requests. ReqExchange is its form that
 * prints errors; ask() is the quiet one, used for the follow-up questions that explain a refusal
 * and for closing a transaction. ReqTransaction puts one get or set between begin and end in a
 * single request, and on a refusal gathers the reason from the lock owner, the closing request and
 * ReqRefusal.
 */
#include "reqtools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/un.h>
#include <unistd.h>

#include "gw/hostsafe.h"

namespace {

// Gives the socket path of an endpoint for messages, with the process id standing in for a null
// name. A name that makes no valid path is returned as it is, so the message still shows
// something. The result is a string of its own, so the local buffers may go.
std::string endpoint_path(const char *name) {
  char pid[16];
  if (!name) {
    snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    name = pid;
  }
  char path[sizeof(sockaddr_un::sun_path)];
  return CommEndpointPath(path, sizeof path, name) ? path : name;
}

// One exchange; on failure a line on standard error unless quiet.
int exchange(const ReqClient &c, UIKeyList_s *request, int *status, UIKeyList_s *answer, bool quiet) {
#ifndef GW_DEVICE
  // A development build talks to a gateway under its device root only.
  if (!gw_root_is_set()) {
    if (!quiet)
      fprintf(stderr, "%s: GW_ROOT is not set, so orch's socket would be %s on the real root; set GW_ROOT to the "
              "gateway's device root\n", c.prog, endpoint_path(UIFX_SERVER_NAME).c_str());
    return REQ_EXIT_ENDPOINT;
  }
#endif
  // A gateway that is restarting has no socket folder for a while (a
  // reboot clears /var), then no orch on its socket: say that, not which
  // file was missing.
  auto not_answering = [&] {
    // All failures that mean "no orch there" end here, so that they share one text and one code.
    if (!quiet)
      fprintf(stderr, "%s: orch is not answering (gateway restarting?): no orch at %s\n", c.prog,
              endpoint_path(UIFX_SERVER_NAME).c_str());
    return REQ_EXIT_SEND;
  };
  int rc = UIFXInit(c.name);
  // errno is copied at once, because the printing below may change it.
  int err = errno;
  // ENOENT on opening our own endpoint means that the socket folder is missing, so it counts as
  // orch being away (205) and not as a bad endpoint (202).
  if (rc != 0 && err == ENOENT) return not_answering();
  if (rc != 0) {
    if (quiet) return REQ_EXIT_ENDPOINT;
    if (err == EADDRINUSE)
      fprintf(stderr, "%s: the endpoint name \"%s\" is taken by a running process\n", c.prog, c.name ? c.name : "");
    else
      fprintf(stderr, "%s: cannot open the endpoint %s: %s\n", c.prog, endpoint_path(c.name).c_str(),
              strerror(err));
    return REQ_EXIT_ENDPOINT;
  }
  rc = UIFXSendRecv(request, status, answer);
  // Saved before UIFXUninit, whose own calls could overwrite the errno of the failed send.
  err = errno;
  UIFXUninit();
  if (rc == 0) return 0;
  // Result 5 is a failed send. ENOENT means there is no socket file; ECONNREFUSED means the file
  // is there but no process is listening on it.
  if (rc == 5 && (err == ENOENT || err == ECONNREFUSED)) return not_answering();
  // These two values stand for any result that the switch doesn't name.
  int code = REQ_EXIT_ENDPOINT;
  std::string why = "the message endpoint is not open";
  switch (rc) {
    case 5:
      // Only this send error is the request's own fault, so it gets its own code and the message
      // gives the actual size beside the limit.
      if (err == EMSGSIZE) {
        code = REQ_EXIT_TOO_BIG;
        why = "the request does not fit in one datagram (" +
              std::to_string(COMM_HEADER_SIZE + KeyListWireSize(request)) + " bytes, at most " +
              std::to_string(COMM_MAX_DATAGRAM) + ")";
      } else {
        code = REQ_EXIT_SEND;
        why = "cannot send to orch at " + endpoint_path(UIFX_SERVER_NAME) + ": " + strerror(err);
      }
      break;
    case 6: code = REQ_EXIT_RECEIVE; why = "the answer from orch could not be read"; break;
    case 7: code = REQ_EXIT_WAIT; why = "waiting for the answer from orch failed"; break;
    case 8:
      code = REQ_EXIT_TIMEOUT;
      why = "no answer from orch within " + std::to_string(UIFX_DEFAULT_TIMEOUT) + " seconds";
      break;
  }
  if (!quiet) fprintf(stderr, "%s: %s\n", c.prog, why.c_str());
  return code;
}

// One item to orch, quietly; the status, or -1 when nothing came back.
int ask(const ReqClient &c, int type, const char *key, const char *value, UIKeyList_s *answer) {
  UIKeyList_s request = {nullptr, nullptr};
  UIUtilsAddKey(&request, type, key, value);
  // A handler that answers -1 can't be told from a failed exchange here, so callers treat -1 as
  // "not known". The caller frees answer in either case.
  int status = -1;
  // Quiet, because these questions are asked while another refusal is being explained, and their
  // own failure shouldn't add a line.
  int rc = exchange(c, &request, &status, answer, true);
  UIUtilsFreeKeys(&request);
  return rc == 0 ? status : -1;
}

// Why a status 1 came when another requester holds the request lock
// (orch answers its question to every client); "" otherwise.
std::string locked_by_other(const ReqClient &c) {
  // The owner stays empty when the question fails or the answer has no owner item, and the caller
  // then looks for another reason.
  UIKeyList_s answer = {nullptr, nullptr};
  std::string owner;
  if (ask(c, UIKEY_QUERY, "msgmgr-0:islocked", nullptr, &answer) == 0)
    for (const UIKey_s *k = answer.head; k; k = k->next)
      if (k->key && k->value && std::strcmp(k->key, "msgmgr-0:LockOwner:") == 0) owner = k->value;
  UIUtilsFreeKeys(&answer);
  // Follows the same rule as the endpoint name: the given name, or else the process id. Without it
  // a client that holds the lock itself would be told that another one does.
  const std::string self = c.name ? c.name : std::to_string(getpid());
  if (owner.empty() || owner == self) return "";
  return "the request lock is held by another client (" + owner + ")";
}

// 0 the instance exists, 1 its manager does not, 2 it does not; -1 unknown.
int instance_state(const ReqClient &c, const std::string &instance) {
  // The part before the first dash names the manager: for logger-0 orch is asked for the instances
  // of "logger". A name without a dash can have no manager, so nothing is sent.
  size_t dash = instance.find('-');
  if (dash == std::string::npos) return 1;
  UIKeyList_s answer = {nullptr, nullptr};
  int status = ask(c, UIKEY_QUERY, "devmgr-0:inst_list", instance.substr(0, dash).c_str(), &answer);
  // Status 0 starts as 2, "not in the list", and the loop below turns it into 0 once the name is
  // found. Any other status than 0 or 1 leaves the state unknown, and the loop is skipped.
  int state = status == 1 ? 1 : status == 0 ? 2 : -1;
  for (const UIKey_s *k = answer.head; state == 2 && k; k = k->next)
    if (instance == k->value) state = 0;
  UIUtilsFreeKeys(&answer);
  return state;
}

// One row gives the meaning of a status for one key of one instance. ReqRefusal takes the first
// row that fits, so a row with status 0 has to come after any special rows for the same key.
struct Known {
  const char *instance, *key;
  uint32_t status;  // 0: any
  const char *text;
};

// The codes of the core's own handlers.
const Known kKnown[] = {
    {"cfgmgr-0", "begin_transaction", 1, "no such instance"},
    {"cfgmgr-0", "begin_transaction", 2, "the instance's configuration cannot be read"},
    {"cfgmgr-0", "end_transaction", 1, "no such instance"},
    {"cfgmgr-0", "commit", 1, "no such instance"},
    {"cfgmgr-0", "commit", 2, "no transaction open"},
    {"cfgmgr-0", "commit", 3, "adding the instance's configuration failed"},
    {"cfgmgr-0", "commit", 4, "updating the instance's configuration failed"},
    {"cfgmgr-0", "save", 0, "storing the configuration in flash failed"},
    {"cfgmgr-0", "add_attribute", 1, "bad format (INSTANCE PATH NAME=VALUE)"},
    {"cfgmgr-0", "add_attribute", 2, "no such instance"},
    {"cfgmgr-0", "add_attribute", 3, "the instance's configuration cannot be read"},
    {"cfgmgr-0", "add_attribute", 4, "no node at that path"},
    {"cfgmgr-0", "del_attribute", 1, "bad format (NAME, or INSTANCE PATH NAME)"},
    {"cfgmgr-0", "del_attribute", 2, "no such instance"},
    {"cfgmgr-0", "del_attribute", 3, "the instance's configuration cannot be read"},
    {"cfgmgr-0", "del_attribute", 4, "no node at that path"},
    {"cfgmgr-0", "del_attribute", 5, "no such attribute"},
    {"msgmgr-0", "lock", 1, "the lock is yours already, or the time-out is not a positive number of milliseconds"},
    {"msgmgr-0", "unlock", 1, "the lock is not held"},
    {"msgmgr-0", "update", 1, "the lock was not held, or the time-out is not a positive number of milliseconds"},
    {"devmgr-0", "create_inst", 1, "no such manager"},
    {"devmgr-0", "create_inst", 2, "no defaults for that manager"},
    {"devmgr-0", "create_inst", 3, "no free instance number"},
    {"devmgr-0", "delete_inst", 1, "no such instance"},
    {"devmgr-0", "delete_inst", 2, "the instance is running: stop it first"},
    {"devmgr-0", "async_cmd", 1, "out of memory"},
    {"devmgr-0", "async_cmd", 2, "bad format (INSTANCE:KEY[:VALUE])"},
    {"devmgr-0", "inst_list", 1, "no such manager"},
    {"devmgr-0", "num_inst", 1, "no such manager"},
};

// Meaning of a status that doesn't depend on the key.
struct Code {
  uint32_t status;
  const char *text;
};

// What the registry answers before a handler runs, by kind of item.
const Code kRequestCodes[] = {
    {3, "the instance is not running"}, {4, "the instance takes no items of this kind"}, {5, "no key"}};
// For get and set the same numbers mean other things than for query and command: 5 is a missing
// transaction here but a missing key above. The two tables must stay apart.
const Code kConfigCodes[] = {
    {3, "the instance is being deleted"},
    {4, "the instance is stopping or stopped"},
    {5, "no transaction open: send command cfgmgr-0:begin_transaction INSTANCE first"},
    {6, "the instance takes no items of this kind"},
    {7, "no key or value"}};

}  // namespace

// Tools call this before they read their arguments for a request, so a missing device root ends
// them with no endpoint opened. In a device build it does nothing.
void ReqRequireRoot(const char *prog) {
#ifndef GW_DEVICE
  if (!gw_root_is_set()) {
    fprintf(stderr, "%s: GW_ROOT is not set, so orch's socket would be %s on the real root; set GW_ROOT to the "
            "gateway's device root\n", prog, endpoint_path(UIFX_SERVER_NAME).c_str());
    exit(2);
  }
#else
  (void)prog;
#endif
}

int ReqExchange(const ReqClient &c, UIKeyList_s *request, int *status, UIKeyList_s *answer) {
  return exchange(c, request, status, answer, false);
}

std::string ReqStatusText(uint32_t status) {
  // Handlers answer an int32_t; the datagram carries it unsigned.
  return std::to_string(static_cast<int32_t>(status));
}

// The comparison is unsigned, so negative answers land in the upper group: 199 stays 199, while
// 200 and 4294967295 both give 200.
int ReqExitOfStatus(uint32_t status) {
  return status < REQ_EXIT_BIG_STATUS ? static_cast<int>(status) : REQ_EXIT_BIG_STATUS;
}

// Result 1 can only be ReqTransaction's refusal, because the exchange codes start above 200. For
// example 209 becomes 4, while 202 and 208 both become 3.
int ReqConfigExit(int rc) {
  if (rc == 0) return 0;
  if (rc == 1) return CFG_EXIT_REFUSED;
  return rc == REQ_EXIT_TOO_BIG ? CFG_EXIT_TOO_BIG : CFG_EXIT_UNREACHED;
}

bool ReqSplitItem(const std::string &item, std::string *instance, std::string *key) {
  size_t colon = item.find(':');
  // Only the first colon splits, so "a-0:b:c" gives the key "b:c". The outputs are left untouched
  // when the item is refused.
  if (colon == std::string::npos || colon == 0 || colon + 1 == item.size()) return false;
  *instance = item.substr(0, colon);
  *key = item.substr(colon + 1);
  return true;
}

std::string ReqTakeRefusal(UIKeyList_s *answer) {
  std::string said;
  UIKey_s *prev = nullptr;
  for (UIKey_s *k = answer->head; k; prev = k, k = k->next) {
    // Only the last item can be the refusal text; an item with the same key further up stays in
    // the answer as ordinary data.
    if (k->next || std::strcmp(k->key, COMM_REFUSAL_KEY) != 0) continue;
    said = k->value;
    // The item is unlinked from its predecessor, or from the head when it was the only one, and
    // the tail moves back, so the list stays valid for printing and freeing.
    if (prev) prev->next = nullptr;
    else answer->head = nullptr;
    answer->tail = prev;
    // A list of just this item lets the usual function free it. The text was copied before, and
    // the loop must end here because k is gone.
    UIKeyList_s last = {k, k};
    UIUtilsFreeKeys(&last);
    break;
  }
  return said;
}

// Goes from the surest reason to the vaguest: a cut answer, the handler's own words, the lock, the
// table for the key, the state of the instance, the general codes, and last a plain refusal. The
// lock and instance steps each send a request to orch.
std::string ReqRefusal(const ReqClient &c, int type, const std::string &instance, const std::string &key,
                       const std::string &value, uint32_t status, const std::string &said) {
  if (status == COMM_STATUS_ANSWER_CUT) return "the answer did not fit in one datagram; the items that fit are shown";
  if (!said.empty()) return "refused by " + instance + ": " + said;
  // Status 1 has many meanings, so the lock is ruled out before the table is read; otherwise a
  // commit stopped by the lock would be shown as "no such instance".
  if (status == 1) {
    std::string locked = locked_by_other(c);
    if (!locked.empty()) return locked;
  }
  for (const Known &k : kKnown)
    if (instance == k.instance && key == k.key && (k.status == 0 || k.status == status)) return k.text;
  // The instance a configuration command names is its value.
  bool names_value = instance == "cfgmgr-0" && (key == "begin_transaction" || key == "end_transaction");
  // For begin_transaction with the value logger-0 the question must be about logger-0, not
  // cfgmgr-0. States 0 and -1 settle nothing and fall through to the general codes.
  int state = instance_state(c, names_value ? value : instance);
  if (state == 1) return "no such manager";
  if (state == 2) return "no such instance";
  bool config = type == UIKEY_GET || type == UIKEY_SET;
  const Code *first = config ? kConfigCodes : kRequestCodes;
  size_t n = config ? sizeof kConfigCodes / sizeof *kConfigCodes : sizeof kRequestCodes / sizeof *kRequestCodes;
  for (size_t i = 0; i < n; i++)
    if (first[i].status == status) return first[i].text;
  // Neither table of general codes has a status 1, so it gets its wording here.
  if (status == 1) return "refused by " + instance + ": unknown key or value";
  return "refused by " + instance;
}

// All steps travel in one request and orch works through them in order, so the item finds the
// transaction opened just before it. The commit comes before the end, as it needs the transaction
// still open.
int ReqTransaction(const ReqClient &c, const std::string &instance, int type, const std::string &key,
                   const char *value, int commit, UIKeyList_s *answer) {
  const std::string item = instance + ":" + key;
  UIKeyList_s request = {nullptr, nullptr};
  UIUtilsAddKey(&request, UIKEY_COMMAND, "cfgmgr-0:begin_transaction", instance.c_str());
  UIUtilsAddKey(&request, type, item.c_str(), value);
  if (commit) UIUtilsAddKey(&request, UIKEY_COMMAND, "cfgmgr-0:commit", instance.c_str());
  UIUtilsAddKey(&request, UIKEY_COMMAND, "cfgmgr-0:end_transaction", instance.c_str());
  int status = 0;
  int rc = ReqExchange(c, &request, &status, answer);
  UIUtilsFreeKeys(&request);
  if (rc != 0) return rc;
  // On success the answer belongs to the caller, who frees it; after a refusal it is freed below
  // and must not be used.
  if (status == 0) return 0;
  std::string said = ReqTakeRefusal(answer);
  UIUtilsFreeKeys(answer);
  std::string why;
  // Asked before the closing request, and a lock owner found here wins over the "no such instance"
  // reading of that request's status.
  if (status == 1) why = locked_by_other(c);
  // orch stops at the failing item, so the end_transaction may not have
  // run; it answers 1 only for an instance that does not exist.
  UIKeyList_s ignored = {nullptr, nullptr};
  int end = ask(c, UIKEY_COMMAND, "cfgmgr-0:end_transaction", instance.c_str(), &ignored);
  UIUtilsFreeKeys(&ignored);
  if (why.empty() && end == 1) why = "no such instance";
  if (why.empty()) why = ReqRefusal(c, type, instance, key, value ? value : "", static_cast<uint32_t>(status), said);
  // This is the only line printed for a refusal, since the follow-up questions are quiet.
  fprintf(stderr, "%s: orch refused %s %s: status %s (%s)\n", c.prog, GetPacketTypeStr(type), item.c_str(),
          ReqStatusText(static_cast<uint32_t>(status)).c_str(), why.c_str());
  // Always 1, whatever orch's status was, so that ReqConfigExit can tell a refusal from the
  // exchange codes.
  return 1;
}

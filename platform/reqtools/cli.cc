// cli: one request item to orch from the shell, the answer printed.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/un.h>

#include "reqtools.h"
#include "gw/hostsafe.h"

namespace {

const char kUsage[] =
    "usage: cli [-n NAME] TYPE INSTANCE:KEY [VALUE]\n"
    "       cli --help\n";

// The exit statuses listed here repeat the REQ_EXIT_* values of reqtools.h as plain text, so a
// change there has to be made here too.
const char kHelp[] =
    "\n"
    "Sends one item to orch (\"devmgr\") and prints the answer's items, one a\n"
    "line, as KEY=VALUE. TYPE is query, get, set or command. Get and set work\n"
    "on the instance's transaction copy, opened by cfgmgr-0:begin_transaction.\n"
    "The device root is $GW_ROOT (the sockets are in $GW_ROOT/var/socks).\n"
    "\n"
    "  -n NAME  send from the endpoint NAME rather than the process id, so that\n"
    "           several runs are one requester (the one holding the lock; a\n"
    "           lock taken without -n ends with the run, one with -n once no\n"
    "           run of NAME came for 30 s)\n"
    "\n"
    "Exit status:\n"
    "  0        done\n"
    "  1-199    orch refused the item with this status; a line on standard\n"
    "           error says what it means\n"
    "  200      orch refused with a status of 200 or more, or a negative one\n"
    "           (a handler's -1 is shown as -1)\n"
    "  201      usage error\n"
    "  202      the endpoint could not be opened (its name is taken)\n"
    "  205      orch is not answering (not running, or the gateway restarting)\n"
    "  206      the answer could not be read\n"
    "  207      waiting for the answer failed\n"
    "  208      no answer within 10 seconds\n"
    "  209      the request does not fit in one datagram\n"
    "\n"
    "Example session:\n"
    "  cli query devmgr-0:orch_list                  # the managers\n"
    "  cli query devmgr-0:inst_list logger           # the logger's instances\n"
    "  cli -n me command msgmgr-0:lock 60000         # other clients wait\n"
    "  cli -n me command cfgmgr-0:begin_transaction logger-0\n"
    "  cli -n me get logger-0:count\n"
    "  cli -n me set logger-0:settings.count 200\n"
    "  cli -n me command cfgmgr-0:commit logger-0\n"
    "  cli -n me command cfgmgr-0:end_transaction logger-0\n"
    "  cli -n me command logger-0:apply\n"
    "  cli -n me command cfgmgr-0:save                # into flash\n"
    "  cli -n me command msgmgr-0:unlock\n"
    "  cli query logger-0:getlog 20                  # the newest log lines\n";

// With a null reason only the usage lines are printed. The usage status is returned so that main
// can leave with a single return statement.
int usage(const char *why) {
  if (why) fprintf(stderr, "cli: %s\n", why);
  fputs(kUsage, stderr);
  return REQ_EXIT_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
  // Help is answered before the device root is checked, so it works without GW_ROOT.
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    fputs(kHelp, stdout);
    return 0;
  }
  ReqRequireRoot("cli");
  // Index of the first argument not read yet; -n and its name move it on by two.
  int at = 1;
  const char *name = nullptr;
  if (at < argc && strcmp(argv[at], "-n") == 0) {
    if (at + 1 >= argc) return usage("-n needs a name");
    name = argv[at + 1];
    // The path is built only to test the name and is then dropped; the name itself goes into
    // ReqClient.
    char path[sizeof(sockaddr_un::sun_path)];
    if (!CommEndpointPath(path, sizeof path, name)) return usage("an endpoint name has 1 to 31 characters and no '/'");
    at += 2;
  }
  // Example: "cli -n me get logger-0:count" has argc 5 and at 3, so left is 2: a type and an item
  // without a value.
  int left = argc - at;
  if (left < 2 || left > 3) return usage(nullptr);
  int type = GetPacketType(argv[at]);
  // A result above UIKEY_COMMAND counts as no request type, so this test depends on the numeric
  // order of the UIKEY_ constants.
  if (type > UIKEY_COMMAND) return usage("TYPE is query, get, set or command");
  std::string instance, key;
  // The request carries the item as typed; the two parts are needed only to explain a refusal.
  if (!ReqSplitItem(argv[at + 1], &instance, &key)) return usage("the item is INSTANCE:KEY");
  // A missing value stays null, while an empty argument is passed on as an empty string.
  const char *value = left == 3 ? argv[at + 2] : nullptr;

  ReqClient client = {"cli", name};
  UIKeyList_s request = {nullptr, nullptr}, answer = {nullptr, nullptr};
  UIUtilsAddKey(&request, type, argv[at + 1], value);
  int status = 0;
  int rc = ReqExchange(client, &request, &status, &answer);
  UIUtilsFreeKeys(&request);
  // ReqExchange has already printed what failed, and its code is the exit status.
  if (rc != 0) return rc;
  // The refusal text is taken out first, or the loop below would print it among the answer's
  // items.
  std::string said = ReqTakeRefusal(&answer);
  // Items are printed before the status is looked at, since an answer cut to one datagram still
  // brings the items that fit.
  for (const UIKey_s *k = answer.head; k; k = k->next) printf("%s=%s\n", k->key, k->value);
  UIUtilsFreeKeys(&answer);
  // Flushed so that the items come before the refusal line when both streams go to the same place.
  fflush(stdout);
  // A handler's -1 becomes 4294967295 here; ReqStatusText turns it back into -1 for the message,
  // and ReqExitOfStatus makes it exit status 200.
  uint32_t st = static_cast<uint32_t>(status);
  if (st != 0)
    fprintf(stderr, "cli: orch refused %s %s: status %s (%s)\n", argv[at], argv[at + 1], ReqStatusText(st).c_str(),
            ReqRefusal(client, type, instance, key, value ? value : "", st, said).c_str());
  return ReqExitOfStatus(st);
}

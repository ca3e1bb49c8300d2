// Parameter functions of the test device layer that also record, for each
// call, the whole-tree flag and whether the message client's socket exists:
// one "name gIGD socket" line a call in $GW_ROOT/var/devstub/igd.log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "devstub.h"
#include "gw/root.h"

namespace {

void note(char **argv, int argc) {
  struct stat st;
  bool sock = stat(gw::path("/var/socks/comm_tr069-client.sock").c_str(), &st) == 0;
  std::string line = (argc > 0 && argv && argv[0] ? argv[0] : "-") + std::string(" ") + std::to_string(gIGD.load()) +
                     " " + (sock ? "1" : "0") + "\n";
  int fd = open(gw::path("/var/devstub/igd.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

}  // namespace

int stub_igd_text(int op, void *value, int *locate, char **argv, int argc) {
  note(argv, argc);
  return stub_text(op, value, locate, argv, argc);
}

int stub_igd_int(int op, void *value, int *locate, char **argv, int argc) {
  note(argv, argc);
  return stub_int(op, value, locate, argv, argc);
}

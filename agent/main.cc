// agent: the TR-069 client daemon.
#include "gw/hostsafe.h"
#include "init.h"

int main(int argc, char **argv) {
  gw_require_root("agent");
  return agent_main(argc, argv);
}

// Stand-in until the engine frame's shared records land.
#include <cstdlib>
#include <cstring>

#include "tr69_conf.h"

// Defines the login state and the tree lock that other code shares, and reads the login from two
// environment variables.
std::atomic<int> auth_status;
pthread_mutex_t tree_lock = PTHREAD_MUTEX_INITIALIZER;

int get_tr069_conf(tr69_conf *conf) {
  std::memset(conf, 0, sizeof *conf);
  const char *u = std::getenv("CWMP_USER");
  const char *p = std::getenv("CWMP_PASS");
  if (!u || !p) return -1;
  // The zeroed last byte stays untouched, so a longer name is cut but still ends in NUL.
  std::strncpy(conf->username, u, sizeof conf->username - 1);
  std::strncpy(conf->password, p, sizeof conf->password - 1);
  return 0;
}

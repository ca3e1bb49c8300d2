/* Stand-in until the engine frame's shared records land: the ACS settings
 * record and the globals the HTTP and SOAP layers read. */
#ifndef AGENT_ENGINE_TR69_CONF_H
#define AGENT_ENGINE_TR69_CONF_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>

struct tr69_conf {
  char url[256];
  char username[256];
  char password[256];
  int32_t periodic_inform_enable;
  int32_t periodic_inform_interval;
  char cr_username[256];
  char cr_password[256];
  int32_t cr_port;
};

int get_tr069_conf(tr69_conf *conf);
extern std::atomic<int> auth_status;
extern pthread_mutex_t tree_lock;

#endif

/* The ACS settings record that the device layer fills from orch
 * (/var/tr069serverinfo.conf, eight lines in field order). */
#ifndef AGENT_ENGINE_TR69_CONF_H
#define AGENT_ENGINE_TR69_CONF_H

#include <stdint.h>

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

#endif

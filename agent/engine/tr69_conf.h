/* The ACS settings record that the device layer fills from orch
 * (/var/tr069serverinfo.conf, eight lines in field order). */
#ifndef AGENT_ENGINE_TR69_CONF_H
#define AGENT_ENGINE_TR69_CONF_H

#include <stdint.h>

/* The longest URL and credential held (TR-098's string(256)), and a text
 * field with its NUL. */
#define TR69_TEXT_MAX 256
#define TR69_TEXT_SIZE (TR69_TEXT_MAX + 1)

struct tr69_conf {
  char url[TR69_TEXT_SIZE];
  char username[TR69_TEXT_SIZE];
  char password[TR69_TEXT_SIZE];
  int32_t periodic_inform_enable;
  int32_t periodic_inform_interval;
  char cr_username[TR69_TEXT_SIZE];
  char cr_password[TR69_TEXT_SIZE];
  int32_t cr_port;
};

#endif

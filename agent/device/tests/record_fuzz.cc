// The records agent reads back from files: agent.conf and opt125.bin (a
// WAN DHCP server's option 125), through their parsers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dev_info.h"
#include "man_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  agent_conf rec;
  if (dev_parse_agent_conf(reinterpret_cast<const char *>(data), size, &rec) == 0 &&
      (strnlen(rec.periodic_inform_time, sizeof rec.periodic_inform_time) == sizeof rec.periodic_inform_time ||
       strnlen(rec.parameter_key, sizeof rec.parameter_key) == sizeof rec.parameter_key ||
       strnlen(rec.reboot_cmd_key, sizeof rec.reboot_cmd_key) == sizeof rec.reboot_cmd_key))
    __builtin_trap();
  char record[OPT125_SIZE] = {0};
  memcpy(record, data, size < sizeof record ? size : sizeof record);
  for (int field = 0; field < 3; ++field) {
    char out[OPT125_FIELD + 1];
    dev_opt125_field(record, field, out);
    if (strnlen(out, sizeof out) > OPT125_FIELD) __builtin_trap();
  }
  return 0;
}

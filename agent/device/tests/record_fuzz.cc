// The records agent reads back from files: agent.conf, opt125.bin (a
// WAN DHCP server's option 125) and the ping result, through their
// parsers; and the ping Interface path an ACS gives.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "dev_info.h"
#include "diag.h"
#include "man_server.h"

// Gives the same input bytes to each parser in turn and traps when a result breaks its bounds; no
// block uses another's result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  agent_conf rec;
  // rec starts uninitialised, so its arrays are read only after a 0 return; strnlen equal to an
  // array's size means it has no terminator.
  if (dev_parse_agent_conf(reinterpret_cast<const char *>(data), size, &rec) == 0 &&
      (strnlen(rec.periodic_inform_time, sizeof rec.periodic_inform_time) == sizeof rec.periodic_inform_time ||
       strnlen(rec.parameter_key, sizeof rec.parameter_key) == sizeof rec.parameter_key ||
       strnlen(rec.reboot_cmd_key, sizeof rec.reboot_cmd_key) == sizeof rec.reboot_cmd_key))
    __builtin_trap();
  char record[OPT125_SIZE] = {0};
  // Shorter input leaves the zeros after it in place; longer input is cut.
  memcpy(record, data, size < sizeof record ? size : sizeof record);
  for (int field = 0; field < 3; ++field) {
    char out[OPT125_FIELD + 1];
    dev_opt125_field(record, field, out);
    if (strnlen(out, sizeof out) > OPT125_FIELD) __builtin_trap();
  }
  const unsigned char *bytes = data;
  const char *state = ping_record_state(bytes, size);
  bool complete = !strcmp(state, "Complete");
  // A nonzero word is allowed only from a Complete record of at least PING_RECORD_SIZE bytes.
  for (int n = 1; n <= 5; ++n)
    if (ping_record_word(bytes, size, n) != 0 && !(complete && size >= PING_RECORD_SIZE)) __builtin_trap();
  std::string path = size ? std::string(reinterpret_cast<const char *>(data), size) : std::string();
  char kind = 0;
  int locate[4] = {0, 0, 0, 0};
  // An accepted path must give kind W or L and its first two indexes from 1 up.
  if (ping_path_locate(path.c_str(), &kind, locate) == 0 &&
      ((kind != 'W' && kind != 'L') || locate[0] < 1 || locate[1] < 1))
    __builtin_trap();
  return 0;
}

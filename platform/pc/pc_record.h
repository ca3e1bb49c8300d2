// The controller's reading of a received process-controller record: every
// field is checked against its bounds before use, so any byte pattern thrown
// at the controller either becomes a sound request or is refused with a reason.
#ifndef PC_RECORD_H
#define PC_RECORD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PcPattern {
  std::string key;
  std::string expression;
};

struct PcRequest {
  uint32_t command = 0;
  std::string instance;
  std::string process;
  // start and enable
  uint32_t flags = 0;
  std::string path;
  std::vector<std::string> args;  // without the program name
  std::vector<PcPattern> patterns;
  // signal
  int signo = 0;
  // enable
  uint32_t proto = 0;
  uint32_t port = 0;
  uint32_t maxconn = 0;
};

// Reads a PCMSG_SIZE record. Returns true with *out filled, or false with
// *why saying what was wrong.
bool PcParseRecord(const uint8_t *data, size_t size, PcRequest *out, std::string *why);

#endif

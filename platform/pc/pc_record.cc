/*
 * Turns the raw bytes of one record into a PcRequest, or gives the reason for refusing it.
 * PcParseRecord checks the size, then the instance and process names, then the part of the union
 * that the command selects. Text and Args do the bounded reads and pass failure up, so parsing
 * ends at the first bad field. *out is filled along the way: after a false return it can hold the
 * fields read so far and must not be used as a request.
 */
#include "pc_record.h"

#include <csignal>
#include <cstring>

#include "gw/shellarg.h"
#include "pcmsg.h"

namespace {

// A text field must end within the field; an unterminated one is refused
// rather than cut, since it means the sender did not build the record right.
bool Text(const char *field, size_t size, bool required, std::string *out) {
  size_t n = pcmsg_text_len(field, size);
  if (n == size) return false;
  if (required && n == 0) return false;
  out->assign(field, n);
  return true;
}

bool Args(const uint8_t *argc_field, const char (*argv)[PC_ARG_SIZE],
          std::vector<std::string> *out, std::string *why) {
  // The count is checked before it sizes the vector or indexes argv, so a huge value costs neither
  // memory nor a read past the array.
  uint32_t argc = gw_get_be32(argc_field);
  if (argc > PC_MAX_ARGS) {
    *why = "argument count " + std::to_string(argc) + " above " + std::to_string(PC_MAX_ARGS);
    return false;
  }
  out->resize(argc);
  for (uint32_t i = 0; i < argc; i++) {
    if (!Text(argv[i], PC_ARG_SIZE, false, &(*out)[i])) {
      *why = "argument " + std::to_string(i) + " not terminated";
      return false;
    }
  }
  return true;
}

}  // namespace

bool PcParseRecord(const uint8_t *data, size_t size, PcRequest *out, std::string *why) {
  if (!data || size != sizeof(PCMsg_s)) {
    *why = "record of " + std::to_string(size) + " bytes";
    return false;
  }
  PCMsg_s msg;
  // The copy gives the struct its proper alignment, which a byte pointer does not promise.
  memcpy(&msg, data, sizeof msg);
  *out = PcRequest();
  if (!Text(msg.instance, sizeof msg.instance, true, &out->instance) ||
      !gw_valid_instance(out->instance.c_str())) {
    *why = "bad instance name";
    return false;
  }
  if (!Text(msg.process, sizeof msg.process, true, &out->process)) {
    *why = "bad process name";
    return false;
  }
  out->command = gw_get_be32(msg.command);
  switch (out->command) {
    case PC_CMD_START: {
      const auto &s = msg.u.start;
      out->flags = gw_get_be32(s.flags);
      if (!Text(s.path, sizeof s.path, true, &out->path)) {
        *why = "bad program path";
        return false;
      }
      if (!Args(s.argc, s.argv, &out->args, why)) return false;
      uint32_t count = gw_get_be32(s.pattern_count);
      if (count > PC_MAX_PATTERNS) {
        *why = "pattern count " + std::to_string(count) + " above " + std::to_string(PC_MAX_PATTERNS);
        return false;
      }
      out->patterns.resize(count);
      for (uint32_t i = 0; i < count; i++) {
        // An empty key or expression is refused as well, but whether the expression compiles is
        // not checked here.
        if (!Text(s.pattern_key[i], PC_PATTERN_KEY_SIZE, true, &out->patterns[i].key) ||
            !Text(s.pattern_expr[i], PC_PATTERN_EXPR_SIZE, true, &out->patterns[i].expression)) {
          *why = "bad report pattern " + std::to_string(i);
          return false;
        }
      }
      return true;
    }
    case PC_CMD_STOP:
    case PC_CMD_DISABLE:
      return true;
    case PC_CMD_SIGNAL: {
      uint32_t signo = gw_get_be32(msg.u.signal.signo);
      // Compared while still unsigned, so 0xffffffff is refused here instead of turning into -1 in
      // the cast below.
      if (signo < 1 || signo >= (uint32_t)SIGRTMAX + 1) {
        *why = "bad signal " + std::to_string(signo);
        return false;
      }
      out->signo = (int)signo;
      return true;
    }
    case PC_CMD_ENABLE: {
      const auto &s = msg.u.service;
      out->proto = gw_get_be32(s.proto);
      out->port = gw_get_be32(s.port);
      out->maxconn = gw_get_be32(s.maxconn);
      if (out->port < 1 || out->port > 65535) {
        *why = "bad port " + std::to_string(out->port);
        return false;
      }
      if (!Text(s.path, sizeof s.path, true, &out->path)) {
        *why = "bad program path";
        return false;
      }
      return Args(s.argc, s.argv, &out->args, why);
    }
    default:
      *why = "unsupported command " + std::to_string(out->command);
      return false;
  }
}

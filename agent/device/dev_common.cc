// Generic parameter functions, instance enumerations, response helpers and
// the instance life cycle shared by the device functions.
#include "dev_common.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

// The engine calls every parameter function through one pointer type: each
// bound here has that full signature, never fewer arguments.
static_assert(std::is_same<decltype(&dev_ktp_request_char), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_ktp_request_char_no_err), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_ktp_request_int), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_ktp_request_uint), dev_param_fn>::value, "parameter shape");
static_assert(std::is_same<decltype(&dev_ret_empty_str), dev_param_fn>::value, "parameter shape");

namespace {

// Flushed after each trace, since stdout may be buffered when it is not a terminal and a line
// would be lost if the process died.
void trace_flush() { fflush(stdout); }

// Appends the decimal number of %N% (digits between p and the closing '%').
bool expand_number(const char *digits, size_t len, const int *locate, std::string *out) {
  // With a null locate a template holding %N% fails here, while one without it still expands.
  if (len == 0 || len > 2 || !locate) return false;
  int n = 0;
  for (size_t i = 0; i < len; ++i) n = n * 10 + (digits[i] - '0');
  if (n < 1 || n > 4) return false;
  char num[24];
  snprintf(num, sizeof num, "%lld", static_cast<long long>(locate[n - 1]) - 1);
  out->append(num);
  return true;
}

// Empty text reads as 0 rather than as an error. Unsigned values go through an int with their bits
// kept: 4294967295 is held as -1, and request_int prints it with %u as 4294967295 again.
int read_int_text(const char *text, bool unsigned_value, int *out) {
  if (!text || !*text) {
    *out = 0;
    return 0;
  }
  if (unsigned_value) {
    uint32_t u = 0;
    if (dev_parse_uint(text, &u) != 0) return -1;
    *out = static_cast<int>(u);
    return 0;
  }
  return dev_parse_int(text, out);
}

// Steps of a generic call; buf/size receive the text of a get.
int generic_call(int op, void *value, int *locate, char **argv, int argc, char *buf, size_t size,
                 const char *set_text) {
  // argv[0] is the request kind, argv[1] the module and argv[2] the key, the last two as
  // templates. All three must be present for a set too, although only a get looks at the kind.
  if (!argv || argc < 3 || !argv[0] || !argv[1] || !argv[2]) {
    printf("@@@ Error Occurred !!! in file :%s  line: %d with moduleid : %s\n", __FILE__, __LINE__,
           argv && argc > 1 && argv[1] ? argv[1] : "");
    trace_flush();
    return -1;
  }
  char module[DEV_EXPAND_MAX + 1], key[DEV_EXPAND_MAX + 1];
  char extra[DEV_EXPAND_MAX + 1] = "";
  const char *filter = nullptr, *param = nullptr;
  if (dev_expand_template(argv[1], locate, module) != 0) {
    printf("@@@ Error Occurred !!! in file :%s  line: %d with moduleid : %s\n", __FILE__, __LINE__, argv[1]);
    trace_flush();
    return -1;
  }
  if (dev_expand_template(argv[2], locate, key) != 0) {
    printf("@@@ Error Occurred !!! in file :%s  line: %d with key : %s\n", __FILE__, __LINE__, argv[2]);
    trace_flush();
    return -1;
  }
  // With five arguments argv[3] tells what argv[4] is: the word filter makes it a filter, other
  // words make it the request's value.
  if (argc == 5 && argv[3] && argv[4]) {
    if (strcmp(argv[3], "filter") == 0) {
      // The module goes in front before expansion, so both parts share the DEV_EXPAND_MAX limit.
      // With module lan-0 and argv[4] ip%2%, a locate[1] of 3 gives the filter lan-0:ip2.
      std::string whole = std::string(module) + ":" + argv[4];
      if (dev_expand_template(whole.c_str(), locate, extra) != 0) {
        printf("@@@ Error Occurred !!! in file :%s  line: %d with filter string :%s\n", __FILE__, __LINE__,
               argv[4]);
        trace_flush();
        return -1;
      }
      filter = extra;
    } else {
      if (dev_expand_template(argv[4], locate, extra) != 0) {
        printf("@@@ Error Occurred !!! in file :%s  line: %d with param string :%s\n", __FILE__, __LINE__,
               argv[4]);
        trace_flush();
        return -1;
      }
      param = extra;
    }
  }
  if (op != DEV_OP_GET && op != DEV_OP_SET) {
    if (value) *static_cast<int32_t *>(value) = 0;
    return 0;
  }
  if (op == DEV_OP_SET) {
    Request_s *r = RequestGenerateHead(REQ_SET, module, key, set_text, nullptr);
    if (!r) {
      printf("@@@ RequestGenerateHead failed");
      trace_flush();
      return -1;
    }
    int rc = RequestSendNoSave(r);
    RequestFree(r);
    if (rc != REQ_OK) {
      printf("@@@ Cli set query failed : module : %s key : %s \n", module, key);
      trace_flush();
      return -1;
    }
    // By now the value is set, so an apply that could not be queued is only traced and the set
    // still returns 0.
    if (send_apply_to_module(module, "apply") != 0) {
      printf("@@@ Cli apply not queued : module : %s \n", module);
      trace_flush();
    }
    return 0;
  }
  uint32_t type;
  char query_value[DEV_EXPAND_MAX + 1];
  if (strncmp(argv[0], "get", 3) == 0) {
    type = REQ_GET;
  } else if (strncmp(argv[0], "query", 5) == 0) {
    type = REQ_QUERY;
    if (argc == 4 && argv[3]) {
      if (dev_expand_template(argv[3], locate, query_value) != 0) {
        printf("@@@ Error Occurred !!! in file :%s  line: %d with param string :%s\n", __FILE__, __LINE__,
               argv[3]);
        trace_flush();
        return -1;
      }
      param = query_value;
    }
  } else {
    printf("@@@ Request not get or query: %s %s %s\n", argv[0], module, key);
    trace_flush();
    return -1;
  }
  Request_s *r = RequestGenerateHead(type, module, key, param, filter);
  if (!r) {
    printf("@@@ RequestGenerateHead failed");
    trace_flush();
    return -1;
  }
  int rc = RequestSend(r);
  if (rc != REQ_OK) {
    printf("@@@ Request send is not OK, exit code:  %d, module : %s key : %s \n", rc, module, key);
    trace_flush();
    RequestFree(r);
    return -1;
  }
  // A reply without a value is a success with empty text, which the integer functions then read as
  // 0.
  if (r->pstResponse && r->pstResponse->value) {
    snprintf(buf, size, "%s", r->pstResponse->value);
  } else {
    printf("@@@ pstRequest->pstResponse->pcValue  is NULL, return empty string , module : %s  key : %s \n",
           module, key);
    trace_flush();
    buf[0] = '\0';
  }
  RequestFree(r);
  return 0;
}

int request_int(int op, void *value, int *locate, char **argv, int argc, bool unsigned_value) {
  if (!value) return -1;
  if (op == DEV_OP_SET) {
    char text[DEV_NUM_TEXT];
    int v = *static_cast<int *>(value);
    if (unsigned_value)
      snprintf(text, sizeof text, "%u", static_cast<unsigned>(v));
    else
      snprintf(text, sizeof text, "%d", v);
    return generic_call(op, value, locate, argv, argc, nullptr, 0, text);
  }
  char text[DEV_NUM_TEXT] = "";
  int rc = generic_call(op, value, locate, argv, argc, text, sizeof text, nullptr);
  if (rc != 0 || op != DEV_OP_GET) return rc;
  int v = 0;
  // value is assigned only after the text parsed, so a reply that is not a number leaves the
  // caller's value as it was.
  if (read_int_text(text, unsigned_value, &v) != 0) {
    printf("@@@ Not a number : %s \n", text);
    trace_flush();
    return -1;
  }
  *static_cast<int *>(value) = v;
  return 0;
}

// The orch number after prefix in name, or -1.
int number_after(const char *name, const char *prefix) {
  size_t pl = strlen(prefix);
  if (!name || strncmp(name, prefix, pl) != 0) return -1;
  const char *digits = name + pl;
  // Digits only, to the end of the name: with prefix lan- the name lan-12 gives 12, while lan-1x
  // and lan--1 give -1.
  for (const char *p = digits; *p; ++p)
    if (*p < '0' || *p > '9') return -1;
  int n = 0;
  // INT_MAX is refused because enumerate may add 1 to the result, which would overflow.
  if (dev_parse_int(digits, &n) != 0 || n < 0 || n == INT_MAX) return -1;
  return n;
}

} // namespace

// Works in a string and copies to out at the very end, so a failed expansion leaves out untouched.
// A % has no literal form: it must open a %N%. With locate[1] at 4, port%2% becomes port3.
int dev_expand_template(const char *tmpl, const int *locate, char *out) {
  if (!tmpl || !out) return -1;
  std::string text;
  for (const char *p = tmpl; *p;) {
    if (*p != '%') {
      text.push_back(*p++);
      continue;
    }
    const char *d = p + 1;
    const char *e = d;
    while (*e >= '0' && *e <= '9') ++e;
    if (*e != '%' || !expand_number(d, static_cast<size_t>(e - d), locate, &text)) return -1;
    p = e + 1;
    if (text.size() > DEV_EXPAND_MAX) return -1;
  }
  if (text.size() > DEV_EXPAND_MAX) return -1;
  memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

int dev_ktp_request_char(int op, void *value, int *locate, char **argv, int argc) {
  if (!value) return -1;
  if (op == DEV_OP_SET)
    return generic_call(op, value, locate, argv, argc, nullptr, 0, static_cast<const char *>(value));
  return generic_call(op, value, locate, argv, argc, static_cast<char *>(value), DEV_VALUE_SIZE, nullptr);
}

// Turns a failure into 0, for sets as well as gets. generic_call writes no text when it fails, so
// value then keeps what the caller had in it.
int dev_ktp_request_char_no_err(int op, void *value, int *locate, char **argv, int argc) {
  int rc = dev_ktp_request_char(op, value, locate, argv, argc);
  return rc < 0 ? 0 : rc;
}

int dev_ktp_request_int(int op, void *value, int *locate, char **argv, int argc) {
  return request_int(op, value, locate, argv, argc, false);
}

int dev_ktp_request_uint(int op, void *value, int *locate, char **argv, int argc) {
  return request_int(op, value, locate, argv, argc, true);
}

int dev_ret_empty_str(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_SET) return -1;
  if (!value) return -1;
  if (op == DEV_OP_GET)
    static_cast<char *>(value)[0] = '\0';
  else
    *static_cast<int32_t *>(value) = 0;
  return 0;
}

// Returns 0 in every case; a failed query and an empty class both leave 0 in count, so a caller
// cannot tell them apart. Entries are counted without checking their names.
int get_devmgr_instance_count(int *count, const char *cls) {
  if (!count) return 0;
  *count = 0;
  Request_s *r = cls ? get_trnx_response_from_manager("devmgr-0", REQ_QUERY, "inst_list", cls, nullptr) : nullptr;
  if (!r) {
    printf("@@@ Count devmgr object query failed : %s\n", cls ? cls : "");
    trace_flush();
    return 0;
  }
  for (Response_s *e = r->pstResponse; e; e = e->next) ++*count;
  RequestFree(r);
  return 0;
}

// The instances of cls as numbers after prefix, plus add. An answer
// without entries fails unless empty_ok (a table's list, where it is the
// empty list); a request orch did not answer always fails.
static int enumerate(int *numbers, int *count, const char *cls, const char *prefix, int add, bool empty_ok = false) {
  if (!numbers) return -1;
  for (int i = 0; i < DEV_INST_SLOTS; ++i) numbers[i] = 0;
  Request_s *r = nullptr;
  if (cls && prefix) {
    // The two paths differ in what an empty answer means: the first treats it as a failure, the
    // second fails only when the request cannot be built or its send is not REQ_OK.
    if (!empty_ok) {
      r = get_trnx_response_from_manager("devmgr-0", REQ_QUERY, "inst_list", cls, nullptr);
    } else if ((r = RequestGenerateHead(REQ_QUERY, "devmgr-0", "inst_list", cls, nullptr)) && RequestSend(r) != REQ_OK) {
      RequestFree(r);
      r = nullptr;
    }
  }
  if (!r) {
    printf("@@@ Count devmgr query failed for : %s \n", cls ? cls : "");
    trace_flush();
    return -1;
  }
  int slot = 0;
  for (Response_s *e = r->pstResponse; e && slot < DEV_INST_SLOTS; e = e->next) {
    int n = e->value ? number_after(e->value, prefix) : -1;
    if (n < 0) continue;
    numbers[slot++] = n + add;
    if (count) ++*count;
  }
  RequestFree(r);
  return 0;
}

// count may be null; otherwise it is raised by the entries found, so it must start at 0. It is
// also what tells id 0 from an unused slot, as both are stored as 0.
int get_devmgr_instance_ids(int *numbers, int *count, const char *cls, const char *prefix) {
  return enumerate(numbers, count, cls, prefix, 0);
}

// Adds 1 to orch's numbers for the instance list: lan-0 is listed as 1, which leaves 0 for unused
// slots.
int get_devmgr_instance_list(int *numbers, const char *cls, const char *prefix) {
  return enumerate(numbers, nullptr, cls, prefix, 1);
}

int read_devmgr_instance_ids(int *numbers, int *count, const char *cls, const char *prefix) {
  if (!count) return -1;
  *count = 0;
  return enumerate(numbers, count, cls, prefix, 0, true);
}

// On success the request passes to the caller, who must free it; the reply lives in it. With
// unchecked non-zero a reply without a value is returned too.
Request_s *get_response_from_manager(const char *module, const char *key, const char *filter, int unchecked) {
  Request_s *r = RequestGenerateHead(REQ_QUERY, module, key, nullptr, filter);
  if (!r) return nullptr;
  if (RequestSend(r) == REQ_OK && (unchecked || (r->pstResponse && r->pstResponse->value))) return r;
  RequestFree(r);
  return nullptr;
}

int get_value_from_response(Request_s *request, char *text) {
  if (!request || !text || !request->pstResponse || !request->pstResponse->value ||
      !request->pstResponse->value[0]) {
    RequestFree(request);
    return -1;
  }
  strcpy(text, request->pstResponse->value);
  RequestFree(request);
  return 0;
}

// Appends as much as fits and returns 0 even when the value was cut or dropped. With size 8, text
// abc and value wxyz, the separator takes used from 3 to 4, 3 more characters fit, and text ends
// as abc,wxy.
int append_response_n(char *text, const Response_s *entry, int size, char separator) {
  if (!text || !entry || !entry->value || !entry->value[0] || size <= 0) return -1;
  size_t room = static_cast<size_t>(size);
  size_t used = strnlen(text, room);
  if (used >= room - 1) return 0;
  if (used > 0) {
    text[used++] = separator;
    text[used] = '\0';
  }
  // The value is cut to size - 1, and the whole never passes the end.
  size_t take = strnlen(entry->value, room - 1);
  if (take > room - 1 - used) take = room - 1 - used;
  memcpy(text + used, entry->value, take);
  text[used + take] = '\0';
  return 0;
}

int append_response(char *text, const Response_s *entry) { return append_response_n(text, entry, 32, ','); }

int dev_create_inst(const char *cls, char *name, int size) {
  if (!cls || !name || size <= 0) return -1;
  Request_s *r = get_trnx_response_from_manager("devmgr-0", REQ_COMMAND, "create_inst", cls, nullptr);
  if (!r) return -1;
  std::string prefix = std::string(cls) + "-";
  int n = number_after(r->pstResponse->value, prefix.c_str());
  // snprintf returns the full length, so a name cut by size turns into -1: bridge_vlan-3 has 13
  // characters and needs size 14. A caller thus gets no shortened name with a valid number.
  if (n >= 0 && snprintf(name, static_cast<size_t>(size), "%s", r->pstResponse->value) >= size) n = -1;
  RequestFree(r);
  return n;
}

// Builds a single chain: for names a and b it is commit a, commit b, save, end a, end b, start a,
// start b. The head already carries the first commit, hence the loop from 1.
int dev_commit_insts(const char *const *names, int count) {
  if (!names || count <= 0) return -1;
  Request_s *chain = RequestGenerateHead(REQ_COMMAND, "cfgmgr-0", "commit", names[0], nullptr);
  if (!chain) return -1;
  int bad = 0;
  for (int i = 1; i < count; ++i) bad |= RequestAdd(chain, REQ_COMMAND, "cfgmgr-0", "commit", names[i], nullptr);
  bad |= RequestAdd(chain, REQ_COMMAND, "cfgmgr-0", "save", nullptr, nullptr);
  for (int i = 0; i < count; ++i)
    bad |= RequestAdd(chain, REQ_COMMAND, "cfgmgr-0", "end_transaction", names[i], nullptr);
  for (int i = 0; i < count; ++i) bad |= RequestAdd(chain, REQ_COMMAND, "devmgr-0", "start_inst", names[i], nullptr);
  // If one part could not be added, nothing is sent, so orch is not given half a sequence.
  int rc = bad ? -1 : (RequestSend(chain) == REQ_OK ? 0 : -1);
  RequestFree(chain);
  return rc;
}

// Stop and delete travel in one request here, whereas dev_remove_inst sends them apart and judges
// each status. Without an owner no commit or save is added.
int dev_delete_inst(const char *name, const char *owner) {
  if (!name) return -1;
  Request_s *chain = RequestGenerateHead(REQ_COMMAND, "devmgr-0", "stop_inst", name, nullptr);
  if (!chain) return -1;
  int bad = RequestAdd(chain, REQ_COMMAND, "devmgr-0", "delete_inst", name, nullptr);
  if (owner) {
    bad |= RequestAdd(chain, REQ_COMMAND, "cfgmgr-0", "commit", owner, nullptr);
    bad |= RequestAdd(chain, REQ_COMMAND, "cfgmgr-0", "save", nullptr, nullptr);
  }
  int rc = bad ? -1 : (RequestSend(chain) == REQ_OK ? 0 : -1);
  RequestFree(chain);
  return rc;
}

int dev_send_command(const char *module, const char *key, const char *value) {
  Request_s *r = RequestGenerateHead(REQ_COMMAND, module, key, value, nullptr);
  if (!r) return -1;
  int rc = RequestSend(r);
  RequestFree(r);
  if (rc == REQ_OK) return 0;
  int status = RequestLastStatus();
  // A refusal with status 0 becomes -1, so 0 is returned for a completed exchange only.
  return rc == REQ_ERR_STATUS && status != 0 ? status : -1;
}

int dev_remove_inst(const char *name, int stop) {
  if (!name) return -1;
  bool gone = false;
  if (stop) {
    int rc = dev_send_command("devmgr-0", "stop_inst", name);
    if (rc == 2) gone = true;  // no such instance
    else if (rc != 0 && rc != 3) return -1;
  }
  int rc = dev_send_command("devmgr-0", "delete_inst", name);
  // Status 1 passes only when the stop reported 2: stop 2 then delete 1 gives 0, stop 3 then
  // delete 1 gives -1. When no stop was asked for, gone stays false and 1 is a failure.
  return rc == 0 || (rc == 1 && gone) ? 0 : -1;
}

int dev_noti_source(void *value, const char *module, const char *key) {
  if (!value || !module || !key) return -1;
  auto *src = static_cast<dev_noti_sources *>(value);
  char **texts = static_cast<char **>(calloc(2, sizeof(char *)));
  if (!texts) return -1;
  texts[0] = strdup(module);
  texts[1] = strdup(key);
  if (!texts[0] || !texts[1]) {
    free(texts[0]);
    free(texts[1]);
    free(texts);
    return -1;
  }
  // From here the array and both strings belong to the record's holder; no pointer to them is
  // kept.
  src->count = 1;
  src->texts = texts;
  return 0;
}

// No line feed is added; the caller's text must bring its own.
void dev_say(const char *text) {
  fputs(text, stdout);
  fflush(stdout);
}

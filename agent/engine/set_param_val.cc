// SetParameterValues, and the calls of parameter and object functions by
// name, one at a time.
#include "set_param_val.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dev_bind.h"
#include "cpe_task_list.h"
#include "dev_func.h"
#include "download.h"
#include "event.h"
#include "init.h"
#include "logger.h"
#include "qbuf.h"
#include "redact.h"
#include "soap.h"
#include "TRF_param.h"

sem_t dev_func_sem;

namespace {

constexpr char kLogSource[] = "set_param_val";
constexpr size_t kMaxFuncName = 31;

// dev_func_sem exists before main runs, so before any thread can call.
const int dev_func_sem_ready = sem_init(&dev_func_sem, 0, 1);

}  // namespace

int call_dev_func(const char *name, int op, void *value, int *locate) {
  if (!name || dev_func_sem_ready != 0) return -1;
  const char *hash = strchr(name, '#');
  size_t len = hash ? static_cast<size_t>(hash - name) : strlen(name);
  if (len > kMaxFuncName) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Function name length must <= %d function name %s!\n",
              static_cast<int>(kMaxFuncName), name);
    return -1;
  }
  std::string fname(name, len);
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(fname.c_str(), &err);
  if (!fn) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "ERROR : %s\n", err);
    return -1;
  }

  char *args = nullptr;
  char **argv = nullptr;
  int argc = 0;
  if (hash) {
    args = strdup(hash + 1);
    if (!args) return -1;
    argv = Tokenize(args, '#', &argc, nullptr);
    if (!argv) {
      free(args);
      return -1;
    }
  }

  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  int rc = reinterpret_cast<dev_param_fn>(fn)(op, value, locate, argv, argc);
  sem_post(&dev_func_sem);

  free(argv);
  free(args);
  return rc;
}

// ---------------------------------------------------------------- SetParameterValues

namespace {

// One requested parameter: its elements, its node, the converted value and
// its fault (0 none).
struct param_entry {
  mxml_node_t *name;
  mxml_node_t *value;
  TR_param *param;
  int fault;
  int32_t number;  // 'b', 'i', 'u'
  int kept;        // DEV_SET_DEFERRED or DEV_SET_LAST while its set keeps the value, else 0
  bool written;    // its value is written (a kept one once judged)
  bool restorable; // its value before, read for putting it back
  std::string old_text;
  int32_t old_number;
};

std::vector<param_entry> param_struct;
int param_struct_num;
mxml_node_t *pk;
uint16_t setparamval_status;
uint16_t setparamval_fault_flag;
// A set, or its check, answered 3: a diagnostics run ended at once.
bool diagnostics_done;

void free_param_struct() {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "param struct num : %d\n", param_struct_num);
  param_struct.clear();
  param_struct.shrink_to_fit();
  param_struct_num = 0;
}

// Type names of a request's xsi:type and the tree's letters.
char type_letter(const char *name) {
  static const struct {
    const char *name;
    char letter;
  } kTypes[] = {{"string", 's'},   {"unsignedInt", 'u'}, {"int", 'i'},          {"boolean", 'b'},
                {"dateTime", 'd'}, {"base64", 'B'},      {"base64Binary", 'B'}};
  for (const auto &t : kTypes)
    if (strcmp(name, t.name) == 0) return t.letter;
  return 0;
}

// The announced array size of ParameterList, or -1.
int array_size(mxml_node_t *list) {
  const char *type = attr_part(list, ":arrayType");
  const char *open = type ? strchr(type, '[') : nullptr;
  if (!open || !strchr(open, ']')) return -1;
  char *end = nullptr;
  long n = strtol(open + 1, &end, 10);
  if (end == open + 1 || n < 0 || n > INT32_MAX) return -1;
  return static_cast<int>(n);
}

// Parsing; false when the request cannot be answered.
bool parse_request(mxml_node_t *method) {
  for (mxml_node_t *c = child_element(method, nullptr); c; c = next_element(c, nullptr)) {
    const char *name = mxmlGetElement(c);
    if (strstr(name, "ParameterList")) {
      int n = array_size(c);
      if (n < 0) return false;
      // Only the structs present count, however many were announced.
      for (mxml_node_t *s = child_element(c, "ParameterValueStruct"); s && int(param_struct.size()) < n;
           s = next_element(s, "ParameterValueStruct"))
        param_struct.push_back(
            param_entry{child_element(s, "Name"), child_element(s, "Value"), nullptr, 0, 0, 0, false, false, {}, 0});
      param_struct_num = static_cast<int>(param_struct.size());
    } else if (strstr(name, "ParameterKey")) {
      pk = c;
    }
  }
  return true;
}

// A dateTime the way the schema writes it and nothing after it:
// YYYY-MM-DDThh:mm:ss, optional fractional seconds, optional Z or +hh:mm.
// The time conversion reads only the first 19 characters, and a stored
// text with more behind them would be read back as no dateTime.
bool datetime_shape(const char *t) {
  auto digits = [](const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (!isdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
  };
  if (strlen(t) < 19 || !digits(t, 4) || t[4] != '-' || !digits(t + 5, 2) || t[7] != '-' || !digits(t + 8, 2) ||
      t[10] != 'T' || !digits(t + 11, 2) || t[13] != ':' || !digits(t + 14, 2) || t[16] != ':' || !digits(t + 17, 2))
    return false;
  const char *p = t + 19;
  if (*p == '.') {
    if (!isdigit(static_cast<unsigned char>(*++p))) return false;
    while (isdigit(static_cast<unsigned char>(*p))) p++;
  }
  if (*p == 'Z') return p[1] == '\0';
  if (*p == '+' || *p == '-') {
    // An offset of at most 14:00, as the schema allows.
    if (strlen(p) != 6 || !digits(p + 1, 2) || p[3] != ':' || !digits(p + 4, 2)) return false;
    const int h = (p[1] - '0') * 10 + (p[2] - '0'), m = (p[4] - '0') * 10 + (p[5] - '0');
    return m <= 59 && (h < 14 || (h == 14 && m == 0));
  }
  return *p == '\0';
}

// Converts the value text by the parameter's type; 0 or the fault.
int convert_value(param_entry &e) {
  const char *text = element_text(e.value);
  const char type = e.param->type;
  if (!text[0] && type != 's' && type != 'B') return 9007;
  switch (type) {
    case 'b':
      if (strcmp(text, "true") == 0 || strcmp(text, "1") == 0) {
        e.number = 1;
      } else if (strcmp(text, "false") == 0 || strcmp(text, "0") == 0) {
        e.number = 0;
      } else {
        return 9007;
      }
      return 0;
    case 'd': {
      long long secs = 0;
      return datetime_shape(text) && strtimetosec(text, &secs) != STRTIME_FAIL ? 0 : 9007;
    }
    case 'i':
    case 'u':
      return check_int_value(type == 'i', text, &e.number) == 0 ? 0 : 9007;
    case 's':
    case 'B':
      return 0;
    default:
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Don't support this data type\n");
      return 9002;
  }
}

// Every check of one entry, conversions included, so that a request with a
// bad value changes nothing; 0 or the fault.
int validate(param_entry &e) {
  const char *name = e.name ? element_text(e.name) : "";
  if (!name[0]) return 9005;
  size_t len = strlen(name);
  if (name[len - 1] == '.') return 9005;
  renew_tables(name, false);
  e.param = parameter_search(name);
  if (!e.param) return 9005;
  if (const char *type = e.value ? attr_part(e.value, ":type") : nullptr) {
    const char *colon = strchr(type, ':');
    char letter = type_letter(colon ? colon + 1 : type);
    if (!letter) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Don't support this data type\n");
      return 9006;
    }
    if (letter != e.param->type) return 9006;
  }
  if (e.param->rw == 0) return 9008;
  return convert_value(e);
}

bool number_type(char t) { return t == 'b' || t == 'i' || t == 'u'; }

bool is_config_file(const TR_param *prm) { return prm->type == 's' && strstr(prm->name, "ConfigFile"); }

// A value that can be read back and set again: not write-only, not a
// configuration restore, and no secret (a secret reads as empty, and
// writing that back would clear it).
bool restorable_param(const TR_param *prm) {
  return prm->rw != 1 && !is_config_file(prm) && !param_is_secret(prm->name);
}

// The set call of one parameter with a value of its type; the device
// function's result.
int call_setter(TR_param *prm, const char *text, int32_t *number) {
  void *value = number_type(prm->type) ? static_cast<void *>(number) : const_cast<char *>(text);
  const char *fn = prm->set_func ? prm->set_func : prm->dev_func;
  return call_dev_func(fn, DEV_OP_SET, value, prm->parent ? prm->parent->locate : nullptr);
}

bool kept_code(int rc) { return rc == DEV_SET_DEFERRED || rc == DEV_SET_LAST; }

// A set function's refusal as the parameter's fault (0: taken, or kept).
int fault_of(int rc) {
  if (rc == 0 || rc == 1 || rc == 2 || kept_code(rc)) return 0;
  return rc == -2 ? 9007 : 9002;
}

// The second call of a set that kept its value: holds 1 judges and writes
// it (with the request's other kept values), 0 drops it.
int finish_kept(param_entry &e, int holds) {
  const char *fn = e.param->set_func ? e.param->set_func : e.param->dev_func;
  int arg = holds;
  return call_dev_func(fn, DEV_OP_DONE, &arg, e.param->parent ? e.param->parent->locate : nullptr);
}

// Drops what the sets of the request kept and no judgement wrote.
void drop_kept() {
  for (param_entry &e : param_struct)
    if (e.kept) {
      finish_kept(e, 0);
      e.kept = 0;
    }
}

// The device layer's check of values, nothing stored (dev_set_probe):
// absent from a device table that has none.
int probe(int on) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup("dev_set_probe", &err);
  if (!fn) return -1;
  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  int rc = reinterpret_cast<int (*)(int)>(fn)(on);
  sem_post(&dev_func_sem);
  return rc;
}

// The apply list's length (dev_apply_mark), or with mark >= 0 the entries
// after it dropped (dev_apply_drop); -1 without them.
int apply_list(int mark) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(mark < 0 ? "dev_apply_mark" : "dev_apply_drop", &err);
  if (!fn) return -1;
  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  int rc = mark < 0 ? reinterpret_cast<int (*)(void)>(fn)() : reinterpret_cast<int (*)(int)>(fn)(mark);
  sem_post(&dev_func_sem);
  return rc;
}

// The check of every value by its set function with nothing stored, the
// kept values judged together, then dropped; each entry's fault (0 none).
// A configuration text is read as the restore would read it.
void check_values() {
  for (param_entry &e : param_struct) {
    if (e.fault) continue;
    if (is_config_file(e.param)) {
      e.fault = dev_check_config(element_text(e.value));
      continue;
    }
    int32_t number = e.number;
    int rc = call_setter(e.param, element_text(e.value), &number);
    if (kept_code(rc)) e.kept = rc;
    if (rc == 3) diagnostics_done = true;
    e.fault = fault_of(rc);
  }
  for (param_entry &e : param_struct)
    if (e.kept) e.fault = fault_of(finish_kept(e, 1));
  drop_kept();
}

// A configuration file replaces the whole configuration, and a value set
// beside it would be lost to it: such a request is refused, every other
// value named with 9003 (a fault of its own kept).
void refuse_beside_config() {
  const param_entry *config = nullptr;
  for (const param_entry &e : param_struct)
    if (e.param && is_config_file(e.param)) {
      config = &e;
      break;
    }
  if (!config) return;
  for (param_entry &e : param_struct)
    if (&e != config && !e.fault) e.fault = 9003;
}

// Reads the value an entry has before it is set; false when it cannot be
// put back (write-only, a configuration restore, or unreadable).
bool read_old(param_entry &e) {
  TR_param *prm = e.param;
  if (!restorable_param(prm)) return false;
  int *locate = prm->parent ? prm->parent->locate : nullptr;
  if (number_type(prm->type)) return call_dev_func(prm->dev_func, DEV_OP_GET, &e.old_number, locate) == 0;
  std::vector<char> buf(DEV_VALUE_SIZE, '\0');
  if (call_dev_func(prm->dev_func, DEV_OP_GET, buf.data(), locate) != 0) return false;
  buf[DEV_VALUE_SIZE - 1] = '\0';
  e.old_text = buf.data();
  return true;
}

// The result of a set or of the writing of a kept value; 0 or the fault.
// tasks: what a written value asks for once the whole request holds.
int take_result(param_entry &e, int rc, std::vector<const char *> &tasks) {
  if (kept_code(rc)) {
    e.kept = rc;
    return 0;
  }
  if (rc == 1) {
    tasks.push_back("dev_reboot");
  } else if (rc == 2) {
    tasks.push_back("dev_diagnostic");
  } else if (rc == 3) {
    diagnostics_done = true;
  }
  int fault = fault_of(rc);
  e.written = fault == 0;
  return fault;
}

// The set call of one entry; 0 or the fault.
int set_entry(param_entry &e, std::vector<const char *> &tasks) {
  TR_param *prm = e.param;
  const char *text = element_text(e.value);
  if (is_config_file(prm)) {
    int rc = dev_restore_config(text);
    // Only a configuration orch took stops this session's save.
    if (rc == 1) giDontStoreConfig = 1;
    return take_result(e, rc, tasks);
  }
  return take_result(e, call_setter(prm, text, &e.number), tasks);
}

// Puts back, latest first, what a failed request had written: a value by
// its set with the value read before, a value kept to be judged with
// others by the same, judged again. What was written last (a secret, a
// configuration, a value whose write does more than store) is not.
void put_back() {
  std::vector<param_entry *> rejudge;
  for (auto it = param_struct.rbegin(); it != param_struct.rend(); ++it) {
    if (!it->written || !it->restorable) continue;
    int rc = call_setter(it->param, it->old_text.c_str(), &it->old_number);
    if (rc == DEV_SET_DEFERRED) {
      rejudge.push_back(&*it);
    } else if (rc != 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s could not be put back\n", it->param->name);
    }
  }
  for (param_entry *e : rejudge)
    if (finish_kept(*e, 1) != 0) AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s could not be put back\n", e->param->name);
}

// Writes every checked entry, all or nothing, in this order: the values
// that can be put back, in request order (a value kept by its set waits);
// a configuration file; the values kept to be judged together; the values
// that cannot be put back (secrets); last the values whose write does more
// than store. On the first failure what was written is put back, the kept
// values dropped and the apply commands the request queued dropped; the
// tasks and events of the request are queued only once it holds.
void set_all() {
  const int mark = apply_list(-1);
  std::vector<const char *> tasks;
  param_entry *failed = nullptr;
  auto set = [&](param_entry &e) {
    if (!failed && (e.fault = set_entry(e, tasks))) failed = &e;
  };
  auto judge = [&](param_entry &e, int kind) {
    if (failed || e.kept != kind) return;
    e.kept = 0;
    if ((e.fault = take_result(e, finish_kept(e, 1), tasks))) failed = &e;
    // Nothing comes after the last ones that could want them back.
    if (kind == DEV_SET_LAST) e.restorable = false;
  };
  for (param_entry &e : param_struct)
    if (restorable_param(e.param)) {
      e.restorable = read_old(e);
      set(e);
    }
  for (param_entry &e : param_struct)
    if (is_config_file(e.param)) set(e);
  for (param_entry &e : param_struct) judge(e, DEV_SET_DEFERRED);
  for (param_entry &e : param_struct)
    if (!restorable_param(e.param) && !is_config_file(e.param)) {
      set(e);
      judge(e, DEV_SET_DEFERRED);
    }
  for (param_entry &e : param_struct) judge(e, DEV_SET_LAST);
  if (!failed) {
    for (const char *task : tasks) {
      if (strcmp(task, "dev_reboot") == 0) setparamval_status = 1;
      if (add_task_list(task, nullptr) != 0) AGENT_LOG(KIND_ERR, MOD_HANDLER, "add task list error\n");
    }
    return;
  }
  setparamval_fault_flag = 1;
  drop_kept();
  put_back();
  if (mark >= 0) apply_list(mark);
}

int build_reply() {
  if (setparamval_fault_flag) {
    mxml_node_t *fault = gen_method_fault(xmlroot, "SetParameterValues", 9003);
    if (!fault) return -1;
    for (const param_entry &e : param_struct) {
      if (e.fault == 0) continue;
      if (!gen_para_fault(fault, "SetParameterValues", e.name ? element_text(e.name) : "", e.fault)) return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Gen fault response success\n");
    return 0;
  }
  mxml_node_t *m = gen_soap_frame("SetParameterValuesResponse");
  if (!m || !text_child(m, "Status", setparamval_status ? "1" : "0")) return -1;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "generate response success\n");
  return 0;
}

}  // namespace

int check_param_key(const char *key) {
  if (probe(1) != 0) return 0;
  int rc = call_dev_func(pk_dev_func, DEV_OP_SET, const_cast<char *>(key ? key : ""), nullptr);
  probe(0);
  return rc == -2 ? 9007 : 0;
}

int check_int_value(bool is_signed, const char *text, int32_t *out) {
  const char *s = text ? text : "";
  if (is_signed) {
    const char *d = (*s == '-' || *s == '+') ? s + 1 : s;
    if (!isdigit(static_cast<unsigned char>(*d))) return -1;
    for (const char *c = d; *c; c++)
      if (!isdigit(static_cast<unsigned char>(*c))) return -1;
    errno = 0;
    long long v = strtoll(s, nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -1;
    *out = static_cast<int32_t>(v);
    return 0;
  }
  // Digits only, the whole text: "abc" or "12x" read as 0 or 12 would set
  // a value the ACS never sent.
  if (!isdigit(static_cast<unsigned char>(*s))) return -1;
  unsigned long long v = 0;
  for (const char *c = s; *c; c++) {
    if (!isdigit(static_cast<unsigned char>(*c))) return -1;
    v = v * 10 + unsigned(*c - '0');
    if (v > UINT32_MAX) return -1;
  }
  uint32_t u = static_cast<uint32_t>(v);
  memcpy(out, &u, sizeof u);
  return 0;
}

int process_set_param_val(mxml_node_t *method) {
  free_param_struct();
  pk = nullptr;
  setparamval_status = 0;
  setparamval_fault_flag = 0;
  diagnostics_done = false;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "start process set parameter value\n");
  if (!parse_request(method)) {
    free_param_struct();
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "finished get param name and value\n");
  // A configuration restore due at the session's end (or handed to orch in
  // it) would replace what this request wrote: refused whole, before any
  // check, so nothing is written and the ParameterKey stays.
  if (config_restore_pending()) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "A configuration restore is pending: nothing is set\n");
    free_param_struct();
    return gen_method_fault(xmlroot, "SetParameterValues", 9001) ? 0 : -1;
  }

  // Every value is checked before any is set: the engine's checks first,
  // then the device layer's (orch's handlers included) with nothing stored,
  // so that a fault names every parameter in error. A request refused there
  // writes nothing.
  for (param_entry &e : param_struct) e.fault = validate(e);
  const char *key = pk ? element_text(pk) : "";
  if (probe(1) == 0) {
    check_values();
    probe(0);
  }
  refuse_beside_config();
  bool refused = false;
  for (param_entry &e : param_struct)
    if (e.fault) refused = true;
  // A ParameterKey that cannot be stored refuses the request as well.
  if (!refused && check_param_key(key) != 0) refused = true;
  if (refused) {
    setparamval_fault_flag = 1;
  } else {
    set_all();
    if (!setparamval_fault_flag) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Set parameter value\n");
      giSetPerformed = 1;
      call_dev_func(pk_dev_func, DEV_OP_SET, const_cast<char *>(key), nullptr);
    }
  }
  if (diagnostics_done && add_event(EV_DIAGNOSTICS_COMPLETE, "") == 0) sem_post(&SEM_INFORM);
  int rc = build_reply();
  free_param_struct();
  return rc;
}

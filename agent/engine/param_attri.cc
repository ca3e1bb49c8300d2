// Notification attributes: attri.conf, noti.conf and the "noti" marks that
// make orch report changes of the notified parameters.
#include "param_attri.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "asd.h"
#include "dev_bind.h"
#include "fileio.h"
#include "gw/be.h"
#include "logger.h"
#include "qbuf.h"
#include "set_param_val.h"
#include "settings.h"
#include "soap.h"

// Keeps the notification level and access list of parameters in step between the tree, attri.conf,
// noti.conf and the marks held by orch. The set request runs in two passes: the first checks each
// struct and resolves its path, the second changes the tree and stores each difference through
// handle_conf. After that init_noti clears the old marks and walks the tree, which rewrites
// noti.conf, sets the marks anew and recounts g_noti_count. The get request only reads the tree
// and builds its answer while walking. The two counters are plain globals shared by the walk and
// the set request.
int g_noti_count;
// Net number of parameters that the partial paths of the current request would switch on (plus) or
// off (minus). It is set to 0 at the start of the check pass and is not applied to g_noti_count,
// which is recounted instead.
int g_noti_delta;

namespace {

constexpr char kLogSource[] = "param_attri";

// Returns the index of the first record with exactly this path, or -2; -1 is kept free for an
// unreadable file in param_in_attri_conf.
int find_record(const std::vector<TR_param_attr> &records, const char *path) {
  for (size_t i = 0; i < records.size(); i++)
    if (strcmp(records[i].name, path) == 0) return static_cast<int>(i);
  return -2;
}

// ---------------------------------------------------------------- noti.conf

dev_cmd_fn find_sender() {
  const char *err = nullptr;
  // The function is looked up by name at run time, so it can be absent; callers must test for null
  // before they send anything.
  dev_fn_ptr fn = devbind::lookup(dev_ktpsendcmd_func, &err);
  if (!fn) AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s", err);
  return reinterpret_cast<dev_cmd_fn>(fn);
}

// The text that stands for %N (pct points at the '%'), with the number of
// characters after the '%' it takes (the digit, and a '+'). False when the
// '%' is not followed by a level digit 1 to 4.
bool substitute(const char *pct, const TR_param *p, std::string &text, size_t &used) {
  // A '%' at the end of the text gives a level below 1 from the closing NUL, so pct[2] is read
  // only when a digit precedes it.
  int level = pct[1] - '0';
  if (level < 1 || level > 4) return false;
  bool plus = pct[2] == '+';
  used = plus ? 2 : 1;
  // With range_base 5 the offset is 4, so instance 5 becomes 5 - 1 - 4 = 0, the first of its
  // range. A range_base of 0 means no offset.
  int offset = p->range_base != 0 ? p->range_base - 1 : 0;
  // Without a '+' the number is lowered by one: locate 3 gives "2" for "%1" and "3" for "%1+". The
  // digit selects the level, so "%2" uses locate[1].
  int v = p->parent->locate[level - 1] - (plus ? 0 : 1) - offset;
  // orch numbers instances from 0: one digit, or the decimal number past 9;
  // a character of value 0 (or below) means no substitution.
  if (v > 9)
    text = std::to_string(v);
  else if ('0' + v > 0)
    text.assign(1, static_cast<char>('0' + v));
  else
    text.clear();
  return true;
}

// An instance word: the text before the '%' and the substitute.
std::string instance_word(const std::string &w, const TR_param *p) {
  // Text after the placeholder is dropped: "wan%1x" with substitute "2" becomes "wan2". A word
  // without a valid placeholder is returned unchanged.
  size_t pct = w.find('%');
  std::string sub;
  size_t used = 0;
  if (pct == std::string::npos || !substitute(w.c_str() + pct, p, sub, used)) return w;
  return w.substr(0, pct) + sub;
}

// A key: the text before the '%', the substitute, and the text after a
// second '%' when one follows.
std::string key_word(const std::string &k, const TR_param *p) {
  size_t pct = k.find('%');
  std::string sub;
  size_t used = 0;
  if (pct == std::string::npos || !substitute(k.c_str() + pct, p, sub, used)) return k;
  std::string out = k.substr(0, pct);
  if (sub.empty()) return out;
  out += sub;
  // The search starts behind the digit and the optional '+'. For "a%1%b" with substitute "2", pct
  // is 1 and used is 1, so it starts at index 3, finds the second '%' there and the result is
  // "a2b".
  size_t second = k.find('%', pct + 1 + used);
  if (second != std::string::npos) out += k.substr(second + 1);
  return out;
}

// State of one pass over the tree: the noti.conf lines gathered so far and the function that sends
// the marks. The file is written once, after the walk.
struct NotiPass {
  std::string text;
  dev_cmd_fn sender;
};

bool add_attribute(NotiPass &np, const std::string &inst, const std::string &key, int noti) {
  // The argument is one blank-separated text, such as "wan0 ip noti=2", so the level travels
  // together with the instance and the key.
  std::string value = inst + " " + key + " noti=" + std::to_string(noti);
  if (np.sender("cfgmgr-0", "add_attribute", value.c_str()) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor device func fail!\n");
    return false;
  }
  return true;
}

// The lines of one parameter; false when orch refused a mark.
bool param_lines(TR_param *p, const std::string &path, NotiPass &np) {
  if (p->noti <= 0) return true;
  // Counted before noti_op is looked at, so a notified parameter without any noti_op still counts
  // towards the limit tested in process_set_para_attr.
  g_noti_count++;
  if (!p->noti_op) return true;
  // Tokenize takes a writable buffer, so it is given a copy and p->noti_op stays whole for the
  // next pass. The copy has to outlive the use of words.
  std::string ops = p->noti_op;
  int n = 0;
  char **words = Tokenize(&ops[0], ':', &n, nullptr);
  if (!words) return true;
  std::string kind = words[0];
  bool ok = true;
  // A lone kind such as "cfg" names no source itself; the device function of the parameter
  // supplies them as pairs, with texts[2 * i] and texts[2 * i + 1] forming pair i.
  if (n == 1) {
    dev_noti_sources src{0, nullptr};
    (void)call_dev_func(p->dev_func, DEV_OP_NOTI, &src, p->parent->locate);
    for (int i = 0; i < src.count && src.texts; i++) {
      const char *a = src.texts[2 * i] ? src.texts[2 * i] : "";
      const char *b = src.texts[2 * i + 1] ? src.texts[2 * i + 1] : "";
      // After a refused mark the loop adds nothing more, but the function still runs on to the
      // code that releases the texts.
      if (!ok) continue;
      if (kind == "cfg") {
        np.text += "cfg " + std::string(a) + " " + b + " " + path + "\n";
        // Only cfg sources get a mark from orch; evt and generic sources are just listed in the
        // file.
        ok = add_attribute(np, a, b, p->noti);
      } else if (kind == "evt") {
        np.text += "evt " + std::string(a) + " " + b + " " + path + "\n";
      } else if (kind == "generic") {
        np.text += "generic " + std::string(a) + " " + b + " " + path + "\n";
      }
    }
    // The texts and their array are owned by this function once the device function has filled
    // src, so they are freed here on success and after a refused mark alike.
    for (int i = 0; i < 2 * src.count && src.texts; i++) free(src.texts[i]);
    if (src.count != 0) free(src.texts);
  } else if (kind == "cfg" || kind == "evt") {
    // words[0] is the kind; each later word is "instance key" or "instance event". With locate[0]
    // at 2, "cfg:wan%1 ip" gives the instance "wan1" and the line "cfg wan1 ip" followed by the
    // path.
    for (int i = 1; i < n && ok; i++) {
      std::string item = words[i];
      size_t blank = item.find(' ');
      // A word without a blank has no second part and is skipped; the remaining words are still
      // handled.
      if (blank == std::string::npos) continue;
      std::string inst = instance_word(item.substr(0, blank), p);
      std::string second = item.substr(blank + 1);
      if (kind == "cfg") {
        std::string key = key_word(second, p);
        np.text += "cfg " + inst + " " + key + " " + path + "\n";
        ok = add_attribute(np, inst, key, p->noti);
      } else {
        // The event name is taken literally: placeholders are replaced in the instance word only.
        np.text += "evt " + inst + " " + second + " " + path + "\n";
      }
    }
  }
  free(words);
  return ok;
}

// One object's parameters, then its later siblings, then its children.
int walk(TR_object *obj, const std::string &prefix, NotiPass &np) {
  while (obj && obj->name[0] == '0') obj = obj->next;  // templates are passed over
  if (!obj) return 0;
  // The path ends in a dot, so a parameter name or a child object's name can be appended directly.
  std::string path = prefix + obj->name + ".";
  for (TR_param *p = obj->param; p; p = p->next)
    if (!param_lines(p, path + p->name, np)) return -1;
  (void)walk(obj->next, prefix, np);
  (void)walk(obj->next_layer, path, np);
  // Results of the sibling and child calls are dropped, so the caller sees -1 only for a refusal
  // among the parameters of the first object that is not a template.
  return 0;
}

bool append_file(const char *device_path, const std::string &text) {
  int fd = open(dev_path(device_path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure, though the part that was written stays in the file.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

// The file is a 4-byte count followed by records of ATTR_RECORD_SIZE bytes, with the name at
// offset 0, the level at 260 and the access list at 264. write_attri_conf uses the same offsets,
// so the two must change together. The list is left empty on each error.
int read_attri_conf(std::vector<TR_param_attr> &out) {
  out.clear();
  std::string data;
  if (!read_whole_file(attri_conf_path, data)) return ATTR_ERR_OPEN;
  if (data.size() < 4) return ATTR_ERR_COUNT;
  int32_t count = static_cast<int32_t>(gw_get_be32(data.data()));
  // Dividing the size instead of multiplying the count keeps a huge count from overflowing. Bytes
  // after the last counted record are tolerated.
  if (count < 0 || (data.size() - 4) / ATTR_RECORD_SIZE < static_cast<size_t>(count)) return ATTR_ERR_RECORDS;
  out.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    const char *r = data.data() + 4 + static_cast<size_t>(i) * ATTR_RECORD_SIZE;
    TR_param_attr &a = out[static_cast<size_t>(i)];
    memcpy(a.name, r, sizeof a.name);
    // The bytes come from a file and may fill the whole field, so the NUL is forced here and for
    // the access list; later code uses both as C strings.
    a.name[sizeof a.name - 1] = '\0';
    a.notification = static_cast<int32_t>(gw_get_be32(r + 260));
    memcpy(a.access_list, r + 264, sizeof a.access_list);
    a.access_list[sizeof a.access_list - 1] = '\0';
  }
  return ATTR_OK;
}

bool load_attri_conf(std::vector<TR_param_attr> &out, const char *source, int module) {
  int rc = read_attri_conf(out);
  // The outcome is returned directly when it is a success or when the filter hides the message.
  // Source and module come from the caller, so the error is logged under the caller's name.
  if (rc == ATTR_OK || !log_wanted(KIND_ERR, module)) return rc == ATTR_OK;
  if (rc == ATTR_ERR_OPEN)
    logger(KIND_ERR, source, __LINE__, __func__, "Can't open %s\n", attri_conf_path);
  else if (rc == ATTR_ERR_COUNT)
    logger(KIND_ERR, source, __LINE__, __func__, "Can't read\"num\"from %s\n", attri_conf_path);
  else
    logger(KIND_ERR, source, __LINE__, __func__, "Can't read initial parameters and attributes from attri.conf\n");
  return false;
}

bool write_attri_conf(const std::vector<TR_param_attr> &records) {
  // An empty list still gives 4 bytes, a count of 0, which read_attri_conf accepts as a valid
  // file.
  std::string data(4 + records.size() * ATTR_RECORD_SIZE, '\0');
  gw_put_be32(&data[0], static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); i++) {
    char *r = &data[4 + i * ATTR_RECORD_SIZE];
    // The record is zero-filled: each text keeps at least one NUL of its field.
    memcpy(r, records[i].name, strnlen(records[i].name, 259));
    gw_put_be32(r + 260, static_cast<uint32_t>(records[i].notification));
    memcpy(r + 264, records[i].access_list, strnlen(records[i].access_list, 67));
  }
  // The whole file is replaced for each change; no record is updated in place.
  return replace_file(attri_conf_path, data.data(), data.size());
}

int init_attr() {
  // An existing file is kept without looking at its content, so the stored attributes outlast a
  // restart.
  if (file_exists(attri_conf_path)) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The file: %s has been created.\n", attri_conf_path);
    return 0;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The configure file %s doesn't exit, create it\n", attri_conf_path);
  if (!write_attri_conf({})) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't initialize attri.conf file\n");
    return -1;
  }
  return 0;
}

// Returns the index of the record, -2 when the path has none, or -1 when the file cannot be read.
// A null path is treated as not listed.
int param_in_attri_conf(const char *path) {
  std::vector<TR_param_attr> records;
  int rc = read_attri_conf(records);
  if (rc == ATTR_ERR_OPEN) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't open %s \n", attri_conf_path);
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Open %s successfully\n", attri_conf_path);
  if (rc == ATTR_ERR_COUNT) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't read \"num\" from %s\n", attri_conf_path);
    return -1;
  }
  if (rc == ATTR_ERR_RECORDS) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't read initial parameters and attributes from attri.conf\n");
    return -1;
  }
  if (records.empty()) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Parameter: %s is not in attri.conf\n", path ? path : "");
    return -2;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "attr_conf_num = %d\n", static_cast<int>(records.size()));
  int idx = path ? find_record(records, path) : -2;
  if (idx >= 0)
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Parameter: %s is in attri.conf\n", path);
  else
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Parameter: %s is not in attri.conf\n", path ? path : "");
  return idx;
}

// op 1 stores the values, op 2 removes the record and op 0 leaves it alone. The file is read
// before op is looked at, so an unreadable file fails even with op 0.
int handle_conf(int op, int access_changed, const char *path, int noti, const char *access_list) {
  if (!path) return -1;
  std::vector<TR_param_attr> records;
  if (!load_attri_conf(records, kLogSource, MOD_HANDLER)) return -1;
  int idx = find_record(records, path);
  // A changed access list outranks op 2: the record must stay to hold that list, even when the
  // notification is back at its default.
  if (op == 1 || access_changed == 1) {
    // A name cut by snprintf would never match its path again, and each later call would add
    // another record, so a path that is too long is refused.
    if (strlen(path) >= sizeof(TR_param_attr::name)) return -1;  // no record can hold it
    if (idx < 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Parameter isnot in the attr.conf.\n");
      TR_param_attr a{};
      snprintf(a.name, sizeof a.name, "%s", path);
      a.notification = noti;
      snprintf(a.access_list, sizeof a.access_list, "%s", access_list ? access_list : "");
      records.push_back(a);
      if (!write_attri_conf(records)) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't add parameter and attributes into attri.conf\n");
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Add new element to attri.conf failed.\n");
        return -1;
      }
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Now, there are %d parameters in %s\n", static_cast<int>(records.size()),
                attri_conf_path);
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Add parameter and attributes successfully\n");
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Add element to attr_conf ok.\n");
      return 0;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Find out parameter in the attr.conf.\n");
    // The reference points into records, so nothing may be added or erased before the file is
    // written.
    TR_param_attr &a = records[static_cast<size_t>(idx)];
    a.notification = noti;
    snprintf(a.access_list, sizeof a.access_list, "%s", access_list ? access_list : "");
    if (!write_attri_conf(records)) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't write  parameters and attributes into attri.conf\n");
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Change parameter's notification in attri.conf successfully\n");
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Change element in attr_conf ok.\n");
    return 0;
  }
  if (op == 2) {
    if (idx < 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Parameter isnot in the attr.conf.\n");
      // Nothing to remove counts as success: a parameter at its default level usually has no
      // record.
      return 0;
    }
    records.erase(records.begin() + idx);
    if (!write_attri_conf(records)) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't write  parameters and attributes into attri.conf\n");
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Del element in attri.conf fail.\n");
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delete parameter's notification in attri.conf successfully\n");
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Del element in attr_conf ok\n");
    return 0;
  }
  return 0;
}

// With a null sender the text replaces noti.conf as a full pass; with a given sender it is
// appended, for a part of the tree. Siblings that follow obj are walked as well.
int gen_noti_msg(TR_object *obj, const char *prefix, dev_cmd_fn sender) {
  while (obj && obj->name[0] == '0') obj = obj->next;
  // With nothing but templates in the chain the function ends before the file is touched.
  if (!obj) return 0;
  bool whole = sender == nullptr;
  if (whole && !(sender = find_sender())) return -1;
  NotiPass np{std::string(), sender};
  int rc = walk(obj, prefix ? prefix : "", np);
  // The file is written even when the walk met a refusal, so the lines gathered until then are
  // kept and the refusal is reported afterwards by rc.
  bool written = whole ? replace_file(NOTI_CONF_PATH, np.text.data(), np.text.size())
                       : append_file(NOTI_CONF_PATH, np.text);
  if (!written) return -1;
  return rc;
}

int init_noti() {
  static const char kTop[] = "InternetGatewayDevice.";
  if (!object_search(kTop)) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Not find parameter:%s\n", kTop);
    return -1;
  }
  // Looked up before anything is deleted, so a missing function leaves the present marks in place.
  dev_cmd_fn sender = find_sender();
  if (!sender) return -1;
  // Old marks go first; otherwise parameters whose notification was switched off would keep
  // theirs, as the walk only adds marks.
  if (sender("cfgmgr-0", "del_attribute", "noti") != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor device func fail!\n");
    return -1;
  }
  // The walk only increments the counter, so without this reset each run would add the full count
  // again.
  g_noti_count = 0;
  (void)gen_noti_msg(&root, "", nullptr);
  // The save has to succeed before tr069-0 is told to refresh; if it fails, the second command is
  // not sent.
  if (sender("cfgmgr-0", "save", "") != 0 || sender("tr069-0", "refresh_noti", "") != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor device func fail!\n");
    return -1;
  }
  return 0;
}

// ------------------------------------------ GetParameterAttributes and SetParameterAttributes

namespace {

// Stands in for an empty name in both requests, which therefore addresses the whole tree.
constexpr char kRootPath[] = "InternetGatewayDevice.";
constexpr size_t kAttrNameMax = 259;  // a requested name, without its NUL
constexpr size_t kAccessListMax = 67;

// Every parameter below the children chain obj in walk order: an object's
// parameters, then its later siblings, then its children; templates are
// passed over. Stops at the first false of fn.
template <typename Fn>
bool walk_params(TR_object *obj, const std::string &prefix, Fn &fn) {
  while (obj && obj->name[0] == '0') obj = obj->next;
  if (!obj) return true;
  // Built anew for each object from the unchanged prefix, so siblings share the prefix and
  // children get the longer path.
  std::string path = prefix + obj->name + ".";
  for (TR_param *p = obj->param; p; p = p->next)
    if (!fn(p, path + p->name)) return false;
  // The first false ends the whole walk: && keeps the children from being visited once a sibling
  // branch has stopped.
  return walk_params(obj->next, prefix, fn) && walk_params(obj->next_layer, path, fn);
}

// The parameters of the object itself, then everything below it.
template <typename Fn>
bool object_and_below(TR_object *obj, const std::string &path, Fn &fn) {
  // The walk starts one layer down because walk_params would otherwise also take in the later
  // siblings of the named object.
  for (TR_param *p = obj->param; p; p = p->next)
    if (!fn(p, path + p->name)) return false;
  return walk_params(obj->next_layer, path, fn);
}

// The values come from the tree and not from attri.conf. On failure null is returned while the
// unfinished struct stays attached to list, so the caller has to give up the response.
mxml_node_t *gen_get_para_attr_struct(mxml_node_t *list, const TR_param *p, const std::string &name) {
  mxml_node_t *s = mxmlNewElement(list, "ParameterAttributeStruct");
  if (!s) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't generate <ParameterAttriubteStruct> node\n");
    return nullptr;
  }
  if (!text_child(s, "Name", name.c_str())) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't generate <Name> node\n");
    return nullptr;
  }
  mxml_node_t *noti = mxmlNewElement(s, "Notification");
  if (!noti || !mxmlNewInteger(noti, p->noti)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't generate <Notification> node\n");
    return nullptr;
  }
  mxml_node_t *acc = mxmlNewElement(s, "AccessList");
  if (!acc) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't generate <AccessList> node\n");
    return nullptr;
  }
  // The access list is kept as one text, so the array is declared with one item, even when that
  // text is empty.
  mxmlElementSetAttr(acc, "SOAP-ENC:arrayType", "xsd:string[1]");
  if (!text_child(acc, "string", p->access_list)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't generate Accesslist item node\n");
    return nullptr;
  }
  return s;
}

void set_attr_array_type(mxml_node_t *list, int count) {
  // The fixed text before the number takes 30 characters, an int at most 11 and the bracket 1, so
  // 43 bytes with the NUL fit.
  char text[48];
  snprintf(text, sizeof text, "cwmp:ParameterAttributeStruct[%d]", count);
  mxmlElementSetAttr(list, "SOAP-ENC:arrayType", text);
}

// A GetParameterAttributes fault replaces the response.
int gen_get_fault_code(int code) {
  clear_reply();
  if (gen_method_fault(xmlroot, "GetParameterAttributes", code)) return 0;
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate parameter name fault code failed.\n");
  return -1;
}

// Carries one struct from the check pass to the apply pass, so paths and values are resolved only
// once. Of obj and param at most one is set, and obj decides which way the values are applied.
struct SetAttr {
  std::string name;
  int notification_change = 0;
  int notification = 0;
  int access_list_change = 0;
  std::string access_list;
  TR_object *obj = nullptr;  // a partial path
  TR_param *param = nullptr; // a full name
  bool used = false;         // a struct with children
};

// Only these exact spellings count; anything that is neither true nor false, such as "TRUE" or an
// empty text, ends in 9003.
bool is_true(const std::string &t) { return t == "true" || t == "1"; }
bool is_false(const std::string &t) { return t == "false" || t == "0"; }

// The values of one struct; 0, or the fault code.
int parse_set_param_attr_prefs(mxml_node_t *nc, mxml_node_t *n, mxml_node_t *alc, mxml_node_t *al, SetAttr &s) {
  std::string change = element_text(nc);
  if (is_true(change)) {
    s.notification_change = 1;
    std::string v = element_text(n);
    char *end = nullptr;
    errno = 0;
    long value = strtol(v.c_str(), &end, 10);
    // strtol alone would take "2x" as 2 and an empty text as 0, so both are ruled out here. Only
    // the levels 0, 1 and 2 remain.
    if (v.empty() || *end || errno || value < 0 || value > 2) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Error value of Notification: %d\n", static_cast<int>(value));
      return 9003;
    }
    s.notification = static_cast<int>(value);
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The value of Notification is: %d\n", s.notification);
  } else if (is_false(change)) {
    // The Notification text is not examined in this case, so a bad value there is accepted when no
    // change is asked for.
    s.notification_change = 0;
  } else {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Error value of NotificationChange: %s\n", change.c_str());
    return 9003;
  }
  std::string acc_change = element_text(alc);
  if (is_true(acc_change)) {
    s.access_list_change = 1;
    if (!al) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Accelist error.\n");
      return 9003;
    }
    // Only the first string item is used, and a list without one sets an empty access list.
    mxml_node_t *item = child_element(al, "string");
    s.access_list = item ? element_text(item) : "";
    // A longer list is refused rather than cut, since the field in the record holds 67 characters
    // and a NUL.
    if (s.access_list.size() > kAccessListMax) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Accelist error.\n");
      return 9003;
    }
  } else if (is_false(acc_change)) {
    s.access_list_change = 0;
  } else {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Accelist_change error: %s.\n", acc_change.c_str());
    return 9003;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The value of AccessListChange is:%d\n", s.access_list_change);
  return 0;
}

// The check pass of one struct; 0, or the fault code.
int check_struct(mxml_node_t *st, SetAttr &s) {
  // The five children are taken by position, not by name: name, notification change, notification,
  // access list change, access list. A request in another order is read wrongly or refused.
  mxml_node_t *c[5] = {child_element(st, nullptr), nullptr, nullptr, nullptr, nullptr};
  for (int i = 1; i < 5; i++) c[i] = next_element(c[i - 1], nullptr);
  if (!c[0]) return 0;  // a struct without children is passed over
  s.used = true;
  for (int i = 1; i < 5; i++)
    if (!c[i]) return 9003;
  s.name = element_text(c[0]);
  // Also makes sure that name.back() below has a character to read.
  if (s.name.empty()) s.name = kRootPath;
  if (s.name.size() > kAttrNameMax) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Error parameter name.\n");
    return 9005;
  }
  renew_tables(s.name.c_str(), s.name.back() == '.');
  if (s.name.back() == '.') {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "This is a partial path name:%s\n", s.name.c_str());
    s.obj = object_search(s.name.c_str());
    if (!s.obj) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Error parameter name.\n");
      return 9005;
    }
    int rc = parse_set_param_attr_prefs(c[1], c[2], c[3], c[4], s);
    if (rc) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Invoke parse_set_param_attr_prefs function fail.\n");
      return rc;
    }
    // The callback can only say stop, so the fault code leaves the walk through this variable; it
    // stays 0 when all parameters pass.
    int fault = 0;
    auto check = [&](TR_param *p, const std::string &) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "tr_param->name:%s  noti_rw = %d\n", p->name, p->noti_rw);
      // One parameter with noti_rw 0 refuses the whole partial path, even when only the access
      // list is to change.
      if (p->noti_rw == 0) {
        fault = 9009;
        return false;
      }
      if (s.notification_change == 1) {
        // Only crossing zero matters: 0 to 2 adds one, 1 to 0 takes one away, and 1 to 2 leaves
        // the number of notified parameters the same.
        if (p->noti == 0 && s.notification > 0) g_noti_delta++;
        if (p->noti > 0 && s.notification == 0) g_noti_delta--;
        AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "tr_param->name:%s old:%d new:%d noti_delta:%d\n", p->name, p->noti,
                  s.notification, g_noti_delta);
      }
      return true;
    };
    object_and_below(s.obj, s.name, check);
    return fault;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "It is a full name:%s\n", s.name.c_str());
  s.param = parameter_search(s.name.c_str());
  if (!s.param) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Error parameter name.\n");
    return 9005;
  }
  if (s.param->noti_rw == 0) return 9009;
  int rc = parse_set_param_attr_prefs(c[1], c[2], c[3], c[4], s);
  if (rc) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Invoke parse_set_param_attr_prefs function fail.\n");
    return rc;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Find out parameter:%s\n", s.name.c_str());
  return 0;
}

int apply_param_attr(const std::string &path, TR_param *p, const SetAttr &s) {
  int op = 0;
  if (s.notification_change == 1) {
    // Must be worked out before p->noti is overwritten. With default 0 and present level 2, a
    // request for 2 gives op 0, for 0 gives op 2 as the default needs no record, and for 1 gives
    // op 1.
    op = s.notification == p->noti ? 0 : s.notification == p->noti_default ? 2 : 1;
    p->noti = s.notification;
  }
  int changed = 0;
  if (s.access_list_change == 1) {
    // Compared with the old list first; a list that is sent again unchanged does not cause a write
    // of its own.
    changed = s.access_list != p->access_list ? 1 : 0;
    snprintf(p->access_list, sizeof p->access_list, "%s", s.access_list.c_str());
  }
  // The level and list are passed from the tree, so a record written for one changed attribute
  // also holds the present value of the other.
  return handle_conf(op, changed, path.c_str(), p->noti, p->access_list);
}

int set_fault(int code) {
  // Clears the reply so that the fault stands alone, and returns 0 because a fault envelope is a
  // finished answer.
  clear_reply();
  if (gen_method_fault(xmlroot, "SetParameterAttributes", code)) return 0;
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "Gen_method_code failed.\n");
  return -1;
}

// The response has no content of its own, so it serves both a completed change and a request
// without any struct.
int empty_set_response() {
  if (gen_soap_frame("SetParameterAttributesResponse")) return 0;
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate SetParameterAttributesResponse error\n");
  return -1;
}

}  // namespace

int process_get_para_attr(mxml_node_t *method) {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Before generate SOAP part\n");
  // The response frame comes first and structs are added to it as names are resolved; a fault met
  // later has to clear it again, as gen_get_fault_code does.
  mxml_node_t *m = gen_soap_frame("GetParameterAttributesResponse");
  if (!m) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate SOAP part unsuccessfully\n");
    return -1;
  }
  if (!child_element(method, nullptr)) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER,
              "This GetParameterAttributes request have no arguments nodes, only have method node\n");
    return 0;
  }
  mxml_node_t *names = find_element_part(method, "ParameterNames");
  if (!names) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER,
              "Not find <ParameterNames> node in GetParameterAttributes request soap envelope\n");
    return 0;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Find <ParameterNames> node in GetParameterAttributes request soap envelope\n");
  mxml_node_t *list = mxmlNewElement(m, "ParameterList");
  if (!list) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate <ParameterList> node unsuccessfully\n");
    return -1;
  }
  mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
  int count = 0;
  // This counts the requested names, only to detect an empty list and to log it; one partial path
  // may yield many structs, so the array size comes from n.
  for (mxml_node_t *c = child_element(names, nullptr); c; c = next_element(c, nullptr)) count++;
  if (count == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The ParameterNames of GetParameterAttributes has no parameters\n");
    set_attr_array_type(list, 0);
    return 0;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "struct_num = %d\n", count);
  int n = 0;
  bool built = true;
  // Shared by the partial and the full name branch, so n covers both and is right when it goes
  // into the array type at the end.
  auto add = [&](TR_param *p, const std::string &name) {
    if (gen_get_para_attr_struct(list, p, name)) {
      n++;
      return true;
    }
    AGENT_LOG(KIND_ERR, MOD_HANDLER,
              "Generate <ParameterAttributeStrcut>...</ParameterAttributeStruct> unsuccessfully\n");
    built = false;
    return false;
  };
  for (mxml_node_t *c = child_element(names, nullptr); c; c = next_element(c, nullptr)) {
    std::string name = element_text(c);
    if (name.empty()) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "An empty string\n");
      name = kRootPath;
    }
    // Checked before the tables are renewed and searched; one bad name turns the whole answer into
    // a fault, even after earlier names were added.
    if (name.size() > kAttrNameMax) return gen_get_fault_code(9005);
    renew_tables(name.c_str(), name.back() == '.');
    if (name.back() == '.') {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "This partial path name is :%s\n", name.c_str());
      TR_object *obj = object_search(name.c_str());
      if (!obj) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Not find parameter:%s\n", name.c_str());
        return gen_get_fault_code(9005);
      }
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Find  out parameter:%s\n", name.c_str());
      for (TR_param *p = obj->param; p; p = p->next)
        if (!add(p, name + p->name)) return -1;
      if (!walk_params(obj->next_layer, name, add)) return built ? gen_get_fault_code(9002) : -1;
      continue;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "This is a full parameter name\n");
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The full parameter name : %s\n", name.c_str());
    TR_param *p = parameter_search(name.c_str());
    if (!p) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't find parameter:%s\n", name.c_str());
      return gen_get_fault_code(9005);
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Find out parameter:%s\n", name.c_str());
    if (!add(p, name)) return -1;
  }
  // Set last, because the number of structs is known only after each partial path has been
  // expanded.
  set_attr_array_type(list, n);
  return 0;
}

int process_set_para_attr(mxml_node_t *method) {
  mxml_node_t *list = find_element_part(method, "ParameterList");
  if (!list) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Can't find ParameterList node\n");
    return empty_set_response();
  }
  mxml_node_t *first = find_element_part(list, "SetParameterAttributesStruct");
  if (!first || !child_element(list, nullptr)) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER,
              "The ParameterList of SetParameterAttributes request has no parameters in this envelope\n");
    return empty_set_response();
  }
  std::vector<SetAttr> structs;
  // Each sibling from first onwards gets an entry, whatever its element name, so index i in the
  // check loop stays in step with the nodes.
  for (mxml_node_t *s = first; s; s = next_element(s, nullptr)) structs.emplace_back();
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The num of SetParameterAttributesStruct is :%d\n",
            static_cast<int>(structs.size()));
  g_noti_delta = 0;
  size_t i = 0;
  // All structs are checked before one is applied, so a fault found here leaves tree and
  // attri.conf as they were.
  for (mxml_node_t *s = first; s; s = next_element(s, nullptr), i++) {
    int fault = check_struct(s, structs[i]);
    if (fault) return set_fault(fault);
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "g_noti_count:%d g_noti_delta:%d\n", g_noti_count, g_noti_delta);
  // Also ahead of the first change. A count of 30 with a delta of 2 is still accepted, while a
  // delta of 3 gives 33 and the fault 9004.
  if (g_noti_count + g_noti_delta > 32) return set_fault(9004);
  for (const SetAttr &s : structs) {
    if (!s.used) continue;
    bool ok = true;
    if (s.obj) {
      auto apply = [&](TR_param *p, const std::string &path) {
        AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "name:%s\n", path.c_str());
        // The walk ends at the first parameter that cannot be stored, and ok carries that result
        // out to the test below.
        ok = apply_param_attr(path, p, s) == 0;
        return ok;
      };
      object_and_below(s.obj, s.name, apply);
    } else {
      ok = apply_param_attr(s.name, s.param, s) == 0;
    }
    if (!ok) return set_fault(9002);
  }
  (void)init_noti();
  // This is the new count, taken by the walk inside init_noti once the old marks were deleted.
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "new g_noti_count:%d\n", g_noti_count);
  (void)ManagerSaveAsd();
  // The results of the notification update and of the save are not consulted, so the answer
  // depends only on the attributes having been stored.
  return empty_set_response();
}

// Notification attributes: attri.conf, noti.conf and the "noti" marks that
// make orch report changes of the notified parameters.
#include "param_attri.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dev_bind.h"
#include "fileio.h"
#include "gw/be.h"
#include "logger.h"
#include "qbuf.h"
#include "set_param_val.h"
#include "settings.h"

int g_noti_count;
int g_noti_delta;

namespace {

constexpr char kLogSource[] = "param_attri";

int find_record(const std::vector<TR_param_attr> &records, const char *path) {
  for (size_t i = 0; i < records.size(); i++)
    if (strcmp(records[i].name, path) == 0) return static_cast<int>(i);
  return -2;
}

// ---------------------------------------------------------------- noti.conf

dev_cmd_fn find_sender() {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(dev_ktpsendcmd_func, &err);
  if (!fn) AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s", err);
  return reinterpret_cast<dev_cmd_fn>(fn);
}

// The text that stands for %N (pct points at the '%'), with the number of
// characters after the '%' it takes (the digit, and a '+'). False when the
// '%' is not followed by a level digit 1 to 4.
bool substitute(const char *pct, const TR_param *p, std::string &text, size_t &used) {
  int level = pct[1] - '0';
  if (level < 1 || level > 4) return false;
  bool plus = pct[2] == '+';
  used = plus ? 2 : 1;
  int offset = p->range_base != 0 ? p->range_base - 1 : 0;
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
  size_t second = k.find('%', pct + 1 + used);
  if (second != std::string::npos) out += k.substr(second + 1);
  return out;
}

struct NotiPass {
  std::string text;
  dev_cmd_fn sender;
};

bool add_attribute(NotiPass &np, const std::string &inst, const std::string &key, int noti) {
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
  g_noti_count++;
  if (!p->noti_op) return true;
  std::string ops = p->noti_op;
  int n = 0;
  char **words = Tokenize(&ops[0], ':', &n, nullptr);
  if (!words) return true;
  std::string kind = words[0];
  bool ok = true;
  if (n == 1) {
    dev_noti_sources src{0, nullptr};
    (void)call_dev_func(p->dev_func, DEV_OP_NOTI, &src, p->parent->locate);
    for (int i = 0; i < src.count && src.texts; i++) {
      const char *a = src.texts[2 * i] ? src.texts[2 * i] : "";
      const char *b = src.texts[2 * i + 1] ? src.texts[2 * i + 1] : "";
      if (!ok) continue;
      if (kind == "cfg") {
        np.text += "cfg " + std::string(a) + " " + b + " " + path + "\n";
        ok = add_attribute(np, a, b, p->noti);
      } else if (kind == "evt") {
        np.text += "evt " + std::string(a) + " " + b + " " + path + "\n";
      } else if (kind == "generic") {
        np.text += "generic " + std::string(a) + " " + b + " " + path + "\n";
      }
    }
    for (int i = 0; i < 2 * src.count && src.texts; i++) free(src.texts[i]);
    if (src.count != 0) free(src.texts);
  } else if (kind == "cfg" || kind == "evt") {
    for (int i = 1; i < n && ok; i++) {
      std::string item = words[i];
      size_t blank = item.find(' ');
      if (blank == std::string::npos) continue;
      std::string inst = instance_word(item.substr(0, blank), p);
      std::string second = item.substr(blank + 1);
      if (kind == "cfg") {
        std::string key = key_word(second, p);
        np.text += "cfg " + inst + " " + key + " " + path + "\n";
        ok = add_attribute(np, inst, key, p->noti);
      } else {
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
  std::string path = prefix + obj->name + ".";
  for (TR_param *p = obj->param; p; p = p->next)
    if (!param_lines(p, path + p->name, np)) return -1;
  (void)walk(obj->next, prefix, np);
  (void)walk(obj->next_layer, path, np);
  return 0;
}

bool append_file(const char *device_path, const std::string &text) {
  int fd = open(dev_path(device_path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

int read_attri_conf(std::vector<TR_param_attr> &out) {
  out.clear();
  std::string data;
  if (!read_whole_file(attri_conf_path, data)) return ATTR_ERR_OPEN;
  if (data.size() < 4) return ATTR_ERR_COUNT;
  int32_t count = static_cast<int32_t>(gw_get_be32(data.data()));
  if (count < 0 || (data.size() - 4) / ATTR_RECORD_SIZE < static_cast<size_t>(count)) return ATTR_ERR_RECORDS;
  out.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    const char *r = data.data() + 4 + static_cast<size_t>(i) * ATTR_RECORD_SIZE;
    TR_param_attr &a = out[static_cast<size_t>(i)];
    memcpy(a.name, r, sizeof a.name);
    a.name[sizeof a.name - 1] = '\0';
    a.notification = static_cast<int32_t>(gw_get_be32(r + 260));
    memcpy(a.access_list, r + 264, sizeof a.access_list);
    a.access_list[sizeof a.access_list - 1] = '\0';
  }
  return ATTR_OK;
}

bool load_attri_conf(std::vector<TR_param_attr> &out, const char *source, int module) {
  int rc = read_attri_conf(out);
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
  std::string data(4 + records.size() * ATTR_RECORD_SIZE, '\0');
  gw_put_be32(&data[0], static_cast<uint32_t>(records.size()));
  for (size_t i = 0; i < records.size(); i++) {
    char *r = &data[4 + i * ATTR_RECORD_SIZE];
    strncpy(r, records[i].name, 259);
    gw_put_be32(r + 260, static_cast<uint32_t>(records[i].notification));
    strncpy(r + 264, records[i].access_list, 67);
  }
  return replace_file(attri_conf_path, data.data(), data.size());
}

int init_attr() {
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

int handle_conf(int op, int access_changed, const char *path, int noti, const char *access_list) {
  if (!path) return -1;
  std::vector<TR_param_attr> records;
  if (!load_attri_conf(records, kLogSource, MOD_HANDLER)) return -1;
  int idx = find_record(records, path);
  if (op == 1 || access_changed == 1) {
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

int gen_noti_msg(TR_object *obj, const char *prefix, dev_cmd_fn sender) {
  while (obj && obj->name[0] == '0') obj = obj->next;
  if (!obj) return 0;
  bool whole = sender == nullptr;
  if (whole && !(sender = find_sender())) return -1;
  NotiPass np{std::string(), sender};
  int rc = walk(obj, prefix ? prefix : "", np);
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
  dev_cmd_fn sender = find_sender();
  if (!sender) return -1;
  if (sender("cfgmgr-0", "del_attribute", "noti") != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor device func fail!\n");
    return -1;
  }
  g_noti_count = 0;
  (void)gen_noti_msg(&root, "", nullptr);
  if (sender("cfgmgr-0", "save", "") != 0 || sender("tr069-0", "refresh_noti", "") != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor device func fail!\n");
    return -1;
  }
  return 0;
}

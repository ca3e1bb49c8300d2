// devcall [SCRIPT]: calls device functions by name through the binding, as
// agent does, from a script (standard input without one; a call a line), in one
// process so the apply list lives across calls. Lines:
//   text NAME get|set|noti [VALUE]      string functions (61440-byte buffer);
//                                       noti prints "source A B" per pair
//   int NAME get|set|noti [VALUE]       int, unsignedInt and boolean
//   obj NAME add|del [N]                object functions
//   inst NAME                           instance-list functions
//   role NAME                           role functions without arguments
//   role NAME buf SIZE                  a role that fills a text buffer of SIZE
//   role NAME id SIZE                   an identity role (op 0 into SIZE bytes,
//                                       "#" arguments split as the engine does)
//   role NAME log [OUT]                 the log-upload role (20244 bytes); OUT
//                                       receives the buffer's text
//   role NAME data TEXT                 a role that takes data and its length
//   role NAME file PATH                 the same with the bytes of a file
//   tr69conf NAME get                   the ACS settings record: each field
//                                       (passwords as their length)
//   tr69conf NAME set URL USER PASS ENABLE INTERVAL CRUSER CRPASS PORT
//   agentconf NAME get                  the agent state record: each field
//   agentconf NAME set TIME KEY RETRY CMDKEY REBOOT
//   cmd NAME MODULE KEY [VALUE]         the command sender
//   @locate A B C D                     instance numbers of the next calls
//   @gigd on|off                        whole-tree read: keep the endpoint
//   @request on|off                     a GetParameterValues begins or ends
//   @end_session                        save, then apply, after a set
//   @dontstore on|off                   a configuration file was written
//   @probe on|off                       SetParameterValues' check of values:
//                                       nothing stored (dev_set_probe)
//   @auth [N]                           the engine's auth_status: set to N
//                                       (no renewal pending), then printed
//                                       with auth_renew
//   @load FILE                          param.xml read as the engine reads it;
//                                       every name it binds is looked up
//   @send wrap|nosave|special TYPE MODULE KEY [VALUE] [FILTER]
//   @checked MODULE KEY FILTER          send_message and the int result
//   @commit NAME...                     the commit chain of new instances
//   @chain MODULE:KEY[=VALUE]...        one chain of commands, RequestSend
//   @create CLASS                       a new instance in an open transaction
//   @delete NAME [OWNER]                stop and delete (commit and save owner)
//   @enum CLASS                         instance count, ids and list
//   @queue MODULE KEY [VALUE]           an apply entry, key module:command
//   @mark / @drop N                     the apply list's length, and its cut
//                                       back to N entries (a refused request)
//   @resolve NAME...                    whether each name is in the table
//   @table                              the table's order, checked
//   @sock                               whether the client endpoint exists
//   @wan DEV CONNDEV                    the WAN lookups of one connection device
//   @wanof NAME                         a wan instance's WANDevice and number
//   @wanpath PATH                       a connection path parsed and resolved
//   @instances PATH                     the instances below a loaded object
//                                       read from the device, as at start-up
// A VALUE of '' is the empty text; \n and \r in a VALUE stand for a line
// feed and a carriage return, and in the VALUE of a text set \xHH is the
// byte HH and \\ a backslash. Every result goes to standard output.
// Exit status: 0 every call answered success; 1 a device function answered
// a failure; 2 usage (unreadable script, unknown line); 3 a name was not
// found ("UNKNOWN SYMBOL"). Every line runs whatever an earlier one gave.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dev_bind.h"
#include "dev_common.h"
#include "gw/hostsafe.h"
#include "msgclient.h"
#include "set_param_val.h"
#include "wan_map.h"
#include "TRF_param.h"

namespace {

const char kUsage[] =
    "usage: devcall [SCRIPT]\n"
    "       devcall --help\n"
    "Calls agent's device functions by name through the engine's binding, one\n"
    "call a line, from SCRIPT or standard input. Lines:\n"
    "  text NAME get|set|noti [VALUE]      string functions\n"
    "  int NAME get|set|noti [VALUE]       int, unsignedInt and boolean\n"
    "  obj NAME add|del [N]                object functions\n"
    "  inst NAME                           instance-list functions\n"
    "  role NAME [buf SIZE|id SIZE|log [OUT]|data TEXT|file PATH]  role functions\n"
    "  tr69conf NAME get|set [URL USER PASS ENABLE INTERVAL CRUSER CRPASS PORT]\n"
    "  agentconf NAME get|set [TIME KEY RETRY CMDKEY REBOOT]  the record roles\n"
    "  cmd NAME MODULE KEY [VALUE]         the command sender\n"
    "  @locate A B C D, @gigd on|off, @end_session, @dontstore on|off, @probe on|off, @auth [N],\n"
    "  @load FILE,\n"
    "  @send wrap|nosave|special TYPE MODULE KEY [VALUE] [FILTER],\n"
    "  @checked MODULE KEY FILTER, @commit NAME..., @chain MODULE:KEY[=VALUE]...,\n"
    "  @create CLASS, @delete NAME [OWNER], @enum CLASS, @queue MODULE KEY [VALUE],\n"
    "  @resolve NAME..., @table, @sock, @wan DEV CONNDEV, @wanof NAME, @wanpath PATH,\n"
    "  @instances PATH\n"
    "A VALUE of '' is the empty text, \\n and \\r in it a line feed and a carriage\n"
    "return, and in a text set's VALUE \\xHH is the byte HH and \\\\ a backslash;\n"
    "lines starting with # are skipped.\n"
    "Exit status:\n"
    "  0  every call answered success\n"
    "  1  a device function answered a failure\n"
    "  2  usage error: the script cannot be read, or a line is unknown\n"
    "  3  a name was not found (\"UNKNOWN SYMBOL\")\n";

enum { EXIT_CALL_FAILED = 1, EXIT_USAGE = 2, EXIT_LOOKUP = 3 };

int g_locate[4] = {0, 0, 0, 0};
bool g_call_failed = false;
bool g_lookup_failed = false;
bool g_bad_line = false;

// A device function's result as the engine reads it: 0 is success; a set
// may also ask for a reboot (1) or a diagnostic (2) or keep its value, and
// the write of a kept value (op done) answers as a set; an object call may
// ask for a reboot (1).
void check_result(int op, int rc) {
  bool kept = op == DEV_OP_SET && (rc == DEV_SET_DEFERRED || rc == DEV_SET_LAST);
  bool ok = rc == 0 || kept || ((op == DEV_OP_SET || op == DEV_OP_DONE) && (rc == 1 || rc == 2));
  if (!ok) g_call_failed = true;
}

int op_of(const std::string &s) {
  if (s == "get") return DEV_OP_GET;
  if (s == "set") return DEV_OP_SET;
  if (s == "done") return DEV_OP_DONE;
  return DEV_OP_NOTI;
}

std::string arg(const std::vector<std::string> &w, size_t i) {
  if (i >= w.size() || w[i] == "''") return "";
  // Line breaks inside a value, which a script line cannot hold as such.
  std::string out;
  for (size_t k = 0; k < w[i].size(); ++k) {
    if (w[i][k] == '\\' && k + 1 < w[i].size() && (w[i][k + 1] == 'n' || w[i][k + 1] == 'r')) {
      out += w[i][++k] == 'n' ? '\n' : '\r';
      continue;
    }
    out += w[i][k];
  }
  return out;
}

// A text set's value with its \xHH and \\ escapes decoded; any other
// backslash stands as it is.
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && isxdigit(static_cast<unsigned char>(s[i + 2])) &&
               isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

dev_fn_ptr find(const std::string &name) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(name.c_str(), &err);
  if (!fn) {
    printf("lookup %s: %s", name.c_str(), err ? err : "failed\n");
    g_lookup_failed = true;
  }
  return fn;
}

// As the engine does after a set the device accepted.
void note_set(int op, int rc) {
  // A kept value counts once it is written (op done).
  if ((op == DEV_OP_SET || op == DEV_OP_DONE) && rc >= 0 && rc <= 2) giSetPerformed.store(1);
}

// The role's name from a loaded param.xml, else the layer's own name.
const char *role_name(const char *loaded, const char *own) { return loaded[0] ? loaded : own; }

// As the engine ends a session: save, then apply, only after a set and
// only when no configuration file was written.
void end_session() {
  if (giSetPerformed.load() != 1 || giDontStoreConfig.load() != 0) {
    printf("end_session: nothing set\n");
    return;
  }
  dev_fn_ptr save = find(role_name(dev_saveconfig_func, "dev_save_config"));
  dev_fn_ptr apply = find(role_name(dev_applycmd_func, "dev_apply_cmd"));
  if (!save || !apply) return;
  int rc = reinterpret_cast<dev_role_fn>(save)();
  check_result(DEV_OP_GET, rc);
  printf("save = %d\n", rc);
  giSetPerformed.store(0);
  rc = reinterpret_cast<dev_role_fn>(apply)();
  check_result(DEV_OP_GET, rc);
  printf("apply = %d\n", rc);
}

// Looks up the function part of a bound name; counts what is missing.
void check_name(const char *name, int *names, int *missing) {
  if (!name || !name[0]) return;
  std::string bare = std::string(name).substr(0, std::string(name).find('#'));
  ++*names;
  const char *err = nullptr;
  if (!devbind::lookup(bare.c_str(), &err)) {
    printf("unresolved %s\n", name);
    ++*missing;
  }
}

void check_tree(const TR_object *o, int *names, int *missing) {
  for (; o; o = o->next) {
    check_name(o->obj_dev_func, names, missing);
    check_name(o->obj_instance_func, names, missing);
    for (const TR_param *p = o->param; p; p = p->next) {
      check_name(p->dev_func, names, missing);
      check_name(p->set_func, names, missing);
    }
    check_tree(o->next_layer, names, missing);
  }
}

// param.xml through the engine's own reading, then every device function
// it names (the tree's and the roles') through the binding.
void load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  free_object_tree();
  int rc = in ? load_param_xml(text.data(), text.size()) : -1;
  printf("load = %d\n", rc);
  if (rc != 0) return;
  int names = 0, missing = 0;
  check_tree(&root, &names, &missing);
  // The certificate roles hold paths and the lib role a library name.
  for (const char *role :
       {first_install_func, manu_dev_func, oui_dev_func, class_dev_func, serial_dev_func, product_id_dev_func,
        pk_dev_func, get_upfig, get_uplog, dev_sysflashsizeget_func, dev_killallapps_func, dev_parseimagedata_func,
        dev_download_func, dev_writestreamtoflash_func, dev_backupconfig_func, dev_writestreamtoflash_web_func,
        dev_flashimage_func, dev_reboot_func, wan_dev_func, dev_sys_cmd, dev_factoryreset_func,
        dev_diagnostic_func, dev_asd_save, dev_bootstrap_flag, dev_boot_flag, dev_setfirstusedate,
        dev_getagentconf_func, dev_setagentconf_func, dev_gettr069conf_func, dev_settr069conf_func,
        dev_ktpsendcmd_func, dev_applycmd_func, dev_saveconfig_func, dev_mserv_url_func, dev_mserv_crurl_func,
        dev_mserv_cruser_func, dev_mserv_crpass_func, dev_mserv_pass_func, dev_mserv_pienable_func,
        dev_mserv_piinterval_func, dev_mserv_upgradesmanaged_func, dev_mserv_username_func})
    check_name(role, &names, &missing);
  printf("names = %d unresolved = %d\n", names, missing);
}

// A role function called with the engine's buffer for it; the buffer is
// exactly that size on the heap, so a write past it is caught.
void call_role(dev_fn_ptr fn, const std::vector<std::string> &w) {
  const std::string &name = w[1];
  std::string how = arg(w, 2);
  if (how.empty()) {
    // Some roles answer a state (first install: 0 to 4): only a negative
    // answer is a failure.
    int rc = reinterpret_cast<dev_role_fn>(fn)();
    if (rc < 0) g_call_failed = true;
    printf("%s = %d\n", name.c_str(), rc);
    return;
  }
  if (how == "data" || how == "file") {
    std::string data = arg(w, 3);
    if (how == "file") {
      std::ifstream in(data, std::ios::binary);
      data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<char> bytes(data.begin(), data.end());
    bytes.push_back('\0');
    int rc = reinterpret_cast<dev_data_fn>(fn)(bytes.data(), static_cast<int>(data.size()));
    check_result(DEV_OP_GET, rc);
    printf("%s = %d\n", name.c_str(), rc);
    return;
  }
  size_t size = how == "log" ? 20244 + 1 : strtoul(arg(w, 3).c_str(), nullptr, 10);
  if (size == 0) {
    printf("role %s: no buffer size\n", name.c_str());
    g_bad_line = true;
    return;
  }
  std::vector<char> buf(size, '\0');
  int rc;
  if (how == "log")
    rc = reinterpret_cast<dev_log_fn>(fn)(buf.data(), static_cast<int>(size - 1));
  else if (how == "id")
    rc = call_dev_func(name.c_str(), DEV_OP_GET, buf.data(), g_locate);  // as the engine asks an identity
  else
    rc = reinterpret_cast<dev_buf_fn>(fn)(buf.data());
  check_result(DEV_OP_GET, rc);
  buf[size - 1] = '\0';
  if (how == "log" && w.size() > 3) {
    std::ofstream(arg(w, 3), std::ios::binary).write(buf.data(), static_cast<std::streamsize>(strlen(buf.data())));
    printf("%s = %d\n", name.c_str(), rc);
    return;
  }
  printf("%s = %d value = \"%s\"\n", name.c_str(), rc, buf.data());
}

// Copies a line's word into a record's text field of N bytes.
template <size_t N>
void put_field(char (&field)[N], const std::string &text) {
  snprintf(field, N, "%s", text.c_str());
}

// The record roles: a get prints every field (a password as its length
// only), a set takes the fields from the line in record order.
void call_record(dev_fn_ptr fn, const std::vector<std::string> &w) {
  const std::string &name = w[1];
  bool set = arg(w, 2) == "set";
  int rc;
  if (w[0] == "tr69conf") {
    tr69_conf rec;
    memset(&rec, 0, sizeof rec);
    if (set) {
      put_field(rec.url, arg(w, 3));
      put_field(rec.username, arg(w, 4));
      put_field(rec.password, arg(w, 5));
      rec.periodic_inform_enable = atoi(arg(w, 6).c_str());
      rec.periodic_inform_interval = atoi(arg(w, 7).c_str());
      put_field(rec.cr_username, arg(w, 8));
      put_field(rec.cr_password, arg(w, 9));
      rec.cr_port = atoi(arg(w, 10).c_str());
    }
    rc = reinterpret_cast<dev_tr69_conf_fn>(fn)(&rec);
    if (set)
      printf("%s = %d\n", name.c_str(), rc);
    else
      printf("%s = %d url = \"%.255s\" username = \"%.255s\" password = [%zu] enable = %d interval = %d "
             "crusername = \"%.255s\" crpassword = [%zu] port = %d\n",
             name.c_str(), rc, rec.url, rec.username, strnlen(rec.password, sizeof rec.password),
             rec.periodic_inform_enable, rec.periodic_inform_interval, rec.cr_username,
             strnlen(rec.cr_password, sizeof rec.cr_password), rec.cr_port);
  } else {
    agent_conf rec;
    memset(&rec, 0, sizeof rec);
    if (set) {
      put_field(rec.periodic_inform_time, arg(w, 3));
      put_field(rec.parameter_key, arg(w, 4));
      rec.max_try_time = atoi(arg(w, 5).c_str());
      put_field(rec.reboot_cmd_key, arg(w, 6));
      rec.flag_reboot = atoi(arg(w, 7).c_str());
    }
    rc = reinterpret_cast<dev_agent_conf_fn>(fn)(&rec);
    if (set)
      printf("%s = %d\n", name.c_str(), rc);
    else
      printf("%s = %d time = \"%.23s\" key = \"%.35s\" retry = %d cmdkey = \"%.35s\" reboot = %d\n", name.c_str(),
             rc, rec.periodic_inform_time, rec.parameter_key, rec.max_try_time, rec.reboot_cmd_key, rec.flag_reboot);
  }
  check_result(DEV_OP_GET, rc);
}

int type_of(const std::string &s) {
  if (s == "get") return REQ_GET;
  if (s == "set") return REQ_SET;
  if (s == "command") return REQ_COMMAND;
  return REQ_QUERY;
}

void print_responses(const Request_s *r) {
  for (const Request_s *q = r; q; q = q->next)
    for (const Response_s *e = q->pstResponse; e; e = e->next)
      printf("response %s = %s\n", e->key ? e->key : "(none)", e->value ? e->value : "(none)");
}

// Op 2's (instance, key) pairs, one "source" line each, then freed as the
// engine frees them.
void print_sources(dev_noti_sources &noti) {
  for (int i = 0; i < noti.count && noti.texts; ++i)
    printf("source %s %s\n", noti.texts[2 * i] ? noti.texts[2 * i] : "(none)",
           noti.texts[2 * i + 1] ? noti.texts[2 * i + 1] : "(none)");
  for (int i = 0; i < 2 * noti.count && noti.texts; ++i) free(noti.texts[i]);
  free(noti.texts);
  noti = {0, nullptr};
}

void run(const std::vector<std::string> &w) {
  const std::string &what = w[0];
  if (what == "@locate") {
    for (int i = 0; i < 4; ++i) g_locate[i] = atoi(arg(w, 1 + static_cast<size_t>(i)).c_str());
    return;
  }
  if (what == "@gigd") {
    // The engine keeps the endpoint open for a whole-tree read.
    int rc = RequestKeepEndpoint(arg(w, 1) == "on" ? 1 : 0);
    if (rc != 0) printf("gigd = %d\n", rc);
    return;
  }
  if (what == "@request") {
    // A GetParameterValues begins (on, each time a new one) or ends.
    static unsigned requests = 0;
    gGetRequest.store(arg(w, 1) == "on" ? ++requests : 0);
    return;
  }
  if (what == "@end_session") return end_session();
  if (what == "@dontstore") {
    giDontStoreConfig.store(arg(w, 1) == "on" ? 1 : 0);
    return;
  }
  if (what == "@probe") {
    // SetParameterValues' check of its values.
    dev_set_probe(arg(w, 1) == "on" ? 1 : 0);
    return;
  }
  if (what == "@auth") {
    if (w.size() > 1) {
      auth_status.store(atoi(arg(w, 1).c_str()));
      auth_renew.store(0);
    }
    printf("auth = %d renew = %d\n", auth_status.load(), auth_renew.load());
    return;
  }
  if (what == "@load") return load(arg(w, 1));
  if (what == "@chain") {
    Request_s *chain = nullptr;
    for (size_t i = 1; i < w.size(); ++i) {
      std::string item = w[i];
      size_t colon = item.find(':'), eq = item.find('=');
      std::string module = item.substr(0, colon);
      std::string key = item.substr(colon + 1, eq == std::string::npos ? std::string::npos : eq - colon - 1);
      std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
      const char *v = eq == std::string::npos ? nullptr : value.c_str();
      if (!chain)
        chain = RequestGenerateHead(REQ_COMMAND, module.c_str(), key.c_str(), v, nullptr);
      else
        RequestAdd(chain, REQ_COMMAND, module.c_str(), key.c_str(), v, nullptr);
    }
    printf("send = %d\n", RequestSend(chain));
    print_responses(chain);
    RequestFree(chain);
    return;
  }
  if (what == "@queue") {
    std::string value = arg(w, 3);
    printf("queue = %d\n", RequestQueueApply(arg(w, 1).c_str(), arg(w, 2).c_str(),
                                              w.size() > 3 ? value.c_str() : nullptr));
    return;
  }
  if (what == "@mark") {
    printf("mark = %d\n", dev_apply_mark());
    return;
  }
  if (what == "@drop") {
    printf("drop = %d\n", dev_apply_drop(atoi(arg(w, 1).c_str())));
    return;
  }
  if (what == "@resolve") {
    for (size_t i = 1; i < w.size(); ++i) {
      std::string bare = w[i].substr(0, w[i].find('#'));
      const char *err = nullptr;
      printf("resolve %s = %s\n", bare.c_str(), devbind::lookup(bare.c_str(), &err) ? "yes" : "no");
    }
    return;
  }
  if (what == "@table") {
    bool ok = dev_func_table[dev_func_table_rows].name == nullptr;
    for (int i = 1; i < dev_func_table_rows; ++i) {
      int c = strcmp(dev_func_table[i - 1].name, dev_func_table[i].name);
      if (c > 0 || (c == 0 && dev_func_table[i - 1].function != dev_func_table[i].function)) ok = false;
    }
    printf("table = %s %d\n", ok ? "ok" : "bad", dev_func_table_rows);
    return;
  }
  if (what == "@sock") {
    char path[256];
    CommEndpointPath(path, sizeof path, REQ_CLIENT_NAME);
    printf("sock = %s\n", access(path, F_OK) == 0 ? "yes" : "no");
    return;
  }
  if (what == "@wan") {
    int dev = atoi(arg(w, 1).c_str()), conndev = atoi(arg(w, 2).c_str());
    char name[WAN_NAME_SIZE] = "", linktype[32] = "", entity[WAN_NAME_SIZE] = "", l2device[WAN_NAME_SIZE] = "";
    int id = -1;
    int rn = get_WAN_name_of_WANDevice(dev, conndev, name, sizeof name);
    int ri = get_WAN_id_of_WANDevice(dev, conndev, &id);
    int rl = get_WAN_linktype_of_WANDevice(dev, conndev, linktype, sizeof linktype);
    int re = get_WAN_conn_entity(dev, conndev, entity);
    int rd = get_WAN_l2device_of_WANDevice(dev, l2device);
    printf("wan %d %d = %d name = %s id = %d/%d linktype = %d \"%s\" entity = %d \"%s\" l2device = %d \"%s\"\n", dev,
           conndev, rn, name, ri, id, rl, linktype, re, entity, rd, l2device);
    return;
  }
  if (what == "@wanof") {
    int dev = 0, conndev = 0;
    int rc = wan_locate_of_name(arg(w, 1).c_str(), &dev, &conndev);
    printf("wanof %s = %d %d %d\n", arg(w, 1).c_str(), rc, dev, conndev);
    return;
  }
  if (what == "@instances") {
    TR_object *obj = object_search(arg(w, 1).c_str());
    printf("instances = %d\n", obj && obj->next_layer ? init_multi_obj(obj->next_layer) : -1);
    return;
  }
  if (what == "@wanpath") {
    WanPath_s p = {0, 0, 0, 0};
    int rc = wan_parse_path(arg(w, 1).c_str(), &p);
    char name[WAN_NAME_SIZE] = "";
    int rn = wan_name_of_path(arg(w, 1).c_str(), name);
    printf("wanpath %s = %d %d %d %d %d name = %d %s\n", arg(w, 1).c_str(), rc, p.dev, p.conndev, p.kind, p.conn,
           rn, name);
    return;
  }
  if (what == "@send") {
    std::string value = arg(w, 5), filter = arg(w, 6);
    Request_s *r = RequestGenerateHead(static_cast<uint32_t>(type_of(arg(w, 2))), arg(w, 3).c_str(),
                                       arg(w, 4).c_str(), w.size() > 5 ? value.c_str() : nullptr,
                                       w.size() > 6 ? filter.c_str() : nullptr);
    std::string how = arg(w, 1);
    int rc = how == "special" ? RequestSpecial(r) : how == "nosave" ? RequestSendNoSave(r) : RequestSend(r);
    printf("send = %d\n", rc);
    print_responses(r);
    RequestFree(r);
    return;
  }
  if (what == "@checked") {
    Request_s *r = RequestGenerateHead(REQ_QUERY, arg(w, 1).c_str(), arg(w, 2).c_str(), nullptr, arg(w, 3).c_str());
    int sent = RequestSend(r);  // sent before the result is read: C++ fixes no order of arguments
    printf("send = %d int = %d\n", sent, get_int_result_from_message(r));
    RequestFree(r);
    r = RequestGenerateHead(REQ_QUERY, arg(w, 1).c_str(), arg(w, 2).c_str(), nullptr, arg(w, 3).c_str());
    int rc = send_message(r, 0, 0);
    printf("send_message = %d\n", rc);
    if (rc == 0) RequestFree(r);
    return;
  }
  if (what == "@commit") {
    std::vector<const char *> names;
    for (size_t i = 1; i < w.size(); ++i) names.push_back(w[i].c_str());
    printf("commit = %d\n", dev_commit_insts(names.data(), static_cast<int>(names.size())));
    return;
  }
  if (what == "@create") {
    char name[64] = "";
    int n = dev_create_inst(arg(w, 1).c_str(), name, sizeof name);
    printf("create = %d name = %s\n", n, name);
    return;
  }
  if (what == "@delete") {
    std::string owner = arg(w, 2);
    printf("delete = %d\n", dev_delete_inst(arg(w, 1).c_str(), w.size() > 2 ? owner.c_str() : nullptr));
    return;
  }
  if (what == "@enum") {
    int count = -1;
    get_devmgr_instance_count(&count, arg(w, 1).c_str());
    int list[DEV_INST_SLOTS];
    int rc = get_devmgr_instance_list(list, arg(w, 1).c_str(), (arg(w, 1) + "-").c_str());
    printf("count = %d list = %d", count, rc);
    for (int n : list)
      if (n) printf(" %d", n);
    printf("\n");
    return;
  }
  if (what != "text" && what != "int" && what != "obj" && what != "inst" && what != "role" && what != "cmd" &&
      what != "tr69conf" && what != "agentconf") {
    printf("unknown line: %s\n", what.c_str());
    g_bad_line = true;
    return;
  }
  std::string name = arg(w, 1);
  std::string bare = name.substr(0, name.find('#'));
  dev_fn_ptr fn = find(bare);
  if (!fn) return;
  int rc;
  if (what == "text") {
    int op = op_of(arg(w, 2));
    std::vector<char> buf(DEV_VALUE_SIZE, '\0');
    dev_noti_sources noti = {0, nullptr};
    void *value = buf.data();
    std::string text = unescape(arg(w, 3));
    if (op == DEV_OP_SET) value = const_cast<char *>(text.c_str());
    if (op == DEV_OP_NOTI) value = &noti;
    rc = call_dev_func(name.c_str(), op, value, g_locate);
    note_set(op, rc);
    check_result(op, rc);
    if (op == DEV_OP_GET)
      printf("%s = %d value = \"%s\"\n", name.c_str(), rc, buf.data());
    else
      printf("%s = %d\n", name.c_str(), rc);
    print_sources(noti);
  } else if (what == "int") {
    int op = op_of(arg(w, 2));
    int v = atoi(arg(w, 3).c_str());
    dev_noti_sources noti = {0, nullptr};
    void *value = op == DEV_OP_NOTI ? static_cast<void *>(&noti) : static_cast<void *>(&v);
    if (op == DEV_OP_SET) v = static_cast<int>(strtoul(arg(w, 3).c_str(), nullptr, 10));
    rc = call_dev_func(name.c_str(), op, value, g_locate);
    note_set(op, rc);
    check_result(op, rc);
    printf("%s = %d value = %d unsigned = %u\n", name.c_str(), rc, v, static_cast<unsigned>(v));
    print_sources(noti);
  } else if (what == "obj") {
    int n = atoi(arg(w, 3).c_str());
    rc = call_dev_func(name.c_str(), arg(w, 2) == "del" ? DEV_OBJ_DEL : DEV_OBJ_ADD, &n, g_locate);
    if (rc == 0 || rc == 1) giSetPerformed.store(1);
    if (rc != 0 && rc != 1) g_call_failed = true;
    printf("%s = %d number = %d\n", name.c_str(), rc, n);
  } else if (what == "inst") {
    int list[DEV_INST_LIST_MIN > 512 ? DEV_INST_LIST_MIN : 512] = {0};  // room for the Hosts list
    rc = reinterpret_cast<dev_inst_fn>(fn)(list, g_locate);
    check_result(DEV_OP_GET, rc);
    printf("%s = %d list =", name.c_str(), rc);
    for (int n : list)
      if (n) printf(" %d", n);
    printf("\n");
  } else if (what == "cmd") {
    std::string value = arg(w, 4);
    rc = reinterpret_cast<dev_cmd_fn>(fn)(arg(w, 2).c_str(), arg(w, 3).c_str(), value.c_str());
    check_result(DEV_OP_GET, rc);
    printf("%s = %d\n", name.c_str(), rc);
  } else if (what == "role") {
    call_role(fn, w);
  } else {
    call_record(fn, w);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2) {
    fputs(kUsage, stderr);
    return EXIT_USAGE;
  }
  gw_require_root("devcall");
  if (const char *scale = getenv(AGENT_DELAY_SCALE_ENV)) RequestSetDelayScale(strtol(scale, nullptr, 10));
  std::ifstream file;
  if (argc > 1) {
    file.open(argv[1]);
    if (!file) {
      fprintf(stderr, "devcall: cannot read %s: %s\n", argv[1], strerror(errno));
      return EXIT_USAGE;
    }
  }
  std::istream &input = argc > 1 ? static_cast<std::istream &>(file) : std::cin;
  std::string line;
  while (std::getline(input, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty() || words[0][0] == '#') continue;
    run(words);
    fflush(stdout);
  }
  RequestKeepEndpoint(0);
  RequestFreeApplyList();
  free_object_tree();
  if (g_lookup_failed) return EXIT_LOOKUP;
  if (g_bad_line) return EXIT_USAGE;
  return g_call_failed ? EXIT_CALL_FAILED : 0;
}

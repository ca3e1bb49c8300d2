// The parameter tree: param.xml into objects and parameters, the role
// names, path look-up, and the instances of multi-instance objects.
#include "TRF_param.h"

#include <ctype.h>
#include <fcntl.h>
#include <mxml.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dev_bind.h"
#include "dev_func.h"
#include "logger.h"
#include "param_attri.h"
#include "settings.h"

// Holds the device's data model as a tree of objects and parameters and finds its nodes by dotted
// path. init_object_tree reads param.xml, lets populate_chain and populate_object build the tree,
// asks the device for the instances of its tables and then lays the stored attributes over the
// result. A table keeps a template named 0 as its first child, and add_object_tree makes instances
// as deep copies placed after it. The renew functions later bring tables in line with the device's
// list. Tree and role texts are globals and no function here takes a lock, so callers must
// serialise access.
TR_object root;

// Role texts: get_dev_func_name fills them from the name attributes in param.xml and clear_roles
// zeroes them, so an element that is absent leaves its text empty.
char dev_lib_path[ROLE_TEXT];
char first_install_func[ROLE_TEXT];
char manu_dev_func[ROLE_TEXT];
char oui_dev_func[ROLE_TEXT];
char class_dev_func[ROLE_TEXT];
char serial_dev_func[ROLE_TEXT];
char product_id_dev_func[ROLE_TEXT];
char pk_dev_func[ROLE_TEXT];
char get_upfig[ROLE_TEXT];
char get_uplog[ROLE_TEXT];
char dev_sysflashsizeget_func[ROLE_TEXT];
char dev_killallapps_func[ROLE_TEXT];
char dev_parseimagedata_func[ROLE_TEXT];
char dev_download_func[ROLE_TEXT];
char dev_writestreamtoflash_func[ROLE_TEXT];
char dev_backupconfig_func[ROLE_TEXT];
char dev_writestreamtoflash_web_func[ROLE_TEXT];
char dev_flashimage_func[ROLE_TEXT];
char dev_reboot_func[ROLE_TEXT];
char ca_cert_path[ROLE_TEXT];
char client_cert_path[ROLE_TEXT];
char client_key_path[ROLE_TEXT];
char wan_dev_func[ROLE_TEXT];
char dev_sys_cmd[ROLE_TEXT];
char dev_factoryreset_func[ROLE_TEXT];
char dev_diagnostic_func[ROLE_TEXT];
char dev_asd_save[ROLE_TEXT];
char dev_bootstrap_flag[ROLE_TEXT];
char dev_boot_flag[ROLE_TEXT];
char dev_setfirstusedate[ROLE_TEXT];
char dev_getagentconf_func[ROLE_TEXT];
char dev_setagentconf_func[ROLE_TEXT];
char dev_gettr069conf_func[ROLE_TEXT];
char dev_settr069conf_func[ROLE_TEXT];
char dev_ktpsendcmd_func[ROLE_TEXT];
char dev_applycmd_func[ROLE_TEXT];
char dev_saveconfig_func[ROLE_TEXT];
char dev_mserv_url_func[ROLE_TEXT];
char dev_mserv_crurl_func[ROLE_TEXT];
char dev_mserv_cruser_func[ROLE_TEXT];
char dev_mserv_crpass_func[ROLE_TEXT];
char dev_mserv_pass_func[ROLE_TEXT];
char dev_mserv_pienable_func[ROLE_TEXT];
char dev_mserv_piinterval_func[ROLE_TEXT];
char dev_mserv_upgradesmanaged_func[ROLE_TEXT];
char dev_mserv_username_func[ROLE_TEXT];

namespace {

constexpr char kLogSource[] = "TRF_param";
constexpr char kRoot[] = "InternetGatewayDevice";
constexpr size_t kMaxPath = 255;

// One role element of param.xml and the buffer its name goes to. Each buffer must have ROLE_TEXT
// bytes, because clear_roles and get_dev_func_name use that size without knowing the array.
struct Role {
  const char *element;
  char *text;
};

const Role kRoles[] = {
    {"lib", dev_lib_path},
    {"install", first_install_func},
    {"manu", manu_dev_func},
    {"oui", oui_dev_func},
    {"class", class_dev_func},
    {"serial", serial_dev_func},
    {"product_id", product_id_dev_func},
    {"paramkey", pk_dev_func},
    {"upfig", get_upfig},
    {"uplog", get_uplog},
    {"downsys", dev_sysflashsizeget_func},
    {"downkil", dev_killallapps_func},
    {"downpar", dev_parseimagedata_func},
    {"download", dev_download_func},
    {"taskwst", dev_writestreamtoflash_func},
    {"configbackup", dev_backupconfig_func},
    {"taskweb", dev_writestreamtoflash_web_func},
    {"taskfla", dev_flashimage_func},
    {"taskreb", dev_reboot_func},
    {"ca_cert", ca_cert_path},
    {"cl_cert", client_cert_path},
    {"cl_key", client_key_path},
    {"wandev", wan_dev_func},
    {"trcmd", dev_sys_cmd},
    {"factory_reset", dev_factoryreset_func},
    {"diagnostic", dev_diagnostic_func},
    {"asdsave", dev_asd_save},
    {"bootstrapflag", dev_bootstrap_flag},
    {"bootflag", dev_boot_flag},
    {"set_firstusedate", dev_setfirstusedate},
    {"getagentconf", dev_getagentconf_func},
    {"setagentconf", dev_setagentconf_func},
    {"gettr69conf", dev_gettr069conf_func},
    {"settr69conf", dev_settr069conf_func},
    {"ktp_send_cmd", dev_ktpsendcmd_func},
    {"applycmd", dev_applycmd_func},
    {"saveconfig", dev_saveconfig_func},
    {"man_ser_url", dev_mserv_url_func},
    {"man_ser_crurl", dev_mserv_crurl_func},
    {"man_ser_cruser", dev_mserv_cruser_func},
    {"man_ser_crpass", dev_mserv_crpass_func},
    {"man_ser_pass", dev_mserv_pass_func},
    {"man_ser_pienable", dev_mserv_pienable_func},
    {"man_ser_piinterval", dev_mserv_piinterval_func},
    {"man_ser_upgradesmanaged", dev_mserv_upgradesmanaged_func},
    {"man_ser_user", dev_mserv_username_func},
};
// A role added to or dropped from the table needs this count changed with it.
static_assert(sizeof kRoles / sizeof kRoles[0] == 46, "46 role texts");

// The parsed param.xml while the tree is built.
mxml_node_t *node;

// ---------------------------------------------------------------- XML look-up

// The first attribute, in document order, whose name contains want.
const char *attr(mxml_node_t *e, const char *want) {
  int n = mxmlElementGetAttrCount(e);
  for (int i = 0; i < n; i++) {
    const char *name = nullptr;
    const char *value = mxmlElementGetAttrByIndex(e, i, &name);
    // Names match by part, so the attribute order in param.xml counts: a search for noti is also
    // met by noti_op or noti_rw, and the plain name has to come before them.
    if (name && strstr(name, want)) return value ? value : "";
  }
  return nullptr;
}

// The XML library keeps comments ("<!--...-->") and declarations as
// elements named "!--..." or "?...": they are no elements of param.xml.
bool is_element(mxml_node_t *n) {
  if (!n || mxmlGetType(n) != MXML_ELEMENT) return false;
  const char *name = mxmlGetElement(n);
  return name && name[0] != '!' && name[0] != '?';
}

const char *elem_name(mxml_node_t *n) {
  const char *s = is_element(n) ? mxmlGetElement(n) : nullptr;
  return s ? s : "";
}

// Depth-first: the first element whose name contains want.
mxml_node_t *find_element(mxml_node_t *top, const char *want) {
  for (mxml_node_t *n = mxmlWalkNext(top, top, MXML_DESCEND); n; n = mxmlWalkNext(n, top, MXML_DESCEND)) {
    if (is_element(n) && strstr(elem_name(n), want)) return n;
  }
  return nullptr;
}

mxml_node_t *next_element(mxml_node_t *n) {
  for (n = mxmlGetNextSibling(n); n && !is_element(n); n = mxmlGetNextSibling(n)) {
  }
  return n;
}

mxml_node_t *first_child_element(mxml_node_t *n) {
  mxml_node_t *c = mxmlGetFirstChild(n);
  return (c && !is_element(c)) ? next_element(c) : c;
}

int to_int(const char *s) { return static_cast<int>(strtol(s, nullptr, 10)); }

// Set during parsing so that the library stays silent; load_param_xml writes its own log lines on
// failure.
void quiet_mxml_error(const char *) {}

// ---------------------------------------------------------------- building

bool read_object_attrs(TR_object *obj, mxml_node_t *e) {
  const char *v = attr(e, "max");
  obj->max = v ? to_int(v) : 0;
  v = attr(e, "rw");
  if (!v) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "parameter config file doesn't have writable content!\n");
    return false;
  }
  obj->rw = to_int(v);
  v = attr(e, "range_start");
  obj->range_start = v ? to_int(v) : 0;
  v = attr(e, "range_end");
  obj->range_end = v ? to_int(v) : 0;
  // The first sibling points to the last one that carries range_end. With one such template it
  // points to itself; with templates for 1-4 and 5-8 the second overwrites that, which is why
  // users compare alt with the first.
  if (v && obj->parent && obj->parent->next_layer) obj->parent->next_layer->alt_template = obj;
  v = attr(e, "name");
  if (!v) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "parameter configfile lose object name!\n");
    return false;
  }
  if (strlen(v) >= sizeof obj->name) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Object name length must <= %d object name %s!\n",
              static_cast<int>(sizeof obj->name - 1), v);
    return false;
  }
  strcpy(obj->name, v);
  v = attr(e, "obj_dev_func");
  if (v) {
    if (strlen(v) >= sizeof obj->obj_dev_func) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Add Object dev func name length must <= %d object name %s!\n",
                static_cast<int>(sizeof obj->obj_dev_func - 1), obj->name);
      return false;
    }
    strcpy(obj->obj_dev_func, v);
  }
  v = attr(e, "obj_instance_func");
  if (v) {
    if (strlen(v) >= sizeof obj->obj_instance_func) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Get Object dev func name length must <= %d object name %s!\n",
                static_cast<int>(sizeof obj->obj_instance_func - 1), obj->name);
      return false;
    }
    strcpy(obj->obj_instance_func, v);
  }
  return true;
}

// locate lists the instance numbers on the way from the top to this object, in order, with zeros
// after them. Below instance 1 of one table, instance 3 of a second table has 1, 3, 0 and so on.
void set_locate(TR_object *obj) {
  if (!obj->parent) {
    memset(obj->locate, 0, sizeof obj->locate);
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "object name is :%s\n", obj->name);
    return;
  }
  memcpy(obj->locate, obj->parent->locate, sizeof obj->locate);
  // A capital first letter marks a plain object name, which adds no number to its parent's list.
  if (obj->name[0] >= 'A' && obj->name[0] <= 'Z') return;
  int number = to_int(obj->name);
  if (number == 0) return;  // a template adds nothing
  for (int &slot : obj->locate) {
    if (slot == 0) {
      slot = number;
      break;
    }
  }
}

int compute_range_base(const TR_object *o) {
  for (; o; o = o->parent)
    if (o->range_start != 0) return o->range_start;
  return 0;
}

// Keeps the first parameter first and inserts every later one right after it.
void insert_param(TR_object *obj, TR_param *p) {
  if (!obj->param) {
    obj->param = p;
    p->next = nullptr;
  } else {
    // No tail pointer is needed, but the order changes: A, B, C read from param.xml become A, C,
    // B. Copying that list through here again gives A, B, C.
    p->next = obj->param->next;
    obj->param->next = p;
  }
}

char *dup_text(const char *s) { return s ? strdup(s) : nullptr; }

// p is already linked into its object when this runs, so a parameter that fails halfway is not
// freed here; it goes with the tree. name, type, rw and dev_func are required.
bool read_param(TR_param *p, mxml_node_t *e) {
  const char *v = attr(e, "name");
  if (!v) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "paramter configfile lose parameter name!\n");
    return false;
  }
  if (strlen(v) >= sizeof p->name) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Parameter name length must <= %d parameter name %s!\n",
              static_cast<int>(sizeof p->name - 1), v);
    return false;
  }
  strcpy(p->name, v);
  v = attr(e, "type");
  if (!v) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "paramter configfile lose parameter type!\n");
    return false;
  }
  p->type = v[0];
  v = attr(e, "rw");
  if (!v) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "paramter configfile lose parameter writable!\n");
    return false;
  }
  p->rw = to_int(v);
  v = attr(e, "dev_func");
  if (!v) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "paramter configfile lose parameter dev_func!\n");
    return false;
  }
  if (!(p->dev_func = dup_text(v))) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Param dev_func memory allocation failure parameter name %s!\n", p->name);
    return false;
  }
  v = attr(e, "set_func");
  if (v && !(p->set_func = dup_text(v))) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Param set_func memory allocation failure parameter name %s!\n", p->name);
    return false;
  }
  v = attr(e, "noti_op");
  if (v && !(p->noti_op = dup_text(v))) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Param noti_op memory allocation failure parameter name %s!\n", p->name);
    return false;
  }
  v = attr(e, "noti");
  p->noti = v ? to_int(v) : 0;
  v = attr(e, "noti_rw");
  // Unlike noti, a missing noti_rw counts as 1.
  p->noti_rw = v ? to_int(v) : 1;
  return true;
}

// populate_chain walks along siblings and populate_object goes down one layer; each calls the
// other, hence the declaration ahead. obj must come in zeroed, apart from its parent.
bool populate_object(TR_object *obj, mxml_node_t *e);

// Builds obj from e and each later sibling element of e into a new next
// object with the same parent. Every fault is logged; the build goes on and
// the result says whether all went well.
bool populate_chain(TR_object *obj, mxml_node_t *e) {
  bool ok = true;
  for (;;) {
    if (!populate_object(obj, e)) ok = false;
    mxml_node_t *sib = next_element(e);
    if (!sib) break;
    TR_object *next = static_cast<TR_object *>(calloc(1, sizeof(TR_object)));
    if (!next) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "malloc object child memory failed\n");
      return false;
    }
    // The parent is shared along the chain, and the node is linked before it is filled, so a build
    // that fails later still leaves it reachable for free_object_tree.
    next->parent = obj->parent;
    obj->next = next;
    obj = next;
    e = sib;
  }
  return ok;
}

bool populate_object(TR_object *obj, mxml_node_t *e) {
  bool ok = true;
  if (!read_object_attrs(obj, e)) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Populate TRF object fault!\n");
    ok = false;
  }
  // Needs the name just read and the parent's finished locate, so it stands after the attributes
  // and before the children.
  set_locate(obj);
  obj->param = nullptr;
  // param elements have to come before the first obj: that obj's chain takes in the elements after
  // it, and an element of another name ends the loop.
  for (mxml_node_t *c = first_child_element(e); c; c = next_element(c)) {
    const char *name = elem_name(c);
    if (strcmp(name, "param") == 0) {
      TR_param *p = static_cast<TR_param *>(calloc(1, sizeof(TR_param)));
      if (!p) {
        AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "malloc parameter memory failed!\n");
        return false;
      }
      p->parent = obj;
      // Default until init_object_tree copies a stored access list over it.
      strcpy(p->access_list, "Subscriber");
      p->range_base = compute_range_base(obj);
      insert_param(obj, p);
      if (!read_param(p, c)) {
        AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Populate TRF parameter fault!\n");
        ok = false;
      }
    } else if (strcmp(name, "obj") == 0) {
      TR_object *child = static_cast<TR_object *>(calloc(1, sizeof(TR_object)));
      if (!child) {
        AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "malloc object next layer memory failed\n");
        return false;
      }
      child->parent = obj;
      // Linked before its chain is built, because read_object_attrs reaches the first sibling
      // through parent->next_layer to set alt_template.
      obj->next_layer = child;
      if (!populate_chain(child, c)) {
        AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "create parameter tree fail!\n");
        ok = false;
      }
      break;  // the child's chain read the objects after it
    } else {
      break;
    }
  }
  return ok;
}

// The text from "<!--Param.xml" through the first "</TR069>" after it,
// without the characters between a '>' and the next '<'.
bool extract(const char *text, size_t len, std::string &out) {
  static const char kMarker[] = "<!--Param.xml";
  static const char kEnd[] = "</TR069>";
  std::string_view all(text, len);
  size_t start = all.find(kMarker);
  if (start == std::string_view::npos) return false;
  size_t end = all.find(kEnd, start);
  if (end == std::string_view::npos) return false;
  end += sizeof kEnd - 1;
  out.clear();
  out.reserve(end - start);
  // True from a '>' up to the next '<'. Line breaks and indentation are dropped this way, so tags
  // on separate lines reach the parser side by side, without text nodes between them.
  bool between = false;
  for (size_t i = start; i < end; i++) {
    char c = all[i];
    if (c == '\0') return false;  // the parser stops at a NUL: refuse it whole
    if (between && c != '<') continue;
    between = (c == '>');
    out.push_back(c);
  }
  return true;
}

void clear_roles() {
  for (const Role &r : kRoles) memset(r.text, 0, ROLE_TEXT);
}

// ---------------------------------------------------------------- look-up

bool is_template(const TR_object *o) { return o->name[0] == '0'; }

}  // namespace

// Takes the first element whose name contains lib and treats it and each later sibling element as
// a role. It reads the global node, so it works only while load_param_xml has the parsed document
// open.
int get_dev_func_name() {
  mxml_node_t *lib = find_element(node, "lib");
  if (!lib) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Find Lib node in the xml tree fail\n");
    return -1;
  }
  for (mxml_node_t *e = lib; e; e = next_element(e)) {
    const char *v = attr(e, "name");
    if (!v) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Find Name node in the xml tree fail\n");
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "get attr value fail\n");
      return -1;
    }
    if (strlen(v) >= ROLE_TEXT) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Input func name characters number must < %d\n", ROLE_TEXT);
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "get attr value fail\n");
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "Globe argument dev func name is %s\n", v);
    const char *el = elem_name(e);
    char *dst = nullptr;
    for (const Role &r : kRoles)
      if (strcmp(r.element, el) == 0) dst = r.text;
    if (!dst) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "name %s is wrong!\n", el);
      return -1;
    }
    snprintf(dst, ROLE_TEXT, "%s", v);
  }
  return 0;
}

// Expects an empty tree, since populate_chain fills root in place without freeing what hangs
// there. On failure a partly built tree can remain, for free_object_tree to release.
int load_param_xml(const char *text, size_t len) {
  std::string doc;
  if (!extract(text, len, doc)) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "load string to xml tree fail!\n");
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "load param.xml file failed\n");
    return -1;
  }
  mxmlSetErrorCallback(quiet_mxml_error);
  // A parent for the document, so the comment at its start and the elements after it hang under
  // one node that a single mxmlDelete removes.
  mxml_node_t *top = mxmlNewElement(MXML_NO_PARENT, "param.xml");
  bool parsed = top && mxmlLoadString(top, doc.c_str(), MXML_OPAQUE_CALLBACK) != nullptr;
  mxmlSetErrorCallback(nullptr);
  if (!parsed) {
    if (top) mxmlDelete(top);
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "load string to xml tree fail!\n");
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "load param.xml file failed\n");
    return -1;
  }
  node = top;
  int rc = 0;
  mxml_node_t *obj = find_element(node, "obj");
  if (!obj) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Find OBJ node in the xml tree fail\n");
    rc = -1;
  } else if (!populate_chain(&root, obj)) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "build object structure failed\n");
    rc = -1;
  }
  if (rc == 0 && get_dev_func_name() != 0) rc = -1;
  // The tree holds its own copies of the texts it took, so the parsed document can go.
  mxmlDelete(node);
  node = nullptr;
  return rc;
}

// root is a global, not a heap block: what hangs from it is freed, then it is zeroed, which leaves
// the empty tree that load_param_xml expects.
void free_object_tree() {
  free_param_list(root.param);
  free_object_subtree(root.next_layer);
  free_object_subtree(root.next);
  memset(&root, 0, sizeof root);
  clear_roles();
}

int init_object_tree() {
  std::string p = dev_path(param_conf_path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "open param.xml file failed\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "open param.xml success\n");
  struct stat st;
  if (fstat(fd, &st) != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "get parameter xml file size fail!\n");
    close(fd);
    return -1;
  }
  std::vector<char> text(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return less than asked for. An error or an early end stops the loop and is only
  // logged; extract then refuses the text if the closing tag is lost.
  while (got < text.size()) {
    ssize_t r = read(fd, text.data() + got, text.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got < text.size())
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "lose some.%d %d", static_cast<int>(got), static_cast<int>(text.size()));

  if (load_param_xml(text.data(), got) != 0) return -1;

  // Comes before the stored attributes, since those may belong to parameters of instances that
  // exist only after this step.
  if (init_multi_obj(&root) != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "init multi object fail!\n");
    return -1;
  }
  if (init_attr() != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "initial attr_conf file failed\n");
    return -1;
  }
  std::vector<TR_param_attr> records;
  switch (read_attri_conf(records)) {
    case ATTR_OK:
      break;
    case ATTR_ERR_OPEN:
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "open attr_conf file failed\n");
      return -1;
    case ATTR_ERR_COUNT:
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Can not read the number of attributes form the config file\n");
      return -1;
    default:
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Can not read attribute form attr_conf\n");
      return -1;
  }
  for (const TR_param_attr &r : records) {
    TR_param *param = parameter_search(r.name);
    if (!param) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Do not find match parameter");
      // A record whose parameter is gone, such as one of an instance the device no longer lists,
      // is passed over and does not fail the start.
      continue;
    }
    param->noti = r.notification;
    snprintf(param->access_list, sizeof param->access_list, "%s", r.access_list);
  }
  if (init_noti() != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "initial noti_conf file failed\n");
    return -1;
  }
  return 0;
}

// Returns a TR_object for a path ending in a dot and a TR_param otherwise, both as a void pointer;
// object_search and parameter_search check the last character before they cast. A null path means
// root.
void *param_search(const char *path) {
  if (!path) return &root;
  size_t len = strnlen(path, kMaxPath + 1);
  if (len > kMaxPath) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "wrong parameter path\n");
    return nullptr;
  }
  std::string_view p(path, len);
  size_t dot = p.find('.');
  if (p.substr(0, dot) != kRoot) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Device is not match\n");
    return nullptr;
  }
  if (p[0] == '.' || p.find("..") != std::string_view::npos) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "wrong parameter path\n");
    return nullptr;
  }
  size_t dots = 0;
  for (char c : p)
    if (c == '.') dots++;
  if (dots == 0) return nullptr;
  bool object_path = p.back() == '.';
  if (dots == 1) {
    if (object_path) return &root;
    std::string_view name = p.substr(dot + 1);
    for (TR_param *q = root.param; q; q = q->next)
      if (name == q->name) return q;
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "parameter in full is not found\n");
    return nullptr;
  }
  TR_object *cur = &root;
  size_t pos = dot + 1;
  // Walks the names between the first and the last dot: InternetGatewayDevice.A.1.B has 3 dots, so
  // the loop takes A and 1, and B is looked up as a parameter afterwards. With a closing dot and
  // no B, object 1 is the result.
  for (size_t i = 0; i + 1 < dots; i++) {
    size_t end = p.find('.', pos);
    std::string_view token = p.substr(pos, end - pos);
    pos = end + 1;
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "string:%.*s\n", static_cast<int>(token.size()), token.data());
    TR_object *found = nullptr;
    // Templates are named 0; refusing the token keeps them out of reach of any path.
    if (token != "0") {
      for (TR_object *o = cur->next_layer; o; o = o->next)
        if (token == o->name) {
          found = o;
          break;
        }
    }
    if (!found) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "layer search parameter path error\n");
      return nullptr;
    }
    cur = found;
  }
  if (object_path) {
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "object search success\n");
    return cur;
  }
  std::string_view name = p.substr(pos);
  for (TR_param *q = cur->param; q; q = q->next)
    if (name == q->name) {
      AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "parameter in full path has find\n");
      return q;
    }
  AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "parameter in full path is not found\n");
  return nullptr;
}

// A null path gives root here, while parameter_search answers null for it.
TR_object *object_search(const char *path) {
  if (path && (path[0] == '\0' || path[strlen(path) - 1] != '.')) return nullptr;
  return static_cast<TR_object *>(param_search(path));
}

TR_param *parameter_search(const char *path) {
  if (!path || path[0] == '\0' || path[strlen(path) - 1] == '.') return nullptr;
  return static_cast<TR_param *>(param_search(path));
}

// ================================================================ instances

namespace {

bool inside_template(const TR_object *o) {
  for (const TR_object *p = o->parent; p; p = p->parent)
    if (is_template(p)) return true;
  return false;
}

// Tables inside a template get no instances there, only in the copies made from it. The digit test
// keeps out templates and instances themselves, whose names are numbers.
bool wants_instances(const TR_object *o) {
  return o->rw == 2 && !inside_template(o) && !isdigit(static_cast<unsigned char>(o->name[0]));
}

bool in_range(const TR_object *t, int number) {
  return t && number >= t->range_start && number <= t->range_end;
}

// Instance list from the device; false when the call failed.
bool read_instance_list(TR_object *obj, std::vector<int> &list) {
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "object parent name %s,object name %s\n",
            obj->parent ? obj->parent->name : "", obj->name);
  // The device layer clears and fills entries without knowing max.
  size_t n = obj->max > DEV_INST_LIST_MIN ? static_cast<size_t>(obj->max) : DEV_INST_LIST_MIN;
  list.assign(n, 0);
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "obj_instance func:%s\n", obj->obj_instance_func);
  for (int i = 0; i < 4; i++) AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "locate[%d] = %d\n", i, obj->locate[i]);
  if (dev_object_func(list.data(), obj->obj_instance_func, obj->locate) != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "get instance_num fail!\n");
    std::fill(list.begin(), list.end(), 0);
    return false;
  }
  // Only the first max entries count, however many the device wrote.
  list.resize(obj->max > 0 ? static_cast<size_t>(obj->max) : 0);
  return true;
}

// A listed instance copied from the table's template; false when it could not be.
bool add_listed(TR_object *table, int number) {
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "new add instance name %d !\n", number);
  if (add_object_tree(number, table) != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "add object %d fail!\n", number);
    return false;
  }
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "add object %d success!\n", number);
  return true;
}

// Steps 1 to 5 of reading one object's instances; false when a step failed.
bool instantiate(TR_object *obj) {
  if (!wants_instances(obj)) return true;
  std::vector<int> list;
  bool ok = read_instance_list(obj, list);
  for (int number : list) {
    if (number == 0) continue;
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "get instance_num :%d\n", number);
    TR_object *first = obj->next_layer;
    if (first && first->range_start != 0) {
      TR_object *alt = first->alt_template;
      // With ranges 1-4 and 5-8, number 6 passes through the second template and 9 is skipped. A
      // skipped number does not count as a failure.
      if (!in_range(first, number) && (!alt || alt == first || !in_range(alt, number))) {
        AGENT_LOG(KIND_ERR, MOD_TRF_PARAM,
                  "new instance is out of the range, skipping instance_num:%d range start:%d range_end:%d!\n", number,
                  first->range_start, first->range_end);
        continue;
      }
    }
    // A number listed twice is refused by add_object_tree and turns the result false, but the rest
    // of the list is still added.
    if (!add_listed(obj, number)) ok = false;
  }
  return ok;
}

TR_param *copy_param(const TR_param *src, TR_object *parent) {
  TR_param *p = static_cast<TR_param *>(calloc(1, sizeof(TR_param)));
  if (!p) return nullptr;
  *p = *src;
  // Cut off before anything can fail: free_param_list follows next and would otherwise free the
  // source's later parameters.
  p->next = nullptr;
  p->parent = parent;
  // The struct copy left the source's pointers here; they are replaced so that each parameter owns
  // its texts.
  p->dev_func = dup_text(src->dev_func);
  p->set_func = dup_text(src->set_func);
  p->noti_op = dup_text(src->noti_op);
  if ((src->dev_func && !p->dev_func) || (src->set_func && !p->set_func) || (src->noti_op && !p->noti_op)) {
    free_param_list(p);
    return nullptr;
  }
  return p;
}

}  // namespace

// list must have room for what the device function writes, as no length is passed. The lookup
// yields a generic pointer, so the name has to belong to a function that really takes these two
// arguments.
int dev_object_func(int *list, const char *name, int *locate) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(name, &err);
  if (!fn) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "%s\n", err);
    return -1;
  }
  if (reinterpret_cast<dev_inst_fn>(fn)(list, locate) != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "call vendor device func fail!\n");
    return -1;
  }
  return 0;
}

// Each object gets its instances before its children are visited, so the recursion also enters the
// new copies and fills the tables inside them. A failure is remembered and the walk goes on.
int init_multi_obj(TR_object *obj) {
  bool ok = true;
  for (; obj; obj = obj->next) {
    if (!instantiate(obj)) ok = false;
    if (obj->next_layer && init_multi_obj(obj->next_layer) != 0) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "add object fail!\n");
      ok = false;
    }
  }
  return ok ? 0 : -1;
}

// Copies tmpl and its sub-objects into obj, which the caller has allocated. number is nonzero only
// for the instance itself; the inner calls for layers and siblings pass 0. On failure the part
// copied so far stays attached to obj, and add_object_tree frees it.
int add_sub_object(TR_object *tmpl, TR_object *obj, TR_object *parent, int number) {
  // The template that covers the number (the second one when the first's
  // range does not).
  if (number != 0 && tmpl->range_start != 0 && !in_range(tmpl, number)) {
    TR_object *alt = tmpl->alt_template;
    if (alt && alt != tmpl && alt->range_start != 0 && in_range(alt, number)) {
      AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "obj range:%d-%d instnum:%d\n", alt->range_start, alt->range_end, number);
      tmpl = alt;
    } else {
      int end = (alt && alt != tmpl) ? alt->range_end : tmpl->range_end;
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "instance number %d exceeds the range end %d\n", number, end);
      return -1;
    }
  }
  *obj = *tmpl;
  // The struct copy brought the template's links along. They are reset at once, since freeing obj
  // on a later failure would otherwise free the template's own parameters and children.
  obj->parent = parent;
  obj->next = nullptr;
  obj->next_layer = nullptr;
  obj->param = nullptr;
  // Starts from the parent, not the template, whose list lacks the instance numbers above the
  // copy. With 1, 0 from the parent and number 3 the result is 1, 3; sub-objects then inherit it.
  memcpy(obj->locate, parent ? parent->locate : root.locate, sizeof obj->locate);
  if (number != 0) {
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "Instance number is %d\n", number);
    for (int &slot : obj->locate)
      if (slot == 0) {
        slot = number;
        break;
      }
  }
  for (const TR_param *src = tmpl->param; src; src = src->next) {
    TR_param *p = copy_param(src, obj);
    if (!p) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "malloc memory param_tmp fail!\n");
      return -1;
    }
    insert_param(obj, p);
  }
  // Siblings of a copied sub-object come along (the call copies the rest
  // of the chain); a template's, its instances, never do.
  if (!is_template(tmpl) && tmpl->next) {
    TR_object *n = static_cast<TR_object *>(calloc(1, sizeof(TR_object)));
    if (!n) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "malloc memory obj_tmp fail!\n");
      return -1;
    }
    // Linked before the copy is made, so free_object_subtree finds it if the copy fails.
    obj->next = n;
    if (add_sub_object(tmpl->next, n, parent, 0) != 0) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "add sub object fail!\n");
      return -1;
    }
  }
  if (tmpl->next_layer) {
    TR_object *n = static_cast<TR_object *>(calloc(1, sizeof(TR_object)));
    if (!n) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "malloc memory trobj_tmp fail!\n");
      return -1;
    }
    obj->next_layer = n;
    if (add_sub_object(tmpl->next_layer, n, obj, 0) != 0) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "add sub object fail!\n");
      return -1;
    }
  }
  return 0;
}

// obj is the table, whose first child must be the template named 0. The new instance is linked
// only when complete, so a failed copy never shows in the tree.
int add_object_tree(int number, TR_object *obj) {
  TR_object *tmpl = obj ? obj->next_layer : nullptr;
  if (!tmpl || strcmp(tmpl->name, "0") != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "config file fault first name is '0'!\n");
    return -1;
  }
  if (number <= 0) return -1;  // instance numbers start at 1
  // One pass looks for the number among the instances and leaves last at the end of the chain,
  // where the new instance goes.
  TR_object *last = tmpl;
  for (TR_object *o = tmpl; o; o = o->next) {
    if (!is_template(o) && to_int(o->name) == number) {
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "This instance number is exist in tree:%d!\n", number);
      return -1;
    }
    last = o;
  }
  TR_object *inst = static_cast<TR_object *>(calloc(1, sizeof(TR_object)));
  if (!inst) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "malloc memory obj_tmp fail!\n");
    return -1;
  }
  if (add_sub_object(tmpl, inst, obj, number) != 0) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "call add sub object fail!\n");
    free_object_subtree(inst);
    return -1;
  }
  // The copy still bears the template's name 0, so the number is written after it.
  snprintf(inst->name, sizeof inst->name, "%d", number);
  last->next = inst;
  return 0;
}

void free_param_list(TR_param *p) {
  while (p) {
    TR_param *next = p->next;
    free(p->dev_func);
    free(p->set_func);
    free(p->noti_op);
    free(p);
    p = next;
  }
}

// Recursion goes down the layers and the loop along the siblings. The nodes must come from the
// heap, so root itself may not be passed.
void free_object_subtree(TR_object *obj) {
  while (obj) {
    TR_object *next = obj->next;
    free_object_subtree(obj->next_layer);
    free_param_list(obj->param);
    free(obj);
    obj = next;
  }
}

namespace {

// An instance out of its chain, with everything below it.
void free_instance(TR_object *o) {
  // Leaves o->next alone, where free_object_subtree would free the later siblings as well.
  free_object_subtree(o->next_layer);
  free_param_list(o->param);
  free(o);
}

}  // namespace

void del_object(TR_object *obj, TR_object *instance) {
  if (!obj || !instance || !obj->next_layer) return;
  // The search compares prev->next, so the first child, the template, is never removed.
  TR_object *prev = obj->next_layer;
  while (prev && prev->next != instance) prev = prev->next;
  if (!prev) return;  // not an instance of this object
  prev->next = instance->next;
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "have deleted object!\n");
  free_instance(instance);
}

namespace {

// A table whose instances the device lists.
bool device_filled(const TR_object *o) { return o->obj_instance_func[0] != '\0' && wants_instances(o); }

// Puts each name in front while going up, so the result starts with the topmost name and ends in a
// dot.
std::string object_path(const TR_object *o) {
  std::string path;
  for (; o; o = o->parent) path = std::string(o->name) + "." + path;
  return path;
}

// Whether a parameter of the instance or of an instance below it is notified.
bool any_notified(const TR_object *o) {
  for (const TR_param *p = o->param; p; p = p->next)
    if (p->noti > 0) return true;
  for (const TR_object *c = o->next_layer; c; c = c->next)
    if (!is_template(c) && any_notified(c)) return true;
  return false;
}

// The tables read in the request running (by path); open while one runs.
struct Renewals {
  bool open = false;
  // Paths rather than pointers, because a table below an instance may be freed and its address
  // used again.
  std::set<std::string> done;
} g_renewals;

// The table's instances made the device's list: those gone are freed, new
// ones copied from the template, those still listed kept as they are (their
// attributes and their own tables with them), all in the list's order. A
// list that cannot be read leaves the table as it was.
void refresh_instances(TR_object *table) {
  TR_object *first = table->next_layer;
  if (!first || strcmp(first->name, "0") != 0) return;
  std::vector<int> list;
  // Read before the chain is taken apart, so a failure needs nothing undone.
  if (!read_instance_list(table, list)) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "--->>> %s: the instance list cannot be read, the table kept\n", table->name);
    return;
  }
  std::vector<TR_object *> templates;
  std::map<int, TR_object *> had;
  for (TR_object *o = first; o;) {
    TR_object *next = o->next;
    o->next = nullptr;
    if (is_template(o))
      templates.push_back(o);
    else
      had[to_int(o->name)] = o;
    o = next;
  }
  for (size_t i = 0; i + 1 < templates.size(); i++) templates[i]->next = templates[i + 1];
  TR_object *tail = templates.back();
  for (int number : list) {
    if (number == 0) continue;
    auto it = had.find(number);
    if (it != had.end()) {
      // Links the kept instance behind the old tail and then makes it the tail. With instances 1,
      // 2, 3 and the list 3, 4, 1 the chain becomes 0, 3, 4, 1, and 2 is left in had to be freed.
      tail = tail->next = it->second;
      had.erase(it);
      continue;
    }
    // add_object_tree appends at the end of the chain, which is tail, so tail->next is the new
    // instance. A number repeated in the list is found in the chain and refused.
    if (add_listed(table, number)) tail = tail->next;
  }
  // A gone instance's stored attributes go as at DeleteObject, so a new
  // instance given its number starts from the template's; the notified
  // parameters are counted and marked afresh when it had one.
  bool notified = false;
  for (auto &gone : had) {
    // The path is built through the parent pointers, which still hold, and must be taken before
    // the instance is freed. Its closing dot keeps instance 1 from matching records of instance
    // 12.
    if (del_attri_conf(object_path(gone.second).c_str()) != 0)
      AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "delete parameter path in attri_conf fail!\n");
    notified = notified || any_notified(gone.second);
    free_instance(gone.second);
  }
  if (notified && init_noti() != 0) AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "initial noti_conf file failed\n");
}

// Once in a request, every time outside one.
void renew_table(TR_object *table) {
  // insert reports false for a path already in the set, so the table is skipped. Outside a request
  // open is false and nothing is stored.
  if (g_renewals.open && !g_renewals.done.insert(object_path(table)).second) return;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Object  instance func name %s\n", table->obj_instance_func);
  refresh_instances(table);
}

}  // namespace

// A table is renewed before its children are walked, so new instances are visited and freed ones
// are not. Templates are skipped, and the result is 0 even when a list could not be read.
int renew_object_tree(TR_object *obj) {
  for (; obj; obj = obj->next) {
    if (is_template(obj)) continue;
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Object  instance name %s Parent Name %s\n", obj->name,
              obj->parent ? obj->parent->name : "");
    // Only objects whose instances come from the device are read afresh;
    // the others keep the instances AddObject or orch's queue added.
    if (device_filled(obj)) renew_table(obj);
    renew_object_tree(obj->next_layer);
  }
  return 0;
}

// Renews only the tables that name passes through and, when it ends in a dot, the object it names;
// below adds the tables under that object. Names outside the root are ignored.
void renew_tables(const char *name, bool below) {
  std::string_view p(name ? name : "");
  const std::string_view top(kRoot);
  if (p.size() > kMaxPath || p.size() <= top.size() || p.substr(0, top.size()) != top || p[top.size()] != '.')
    return;
  TR_object *cur = &root;
  // Each name but the last is an object; an object below a table is one of
  // its instances, so the table is read before the name is looked for.
  for (size_t pos = top.size() + 1, end; (end = p.find('.', pos)) != std::string_view::npos; pos = end + 1) {
    std::string_view token = p.substr(pos, end - pos);
    if (device_filled(cur)) renew_table(cur);
    TR_object *found = nullptr;
    if (token != "0")
      for (TR_object *o = cur->next_layer; o && !found; o = o->next)
        if (token == o->name) found = o;
    // A name that is still missing after its table was read ends the work; tables read on the way
    // stay renewed.
    if (!found) return;
    cur = found;
  }
  // A path without a closing dot names a parameter, and the loop has already read the tables whose
  // instances it passes through.
  if (p.back() != '.') return;
  if (device_filled(cur)) renew_table(cur);
  if (below) renew_object_tree(cur->next_layer);
}

// Opens a request: until the destructor runs, renew_table reads each table at most once. Objects
// of this type must not be nested, since the inner destructor would end the outer request too.
TableRenewals::TableRenewals() {
  g_renewals.open = true;
  g_renewals.done.clear();
}

TableRenewals::~TableRenewals() {
  g_renewals.open = false;
  g_renewals.done.clear();
}

// Loads the stored records, drops those that match and writes the rest back. The file is rewritten
// only when a record was dropped.
int del_attri_conf(const char *path) {
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "delete object path is :%s\n", path ? path : "");
  if (!path) return -1;
  std::vector<TR_param_attr> records;
  if (!load_attri_conf(records, kLogSource, MOD_TRF_PARAM)) return -1;
  AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "exist num attribute in attri.conf: %d\n", static_cast<int>(records.size()));
  if (records.empty()) return 0;
  std::vector<TR_param_attr> kept;
  for (const TR_param_attr &r : records) {
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "exist attribute path in attri.conf :%s\n", r.name);
    // Matches the path anywhere in the record's name. An object path with its closing dot picks
    // the parameters below it; an empty path would match every record.
    if (strstr(r.name, path)) {
      AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "need to delete attribute path: %s\n", r.name);
    } else {
      kept.push_back(r);
    }
  }
  if (kept.size() == records.size()) {
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM,
              "doesn't have any this object parameter ,so doesn't need delete any path in attr.conf!\n");
    return 0;
  }
  for (const TR_param_attr &r : kept)
    AGENT_LOG(KIND_DEBUG, MOD_TRF_PARAM, "after delete attribute path :%s\n", r.name);
  if (!write_attri_conf(kept)) {
    AGENT_LOG(KIND_ERR, MOD_TRF_PARAM, "Can't write  parameters and attributes into attri.conf\n");
    return -1;
  }
  return 0;
}

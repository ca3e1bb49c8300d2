// GetParameterValues: values read through the device layer, by full name or
// for every parameter below a partial path, and the log dump of "99".
#include "get_param_val.h"

#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dev_func.h"
#include "logger.h"
#include "msgclient.h"
#include "redact.h"
#include "set_param_val.h"
#include "soap.h"

namespace {

constexpr char kLogSource[] = "get_param_val";
constexpr size_t kNameMax = 256;  // a full name, without its NUL
constexpr char kRootPath[] = "InternetGatewayDevice.";
constexpr char kClientName[] = "tr069-client";
constexpr char kUnknownTime[] = "0001-01-01T00:00:00";

mxml_node_t *soap_env;
mxml_node_t *param_list;
int param_num;
char *chararg;          // text values, kept for the life of the process
bool whole_tree_walk;   // the name being answered covers the whole tree

void sem_wait_intr(sem_t *s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

// The message client stays open for a whole-tree read. It is opened and
// closed while no device function runs, since those use it. A new read
// number tells the device layer that answers kept from an earlier read are
// stale.
bool open_client() {
  sem_wait_intr(&dev_func_sem);
  bool ok = UIFXInit(kClientName) == 0;
  if (ok) {
    gReadNumber.fetch_add(1);
    gIGD = 1;
  }
  sem_post(&dev_func_sem);
  if (!ok) AGENT_LOG(KIND_ERR, MOD_HANDLER, "open the message client %s failed\n", kClientName);
  return ok;
}

void close_client() {
  sem_wait_intr(&dev_func_sem);
  gIGD = 0;
  UIFXUninit();
  sem_post(&dev_func_sem);
}

const char *xsd_type(char letter) {
  switch (letter) {
    case 's':
      return "xsd:string";
    case 'd':
      return "xsd:dateTime";
    case 'B':
      return "xsd:base64Binary";
    case 'b':
      return "xsd:boolean";
    case 'i':
      return "xsd:int";
    case 'u':
      return "xsd:unsignedInt";
    default:
      return nullptr;
  }
}

bool text_type(char letter) { return letter == 's' || letter == 'd' || letter == 'B'; }

// Reads one value into text (text types) or number; the device result.
int read_value(TR_param *prm, std::string &out) {
  if (text_type(prm->type)) {
    if (!chararg) chararg = static_cast<char *>(malloc(DEV_VALUE_SIZE));
    if (!chararg) return -1;
    memset(chararg, 0, DEV_VALUE_SIZE);
    int rc = call_dev_func(prm->dev_func, DEV_OP_GET, chararg, prm->parent ? prm->parent->locate : nullptr);
    chararg[DEV_VALUE_SIZE - 1] = '\0';
    if (rc == 0) out = chararg;
    return rc;
  }
  int32_t v = 0;
  int rc = call_dev_func(prm->dev_func, DEV_OP_GET, &v, prm->parent ? prm->parent->locate : nullptr);
  if (rc == 0) {
    char buf[16];
    if (prm->type == 'u')
      snprintf(buf, sizeof buf, "%u", static_cast<uint32_t>(v));
    else
      snprintf(buf, sizeof buf, "%d", v);
    out = buf;
  }
  return rc;
}

// One ParameterValueStruct; 0 or 9002.
int get_param_val(mxml_node_t *list, TR_param *prm, const std::string &full) {
  mxml_node_t *pvs = mxmlNewElement(list, "ParameterValueStruct");
  if (!pvs || !text_child(pvs, "Name", full.c_str())) return 9002;
  mxml_node_t *value = mxmlNewElement(pvs, "Value");
  if (!value) return 9002;
  const char *type = xsd_type(prm->type);
  if (!type) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Don't support this data type\n");
    return 9002;
  }
  std::string text;
  if (prm->rw == 1) {
    // Write-only (passwords, keys): read as empty, never from the device.
    if (!text_type(prm->type)) text = "0";
  } else if (prm->type == 's' && strstr(prm->name, "ConfigFile")) {
    // The whole encoded configuration is left out of whole-tree reads: an
    // empty string, typed as every value is.
    if (gIGD == 1 || whole_tree_walk) {
      mxmlElementSetAttr(value, "xsi:type", type);
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "get parameter %s value success\n", prm->name);
      return 0;
    }
    char *config = nullptr;
    int rc = dev_upload_config(&config);
    if (rc != 0 || !config) {
      free(config);
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "get parameter %s value failed\n", prm->name);
      return 9002;
    }
    text = config;
    free(config);
  } else if (read_value(prm, text) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "get parameter %s value failed\n", prm->name);
    return 9002;
  }
  // An empty dateTime is no dateTime: the protocol's unknown time stands for it.
  if (prm->type == 'd' && text.empty()) text = kUnknownTime;
  mxmlElementSetAttr(value, "xsi:type", type);
  if (!mxmlNewOpaque(value, text.c_str())) return 9002;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "get parameter %s value success\n", prm->name);
  return 0;
}

// The parameters of one object under its path; 0 or 9002.
int object_params(mxml_node_t *list, TR_object *obj, const std::string &path) {
  for (TR_param *prm = obj->param; prm; prm = prm->next) {
    std::string full = path + prm->name;
    if (full.size() > kNameMax) return 9002;
    if (get_param_val(list, prm, full) != 0) return 9002;
    param_num++;
  }
  return 0;
}

// The walk: an object's parameters, the walks of its later siblings, then
// its children; 0 or 9002.
int get_partialpath_value(mxml_node_t *list, TR_object *obj, const std::string &prefix) {
  for (; obj; obj = obj->next) {
    if (strcmp(obj->name, "0") == 0) continue;
    std::string path = prefix + obj->name + ".";
    if (object_params(list, obj, path) != 0) return 9002;
    // Later siblings come before the children: walk them first.
    if (obj->next) {
      int rc = get_partialpath_value(list, obj->next, prefix);
      if (rc != 0) return rc;
    }
    return get_partialpath_value(list, obj->next_layer, path);
  }
  return 0;
}

// The values of one requested name; 0, 9002 or 9005.
int gen_param_node(mxml_node_t *list, const char *requested) {
  // The empty name stands for the whole tree.
  std::string name = requested && requested[0] ? requested : kRootPath;
  if (name.size() > kNameMax) return 9005;
  // The tables the name passes through (all below a partial path) as the
  // device has them now.
  renew_tables(name.c_str(), name.back() == '.');
  if (name.back() != '.') {
    TR_param *prm = parameter_search(name.c_str());
    if (!prm) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Find parameter: %s failed\n", name.c_str());
      return 9005;
    }
    if (get_param_val(list, prm, name) != 0) return 9002;
    param_num++;
    return 0;
  }
  TR_object *obj = object_search(name.c_str());
  if (!obj) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Find Object failed\n");
    return 9005;
  }
  whole_tree_walk = obj == &root;
  int rc = object_params(list, obj, name);
  if (rc == 0) rc = get_partialpath_value(list, obj->next_layer, name);
  whole_tree_walk = false;
  return rc;
}

// ---------------------------------------------------------------- the log dump

int get_path_partial_val(TR_object *obj) {
  for (; obj; obj = obj->next) {
    if (strcmp(obj->name, "0") == 0) continue;
    for (TR_param *prm = obj->param; prm; prm = prm->next)
      if (get_raw_value(prm) != 0) return 9002;
    if (obj->next) {
      int rc = get_path_partial_val(obj->next);
      if (rc != 0) return rc;
    }
    return get_path_partial_val(obj->next_layer);
  }
  return 0;
}

}  // namespace

int get_raw_value(TR_param *prm) {
  if (!prm) return 9002;
  if (!xsd_type(prm->type)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Don't support this data type\n");
    return 9002;
  }
  // Write-only values are never read; secrets never reach the log.
  if (prm->rw == 1 || param_is_secret(prm->name)) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "%s parameter succeed, value: %s\n", prm->name, REDACTED);
    return 0;
  }
  std::string text;
  if (read_value(prm, text) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s parameter failed for GPV\n", prm->name);
    return 9002;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "%s parameter succeed, value: %s\n", prm->name, text.c_str());
  return 0;
}

int get_path_val(const char *path) {
  if (path) renew_tables(path, true);
  TR_object *obj = path ? object_search(path) : nullptr;
  if (!obj) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Find Object failed\n");
    return 9005;
  }
  for (TR_param *prm = obj->param; prm; prm = prm->next)
    if (get_raw_value(prm) != 0) return 9002;
  get_path_partial_val(obj->next_layer);
  return 0;
}

int process_get_param_val(mxml_node_t *method) {
  param_num = 0;
  gIGD = 0;
  mxml_node_t *m = gen_soap_frame("GetParameterValuesResponse");
  if (!m) return -1;
  soap_env = mxmlGetParent(mxmlGetParent(m));
  param_list = mxmlNewElement(m, "ParameterList");
  if (!param_list) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate parameter list node failed\n");
    return -1;
  }

  // Only the first name decides whether the client is held open.
  mxml_node_t *first = child_element(child_element(method, nullptr), nullptr);
  const char *first_name = first ? element_text(first) : "";
  bool opened = false;
  if (strcmp(first_name, "InternetGatewayDevice") == 0 || strcmp(first_name, kRootPath) == 0)
    opened = open_client();

  mxml_node_t *names = child_element(method, nullptr);
  while (names && !strstr(mxmlGetElement(names), "ParameterNames")) names = child_element(names, nullptr);
  // Device functions may keep what they read for the rest of this request
  // (a list every row of a table is read from, one round of pings).
  static unsigned requests = 0;
  if (++requests == 0) ++requests;
  gGetRequest = requests;
  int fault = 0;
  for (mxml_node_t *s = child_element(names, "string"); s && !fault; s = next_element(s, "string")) {
    fault = gen_param_node(param_list, element_text(s));
    if (fault) AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate parameter value node failed\n");
  }
  gGetRequest = 0;
  if (opened) close_client();
  if (fault) {
    clear_reply();
    soap_env = param_list = nullptr;
    return gen_method_fault(xmlroot, "GetParameterValues", fault) ? 0 : -1;
  }
  char count[48];
  snprintf(count, sizeof count, "cwmp:ParameterValueStruct[%d]", param_num);
  mxmlElementSetAttr(param_list, "xsi:type", "SOAP-ENC:Array");
  mxmlElementSetAttr(param_list, "SOAP-ENC:arrayType", count);
  return 0;
}

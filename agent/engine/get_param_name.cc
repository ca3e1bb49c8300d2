// GetParameterNames: the names below a path, one level or the whole
// subtree, with their Writable flags, answered from the tree alone.
#include "get_param_name.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "logger.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

// Answers a GetParameterNames request by building the reply list while the object tree is searched
// or walked; no parameter value is read. process_getparamname checks the arguments, fill_list
// picks the case by path and level, and add_entry appends each name and raises a shared counter.
// That counter becomes the array size once the list is complete, so it must be reset before each
// fill. Errors travel up as fault codes and end in fault, which calls clear_reply before it
// generates the fault.
constexpr char kLogSource[] = "get_param_name";
constexpr size_t kPathMax = 259;
constexpr char kMethod[] = "GetParameterNames";

// Structs in the current reply. It outlives the request, so a missing reset would add the last
// reply's count to this one.
int entries;

// A fault that was built returns 0, because it is an answer that can be sent; -1 is left for when
// gen_method_fault fails.
int fault(int code) {
  if (code == 9005) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Get param names fault, then generate soap fault\n");
  clear_reply();
  return gen_method_fault(xmlroot, kMethod, code) ? 0 : -1;
}

// A path over kPathMax fails the whole list instead of being cut. The counter rises only after
// both children exist, so a half-built struct is never counted.
bool add_entry(mxml_node_t *list, const std::string &name, bool writable) {
  if (name.size() > kPathMax) return false;
  mxml_node_t *info = mxmlNewElement(list, "ParameterInfoStruct");
  if (!info || !text_child(info, "Name", name.c_str()) || !text_child(info, "Writable", writable ? "1" : "0"))
    return false;
  entries++;
  return true;
}

bool object_writable(const TR_object *o) { return o->rw >= 1; }
// This includes rw 1, which GetParameterValues treats as write-only.
bool param_writable(const TR_param *p) { return p->rw > 0; }

bool add_params(mxml_node_t *list, const TR_object *obj, const std::string &path) {
  for (const TR_param *prm = obj->param; prm; prm = prm->next)
    if (!add_entry(list, path + prm->name, param_writable(prm))) return false;
  return true;
}

// The walk: an object, its parameters, the walks of its later siblings,
// then its children; 0 or 9002.
int get_param_obj_path(const TR_object *obj, const std::string &prefix, mxml_node_t *list) {
  while (obj && strcmp(obj->name, "0") == 0) obj = obj->next;
  // Objects named "0" are passed over with everything below them; running out of siblings is
  // success.
  if (!obj) return 0;
  std::string path = prefix + obj->name + ".";
  if (!add_entry(list, path, object_writable(obj)) || !add_params(list, obj, path)) return 9002;
  // The call for the next sibling covers all later ones too, so a loop here would list them twice.
  // With siblings A and B and a child C of A, the order is A., B., A.C.
  if (obj->next) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "obj->next is not NULL!\n");
    int rc = get_param_obj_path(obj->next, prefix, list);
    if (rc != 0) return rc;
  }
  if (obj->next_layer) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "obj->next_layer: %s\n", obj->next_layer->name);
  return get_param_obj_path(obj->next_layer, path, list);
}

// The list for the path; 0 or the fault code.
int fill_list(mxml_node_t *list, const std::string &path, int next_level) {
  // The tables the listed names pass through, as the device has them now:
  // one level lists the instances of the object's own table alone.
  if (!path.empty() || !next_level) renew_tables(path.empty() ? "InternetGatewayDevice." : path.c_str(), !next_level);
  if (path.empty()) {
    AGENT_LOG(KIND_INFO, MOD_HANDLER, "parameter path at top level\n");
    if (next_level) return add_entry(list, std::string(root.name) + ".", object_writable(&root)) ? 0 : 9002;
    return get_param_obj_path(&root, "", list);
  }
  // The trailing dot alone decides the kind of search: with it the path must name an object,
  // without it a parameter.
  if (path.back() == '.') {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "parameter path is partial path\n");
    TR_object *obj = object_search(path.c_str());
    if (!obj) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "partial path search parameter path failure\n");
      return 9005;
    }
    // One level leaves out the object itself and lists its parameters and direct children, while
    // the subtree case below starts with the object's own entry.
    if (next_level) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "arg next_level is 1 and object name: %s!\n", obj->name);
      if (!add_params(list, obj, path)) return 9002;
      for (const TR_object *c = obj->next_layer; c; c = c->next)
        if (strcmp(c->name, "0") != 0 && !add_entry(list, path + c->name + ".", object_writable(c))) return 9002;
      return 0;
    }
    if (!add_entry(list, path, object_writable(obj)) || !add_params(list, obj, path)) return 9002;
    // The walk starts at the first child, because starting at obj would also list its siblings,
    // which lie outside the requested path.
    return get_param_obj_path(obj->next_layer, path, list);
  }
  AGENT_LOG(KIND_INFO, MOD_HANDLER, "ACS request parameter path is full path\n");
  TR_param *prm = parameter_search(path.c_str());
  if (!prm) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "full path search parameter path failure\n");
    return 9005;
  }
  // Nothing lies below a parameter, so one level is refused. The search comes first, so an unknown
  // name gives 9005 whatever the level.
  if (next_level) return 9003;
  return add_entry(list, path, param_writable(prm)) ? 0 : 9002;
}

}  // namespace

int process_getparamname(mxml_node_t *method) {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "GetParameterNames start to get arguments\n");
  std::string path;
  // -1 means NextLevel has not been seen; 0 and 1 are its two valid values.
  int next_level = -1;
  // An empty path is a valid request for the top of the tree, so an empty string cannot stand for
  // a missing argument.
  bool have_path = false;
  for (mxml_node_t *c = child_element(method, nullptr); c && !(have_path && next_level >= 0);
       c = next_element(c, nullptr)) {
    const char *name = mxmlGetElement(c);
    // Matching by substring accepts the element name with or without a namespace prefix.
    if (strstr(name, "ParameterPath")) {
      path = element_text(c);
      if (path.size() > kPathMax) return fault(9005);
      have_path = true;
    } else if (strstr(name, "NextLevel")) {
      const char *v = element_text(c);
      if (!v[0]) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "no NextLevel in ACS request");
        return fault(9005);
      }
      if (strcmp(v, "true") == 0 || strcmp(v, "1") == 0) {
        next_level = 1;
      } else if (strcmp(v, "false") == 0 || strcmp(v, "0") == 0) {
        next_level = 0;
      } else {
        return fault(9005);
      }
    }
  }
  if (!have_path || next_level < 0) {
    AGENT_LOG(KIND_WARNING, MOD_HANDLER, "there is no correct parameter for GetParameterNames\n");
    return fault(9005);
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "param_path=%s**nextlevel=%d, GetParameterNames end\n", path.c_str(),
            next_level);
  mxml_node_t *m = gen_soap_frame("GetParameterNamesResponse");
  mxml_node_t *list = m ? mxmlNewElement(m, "ParameterList") : nullptr;
  if (!list) return -1;
  mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
  entries = 0;
  int rc = fill_list(list, path, next_level);
  if (rc == 9002) AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate parameter list failed, then generate soap fault\n");
  if (rc != 0) return fault(rc);
  char count[48];
  // The size is known only after the walk: three entries give cwmp:ParameterInfoStruct[3].
  snprintf(count, sizeof count, "cwmp:ParameterInfoStruct[%d]", entries);
  mxmlElementSetAttr(list, "SOAP-ENC:arrayType", count);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "END generate GetParameterNames Response xml\n");
  return 0;
}

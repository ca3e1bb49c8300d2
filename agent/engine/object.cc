// AddObject and DeleteObject.
#include "object.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "cpe_task_list.h"
#include "dev_func.h"
#include "download.h"
#include "logger.h"
#include "set_param_val.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

// Handles the requests that add an instance to a table object or delete one. Both handlers read
// the arguments, find the object in the tree, make the checks that need no change first, then call
// the table's device function, bring the tree in line and store the ParameterKey last. A device
// result of 1 queues a restart task, and the status it sets is passed to the key step and into the
// response. A failure is turned into a fault envelope that replaces whatever reply was begun.
constexpr char kLogSource[] = "object";

int fault(const char *method, int code) {
  // A response may be half built when a step fails, as at the end of process_addobj, so it is
  // dropped before the fault goes in.
  clear_reply();
  return gen_method_fault(xmlroot, method, code) ? 0 : -1;
}

// A configuration restore due in this session would undo the change: the
// object stays as it is, and so does the ParameterKey.
bool restore_pending() {
  if (!config_restore_pending()) return false;
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "A configuration restore is pending: no object is changed\n");
  return true;
}

// True for a name that begins with a digit, so the template "0" passes too; the count in
// process_addobj therefore rules it out by name.
bool is_instance(const TR_object *o) { return isdigit(static_cast<unsigned char>(o->name[0])) != 0; }

// Longer text is cut to size - 1 characters and the NUL is written in every case; a null text
// becomes an empty one.
void copy_cut(char *dst, size_t size, const char *text) { snprintf(dst, size, "%s", text ? text : ""); }

// Result 1 of an object function: a restart at the end of the session.
bool queue_reboot() {
  if (add_task_list("dev_reboot", nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "add task list error\n");
    return false;
  }
  return true;
}

// Log texts of an object function's answers: done, done with a restart, failed.
struct ResultTexts {
  const char *done, *restart, *failed;
};

// The object function's result: 0 with *status set, or the fault code.
int object_result(int rc, const ResultTexts &texts, int *status) {
  if (rc == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "%s", texts.done);
    // Raised for result 0 only; a change that waits for a restart leaves the flag as it was.
    giSetPerformed = 1;
    *status = 0;
    return 0;
  }
  if (rc == 1) {
    // The restart must be queued before Status 1 may be reported; if that fails the request ends
    // with 9002 and *status keeps its value.
    if (!queue_reboot()) return 9002;
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "%s", texts.restart);
    *status = 1;
    return 0;
  }
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s", texts.failed);
  return 9002;
}

// Stores the ParameterKey; false when the request is answered already
// (*answered: the handler's result).
bool key_stored(int status, const char *key, const char *method, int *answered) {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "status:%d\n", status);
  // Result 1 means a fault envelope is already in place, so the handler has to return 0 and build
  // nothing more; -1 is passed on as it is.
  int rc = set_param_key_device(status, key, method);
  if (rc == 0) return true;
  if (rc == 1) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "have fault code !\n");
  *answered = rc == 1 ? 0 : -1;
  return false;
}

// Takes a new device instance back when the tree cannot hold it.
void undo_device_add(TR_object *table, int number) {
  int locate[4];
  // Works on a copy, so the table's own locate stays as it is. The first zero slot is the level of
  // the new instance: a table at 2,0,0,0 and number 5 give 2,5,0,0, the position the delete call
  // expects.
  memcpy(locate, table->locate, sizeof locate);
  for (int &slot : locate)
    if (slot == 0) {
      slot = number;
      break;
    }
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "delete the new device instance %d again\n", number);
  call_dev_func(table->obj_dev_func, DEV_OBJ_DEL, &number, locate);
}

}  // namespace

int get_argument_val(mxml_node_t *method, char *object_name, char *param_key) {
  if (!child_element(method, nullptr)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "empty method body\n");
    return -1;
  }
  bool have_name = false, have_key = false;
  // The names are matched as parts of the element name, so a namespace prefix does no harm, and
  // the two arguments may come in either order.
  for (mxml_node_t *c = child_element(method, nullptr); c; c = next_element(c, nullptr)) {
    const char *name = mxmlGetElement(c);
    if (strstr(name, "ObjectName")) {
      const char *t = element_text(c);
      // An empty ObjectName is refused here because both handlers read name[len - 1] without a
      // test of their own.
      if (!t[0]) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "argument ObjectName is empty\n");
        return -1;
      }
      copy_cut(object_name, OBJECT_NAME_TEXT, t);
      have_name = true;
    } else if (strstr(name, "ParameterKey")) {
      // An empty ParameterKey is accepted; only a missing element makes the request fail.
      copy_cut(param_key, PARAM_KEY_TEXT, element_text(c));
      have_key = true;
    }
    if (have_name && have_key) return 0;
  }
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "Only have one argument or none in ACS request\n");
  return -1;
}

int set_param_key_device(int status, const char *key, const char *method) {
  int rc = call_dev_func(pk_dev_func, DEV_OP_SET, const_cast<char *>(key ? key : ""), nullptr);
  int code = 0;
  if (rc == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "set param_key to device success and doesn't need reboot!\n");
    return 0;
  }
  if (rc == 1) {
    // With status 1 the object function has queued the restart already, so a second task is added
    // only when status is 0.
    if (status == 0 && !queue_reboot()) {
      code = 9002;
    } else {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "set param_key to device success and need reboot!\n");
      return 0;
    }
  } else if (rc == -2) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "set param_key value invalid !\n");
    code = 9007;
  } else {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "set param_key unknown error!\n");
    code = 9002;
  }
  return fault(method, code) == 0 ? 1 : -1;
}

int process_addobj(mxml_node_t *method) {
  static const char kMethod[] = "AddObject";
  char name[OBJECT_NAME_TEXT] = "";
  char key[PARAM_KEY_TEXT] = "";
  if (get_argument_val(method, name, key) != 0) return fault(kMethod, 9005);
  size_t len = strlen(name);
  if (name[len - 1] != '.') {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "ObjectName is not a partial name\n");
    return fault(kMethod, 9005);
  }
  TR_object *obj = object_search(name);
  if (!obj) return fault(kMethod, 9005);
  // The path must name the table, as in "A.B.", and not one of its instances, as in "A.B.3.".
  if (is_instance(obj)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Object path is invalid!\n");
    return fault(kMethod, 9005);
  }
  if (obj->rw == 0) return fault(kMethod, 9001);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "max instance num is %d\n", obj->max);
  // The first child of a table has to be the template "0"; the instances are its later siblings,
  // which is why the loops below start at tmpl->next.
  TR_object *tmpl = obj->next_layer;
  if (!tmpl || strcmp(tmpl->name, "0") != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "in param.xml the %s the next layer obj name is not \"0\"!\n", obj->name);
    return fault(kMethod, 9002);
  }
  int count = 0;
  for (TR_object *o = tmpl->next; o; o = o->next)
    if (is_instance(o) && strcmp(o->name, "0") != 0) count++;  // a second template is no instance
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "device exist multi num is %d\n", count);
  // With max 4, a fourth instance is still added and a fifth is refused with 9004, before the
  // device is asked.
  if (count >= obj->max) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "device exist multi object num is equal to or more than max isntance!\n");
    return fault(kMethod, 9004);
  }

  // From here to the device call come the last refusals that leave device and tree untouched, so
  // new checks belong above that call.
  if (restore_pending()) return fault(kMethod, 9001);
  // A key that cannot be stored refuses the request before anything changes.
  if (int code = check_param_key(key)) return fault(kMethod, code);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start call func to add object\n");
  int number = 0;
  int status = 0;
  static const ResultTexts kAdd = {"add object to device success and doesn't need reboot!\n",
                                   "add object to device success and need reboot!\n",
                                   "add object to device fail!\n"};
  // The device function chooses the instance number and returns it through number; the tree
  // follows that choice.
  int code = object_result(call_dev_func(obj->obj_dev_func, DEV_OBJ_ADD, &number, obj->locate), kAdd, &status);
  if (code) return fault(kMethod, code);

  if (add_object_tree(number, obj) != 0) {
    // Device and tree stay in step: the tree cannot hold this number.
    undo_device_add(obj, number);
    return fault(kMethod, 9002);
  }
  // The new node is found again by its number so that only this instance is initialised, not its
  // older siblings.
  for (TR_object *o = tmpl->next; o; o = o->next) {
    if (!is_instance(o) || atoi(o->name) != number) continue;
    int irc = init_multi_obj(o);
    if (irc != 0) {
      printf("--->>> Failed to init multi obj: %d\n", irc);
      if (fault(kMethod, 9002) != 0) {
        printf("--->>> INIT MULTI OBJ FAILED !!!!!!! %d\n", irc);
        return -1;
      }
      return 0;
    }
  }

  int answered = 0;
  if (!key_stored(status, key, kMethod, &answered)) return answered;

  char num_text[16];
  snprintf(num_text, sizeof num_text, "%d", number);
  mxml_node_t *m = gen_soap_frame("AddObjectResponse");
  if (!m || !text_child(m, "InstanceNumber", num_text) || !text_child(m, "Status", status ? "1" : "0")) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "build new element for xml tree failed\n");
    return fault(kMethod, 9002);
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Generate add object response success\n");
  return 0;
}

int process_delobj(mxml_node_t *method) {
  static const char kMethod[] = "DeleteObject";
  char name[OBJECT_NAME_TEXT] = "";
  char key[PARAM_KEY_TEXT] = "";
  if (get_argument_val(method, name, key) != 0) return fault(kMethod, 9005);
  size_t len = strlen(name);
  // A name without the closing dot counts as not found and gets the same 9005 as an unknown path.
  TR_object *inst = name[len - 1] == '.' ? object_search(name) : nullptr;
  if (!inst) return fault(kMethod, 9005);
  if (!is_instance(inst)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "delete object path is invalid!\n");
    return fault(kMethod, 9005);
  }
  int number = atoi(inst->name);
  // For "A.B.12." len is 7 and the name "12" takes 2, so cut is 7 - 1 - 2 = 4 and the table path
  // is "A.B.".
  size_t cut = len - 1 - strlen(inst->name);  // where the instance's name starts
  // The test for 0 comes first, as name[cut - 1] would otherwise be read before the start of the
  // array.
  if (cut == 0 || name[cut - 1] != '.') return fault(kMethod, 9005);
  std::string table_path(name, cut);
  TR_object *table = object_search(table_path.c_str());
  if (!table) return fault(kMethod, 9005);
  // Permission is taken from the table, as in process_addobj; the flag of the instance itself is
  // not consulted.
  if (table->rw == 0) return fault(kMethod, 9001);
  if (restore_pending()) return fault(kMethod, 9001);

  if (int code = check_param_key(key)) return fault(kMethod, code);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start call func to delete object\n");
  int status = 0;
  static const ResultTexts kDelete = {"Delete object to device success and doesn't need reboot!\n",
                                      "Delete object to device success and need reboot!\n",
                                      "Delete object to device fail\n"};
  // Deleting passes the locate of the instance, whereas adding passes that of the table.
  int code = object_result(call_dev_func(table->obj_dev_func, DEV_OBJ_DEL, &number, inst->locate), kDelete, &status);
  if (code) return fault(kMethod, code);

  // The instance is gone from the device: the tree and attri.conf follow
  // before the ParameterKey, whose fault must not leave it listed.
  if (del_attri_conf(name) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "delete parameter path in attri_conf fail!\n");
    return -1;
  }
  // Comes after the device call, which still needs inst->locate, and after the attri.conf records
  // are removed.
  del_object(table, inst);
  int answered = 0;
  if (!key_stored(status, key, kMethod, &answered)) return answered;

  mxml_node_t *m = gen_soap_frame("DeleteObjectResponse");
  if (!m || !text_child(m, "Status", status ? "1" : "0")) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "build new element for xml tree fail!\n");
    return -1;
  }
  return 0;
}

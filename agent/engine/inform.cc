// The Inform and the InformResponse.
#include "inform.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cstdlib>

#include "CLI.h"
#include "comm.h"
#include "dev_bind.h"
#include "event.h"
#include "global_res.h"
#include "handler.h"
#include "http.h"
#include "init.h"
#include "logger.h"
#include "set_param_val.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

// Builds the message that opens a session and handles the answer to it. A first pass gathers
// identity, queued events and parameter values into an inform_record, and a second pass turns that
// record into XML, so no list or tree lock is held while nodes are created. Gathering marks the
// events as sent and the changed parameters as reported. The response handler then calls the
// routines that update both lists, but only once the response has passed its checks. The two
// halves are tied together by header_id_val, which is set to "inform" when building and compared
// and cleared when the response arrives.
constexpr char kLogSource[] = "inform";
constexpr int kFixedCount = 9;
constexpr int kUsernameEntry = 7;  // may be skipped: a WANIPConnection has none

// Positions matter here: build_record writes the two device-supplied names to index 6 and to
// kUsernameEntry, and is_fixed looks at the first kFixedCount entries. Inserting a name above the
// null slots means moving those indexes as well.
const char *const kFixed[kFixedCount] = {
    "InternetGatewayDevice.DeviceInfo.SpecVersion",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
    "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
    "InternetGatewayDevice.ManagementServer.ParameterKey",
    nullptr,  // the WAN connection's ExternalIPAddress
    nullptr,  // the same connection's Username
    "InternetGatewayDevice.ManagementServer.PeriodicInformInterval",
};

// For these types the getter writes an int through the value pointer; for the others it fills a
// text buffer.
bool is_int_type(char t) { return t == 'b' || t == 'i' || t == 'u'; }

// The getter gets a full DEV_VALUE_SIZE buffer and the answer is cut to 64 characters only
// afterwards. No tree node is involved, so four zeros stand in for the instance path. On failure
// the output string is left as it was.
bool identity(const char *role, std::string &out) {
  std::vector<char> buf(DEV_VALUE_SIZE, '\0');
  int locate[4] = {0, 0, 0, 0};
  if (call_dev_func(role, DEV_OP_GET, buf.data(), locate) != 0) return false;
  buf[64] = '\0';  // room for 64 characters
  out = buf.data();
  return true;
}

// The device names the current WAN connection's address parameter, and the Username path is
// derived by replacing the last component: "A.1.ExternalIPAddress" gives "A.1.Username". A path
// without a dot is logged and simply gets ".Username" appended.
bool wan_path(std::string &ext, std::string &user) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(wan_dev_func, &err);
  if (!fn) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "%s\n", err ? err : "");
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Invoke del_dll_func failed.\n");
    return false;
  }
  std::vector<char> buf(1024, '\0');
  // sem_wait can return early when a signal interrupts it, hence the retry. The semaphore is
  // posted before rc is examined, so the failure return releases it too.
  while (sem_wait(&dev_func_sem) != 0) {
  }
  int rc = reinterpret_cast<dev_buf_fn>(fn)(buf.data());
  sem_post(&dev_func_sem);
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Call dll device func failed.\n");
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Invoke del_dll_func failed.\n");
    return false;
  }
  buf.back() = '\0';
  ext = buf.data();
  size_t dot = ext.rfind('.');
  if (dot == std::string::npos) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Error finding the position of dot.\n");
    user = ext + ".Username";
  } else {
    user = ext.substr(0, dot) + ".Username";
  }
  return true;
}

// Compares with the record and not with kFixed, because the two WAN names are known only at run
// time. The record must already hold its kFixedCount entries.
bool is_fixed(const std::string &name, const inform_record &rec) {
  for (int i = 0; i < kFixedCount; i++) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Not same with %d parameter:%s.\n", i, name.c_str());
    if (rec.params[size_t(i)].name == name) return true;
  }
  return false;
}

// Everything but the envelope; false when the fault replaces the Inform.
bool build_record(inform_record &rec) {
  if (!identity(manu_dev_func, rec.manufacturer) || !identity(oui_dev_func, rec.oui) ||
      !identity(class_dev_func, rec.product_class) || !identity(serial_dev_func, rec.serial)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Invoke dev_func failed.\n");
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Invoke get_deviceid_struct failed.\n");
    return false;
  }
  // An OUI is six hexadecimal digits, so a longer answer such as "00112233" becomes "001122".
  if (rec.oui.size() > 6) rec.oui.resize(6);
  rec.max_envelopes = 1;
  pthread_mutex_lock(&try_time_lock);
  rec.retry_count = inform_retry;
  pthread_mutex_unlock(&try_time_lock);

  pthread_mutex_lock(&event_list_lock);
  // The list is circular and its head carries no event, so reaching the head again ends the walk.
  // Codes and keys are copied into strings, which keeps the record valid after the lock is
  // released.
  for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next) {
    // The retry event is left out of the message but is still marked as sent below, like the
    // others.
    if (strcmp(n->event_code, EV_RETRY_CONNECT) != 0) rec.events.emplace_back(n->event_code, n->command_key);
    n->sent = 1;
  }
  pthread_mutex_unlock(&event_list_lock);

  std::string ext, user;
  if (!wan_path(ext, user)) return false;
  rec.params.resize(kFixedCount);
  for (int i = 0; i < kFixedCount; i++) rec.params[size_t(i)].name = kFixed[i] ? kFixed[i] : "";
  rec.params[6].name = ext;
  rec.params[kUsernameEntry].name = user;
  rec.params[kUsernameEntry].may_skip = true;

  // The tree is read under tree_lock (before the list lock), so no queue
  // command deletes an instance under the reads.
  pthread_mutex_lock(&tree_lock);
  bool ok = true;
  // The first mandatory entry that cannot be read ends the loop and fails the whole record. Only
  // the Username entry has may_skip set.
  for (int i = 0; i < kFixedCount && ok; i++) {
    inform_param &e = rec.params[size_t(i)];
    if (get_para_val(e) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Get_parameter's type and value success! i=%d\n", i);
    } else if (e.may_skip) {
      // A skipped entry stays in the vector so that the fixed positions hold; gen_para_list leaves
      // it out of both the count and the output.
      e.skipped = true;
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER,
                "Skipping parameter, Get_parameter's type and value failed but this parameter is avoidable and  i=%d\n", i);
    } else {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Get_parameter's type and value failed! i=%d\n", i);
      ok = false;
    }
  }
  if (ok) {
    pthread_mutex_lock(&changed_param_name_list_lock);
    param_list_node *head = &changed_param_name_list_head;
    for (param_list_node *n = head->next; n != head && ok; n = n->next) {
      // A fixed parameter is carried by the Inform all the same.
      n->reported = 1;
      if (is_fixed(n->name, rec)) continue;
      inform_param e;
      e.name = n->name;
      // Changed parameters have no skip option: one unreadable value fails the record, and
      // init_inform then builds the fault instead.
      if (get_para_val(e) != 0) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Get_parameter's type and value failed!\n");
        ok = false;
      } else {
        rec.params.push_back(std::move(e));
      }
    }
    pthread_mutex_unlock(&changed_param_name_list_lock);
  }
  pthread_mutex_unlock(&tree_lock);
  return ok;
}

// An opaque node keeps the text as one piece, spaces included, and mxml escapes it when saving.
// Null means that either the element or its content could not be created; in the second case the
// element remains attached to the parent.
mxml_node_t *text_child(mxml_node_t *parent, const char *name, const std::string &text) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  if (e && !mxmlNewOpaque(e, text.c_str())) return nullptr;
  return e;
}

mxml_node_t *int_child(mxml_node_t *parent, const char *name, int v) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  if (e && !mxmlNewInteger(e, v)) return nullptr;
  return e;
}

}  // namespace

// Looks the name up in the object tree and lets the node's type decide which field of the entry is
// filled. The node is used after the search, so build_record holds tree_lock around its calls.
// After -1 the type and value may already have been overwritten.
int get_para_val(inform_param &entry) {
  TR_param *p = parameter_search(entry.name.c_str());
  if (!p) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Do not find match parameter\n");
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "name = %s\n", entry.name.c_str());
    return -1;
  }
  entry.type = p->type;
  // The instance numbers belong to the enclosing object, so they come from the parent node; a node
  // without a parent passes null.
  int *locate = p->parent ? p->parent->locate : nullptr;
  int rc;
  if (is_int_type(p->type)) {
    entry.ivalue = 0;
    rc = call_dev_func(p->dev_func, DEV_OP_GET, &entry.ivalue, locate);
  } else {
    std::vector<char> buf(DEV_VALUE_SIZE, '\0');
    rc = call_dev_func(p->dev_func, DEV_OP_GET, buf.data(), locate);
    // Guarantees a terminator even if the getter filled the whole buffer.
    buf.back() = '\0';
    entry.text = buf.data();
  }
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Get parameter value from dev_func failed for parameter: %s\n",
              entry.name.c_str());
    return -1;
  }
  return 0;
}

// The array size is written as an attribute before the entries, so a first pass counts them with
// the same skip test as the second. Nine fixed entries with Username skipped plus two changed ones
// give "cwmp:ParameterValueStruct[10]".
int gen_para_list(const inform_record &rec, mxml_node_t *method) {
  mxml_node_t *list = mxmlNewElement(method, "ParameterList");
  if (!list) return -1;
  int count = 0;
  for (const inform_param &e : rec.params)
    if (!e.skipped) count++;
  char attr[64];
  snprintf(attr, sizeof attr, "cwmp:ParameterValueStruct[%d]", count);
  mxmlElementSetAttr(list, "xsi:type", "SOAP-ENC:Array");
  mxmlElementSetAttr(list, "SOAP-ENC:arrayType", attr);
  for (const inform_param &e : rec.params) {
    if (e.skipped) continue;
    mxml_node_t *pv = mxmlNewElement(list, "ParameterValueStruct");
    if (!pv || !text_child(pv, "Name", e.name)) return -1;
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Paralist name is : %s\n", e.name.c_str());
    const char *xsd;
    std::string content;
    switch (e.type) {
      case 'b': xsd = "xsd:boolean"; content = std::to_string(e.ivalue); break;
      case 'i': xsd = "xsd:int"; content = std::to_string(e.ivalue); break;
      // Unsigned values travel in the signed field, so the cast restores them: a stored -1 is
      // written as 4294967295 with a 32-bit int.
      case 'u': xsd = "xsd:unsignedInt"; content = std::to_string(unsigned(e.ivalue)); break;
      case 's': xsd = "xsd:string"; content = e.text; break;
      case 'B': xsd = "xsd:base64Binary"; content = e.text; break;
      // Only text made up entirely of digits is converted. "86400" is formatted as a time, while
      // "2024-01-01T00:00:00" contains other characters and passes unchanged. If formatting fails,
      // the digits are sent as they are.
      case 'd': {
        xsd = "xsd:dateTime";
        content = e.text;
        // A getter that answers seconds since the epoch gets the text form.
        if (!content.empty() && content.find_first_not_of("0123456789") == std::string::npos) {
          char t[TIME_TEXT];
          if (format_time(time_t(std::atoll(content.c_str())), t) == 0) content = t;
        }
        break;
      }
      default: {
        char letter[2] = {e.type, '\0'};
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Don't support this Data type: %s\n", letter);
        // An unknown type fails the whole message; by this point init_inform returns -1 and does
        // not fall back to the fault.
        return -1;
      }
    }
    mxml_node_t *v = text_child(pv, "Value", content);
    if (!v) return -1;
    mxmlElementSetAttr(v, "xsi:type", xsd);
  }
  return 0;
}

// The children are appended in the order the CWMP schema gives for an Inform, so these blocks must
// not be rearranged. A failure leaves the nodes made so far under method.
int gen_inform_argument(const inform_record &rec, mxml_node_t *method) {
  mxml_node_t *id = mxmlNewElement(method, "DeviceId");
  if (!id || !text_child(id, "Manufacturer", rec.manufacturer) || !text_child(id, "OUI", rec.oui) ||
      !text_child(id, "ProductClass", rec.product_class) || !text_child(id, "SerialNumber", rec.serial)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate deviceid failed\n");
    return -1;
  }
  mxml_node_t *ev = mxmlNewElement(method, "Event");
  if (!ev) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "generate event failed\n");
    return -1;
  }
  char attr[64];
  // The count comes from the record, where the retry event is already filtered out: three queued
  // events, one of them a retry, give "[2]".
  snprintf(attr, sizeof attr, "cwmp:EventStruct[%d]", int(rec.events.size()));
  mxmlElementSetAttr(ev, "xsi:type", "SOAP-ENC:Array");
  mxmlElementSetAttr(ev, "SOAP-ENC:arrayType", attr);
  for (const auto &e : rec.events) {
    mxml_node_t *es = mxmlNewElement(ev, "EventStruct");
    if (!es || !text_child(es, "EventCode", e.first) || !text_child(es, "CommandKey", e.second)) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "generate event failed\n");
      return -1;
    }
  }
  if (!int_child(method, "MaxEnvelopes", rec.max_envelopes)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate agent max envelope failed\n");
    return -1;
  }
  char now[TIME_TEXT];
  if (format_time(time(nullptr), now) != 0 || !text_child(method, "CurrentTime", now)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate current time failed\n");
    return -1;
  }
  if (!int_child(method, "RetryCount", rec.retry_count)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate retry count failed\n");
    return -1;
  }
  if (gen_para_list(rec, method) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "generate parameter list failed\n");
    return -1;
  }
  return 0;
}

int init_inform() {
  inform_record rec;
  if (!build_record(rec)) {
    // The ACS gets a fault in place of the Inform and decides.
    return gen_method_fault(xmlroot, "Inform", 9002) ? 0 : -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Invoke process_inform success!\n");
  // These header globals are set only after the record is complete, so the fault path above leaves
  // them untouched.
  have_soap_head = 1;
  snprintf(header_id_val, sizeof header_id_val, "%s", "inform");
  mxml_node_t *m = gen_soap_frame("Inform");
  if (!m) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate soap frame fail.\n");
    return -1;
  }
  if (gen_inform_argument(rec, m) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate inform method failed\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Generate Inform method Success.\n");
  return 0;
}

int process_inform_resp(mxml_node_t *method) {
  // Zero means no value has been read yet. It becomes 1 further down, but the early error returns
  // leave it at zero.
  ACS_MAX_ENVELOPES = 0;
  // The id is cleared just below, so a second response fails this test until the id has been set
  // again.
  if (strcmp(header_id_val, "inform") != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "ID value is error in inform response\n");
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "process inform response failed\n");
    return -1;
  }
  have_soap_head = 0;
  header_id_val[0] = '\0';
  // Down the first children to MaxEnvelopes; a missing node is never read.
  mxml_node_t *n = mxmlGetFirstChild(method);
  bool named = true;
  // Only first children are followed, never siblings. Reaching a non-element node clears named and
  // leads to the default of 1, while running out of nodes leaves named true and is reported as an
  // error. The substring match also accepts a prefixed element name.
  while (n) {
    if (mxmlGetType(n) != MXML_ELEMENT) {
      named = false;
      break;
    }
    if (strstr(mxmlGetElement(n), "MaxEnvelopes")) break;
    n = mxmlGetFirstChild(n);
  }
  if (named) {
    const char *text = n ? element_text(n) : "";
    if (!n || !*text) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "No maxenvelopes in informresponse.\n");
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "process inform response failed\n");
      return -1;
    }
    long v = strtol(text, nullptr, 10);
    // "3" gives 3, while "-2" or "abc" gives 0, which the next check raises to 1.
    ACS_MAX_ENVELOPES = v > 0 ? unsigned(v) : 0;
  }
  if (ACS_MAX_ENVELOPES == 0) ACS_MAX_ENVELOPES = 1;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, " ACS_MAX_ENVELOPES : %d\n", int(ACS_MAX_ENVELOPES));
  inform_flag = 1;
  // The retry count goes back to zero only after an accepted response, under the same lock
  // build_record uses to read it.
  pthread_mutex_lock(&try_time_lock);
  inform_retry = 0;
  pthread_mutex_unlock(&try_time_lock);
  retry_interval = 0;
  printf("trigger_inform ends ");
  fflush(stdout);
  if (is_url_redirected()) set_url_redirected(0);
  // Both list updates come after the last error return, so a rejected response leaves the queued
  // events and changed parameters in place.
  modify_event_list();
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Invoke modify_event_list successful.\n");
  flush_changed_param_list();
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Invoke flush_changed_param_list successful.\n");
  return 0;
}

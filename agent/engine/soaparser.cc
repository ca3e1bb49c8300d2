// Incoming SOAP messages: cleaning and parsing the body of an ACS message,
// its header, and the dispatch of its method.
#include <pthread.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cpe_req_list.h"
#include "download.h"
#include "factory_reset.h"
#include "get_param_name.h"
#include "get_param_val.h"
#include "inform.h"
#include "logger.h"
#include "object.h"
#include "param_attri.h"
#include "scheduleinform.h"
#include "set_param_val.h"
#include "soap.h"
#include "TRF_param.h"

// Turns the raw text of an ACS message into a header node and a method node, then runs the handler
// for that method. get_head_method copies the body, lets filter strip the white space between
// tags, parses the copy into xmltop and leaves both nodes in p[0]. They point into that tree and
// are valid just as long as it is. process_soap_head then stores the ID and the hold flag, and
// process_method looks the name up in kMethodTable. The header has to go first, because
// process_soap_fault and the reply builders read the stored ID.
mxml_node_t *xmltop;
soap_head_method p[2];
short hold_req_val;
// Goes up by one in dispatch_method for a handled request whose row counts and for an unknown
// method answered with a fault; InformResponse, TransferCompleteResponse and Fault leave it as it
// is.
int cpe_env_num;

#include "init.h"

namespace {

constexpr char kLogSource[] = "soaparser";
constexpr char kDefaultDeclaration[] = "<?xml version=\"1.0\" ?>";
constexpr size_t kDeclarationMax = 100;

// Methods whose handlers have been built, in the order they are compared.
const soap_method_row kMethodTable[] = {
    {"InformResponse", process_inform_resp, false, false},
    {"GetRPCMethods", process_getrpc, false, true},
    {"SetParameterValues", process_set_param_val, true, true},
    {"GetParameterValues", process_get_param_val, true, true},
    {"GetParameterNames", process_getparamname, true, true},
    {"AddObject", process_addobj, true, true},
    {"DeleteObject", process_delobj, true, true},
    {"GetParameterAttributes", process_get_para_attr, true, true},
    {"SetParameterAttributes", process_set_para_attr, true, true},
    {"Reboot", process_reboot, false, true},
    {"FactoryReset", process_factoryreset, false, true},
    {"ScheduleInform", process_schedule_inform, false, true},
    {"Download", process_dl, false, true},
    {"Upload", process_ul, false, true},
    {"TransferCompleteResponse", process_tran_comp_resp, false, false},
    {"Fault", process_soap_fault, false, false},
    {nullptr, nullptr, false, false},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Matches by substring, so ":Body" fits whatever namespace prefix the ACS chose. Text nodes have
// no name and never match.
bool name_has(mxml_node_t *node, const char *part) {
  const char *name = mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
  return name && std::strstr(name, part);
}

// The library reports parse errors on stderr; they go to the log instead.
void mxml_error_to_log(const char *message) {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "xml: %s\n", message);
}

// Name of the tag that starts at lt ("<name ...>"); empty for end tags,
// declarations, comments and empty-element tags.
std::string start_tag_name(const char *lt, const char *gt) {
  // An empty name makes is_end_tag_of fail, so white space after such a tag is dropped by filter
  // unless it is part of a longer text.
  if (lt[1] == '/' || lt[1] == '?' || lt[1] == '!' || gt[-1] == '/') return std::string();
  const char *e = lt + 1;
  while (e < gt && !is_space(*e)) e++;
  return std::string(lt + 1, size_t(e - lt - 1));
}

bool is_end_tag_of(const char *lt, const char *end, const std::string &name) {
  // The shortest end tag is "</", the name and ">", three characters more than the name: "</ID>"
  // needs 5. The check also keeps the comparisons below inside the buffer.
  if (name.empty() || end - lt < (long)name.size() + 3 || lt[1] != '/') return false;
  if (std::strncmp(lt + 2, name.c_str(), name.size()) != 0) return false;
  const char *a = lt + 2 + name.size();
  while (a < end && is_space(*a)) a++;
  return a < end && *a == '>';
}

// A refused message leaves nothing behind.
int drop_message() {
  mxmlDelete(xmltop);
  xmltop = nullptr;
  return -1;
}

}  // namespace

// Walks depth first from top, which is itself a candidate, and returns the first match in document
// order; null when top is null or nothing fits.
mxml_node_t *find_element_part(mxml_node_t *top, const char *part) {
  for (mxml_node_t *n = top; n; n = mxmlWalkNext(n, top, MXML_DESCEND))
    if (name_has(n, part)) return n;
  return nullptr;
}

// Never returns null: a null element, an empty one and one holding just child elements give "", so
// callers may dereference the result at once.
const char *element_text(mxml_node_t *element) {
  for (mxml_node_t *c = element ? mxmlGetFirstChild(element) : nullptr; c; c = mxmlGetNextSibling(c)) {
    if (mxmlGetType(c) == MXML_OPAQUE) {
      const char *t = mxmlGetOpaque(c);
      return t ? t : "";
    }
  }
  return "";
}

// Looks at direct children, not deeper ones. A null part accepts any element; next_element
// continues the same search among the following siblings.
mxml_node_t *child_element(mxml_node_t *parent, const char *part) {
  mxml_node_t *c = parent ? mxmlGetFirstChild(parent) : nullptr;
  while (c && !(mxmlGetType(c) == MXML_ELEMENT && (!part || name_has(c, part)))) c = mxmlGetNextSibling(c);
  return c;
}

mxml_node_t *next_element(mxml_node_t *element, const char *part) {
  mxml_node_t *c = element ? mxmlGetNextSibling(element) : nullptr;
  while (c && !(mxmlGetType(c) == MXML_ELEMENT && (!part || name_has(c, part)))) c = mxmlGetNextSibling(c);
  return c;
}

// Null means there is no such attribute, while "" means it is there without a value.
const char *attr_part(mxml_node_t *element, const char *part) {
  int n = element ? mxmlElementGetAttrCount(element) : 0;
  for (int i = 0; i < n; i++) {
    const char *name = nullptr;
    const char *value = mxmlElementGetAttrByIndex(element, i, &name);
    if (name && std::strstr(name, part)) return value ? value : "";
  }
  return nullptr;
}

// Shortens the text in place. In "<a> <b>x</b> </a>" both blanks go, since neither stands between
// a start tag and its own end tag, while the blank in "<a> </a>" stays. Text without a "<"
// followed later by a ">" becomes empty, which is still a success.
int filter(char *text) {
  char *first = std::strchr(text, '<');
  char *last = std::strrchr(text, '>');
  if (!first || !last || last < first) {
    text[0] = '\0';
    return 0;
  }
  // The write position never passes the read position, because runs are copied or skipped but not
  // lengthened; memmove is needed as the two ranges can overlap.
  char *w = text;
  const char *r = first;
  const char *end = last + 1;
  std::string open;  // name of the start tag the last run followed
  while (r < end) {
    if (*r == '<') {
      const char *gt = static_cast<const char *>(std::memchr(r, '>', size_t(end - r)));
      if (!gt) gt = end - 1;
      open = start_tag_name(r, gt);
      size_t n = size_t(gt - r + 1);
      std::memmove(w, r, n);
      w += n;
      r = gt + 1;
      continue;
    }
    const char *lt = static_cast<const char *>(std::memchr(r, '<', size_t(end - r)));
    if (!lt) lt = end;
    bool blank = true;
    for (const char *c = r; c < lt; c++)
      if (!is_space(*c)) blank = false;
    // White space that is an element's whole content is its value.
    if (!blank || (lt < end && is_end_tag_of(lt, end, open))) {
      std::memmove(w, r, size_t(lt - r));
      w += lt - r;
    }
    r = lt;
  }
  *w = '\0';
  return 0;
}

// Returns -1 when the text cannot be parsed or is refused. A document without an Envelope, or an
// Envelope without a method, returns 0 with p[0].method null, so a caller has to test the node as
// well as the result.
int get_head_method(char *text) {
  p[0] = p[1] = soap_head_method{nullptr, nullptr};
  // The HTTP header in front of the body plays no part.
  const char *body = text;
  if (std::strncmp(text, "HTTP/", 5) == 0) {
    const char *blank = std::strstr(text, "\r\n\r\n");
    if (blank) body = blank + 4;
  }
  std::string doc;
  if (const char *decl = std::strstr(body, "<?xml")) {
    const char *close = std::strstr(decl, "?>");
    if (!close) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "XML FORMAT ERROR: Can't Find ?>  file : %s %d\n", __FILE__, __LINE__);
      return -1;
    }
    // Whatever stands between the declaration and the next tag is left out, and so is anything in
    // front of the declaration.
    const char *lt = std::strchr(close, '<');
    if (!lt) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "XML FORMAT ERROR: Can't Find <  file : %s %d\n", __FILE__, __LINE__);
      return -1;
    }
    size_t decl_len = size_t(close + 2 - decl);
    if (decl_len > kDeclarationMax) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "XML declaration longer than %d characters\n", int(kDeclarationMax));
      return -1;
    }
    doc.assign(decl, decl_len);
    doc += lt;
  } else {
    const char *lt = std::strchr(body, '<');
    if (!lt) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "XML FORMAT ERROR: Can't Find <?xml>\n");
      return -1;
    }
    doc = kDefaultDeclaration;
    doc += lt;
  }
  // filter puts a new terminator inside the string's buffer while doc.size() keeps the old length,
  // so the text has to be read through c_str() from here on.
  if (filter(&doc[0]) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "filter() failed.\n");
    return -1;
  }
  mxmlSetErrorCallback(mxml_error_to_log);
  xmltop = mxmlLoadString(nullptr, doc.c_str(), MXML_OPAQUE_CALLBACK);
  if (!xmltop) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "mxmlloadstring: unable get enough memory\n");
    return -1;
  }
  mxml_node_t *env = find_element_part(xmltop, ":Envelope");
  if (!env) return 0;
  mxml_node_t *header = nullptr;
  mxml_node_t *method = nullptr;
  // Goes down through Body and through elements without a prefix until it meets a prefixed
  // element, the method. In Envelope, Body, cwmp:Reboot it skips a Header, enters Body and stops
  // at cwmp:Reboot. A Header that came after the Body would not be seen, as the loop ends at the
  // method.
  for (mxml_node_t *n = mxmlGetFirstChild(env); n && !method;) {
    if (mxmlGetType(n) != MXML_ELEMENT) {
      n = mxmlGetNextSibling(n);
    } else if (name_has(n, ":Header")) {
      header = n;
      n = mxmlGetNextSibling(n);
    } else if (name_has(n, ":Body") || !name_has(n, ":")) {
      mxml_node_t *child = mxmlGetFirstChild(n);
      n = child ? child : mxmlGetNextSibling(n);
    } else {
      method = n;
    }
  }
  if (method) {
    // The loop takes an element as the method only if its name contains ":", so strchr cannot
    // return null here.
    const char *name = std::strchr(mxmlGetElement(method), ':') + 1;
    if (std::strlen(name) > METHOD_NAME_MAX) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Method name longer than %d characters\n", METHOD_NAME_MAX);
      return drop_message();
    }
  }
  for (mxml_node_t *c = header ? mxmlGetFirstChild(header) : nullptr; c; c = mxmlGetNextSibling(c)) {
    // The limit leaves room for the terminator in header_id_val. A longer ID would be cut there,
    // and the reply would then echo an ID the ACS never sent.
    if (name_has(c, ":ID") && std::strlen(element_text(c)) >= HEADER_ID_TEXT) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "cwmp:ID longer than %d characters\n", HEADER_ID_TEXT - 1);
      return drop_message();
    }
  }
  // Set last, so that each refusal above leaves both pointers null and no one holds nodes of a
  // deleted tree.
  p[0].header = header;
  p[0].method = method;
  return 0;
}

int process_soap_head(mxml_node_t *header) {
  // Cleared before the null test, so a message without a header does not inherit the ID or the
  // hold flag of the one before it.
  have_soap_head = 0;
  hold_req_val = 0;
  header_id_val[0] = '\0';
  if (!header) return 0;
  have_soap_head = 1;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Have SOAP Header\n");
  for (mxml_node_t *c = mxmlGetFirstChild(header); c; c = mxmlGetNextSibling(c)) {
    if (name_has(c, ":ID")) {
      std::snprintf(header_id_val, sizeof header_id_val, "%s", element_text(c));
    } else if (name_has(c, ":HoldRequests")) {
      // xsd:boolean, surrounding white space allowed.
      std::string v = element_text(c);
      // " true " becomes "true" and sets the flag; text of white space alone becomes empty and
      // counts as false, as does "TRUE".
      size_t a = v.find_first_not_of(" \t\r\n");
      size_t b = v.find_last_not_of(" \t\r\n");
      v = a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
      hold_req_val = (v == "true" || v == "1") ? 1 : 0;
    } else if (name_has(c, ":NoMoreRequests")) {
      (void)element_text(c);
    }
  }
  return 0;
}

// Compares the whole name after the first colon, case included. Returns -1 when the element has no
// colon, when the handler fails or when the fault cannot be built; the table has to end with a
// null name.
int dispatch_method(mxml_node_t *method, const soap_method_row *rows) {
  const char *element = method && mxmlGetType(method) == MXML_ELEMENT ? mxmlGetElement(method) : nullptr;
  const char *colon = element ? std::strchr(element, ':') : nullptr;
  if (!colon) return -1;
  const char *name = colon + 1;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Method name : %s\n", name);
  for (const soap_method_row *row = rows; row->name; row++) {
    if (std::strcmp(row->name, name) != 0) continue;
    int rc;
    if (row->tree_lock) {
      // Held for the whole handler, so the parameter tree cannot change between two names of one
      // request. The inner block makes renewals end before the unlock, while the lock still covers
      // its destructor.
      pthread_mutex_lock(&tree_lock);
      {
        // A table the request's names pass through is read once in it.
        TableRenewals renewals;
        rc = row->handler(method);
      }
      pthread_mutex_unlock(&tree_lock);
    } else {
      rc = row->handler(method);
    }
    if (rc != 0) return -1;
    if (row->counts) cpe_env_num++;
    return 0;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "CPE can't support this RPC method at present, will generate soap fault\n");
  // An unknown method is no error of the session: the ACS gets fault 9000 carrying the name it
  // asked for.
  if (!gen_method_fault(xmlroot, name, 9000)) return -1;
  cpe_env_num++;
  return 0;
}

int process_method(mxml_node_t *method) { return dispatch_method(method, kMethodTable); }

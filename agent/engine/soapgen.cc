// Outgoing SOAP documents: the envelope skeleton, CWMP faults and the
// dateTime texts.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "logger.h"
#include "soap.h"

// Builds the outgoing SOAP tree under xmlroot and converts between seconds and dateTime texts.
// gen_xml_header creates the root once, gen_soap_frame or gen_method_fault hangs an envelope below
// it, and clear_reply empties it for the next message. The reply's header depends on
// have_soap_head and header_id_val, so both must be set before an envelope is started. Builders
// return null on failure and accept a null parent, which lets calls be nested and tested once at
// the end. Nodes already attached when a later step fails stay in the tree and go with it.
mxml_node_t *xmlroot;
short have_soap_head;
char header_id_val[HEADER_ID_TEXT];

namespace {

constexpr char kLogSource[] = "soapgen";

constexpr char kEnvelopeNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kEncodingNs[] = "http://schemas.xmlsoap.org/soap/encoding/";
// The declaration is kept whole in the element's name: the library writes
// an element name beginning with "?" verbatim and closes it with ">".
constexpr char kDeclaration[] = "?xml version=\"1.0\" encoding=\"UTF-8\"?";
// Longest element name the builders make. With "cwmp:" in front or "Fault" behind, 66 characters
// are left for the method name; longer ones are refused rather than cut.
constexpr int kMethodElementMax = 71;

struct FaultEntry {
  int code;
  char text[FAULT_TEXT];
};

// find_fault computes the index from the code, so the rows have to stay in this order without
// gaps: 9000 to 9013 first, then 9800 onwards.
const FaultEntry kFaults[] = {
    {9000, "Method not supported"},
    {9001, "Request denied"},
    {9002, "Internal error"},
    {9003, "Invalid arguments"},
    {9004, "Resources exceeded"},
    {9005, "Invalid parameter name"},
    {9006, "Invalid parameter type"},
    {9007, "Invalid parameter value"},
    {9008, "Attempt to set non_writable parameter"},
    {9009, "notification request rejected"},
    {9010, "Download failure"},
    {9011, "Upload failure"},
    {9012, "File Transfer server authentication failure"},
    {9013, "Unsupported protocol for file transfer"},
    {9800, "Unknow method in envelop"},
    {9801, "Too many envelopes"},
    {9802, "String too long"},
    {9803, "Not a valid time zone value"},
};

const FaultEntry *find_fault(int code) {
  if (code >= 9000 && code <= 9013) return &kFaults[code - 9000];
  // The 14 rows for 9000 to 9013 come first, so 9800 is row 14 and 9803 row 17.
  if (code >= 9800 && code <= 9803) return &kFaults[14 + code - 9800];
  return nullptr;
}

// A null result can mean that the element exists without its text. It then still belongs to parent
// and is freed with it.
mxml_node_t *text_element(mxml_node_t *parent, const char *name, const char *text) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  if (e && !mxmlNewOpaque(e, text)) return nullptr;
  return e;
}

mxml_node_t *int_element(mxml_node_t *parent, const char *name, int value) {
  mxml_node_t *e = mxmlNewElement(parent, name);
  if (e && !mxmlNewInteger(e, value)) return nullptr;
  return e;
}

}  // namespace

mxml_node_t *gen_xml_header() {
  mxml_node_t *root = mxmlNewElement(MXML_NO_PARENT, kDeclaration);
  if (!root) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "gen xml header failed\n");
    return nullptr;
  }
  // From here on gen_soap_frame and clear_reply work on this root.
  xmlroot = root;
  return root;
}

mxml_node_t *gen_env(mxml_node_t *parent) {
  mxml_node_t *env = parent ? mxmlNewElement(parent, "SOAP-ENV:Envelope") : nullptr;
  if (!env) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "gen xml envenvelope failed");
    return nullptr;
  }
  // The prefixes declared here are the ones the other builders write into element and attribute
  // names; renaming one means changing those names too.
  mxmlElementSetAttr(env, "xmlns:SOAP-ENV", kEnvelopeNs);
  mxmlElementSetAttr(env, "xmlns:SOAP-ENC", kEncodingNs);
  mxmlElementSetAttr(env, "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
  mxmlElementSetAttr(env, "xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
  mxmlElementSetAttr(env, "xmlns:cwmp", "urn:dslforum-org:cwmp-1-0");
  return env;
}

// The result is a success mark more than a node: when no header is wanted it is env itself, so
// callers should test it for null and not add children to it.
mxml_node_t *gen_soap_header(mxml_node_t *env) {
  if (!env) return nullptr;
  if (have_soap_head != 1) return env;
  mxml_node_t *header = mxmlNewElement(env, "SOAP-ENV:Header");
  if (!header) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Gen soap header failed\n");
    return nullptr;
  }
  mxml_node_t *id = mxmlNewElement(header, "cwmp:ID");
  if (!id) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Gen ID node failed\n");
    return nullptr;
  }
  mxmlElementSetAttr(id, "SOAP-ENV:mustUnderstand", "1");
  // Echoes the ID of the last header that was read, by which the ACS pairs the reply with its
  // request.
  if (!mxmlNewOpaque(id, header_id_val)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Gen ID value failed\n");
    return nullptr;
  }
  return header;
}

mxml_node_t *gen_soap_body(mxml_node_t *env) {
  mxml_node_t *body = env ? mxmlNewElement(env, "SOAP-ENV:Body") : nullptr;
  if (!body) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Gen soap body node failed\n");
    return nullptr;
  }
  mxmlElementSetAttr(body, "SOAP-ENV:encodingStyle", kEncodingNs);
  return body;
}

mxml_node_t *gen_method_name(const char *name, mxml_node_t *body) {
  char element[kMethodElementMax + 1];
  // snprintf returns the length it needed, not the length it wrote, so a name that was cut gives n
  // above the limit and no element is made.
  int n = std::snprintf(element, sizeof element, "cwmp:%s", name ? name : "");
  mxml_node_t *m = body && n > 0 && n <= kMethodElementMax ? mxmlNewElement(body, element) : nullptr;
  if (!m) AGENT_LOG(KIND_ERR, MOD_HANDLER, "gen method name node failed\n");
  return m;
}

mxml_node_t *gen_soap_frame(const char *method) {
  mxml_node_t *env = gen_env(xmlroot);
  if (!env || !gen_soap_header(env)) return nullptr;
  mxml_node_t *m = gen_method_name(method, gen_soap_body(env));
  if (m) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Generate soap frame success\n");
  return m;
}

// Returns the detail element, not the Fault, because that is where gen_cwmp_fault puts the CWMP
// part.
mxml_node_t *gen_soap_fault(mxml_node_t *body) {
  mxml_node_t *fault = body ? mxmlNewElement(body, "SOAP-ENV:Fault") : nullptr;
  if (!fault || !text_element(fault, "faultcode", "Client") || !text_element(fault, "faultstring", "CWMP fault"))
    return nullptr;
  return mxmlNewElement(fault, "detail");
}

// For 9000 the text starts with the method, as in "Foo Method not supported"; the other codes
// ignore method. A code outside the table returns null, although the Fault and its FaultCode are
// by then in the tree.
mxml_node_t *gen_cwmp_fault(mxml_node_t *detail, int code, const char *method) {
  mxml_node_t *fault = detail ? mxmlNewElement(detail, "cwmp:Fault") : nullptr;
  if (!fault || !int_element(fault, "FaultCode", code)) return nullptr;
  mxml_node_t *text = mxmlNewElement(fault, "FaultString");
  if (!text) return nullptr;
  const FaultEntry *entry = find_fault(code);
  if (!entry) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Can't find your fault code value\n");
    return nullptr;
  }
  if (code == 9000) {
    if (!method) method = "";
    if (std::strlen(method) > METHOD_NAME_MAX) return nullptr;
    std::string s = std::string(method) + " " + entry->text;
    return mxmlNewOpaque(text, s.c_str()) ? fault : nullptr;
  }
  return mxmlNewOpaque(text, entry->text) ? fault : nullptr;
}

mxml_node_t *gen_method_fault(mxml_node_t *doc, const char *method, int code) {
  mxml_node_t *env = gen_env(doc);
  if (!env || !gen_soap_header(env)) return nullptr;
  // Each call passes a null on to the next, so one test of the final result covers the body, the
  // fault and the detail.
  return gen_cwmp_fault(gen_soap_fault(gen_soap_body(env)), code, method);
}

// Adds one entry for one parameter, named after the method: "SetParameterValues" gives
// SetParameterValuesFault, which is also the default for a null or empty method. The code is
// looked up first, so an unknown one adds nothing.
mxml_node_t *gen_para_fault(mxml_node_t *cwmp_fault, const char *method, const char *param, int code) {
  const FaultEntry *entry = find_fault(code);
  if (!entry) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't find your fault code: %d\n", code);
    return nullptr;
  }
  char name[kMethodElementMax + 1];
  int n = std::snprintf(name, sizeof name, "%sFault", method && *method ? method : "SetParameterValues");
  if (!cwmp_fault || n <= 0 || size_t(n) >= sizeof name) return nullptr;
  mxml_node_t *f = mxmlNewElement(cwmp_fault, name);
  if (!f || !text_element(f, "ParameterName", param ? param : "") || !int_element(f, "FaultCode", code) ||
      !text_element(f, "FaultString", entry->text))
    return nullptr;
  return f;
}

// mxmlDelete unlinks the node from its parent, so the first child is a new one each time round.
// The root with the declaration survives and can take the next envelope; a null xmlroot ends the
// loop at once.
void clear_reply() {
  while (mxml_node_t *c = xmlroot ? mxmlGetFirstChild(xmlroot) : nullptr) mxmlDelete(c);
}

mxml_node_t *text_child(mxml_node_t *parent, const char *name, const char *text) {
  return parent ? text_element(parent, name, text ? text : "") : nullptr;
}

// Copies the whole FAULT_TEXT array, not just the string in it, so dst needs that many bytes
// however short the text is. An unknown code leaves dst untouched.
int get_fault_string(int code, char *dst) {
  const FaultEntry *entry = find_fault(code);
  if (!entry) return -1;
  std::memcpy(dst, entry->text, sizeof entry->text);
  return 0;
}

// Writes UTC without a zone suffix: 0 gives 1970-01-01T00:00:00. dst must hold TIME_TEXT bytes.
int format_time(time_t secs, char *dst) {
  struct tm tm;
  if (!gmtime_r(&secs, &tm) || std::strftime(dst, TIME_TEXT, "%Y-%m-%dT%T", &tm) == 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Don't copy any string to buffer\n");
    return -1;
  }
  return 0;
}

namespace {

// Days from 1970-01-01 to the given date of the Gregorian calendar.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before. For 1970-01-01 that gives year 1969, era 4, yoe 369, doy 306 and
  // doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down and keep
  // yoe within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (long long)doe - 719468;
}

}  // namespace

// Reads the text as UTC. secs is written on STRTIME_OK alone; with the other two results it keeps
// its old value.
int strtimetosec(const char *text, long long *secs) {
  struct tm tm {};
  if (!text || !strptime(text, "%Y-%m-%dT%T", &tm)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "strptime error\n");
    return STRTIME_FAIL;
  }
  // 0001-01-01T00:00:00 is the CWMP Unknown Time. It is tested before the range check, which would
  // otherwise turn it into a failure.
  if (tm.tm_year == 1 - 1900 && tm.tm_mon == 0 && tm.tm_mday == 1 && tm.tm_hour == 0 && tm.tm_min == 0 &&
      tm.tm_sec == 0)
    return STRTIME_UNKNOWN;
  // strptime takes any day up to 31 and seconds up to 61: a date the
  // calendar does not have would be stored and read back as no dateTime.
  static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const long long year = (long long)tm.tm_year + 1900;
  // 2000-02-29 passes, since 2000 divides by 400; 1900-02-29 is refused.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday > kMonthDays[tm.tm_mon] + (tm.tm_mon == 1 && leap) ||
      tm.tm_sec > 59) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "time %s is no date and time of the calendar\n", text);
    return STRTIME_FAIL;
  }
  long long days = days_from_civil(year, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday));
  long long v = days * 86400 + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
  // The result must fit a signed 32-bit number, so the last time accepted is 2038-01-19T03:14:07.
  if (v < -2147483648LL || v > 2147483647LL) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "time %s is outside the supported range\n", text);
    return STRTIME_FAIL;
  }
  *secs = v;
  return STRTIME_OK;
}

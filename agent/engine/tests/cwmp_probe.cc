// cwmp-probe: the CWMP codec of the engine as a command-line program, for
// tests. Steps run in the order given and share one engine state:
//
//   url URL              split the ACS URL into the session's URL state
//   creds USER PASS      the ACS user name and password (the test device
//                        layer reads them from /var/tr069serverinfo.conf)
//   response FILE        parse an ACS response (joined to the last one when
//                        that was incomplete); prints the result and state
//   request OUT [--doc FILE] [--value FILE]
//                        build the request for the document (none: the
//                        empty POST) into OUT; --value puts the raw bytes of
//                        FILE into the document's first Value element
//   authline             the Authorization line for the stored challenge
//   soap FILE OUT        receive an ACS message and dispatch it to stub
//                        handlers; the response document goes to OUT
//   md5 FILE | b64enc FILE | b64dec FILE OUT | time N | strtime TEXT
//
// Options before the steps: -L level (default 3). The log goes to stderr.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "auth.h"
#include "comm.h"
#include "gw/hostsafe.h"
#include "http.h"
#include "logger.h"
#include "qbuf.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"
#include "init.h"

namespace {

// ok reports only whether the file could be opened; on failure the returned string is empty, so
// callers test ok to tell a missing file from an empty one.
std::string read_file(const char *path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = bool(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const char *path, const char *data, size_t n) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  // fclose comes first in the test so that the file is closed even after a short write. Its result
  // counts too, because buffered bytes may reach the disk, and fail to, only at this point.
  return std::fclose(f) == 0 && ok;
}

int usage() {
  std::fprintf(stderr, "usage: cwmp-probe [-L level] STEP... (see the source for the steps)\n");
  return 2;
}

// Prints the session globals that parsing a response can change. Tests compare this text, so a
// changed format or order changes their expected output.
void print_state() {
  for (int i = 0; i < MAX_COOKIE_NUM; i++) {
    const cookie_node &c = session_cookie_array[i];
    // An empty name marks an unused slot. The index is printed with each cookie, so gaps in the
    // array stay visible.
    if (!c.name[0]) continue;
    std::printf("cookie %d name=%s value=%s path=%s domain=%s port=%s\n", i, c.name, c.value, c.path, c.domain,
                c.port);
  }
  std::printf("cookie_flag %u form %d version %u\n", have_cookie_flag, set_cookie, cookie_version);
  std::printf("auth %d\n", auth_status.load());
  if (auth_status == 2)
    std::printf("digest realm=%s nonce=%s qop=%s algorithm=%s opaque=%s uri=%s\n", digest_auth.realm,
                digest_auth.nonce, digest_auth.qop, digest_auth.algorithm, digest_auth.opaque, digest_auth.uri);
  char target[URL_TEXT];
  if (is_url_redirected() && get_redirected_url(target) == 0) std::printf("redirect [%s]\n", target);
  std::printf("retry %d\n", retry_interval.load());
}

// ---- stub handlers for the dispatch ------------------------------------

bool tree_lock_held() {
  // A trylock that succeeds proves nobody held the lock, so it is released again at once; the
  // probe leaves the lock as it found it. The stub handlers print the result to show whether
  // dispatch_method called them under tree_lock.
  if (pthread_mutex_trylock(&tree_lock) == 0) {
    pthread_mutex_unlock(&tree_lock);
    return false;
  }
  return true;
}

void print_values(mxml_node_t *method) {
  // The walk starts at the method element and stays inside its subtree, in document order, so a
  // Name is printed before the Value that follows it. Names are compared whole: an element with a
  // namespace prefix is not matched.
  for (mxml_node_t *n = method; n; n = mxmlWalkNext(n, method, MXML_DESCEND)) {
    if (mxmlGetType(n) != MXML_ELEMENT) continue;
    const char *name = mxmlGetElement(n);
    if (std::strcmp(name, "Name") == 0 || std::strcmp(name, "Value") == 0)
      std::printf("%s [%s]\n", name, element_text(n));
  }
}

int stub_get_rpc(mxml_node_t *) {
  std::printf("handler GetRPCMethods lock=%d\n", tree_lock_held());
  mxml_node_t *m = gen_soap_frame("GetRPCMethodsResponse");
  mxml_node_t *list = m ? mxmlNewElement(m, "MethodList") : nullptr;
  // A null list covers both failures, since the list is not created when the frame is missing. The
  // array type below says [1] to match the single string added.
  if (!list) return -1;
  mxmlElementSetAttr(list, "SOAP-ENC:arrayType", "xsd:string[1]");
  mxmlNewOpaque(mxmlNewElement(list, "string"), "GetRPCMethods");
  return 0;
}

// Every parameter of the request fails with 9007.
int stub_set_values(mxml_node_t *method) {
  std::printf("handler SetParameterValues lock=%d\n", tree_lock_held());
  print_values(method);
  mxml_node_t *fault = gen_method_fault(xmlroot, "SetParameterValues", 9003);
  if (!fault) return -1;
  // One fault entry is added for each Name element, below the fault made above. A request with two
  // parameters therefore gives one method fault holding two parameter entries.
  for (mxml_node_t *n = method; n; n = mxmlWalkNext(n, method, MXML_DESCEND))
    if (mxmlGetType(n) == MXML_ELEMENT && std::strcmp(mxmlGetElement(n), "Name") == 0)
      if (!gen_para_fault(fault, "SetParameterValues", element_text(n), 9007)) return -1;
  return 0;
}

int stub_inform_resp(mxml_node_t *) {
  std::printf("handler InformResponse lock=%d\n", tree_lock_held());
  return 0;
}

int stub_fail(mxml_node_t *) {
  std::printf("handler Reboot fails\n");
  return -1;
}

// dispatch_method receives this table without a row count, so the row of null pointers has to stay
// last. Reboot is here to show what dispatch does when a handler returns -1.
const soap_method_row kStubs[] = {
    {"InformResponse", stub_inform_resp, false, false},
    {"SetParameterValues", stub_set_values, true, true},
    {"Reboot", stub_fail, false, true},
    {"GetRPCMethods", stub_get_rpc, false, true},
    {nullptr, nullptr, false, false},
};

// Takes one message through the whole receive path: parse, header, response skeleton, dispatch,
// save. Parse and dispatch results are printed rather than returned, so a rejected message does
// not end the run; status 1 is kept for file, skeleton and output size failures.
int step_soap(const char *in, const char *out) {
  bool ok;
  std::string text = read_file(in, &ok);
  if (!ok) return 1;
  // The parser takes a writable, zero-terminated buffer, so the text is copied out of the string.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  int rc = get_head_method(buf.data());
  std::printf("get_head_method %d\n", rc);
  if (rc != 0) return 0;
  process_soap_head(p[0].header);
  std::printf("header %d id [%s] hold %d\n", have_soap_head, header_id_val, hold_req_val);
  // The response skeleton must exist before dispatch, because handlers add their answers and
  // faults to xmlroot.
  if (!gen_xml_header()) return 1;
  // Reset so that the count printed below covers this dispatch alone, even when several soap steps
  // share the run.
  cpe_env_num = 0;
  rc = dispatch_method(p[0].method, kStubs);
  std::printf("dispatch %d envelopes %d\n", rc, cpe_env_num);
  mxmlDelete(xmltop);
  xmltop = nullptr;
  // A margin of 0 turns off Mini-XML's line wrapping, so no line breaks are put into the saved
  // document.
  mxmlSetWrapMargin(0);
  std::vector<char> doc(QBUF_SIZE);
  int n = xmlroot ? mxmlSaveString(xmlroot, doc.data(), int(doc.size()), MXML_NO_CALLBACK) : 0;
  // Both trees are freed and their globals cleared before the size check, so the next step starts
  // without them whichever way this one ends.
  mxmlDelete(xmlroot);
  xmlroot = nullptr;
  // mxmlSaveString returns the length the document needs, even if that exceeds the buffer. A value
  // equal to the size is refused too, since the terminating zero would not have fitted.
  if (n < 0 || size_t(n) >= doc.size()) return 1;
  return write_file(out, doc.data(), size_t(n)) ? 0 : 1;
}

// The document of a file; a tree without a declaration gets one.
mxml_node_t *load_document(const char *path) {
  bool ok;
  std::string text = read_file(path, &ok);
  if (!ok) return nullptr;
  mxml_node_t *top = mxmlLoadString(nullptr, text.c_str(), MXML_OPAQUE_CALLBACK);
  if (!top) return nullptr;
  // Mini-XML holds the XML declaration as an element whose name begins with '?', with the document
  // below it. Such a tree is already complete and is returned as loaded.
  if (mxmlGetElement(top) && mxmlGetElement(top)[0] == '?') return top;
  mxml_node_t *root = gen_xml_header();
  if (!root) {
    mxmlDelete(top);
    return nullptr;
  }
  mxmlAdd(root, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, top);
  return root;
}

int step_request(const char *out, const char *doc_path, const char *value_path) {
  mxml_node_t *doc = nullptr;
  if (doc_path) {
    doc = load_document(doc_path);
    if (!doc) {
      std::fprintf(stderr, "cwmp-probe: cannot load %s\n", doc_path);
      return 1;
    }
  }
  if (value_path) {
    bool ok;
    std::string value = read_file(value_path, &ok);
    mxml_node_t *v = doc ? mxmlFindElement(doc, doc, "Value", nullptr, nullptr, MXML_DESCEND) : nullptr;
    // Without a document there is no Value element to fill, so --value without --doc fails here,
    // as does an unreadable value file.
    if (!ok || !v) {
      mxmlDelete(doc);
      return 1;
    }
    while (mxmlGetFirstChild(v)) mxmlDelete(mxmlGetFirstChild(v));
    // Added only after the old children are gone, so the file's text replaces the value instead of
    // extending it.
    mxmlNewOpaque(v, value.c_str());
  }
  std::vector<char> buf(QBUF_SIZE);
  int n = save_to_sendbuf(doc, buf.data());
  std::printf("request %d\n", n);
  // A refused document is a result to print, not a failed step: no output file is written and
  // later steps still run.
  if (n < 0) return 0;
  return write_file(out, buf.data(), size_t(n)) ? 0 : 1;
}

int step_authline() {
  char line[AUTH_LINE_MAX];
  if (authorization_line(line, sizeof line) != 0) return 1;
  std::printf("%s\n", line);
  return 0;
}

// Keeps what an incomplete response left, as the session handler does.
std::string pending;

int step_response(const char *path) {
  bool ok;
  std::string text = read_file(path, &ok);
  if (!ok) return 1;
  pending += text;
  // The size must stay below QBUF_SIZE because the zero added after the copy needs the last byte.
  // On overflow the collected text is dropped, so the next response starts afresh.
  if (pending.size() >= QBUF_SIZE) {
    std::printf("result overflow\n");
    pending.clear();
    return 0;
  }
  // Parsing works on a copy, so pending keeps the bytes as read and the next part can be joined to
  // them.
  std::vector<char> buf(QBUF_SIZE);
  std::memcpy(buf.data(), pending.data(), pending.size());
  buf[pending.size()] = '\0';
  int rc = parse_http_header(buf.data());
  std::printf("result %d\n", rc);
  if (rc == HTTP_SOAP) {
    const char *body = std::strstr(buf.data(), "\r\n\r\n");
    std::printf("body [%s]\n", body ? body + 4 : "");
  }
  // Only a partial result keeps the text. The next response step then parses the joined text again
  // from its start.
  if (rc != HTTP_PARTIAL) pending.clear();
  print_state();
  return 0;
}

int step_b64(const char *what, const char *in, const char *out) {
  bool ok;
  std::string data = read_file(in, &ok);
  if (!ok) return 1;
  if (std::strcmp(what, "b64enc") == 0) {
    // Room for four characters per started group of three bytes, plus the zero: 4 input bytes give
    // 4 * 6 / 3 + 1 = 9, which is two groups and the terminator.
    std::vector<char> a(4 * (data.size() + 2) / 3 + 1), b(a.size());
    int n = Base64Enc(a.data(), reinterpret_cast<const unsigned char *>(data.data()), int(data.size()));
    Base64Encode(b.data(), reinterpret_cast<const unsigned char *>(data.data()), int(data.size()));
    std::printf("%d %s\n%s\n", n, a.data(), b.data());
    return 0;
  }
  std::vector<char> text(data.begin(), data.end());
  text.push_back('\0');
  // Decodes in place and returns the length, so the output is written by count and may contain
  // zero bytes.
  int n = Base64Decode(text.data());
  std::printf("%d\n", n);
  return write_file(out, text.data(), size_t(n)) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("cwmp-probe");
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-L") == 0) {
    def_level = std::atoi(argv[i + 1]);
    i += 2;
  }
  if (i >= argc) return usage();
  std::snprintf(log_dir, sizeof log_dir, "%s", "/var/tr069/");
  std::snprintf(log_file_path, sizeof log_file_path, "%s", "/var/tr069/cpe.log");
  // mkdir creates one level at a time, so the parent comes first. The results are ignored because
  // the directories may already exist; init_logger decides whether the run can go on.
  mkdir(dev_path("/var").c_str(), 0755);
  mkdir(dev_path("/var/tr069").c_str(), 0755);
  if (init_logger() != 0) return 1;
  std::snprintf(dev_gettr069conf_func, sizeof dev_gettr069conf_func, "%s", "stub_gettr69conf");

  int rc = 0;
  // The first step with a nonzero status ends the run and becomes the exit status. Each branch
  // advances i past its operands and the loop passes the step name: "soap A B" at index 3 leaves i
  // at 5, and the next step is read at 6.
  for (; i < argc && rc == 0; i++) {
    std::string step = argv[i];
    // Gives null past the end of the command line, so a step that lacks an operand matches no
    // branch and ends in usage().
    auto arg = [&](int k) -> const char * { return i + k < argc ? argv[i + k] : nullptr; };
    if (step == "url" && arg(1)) {
      int r = dev_get_acs_ip_path(arg(1), g_acs_name, acs_ip, http_port, acs_path, &conn_mode_flag, 1,
                                  &no_port_flag);
      std::printf("url %d host=%s ip=%s port=%s path=%s scheme=%d no_port=%d\n", r, g_acs_name, acs_ip, http_port,
                  acs_path, conn_mode_flag, no_port_flag);
      i += 1;
    } else if (step == "creds" && arg(2)) {
      // The test device layer answers the ACS settings from this file.
      std::string settings = std::string("http://127.0.0.1/acs\n") + arg(1) + "\n" + arg(2) + "\n1\n300\n\n\n1050\n";
      if (!write_file(dev_path("/var/tr069serverinfo.conf").c_str(), settings.data(), settings.size())) return 1;
      i += 2;
    } else if (step == "response" && arg(1)) {
      rc = step_response(arg(1));
      i += 1;
    } else if (step == "request" && arg(1)) {
      const char *out = arg(1);
      const char *doc = nullptr, *value = nullptr;
      i += 1;
      // Testing arg(2) first also guarantees that arg(1) exists for strcmp. The options may come
      // in either order, and a repeated one replaces the earlier file.
      while (arg(2) && (std::strcmp(arg(1), "--doc") == 0 || std::strcmp(arg(1), "--value") == 0)) {
        (std::strcmp(arg(1), "--doc") == 0 ? doc : value) = arg(2);
        i += 2;
      }
      rc = step_request(out, doc, value);
    } else if (step == "authline") {
      rc = step_authline();
    } else if (step == "soap" && arg(2)) {
      rc = step_soap(arg(1), arg(2));
      i += 2;
    } else if (step == "md5" && arg(1)) {
      bool ok;
      std::string data = read_file(arg(1), &ok);
      char hex[33];
      md5_hex(data.data(), unsigned(data.size()), hex);
      std::printf("%s\n", hex);
      rc = ok ? 0 : 1;
      i += 1;
    } else if (step == "b64enc" && arg(1)) {
      rc = step_b64("b64enc", arg(1), nullptr);
      i += 1;
    } else if (step == "b64dec" && arg(2)) {
      rc = step_b64("b64dec", arg(1), arg(2));
      i += 2;
    } else if (step == "time" && arg(1)) {
      char t[TIME_TEXT];
      // The comma expression prints the time and yields 0, so only a format_time failure sets
      // status 1.
      rc = format_time(time_t(std::strtoll(arg(1), nullptr, 10)), t) == 0 ? (std::printf("%s\n", t), 0) : 1;
      i += 1;
    } else if (step == "strtime" && arg(1)) {
      long long secs = 0;
      int r = strtimetosec(arg(1), &secs);
      if (r == STRTIME_OK)
        std::printf("ok %lld\n", secs);
      else
        std::printf("%s\n", r == STRTIME_UNKNOWN ? "unknown" : "fail");
      i += 1;
    } else {
      return usage();
    }
  }
  std::fflush(stdout);
  return rc;
}

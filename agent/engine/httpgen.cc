// ACS requests: one HTTP POST per outgoing document, built in a transfer
// buffer with the session's cookies and authorization.
#include <cstdio>
#include <cstring>
#include <string>

#include "comm.h"
#include "http.h"
#include "logger.h"
#include "qbuf.h"
#include "redact.h"
#include "soap.h"
#include "dl_conf.h"

namespace {

// Builds one complete HTTP POST in the caller's buffer from an outgoing document and the session
// state that the response parser left in its globals. save_to_sendbuf assembles the header block
// in a string with a blank gap for the Content-Length, serialises the document right behind it,
// cleans both parts, and then fills and closes the gap. authorization_line answers the stored
// challenge with the credentials that take_session_credentials copied. The order matters: the body
// has to be final before it is hashed and counted.
constexpr char kLogSource[] = "httpgen";
// The digits of the body length must fit in this gap, or the shift computed in save_to_sendbuf
// would wrap around. A buffer size allowing bodies of eight digits needs a wider gap.
constexpr char kLengthGap[] = "       ";  // seven blanks, closed once the body is in
constexpr size_t kLogLimit = 20000;

// Bytes the body may not carry: the control characters XML 1.0 forbids
// and bytes that are no part of well-formed UTF-8 become blanks, so that
// text in any language reaches the ACS unchanged.
void clean_body(unsigned char *s, size_t n) {
  // Each bad byte is replaced by one blank, so the body keeps its length and the count taken
  // before stays right.
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') s[i] = ' ';
      i++;
      continue;
    }
    // 0xC0, 0xC1, bytes above 0xF4 and stray continuation bytes start no valid sequence and get
    // length 0.
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = len && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && len == 3) {
      unsigned cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      // Refuses overlong forms, surrogates and two code points XML forbids. E2 82 AC gives 0x20AC
      // and passes; ED A0 80 gives 0xD800 and ends as three blanks, one per turn.
      ok = cp >= 0x800 && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
    } else if (ok && len == 4) {
      unsigned cp = (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (!ok) {
      s[i++] = ' ';
      continue;
    }
    i += len;
  }
}

// The header block carries printable ASCII only.
void clean_header(unsigned char *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] != '\r' && s[i] != '\n' && (s[i] < 0x20 || s[i] > 0x7E)) s[i] = ' ';
}

void append_cookies(std::string &h) {
  // Ends the header line the caller left open; the last cookie line is left open in turn. In the
  // second form a cookie sid=ab12 with path / and version 1 reads $Version="1";sid=ab12;$Path=/.
  h += "\r\n";
  if (set_cookie == 1) {
    h += "Cookie2: $Version=\"1\"\r\nCookie: ";
    for (int i = 0; i < MAX_COOKIE_NUM && session_cookie_array[i].name[0]; i++) {
      if (i) h += ';';
      h += session_cookie_array[i].name;
      h += '=';
      h += session_cookie_array[i].value;
    }
    return;
  }
  h += "Cookie: $Version=\"" + std::to_string(cookie_version) + "\"";
  for (int i = 0; i < MAX_COOKIE_NUM && session_cookie_array[i].name[0]; i++) {
    const cookie_node &c = session_cookie_array[i];
    h += std::string(";") + c.name + "=" + c.value;
    if (c.path[0]) h += std::string(";$Path=") + c.path;
    if (c.domain[0]) h += std::string(";$Domain=") + c.domain;
    if (c.port[0]) h += std::string(";$Port=") + c.port;
  }
}

template <size_t N>
bool put_text(char (&dst)[N], const char *src) {
  size_t n = std::strlen(src);
  if (n >= N) return false;
  std::memcpy(dst, src, n + 1);
  return true;
}

}  // namespace

namespace {

// The session's credentials (take_session_credentials); none before the
// first session, when the settings are read at each answer.
struct {
  bool taken = false;
  char username[TR69_TEXT_SIZE];
  char password[TR69_TEXT_SIZE];
} session_cred;

}  // namespace

void take_session_credentials(const tr69_conf &conf) {
  std::snprintf(session_cred.username, sizeof session_cred.username, "%.*s", TR69_TEXT_MAX, conf.username);
  std::snprintf(session_cred.password, sizeof session_cred.password, "%.*s", TR69_TEXT_MAX, conf.password);
  // From here on authorization_line uses these copies and no longer reads the settings; a later
  // call replaces both.
  session_cred.taken = true;
}

int authorization_line(char *out, size_t size) {
  tr69_conf conf{};
  if (session_cred.taken) {
    std::memcpy(conf.username, session_cred.username, sizeof conf.username);
    std::memcpy(conf.password, session_cred.password, sizeof conf.password);
  } else if (get_tr069_conf(&conf) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Invoke get_tr069_conf failed.\n");
    return -1;
  }
  bool ok = false;
  if (auth_status == 1) {
    ok = get_basic_auth_info(out, size, conf.username, conf.password) == 0;
  } else if (auth_status == 2) {
    ok = put_text(digest_auth.username, conf.username) && put_text(digest_auth.password, conf.password);
    if (!ok) AGENT_LOG(KIND_ERR, MOD_HANDLER, "ACS user name or password too long for Digest\n");
    // Counted before the line is made because nc is part of the digest: the first answer to a new
    // challenge turns 0 into 1 and sends 00000001.
    nonce_count++;
    std::snprintf(digest_auth.nc, sizeof digest_auth.nc, "%08x", unsigned(nonce_count));
    ok = ok && get_digest_auth_info(&digest_auth, out, size) == 0;
  }
  explicit_bzero(&conf, sizeof conf);
  return ok ? 0 : -1;
}

namespace {

void release(mxml_node_t *doc) {
  // Clears the global when it points to this document, so that it does not point to freed memory.
  if (doc == xmlroot) xmlroot = nullptr;
  mxmlDelete(doc);
}

// Serialises doc into dst (room bytes); the body length, or -1 (*code the
// fault to send instead: 9004 did not fit, 9001 any other failure).
int serialise(mxml_node_t *doc, char *dst, size_t room, int *code) {
  // Turns off line wrapping, which would add line breaks to the text.
  mxmlSetWrapMargin(0);
  int n = mxmlSaveString(doc, dst, int(room), MXML_NO_CALLBACK);
  if (n < 0) {
    *code = 9001;
    return -1;
  }
  // mxmlSaveString returns the length the whole document needs, even when it was cut. A length
  // equal to room fails too, as the NUL would have no place.
  if (size_t(n) >= room) {
    *code = 9004;
    return -1;
  }
  return n;
}

}  // namespace

// Each optional header starts with the CR LF that ends the line before it, so parts can be left
// out freely. doc is released on every path, failures included, and must not be used by the caller
// afterwards.
int save_to_sendbuf(mxml_node_t *doc, char *buf) {
  std::string h = std::string("POST ") + acs_path + " HTTP/1.1\r\n";
  h += std::string("Host:") + g_acs_name;
  if (!no_port_flag && http_port[0]) h += std::string(":") + http_port;
  h += "\r\nUser-Agent:tr069-rmtx-1.2.7_devel_41072\r\nContent-Length:";
  const size_t gap_at = h.size();
  h += kLengthGap;
  h += "\r\nConnection:keep-alive\r\nContent-Type:text/xml; charset=utf-8\r\nSOAPAction:";
  if (have_cookie_flag == 1) append_cookies(h);
  size_t auth_at = 0;
  std::string auth;
  if (auth_status != 0) {
    char line[AUTH_LINE_MAX];
    int rc = authorization_line(line, sizeof line);
    if (rc == 0) auth = line;
    explicit_bzero(line, sizeof line);
    if (rc != 0) {
      release(doc);
      return -1;
    }
    h += "\r\n";
    auth_at = h.size();
    h += auth;
  }
  h += "\r\n\r\n";
  if (h.size() >= QBUF_SIZE) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "request header does not fit the buffer\n");
    release(doc);
    return -1;
  }
  std::memcpy(buf, h.data(), h.size());
  const size_t head = h.size();
  char *body = buf + head;
  size_t body_len = 0;
  body[0] = '\0';
  // A null doc, or one without an envelope, goes out as a POST with an empty body and length 0.
  if (doc && mxmlFindElement(doc, doc, "SOAP-ENV:Envelope", nullptr, nullptr, MXML_DESCEND)) {
    int code = 0;
    int n = serialise(doc, body, QBUF_SIZE - head, &code);
    if (n < 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "serialising the document failed, sending fault %d\n", code);
      release(doc);
      doc = gen_xml_header();
      if (!doc || !gen_method_fault(doc, "", code) || (n = serialise(doc, body, QBUF_SIZE - head, &code)) < 0) {
        release(doc);
        return -1;
      }
    }
    body_len = size_t(n);
  }
  release(doc);

  clean_header(reinterpret_cast<unsigned char *>(buf), head);
  clean_body(reinterpret_cast<unsigned char *>(body), body_len);
  if (auth_status == 2 && std::strcmp(digest_auth.qop, "auth-int") == 0) {
    // The digest covers the body exactly as it goes out; the line keeps
    // its length, only the response value changes.
    char entity[HASHHEXLEN + 1];
    char line[AUTH_LINE_MAX];
    md5_hex(body, unsigned(body_len), entity);
    // Calls get_digest_auth_info directly, since authorization_line would count a second request.
    // The new line may only overwrite the old one at the same length, and auth_at is valid only
    // until the gap is closed.
    if (get_digest_auth_info(&digest_auth, line, sizeof line, entity) != 0 || std::strlen(line) != auth.size()) return -1;
    std::memcpy(buf + auth_at, line, auth.size());
  }

  std::string digits = std::to_string(body_len);
  std::memcpy(buf + gap_at, digits.data(), digits.size());
  const size_t shift = sizeof kLengthGap - 1 - digits.size();
  const size_t total = head + body_len;
  // With gap_at 100, a head of 300 and a body of 512 bytes, three digits leave four blanks: 705
  // bytes move from 107 to 103 and the request is 808 bytes long instead of 812.
  std::memmove(buf + gap_at + digits.size(), buf + gap_at + sizeof kLengthGap - 1, total - gap_at - (sizeof kLengthGap - 1));
  buf[total - shift] = '\0';
  const int len = int(total - shift);

  if (size_t(len) < kLogLimit)
    AGENT_LOG(KIND_INFO, MOD_HANDLER, "%s\n", redact_for_log(buf, size_t(len)).c_str());
  else
    AGENT_LOG(KIND_INFO, MOD_HANDLER, " Sent data lenght is very large: %d bytes, thus will not be printed!!\n", len);
  return len;
}

// ACS responses: the status line and headers of each message, the cookie
// store, the stored challenge and the redirect target.
#include <errno.h>
#include <strings.h>
#include <sys/random.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "comm.h"
#include "http.h"
#include "httpcodec.h"
#include "logger.h"
#include "qbuf.h"

// Turns one ACS response held in a text buffer into a single result code, and keeps what the next
// request needs: cookies, the Digest challenge, the redirect target and the retry interval.
// parse_http_header clears the redirect hold and hands the text to parse_response, which branches
// on the status code: a 200 goes through the cookie and body checks of parse_ok, a 401 through
// parse_unauthorized, a 302 or 307 through take_redirect. The results stay in globals that the
// request builder reads, so reset_http_session has to run between sessions to keep old cookies out
// of a new one.
unsigned short have_cookie_flag;
short set_cookie;
unsigned short cookie_version;
cookie_node session_cookie_array[MAX_COOKIE_NUM];
digest_au digest_auth;
unsigned short nonce_count;

using httpcodec::Challenge;
using httpcodec::Chunks;
using httpcodec::dechunk;
using httpcodec::parse_challenges;

namespace {

constexpr char kLogSource[] = "httparser";

// Non-zero while redirect_url holds a target in force. drop_redirect clears only this flag and
// leaves the text behind, so redirect_url means nothing while the flag is 0.
std::atomic<int> redirect_flag{0};
char redirect_url[URL_TEXT];
// This session's last answer lets a redirected session be tried again
// where it went (a challenge, Retry-After, 408) or named a new target.
std::atomic<bool> redirect_hold{false};

using sv = std::string_view;

// The size test comes first because a string_view need not end in a NUL: strncasecmp could
// otherwise read past a short s.
bool starts_ci(sv s, sv prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool equals_ci(sv a, sv b) { return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0; }

bool contains_ci(sv s, sv part) {
  // Adding to i instead of subtracting from s.size() keeps the unsigned arithmetic from wrapping
  // when part is longer than s.
  for (size_t i = 0; i + part.size() <= s.size(); i++)
    if (strncasecmp(s.data() + i, part.data(), part.size()) == 0) return true;
  return false;
}

sv trim(sv s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Leading decimal digits of s (after blanks); -1 when there are none or
// the number exceeds INT_MAX.
long leading_number(sv s) {
  // Text after the digits is ignored, so "120abc" gives 120, while "-5" and an empty string give
  // -1. The digit count i, not v, tells a real 0 from no number at all.
  s = trim(s);
  long v = 0;
  size_t i = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++) {
    v = v * 10 + (s[i] - '0');
    if (v > INT_MAX) return -1;
  }
  return i ? v : -1;
}

template <size_t N>
bool copy_field(char (&dst)[N], sv value) {
  // One byte is kept for the NUL, so a 64-byte field takes 63 characters. A longer value is
  // refused whole instead of cut, and dst stays as it was.
  if (value.size() >= N) return false;
  if (!value.empty()) std::memcpy(dst, value.data(), value.size());
  dst[value.size()] = '\0';
  return true;
}

// ---- cookies ----------------------------------------------------------

const char *const kReservedNames[] = {"Comment", "CommentURL", "Discard", "Domain", "Max-Age",
                                      "Path",    "Port",       "Secure",  "Version", "expires"};

// Expects text whose blanks parse_cookie_header has removed. For "sid=ab12;Path=/" eq is 3 and
// semi is 8, which gives the name "sid", the value "ab12" and the attributes "Path=/". The cookie
// is built in the local c and copied into the array only at the end, so a refused cookie leaves
// the stored ones untouched.
bool store_cookie(sv text) {
  size_t eq = text.find('=');
  if (eq == sv::npos) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Set-cookie/Set-cookie2 format error!\n");
    return false;
  }
  sv name = text.substr(0, eq);
  size_t semi = text.find(';', eq + 1);
  sv value = text.substr(eq + 1, semi == sv::npos ? sv::npos : semi - eq - 1);
  sv attrs = semi == sv::npos ? sv() : text.substr(semi + 1);
  bool reserved = name.empty();
  if (semi != sv::npos)
    for (const char *r : kReservedNames)
      if (starts_ci(name, r)) reserved = true;
  if (reserved) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "doesn't have cookie name!\n");
    return false;
  }
  cookie_node c{};
  if (!copy_field(c.name, name) || !copy_field(c.value, value)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "cookie name or value too long\n");
    return false;
  }
  bool has_domain = false, has_path = false, has_port = false;
  while (!attrs.empty()) {
    size_t next = attrs.find(';');
    sv attr = attrs.substr(0, next);
    attrs = next == sv::npos ? sv() : attrs.substr(next + 1);
    if (attr.empty()) continue;
    size_t aeq = attr.find('=');
    sv aname = attr.substr(0, aeq);
    sv avalue = aeq == sv::npos ? sv() : attr.substr(aeq + 1);
    bool fits = true;
    if (equals_ci(aname, "Version")) {
      // The number may be quoted: the opening quote is removed here and leading_number stops at
      // the closing one. Anything outside 1 to 65535 is recorded as 0, which also keeps the cast
      // to unsigned short exact.
      if (!avalue.empty() && avalue.front() == '"') avalue.remove_prefix(1);
      long v = leading_number(avalue);
      cookie_version = v > 0 && v <= 65535 ? (unsigned short)v : 0;
    } else if (equals_ci(aname, "Domain")) {
      // The first Domain, Path or Port wins. A repeated one is skipped without even a length
      // check, so it cannot get the cookie refused.
      if (!has_domain) fits = copy_field(c.domain, avalue);
      has_domain = true;
    } else if (equals_ci(aname, "Path")) {
      if (!has_path) fits = copy_field(c.path, avalue);
      has_path = true;
    } else if (equals_ci(aname, "Port")) {
      if (!has_port) fits = copy_field(c.port, avalue);
      has_port = true;
    } else if (equals_ci(aname, "Discard")) {
    } else if (equals_ci(aname, "Comment")) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "attribute is \"Comment\"!\n");
    } else if (equals_ci(aname, "CommentURL")) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "attribute is \"CommentURL\"!\n");
    } else if (equals_ci(aname, "Max-Age")) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "attribute is \"Max-Age\"!\n");
    } else if (equals_ci(aname, "Secure")) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "attribute is \"Secure\"!\n");
    } else if (equals_ci(aname, "expires")) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "attribute is \"Expires\"!\n");
    } else if (equals_ci(aname, "httponly")) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "attribute is \"httponly\"! ignoring\n");
    } else {
      // Attributes added since (SameSite, Priority ...) change nothing here.
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "unknown cookie attribute ignored\n");
    }
    if (!fits) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "cookie attribute too long\n");
      return false;
    }
  }
  // A cookie with the same name, domain and path replaces the stored one, so reading the same
  // header twice does not use up a second slot. Name and domain are compared with case, the path
  // without.
  cookie_node *slot = nullptr;
  for (cookie_node &s : session_cookie_array) {
    if (s.name[0] && std::strcmp(s.name, c.name) == 0 && std::strcmp(s.domain, c.domain) == 0 &&
        strcasecmp(s.path, c.path) == 0) {
      slot = &s;
      break;
    }
  }
  // An empty name marks a free slot. The first free one is taken and no single slot is emptied
  // again here, so the used slots stay together at the front; append_cookies relies on that when
  // it stops at the first empty name.
  for (cookie_node &s : session_cookie_array) {
    if (slot) break;
    if (!s.name[0]) slot = &s;
  }
  if (!slot) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "MAX COOKIE NUM is overflow\n");
    return false;
  }
  *slot = c;
  return true;
}

bool parse_cookie_header(sv raw, bool version2) {
  std::string value;
  for (char ch : raw)
    if (ch != ' ' && ch != '\t') value += ch;
  // A Set-Cookie line is one cookie and is not split at commas, since an expires date may contain
  // one. A Set-Cookie2 line may list several.
  if (!version2) return store_cookie(value);
  bool quoted = false;
  size_t start = 0;
  // The loop runs one step past the last character so that the final cookie, which no comma
  // follows, is stored too. When one cookie is refused the loop ends, but those before it stay
  // stored.
  for (size_t i = 0; i <= value.size(); i++) {
    if (i < value.size() && value[i] == '"') {
      char next = i + 1 < value.size() ? value[i + 1] : '\0';
      // A quote opens a string when a letter or digit follows and closes it before a comma, a
      // semicolon or the end; otherwise the state is kept. In a="1,2",b=3 the comma at index 4 is
      // inside the quotes and the one at index 7 splits, giving a="1,2" and b=3. The quotes remain
      // part of the value.
      if (std::isalnum(static_cast<unsigned char>(next)))
        quoted = true;
      else if (next == ',' || next == ';' || next == '\0')
        quoted = false;
      continue;
    }
    if (i == value.size() || (value[i] == ',' && !quoted)) {
      if (!store_cookie(sv(value).substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return true;
}

// ---- challenges -------------------------------------------------------

bool is_token_char(char c) {
  // The lower bound also shuts out NUL, which strchr would find at the end of its list, and bytes
  // from 0x80 up where char is signed; the upper bound shuts them out where it is unsigned.
  return c > ' ' && c < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

}  // namespace

bool httpcodec::Challenge::has_scheme(const char *name) const { return equals_ci(scheme, name); }

// The first of several parameters with the same name is returned. The pointer leads into params
// and is good only while that vector is unchanged.
const std::string *httpcodec::Challenge::get(const char *name) const {
  for (const auto &kv : params)
    if (equals_ci(kv.first, name)) return &kv.second;
  return nullptr;
}

// Appends to out, so the challenges of several header lines can be gathered in one vector. Digest
// realm="a, b", Basic realm="x" gives two: the comma inside the quotes belongs to the realm, and
// Basic opens a new challenge because no "=" follows it. Besides an unclosed quote, a character
// that can start no token also gives false; whatever was read up to then stays in out.
bool httpcodec::parse_challenges(std::string_view s, std::vector<Challenge> *out) {
  size_t i = 0;
  auto skip = [&](bool commas) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || (commas && s[i] == ','))) i++;
  };
  auto token = [&]() {
    size_t a = i;
    while (i < s.size() && is_token_char(s[i])) i++;
    return std::string(s.substr(a, i - a));
  };
  for (;;) {
    skip(true);
    if (i >= s.size()) return true;
    std::string t = token();
    if (t.empty()) return false;
    size_t after = i;
    skip(false);
    if (i < s.size() && s[i] == '=' && !out->empty()) {
      // "token68" values of other schemes end with "=" too; only a
      // parameter is followed by a value.
      i++;
      skip(false);
      std::string v;
      if (i < s.size() && s[i] == '"') {
        i++;
        bool closed = false;
        while (i < s.size()) {
          char c = s[i++];
          // A backslash makes the next character literal, so an escaped quote joins the value
          // instead of closing it.
          if (c == '\\' && i < s.size()) {
            v += s[i++];
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            v += c;
          }
        }
        if (!closed) return false;
      } else {
        while (i < s.size() && s[i] != ',' && s[i] != ' ' && s[i] != '\t') v += s[i++];
      }
      out->back().params.emplace_back(t, v);
    } else {
      i = after;
      out->push_back(Challenge{t, {}});
      // A token68 credential (other schemes) is skipped.
      skip(false);
      if (i < s.size() && s[i] != ',' && !is_token_char(s[i])) {
        while (i < s.size() && s[i] != ',') i++;
      }
    }
  }
}

namespace {

bool md5_family(const std::string *alg) {
  // A challenge without an algorithm means MD5.
  return !alg || alg->empty() || equals_ci(*alg, "MD5") || equals_ci(*alg, "MD5-sess");
}

// Digest from a challenge; false when a value does not fit its field.
bool take_digest(const Challenge &c) {
  const std::string empty;
  const std::string *realm = c.get("realm"), *nonce = c.get("nonce"), *alg = c.get("algorithm");
  const std::string *opaque = c.get("opaque"), *qop = c.get("qop");
  std::string chosen;
  if (qop) {
    // A list of options is answered with "auth"; "auth-int" only alone.
    bool auth = false, auth_int = false;
    size_t a = 0;
    // With "auth,auth-int" the first turn reads 0 to 4, the second 5 to 13, and a becomes 14,
    // which ends the loop. An empty qop still gets one turn, finds no option and is refused below,
    // whereas a missing qop leaves chosen empty and is accepted.
    while (a <= qop->size()) {
      size_t b = qop->find(',', a);
      if (b == std::string::npos) b = qop->size();
      sv opt = trim(sv(*qop).substr(a, b - a));
      if (equals_ci(opt, "auth")) auth = true;
      if (equals_ci(opt, "auth-int")) auth_int = true;
      a = b + 1;
    }
    chosen = auth ? "auth" : auth_int ? "auth-int" : "";
    if (chosen.empty()) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "no qop option of the challenge can be answered\n");
      return false;
    }
  }
  // The fields are filled one after another, so a failure leaves digest_auth half written;
  // parse_unauthorized clears it then. The uri is the same acs_path that save_to_sendbuf puts in
  // the request line, as the digest covers it.
  if (!copy_field(digest_auth.realm, realm ? *realm : empty) || !copy_field(digest_auth.nonce, nonce ? *nonce : empty) ||
      !copy_field(digest_auth.algorithm, alg ? *alg : empty) ||
      !copy_field(digest_auth.opaque, opaque ? *opaque : empty) || !copy_field(digest_auth.qop, chosen) ||
      !copy_field(digest_auth.uri, acs_path)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "a Digest challenge value is too long\n");
    return false;
  }
  if (!httpcodec::fresh_cnonce(digest_auth.cnonce, sizeof digest_auth.cnonce)) return false;
  // A new nonce starts its own count; a nonce reused over later sessions
  // keeps counting, so that a server checking counts never sees one again.
  nonce_count = 0;
  std::snprintf(digest_auth.nc, sizeof digest_auth.nc, "%s", "00000001");
  std::snprintf(digest_auth.method, sizeof digest_auth.method, "%s", "POST");
  return true;
}

// ---- bodies -----------------------------------------------------------

}  // namespace

bool httpcodec::fresh_cnonce(char *out, size_t size) {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom can be interrupted by a signal or deliver fewer bytes than asked for, so the loop
  // goes on from got until all 16 are there.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "no random bytes for a client nonce\n");
      return false;
    }
    got += size_t(n);
  }
  if (size < 2 * sizeof bytes + 1) return false;
  // Each call writes two digits and a NUL that the next one overwrites; the last NUL lands at
  // out[32], hence the 33 bytes required above.
  for (size_t i = 0; i < sizeof bytes; i++) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
  return true;
}

Chunks httpcodec::dechunk(char *text, size_t len, size_t body, size_t *decoded, size_t max_chunk) {
  // The first pass only checks and the second moves data, so an Incomplete or Bad body is left
  // unchanged and can be decoded again from the start once more bytes have arrived. For
  // "4\r\nabcd\r\n0\r\n\r\n" the second pass moves "abcd" to the front of the body and sets
  // *decoded to 4.
  for (int pass = 0; pass < 2; pass++) {
    size_t r = body, w = body;
    for (;;) {
      const char *lf = static_cast<const char *>(std::memchr(text + r, '\n', len - r));
      if (!lf) return Chunks::Incomplete;
      size_t line_end = size_t(lf - text);
      size_t size = 0;
      size_t i = r;
      for (; i < line_end && std::isxdigit(static_cast<unsigned char>(text[i])); i++) {
        size = size * 16 + size_t(std::isdigit(static_cast<unsigned char>(text[i])) ? text[i] - '0'
                                                                                    : (text[i] | 0x20) - 'a' + 10);
        // Testing after every digit stops a long run of hex digits before size can wrap around.
        if (size > max_chunk) return Chunks::Bad;
      }
      if (i == r || (i < line_end && text[i] != ';' && text[i] != '\r' && text[i] != ' ' && text[i] != '\t'))
        return Chunks::Bad;
      r = line_end + 1;
      if (size == 0) {
        // Trailer lines up to the empty one.
        for (;;) {
          const char *t = static_cast<const char *>(std::memchr(text + r, '\n', len - r));
          if (!t) return Chunks::Incomplete;
          size_t tl = size_t(t - text) - r;
          r = size_t(t - text) + 1;
          if (tl == 0 || (tl == 1 && text[r - 2] == '\r')) break;
        }
        if (pass == 1) {
          text[w] = '\0';
          *decoded = w - body;
        }
        break;
      }
      // The data must be followed by at least one byte of its line end, which is why size + 1 is
      // asked for; it also makes reading text[r] below valid.
      if (len - r < size + 1) return Chunks::Incomplete;
      // The regions may overlap. w is always behind r, because each size line was skipped, so the
      // move does not touch chunks still to be read.
      if (pass == 1) std::memmove(text + w, text + r, size);
      w += size;
      r += size;
      if (text[r] == '\r') {
        if (r + 1 >= len) return Chunks::Incomplete;
        r++;
      }
      if (text[r] != '\n') return Chunks::Bad;
      r++;
    }
  }
  return Chunks::Complete;
}

namespace {

// text is a view into the response buffer, so a Line must not be used after dechunk has rewritten
// that buffer.
struct Line {
  sv text;     // without CR LF
  size_t next; // offset of the following line
};

// The line starting at offset at; none when no LF ends it.
bool line_at(sv all, size_t at, Line *line) {
  size_t lf = all.find('\n', at);
  if (lf == sv::npos) return false;
  sv t = all.substr(at, lf - at);
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  *line = Line{t, lf + 1};
  return true;
}

// The caller has to have matched name with starts_ci first: substr throws when the line is shorter
// than name.
sv header_value(sv line, sv name) { return trim(line.substr(name.size())); }

// Walks the headers up to the empty line, storing cookies on the way, and only then judges the
// body, so cookies are kept even when the answer turns out to be partial or not XML. Without a
// Content-Type the body is taken as XML.
int parse_ok(char *text, sv all, size_t at) {
  long length = -1;
  bool chunked = false;
  bool xml = true;
  bool ended = false;
  size_t body = 0;
  Line line;
  while (line_at(all, at, &line)) {
    at = line.next;
    sv h = line.text;
    if (h.empty()) {
      ended = true;
      body = at;
      break;
    }
    if (starts_ci(h, "Content-Type:")) {
      xml = contains_ci(h, "text/xml");
    } else if (starts_ci(h, "Content-Length:")) {
      length = leading_number(header_value(h, "Content-Length:"));
      if (length < 0 || length > QBUF_SIZE) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Content-Length does not fit one buffer\n");
        return HTTP_REFUSED;
      }
    } else if (starts_ci(h, "Transfer-Encoding:")) {
      chunked = contains_ci(h, "chunked");
    } else if (starts_ci(h, "Set-Cookie2:")) {
      have_cookie_flag = 1;
      set_cookie = 0;
      if (!parse_cookie_header(header_value(h, "Set-Cookie2:"), true)) return HTTP_REFUSED;
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Set-Cookie2 return!\n");
    } else if (starts_ci(h, "Set-Cookie:")) {
      have_cookie_flag = 1;
      if (!parse_cookie_header(header_value(h, "Set-Cookie:"), false)) return HTTP_REFUSED;
      set_cookie = 1;
    }
  }
  // Tested before ended, so an answer that announces no body counts as empty even if its header
  // block was not closed. Chunked coding overrides Content-Length here and below.
  if (!chunked && length == 0) return HTTP_EMPTY;
  if (!ended) return length > 0 || chunked ? HTTP_REFUSED : HTTP_BAD;
  if (!xml) return HTTP_NOT_XML;
  if (chunked) {
    size_t decoded = 0;
    switch (dechunk(text, std::strlen(text), body, &decoded, QBUF_SIZE)) {
      case Chunks::Incomplete: return HTTP_PARTIAL;
      case Chunks::Bad:
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "bad chunk in the body\n");
        return HTTP_BAD;
      case Chunks::Complete: break;
    }
    return decoded == 0 ? HTTP_EMPTY : HTTP_SOAP;
  }
  // With Content-Length 500 and 300 bytes after the header the answer is partial. Without a length
  // there is nothing to compare, and whatever has arrived is passed on as the body.
  if (length > 0 && all.size() - body < size_t(length)) return HTTP_PARTIAL;
  return HTTP_SOAP;
}

// The value of the first header line named name (prefix, any case) of the
// header block starting at at; false when there is none.
bool find_header(sv all, size_t at, sv name, sv *value) {
  Line line;
  while (line_at(all, at, &line) && !line.text.empty()) {
    at = line.next;
    if (starts_ci(line.text, name)) {
      *value = line.text.substr(name.size());
      return true;
    }
  }
  return false;
}

int parse_unauthorized(sv all, size_t at) {
  std::vector<Challenge> offered;
  bool any = false;
  Line line;
  while (line_at(all, at, &line) && !line.text.empty()) {
    at = line.next;
    if (!starts_ci(line.text, "WWW-Authenticate:")) continue;
    any = true;
    // An unreadable line is only logged: challenges read before the bad spot, or from other lines,
    // can still be used.
    if (!parse_challenges(header_value(line.text, "WWW-Authenticate:"), &offered))
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "unreadable WWW-Authenticate line\n");
  }
  if (!any) return HTTP_BAD;
  std::memset(&digest_auth, 0, sizeof digest_auth);
  // The strongest scheme offered that this client can answer wins: Digest,
  // and Basic, which shows the password to anyone on the path, only when no
  // Digest challenge names an algorithm computed here (MD5, MD5-sess).
  const Challenge *digest = nullptr;
  bool basic = false;
  for (const Challenge &c : offered) {
    if (equals_ci(c.scheme, "Digest")) {
      // get cannot return null in the log call, since md5_family accepts a missing algorithm.
      if (!md5_family(c.get("algorithm")))
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Digest algorithm %s is not supported\n", c.get("algorithm")->c_str());
      else if (!digest)
        digest = &c;
    } else if (equals_ci(c.scheme, "Basic")) {
      basic = true;
    }
  }
  if (digest) {
    // When the chosen Digest challenge cannot be taken the result is HTTP_BAD, even if Basic was
    // offered as well.
    if (!take_digest(*digest)) {
      std::memset(&digest_auth, 0, sizeof digest_auth);
      return HTTP_BAD;
    }
    auth_status = 2;
    return HTTP_AUTH;
  }
  if (basic) {
    auth_status = 1;
    return HTTP_AUTH;
  }
  return HTTP_BAD;
}

}  // namespace

int get_line(char *dst, int max, const char *text) {
  int n = 0;
  while (n < max && text[n] && text[n] != '\r' && text[n] != '\n') {
    dst[n] = text[n];
    n++;
  }
  dst[n] = '\0';
  return n;
}

int is_url_redirected() { return redirect_flag; }

void drop_redirect(const char *why) {
  // The exchange tests and clears in one step, so with two concurrent callers only one logs the
  // drop. With no redirect in force nothing happens.
  if (!redirect_flag.exchange(0)) return;
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "The redirected session %s: the next attempt goes to the configured ACS\n", why);
}

void end_redirected_session() {
  // The hold is used up here: it spares the redirect for one session end, and the next needs a new
  // one from parse_http_header.
  if (!redirect_hold.exchange(false)) drop_redirect("failed");
}

void set_url_redirected(int flag) { redirect_flag = flag; }

int get_redirected_url(char *dst) {
  if (!redirect_flag) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "URL not redirected invalid call\n");
    return -1;
  }
  // The whole array is copied whatever the URL's length, so dst must have room for URL_TEXT bytes.
  std::memcpy(dst, redirect_url, sizeof redirect_url);
  return 0;
}

void reset_http_session() {
  // Zeroed names free every slot. The Digest challenge, its nonce count and the redirect target
  // are left alone and carry over to the next session.
  std::memset(session_cookie_array, 0, sizeof session_cookie_array);
  have_cookie_flag = 0;
  redirect_hold = false;
}

namespace {

int parse_response(char *text);

// A Location the URL parser refuses, or the URL this session already went
// to, sets no target: the session ends as a failed one and the next attempt
// goes to the configured ACS.
int take_redirect(sv location) {
  std::string target(location);
  if (target.size() >= URL_TEXT || !acs_url_usable(target.c_str())) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Redirect target refused\n");
    drop_redirect("was redirected to a URL that cannot be used");
    return HTTP_REDIRECT;
  }
  // redirect_flag is tested too because redirect_url may still hold a target dropped earlier, and
  // being sent there again is no loop.
  if (redirect_flag && target == redirect_url) {
    drop_redirect("was redirected to itself");
    return HTTP_REDIRECT;
  }
  // The URL is stored before the flag is raised, so a first target is complete by the time the
  // flag announces it.
  std::memcpy(redirect_url, target.c_str(), target.size() + 1);
  redirect_flag = 1;
  redirect_hold = true;
  return HTTP_REDIRECT;
}

}  // namespace

int parse_http_header(char *text) {
  redirect_hold = false;
  int rc = parse_response(text);
  // HTTP_REDIRECT is missing on purpose: take_redirect returns it for refused targets too, and
  // sets the hold itself when it accepts one.
  if (rc == HTTP_AUTH || rc == HTTP_RETRY_AFTER || rc == HTTP_TIMEOUT) redirect_hold = true;
  return rc;
}

namespace {

int parse_response(char *text) {
  sv all(text);
  Line status;
  if (!line_at(all, 0, &status)) return HTTP_BAD;
  std::string first(status.text);
  char w1[512], w2[512], w3[512];
  // The length test guarantees that no word is cut at 511 characters. In "HTTP/1.1 200 OK" the
  // second word is the code; one that is no number becomes -1 and ends as HTTP_OTHER.
  if (first.size() >= sizeof w1 || std::sscanf(first.c_str(), "%511s %511s %511s", w1, w2, w3) != 3)
    return HTTP_BAD;
  long code = leading_number(w2);
  size_t at = status.next;
  switch (code) {
    case 200: return parse_ok(text, all, at);
    case 204: return HTTP_EMPTY;
    case 301: return HTTP_BAD;
    case 302:
    case 307: {
      AGENT_LOG(KIND_INFO, MOD_HANDLER, "Redirect detected , code %ld\n", code);
      sv target;
      if (!find_header(all, at, "Location:", &target)) return HTTP_BAD;
      return take_redirect(target);
    }
    case 401: return parse_unauthorized(all, at);
    case 408: return HTTP_TIMEOUT;
    case 503: {
      AGENT_LOG(KIND_INFO, MOD_HANDLER, "ACS server side error, code %ld\n", code);
      sv value;
      if (!find_header(all, at, "Retry-After", &value)) return HTTP_BAD;
      // The name was searched without its colon, so blanks before the colon are allowed: " : 30"
      // becomes ": 30", then " 30", then 30. A date instead of a number gives -1 and HTTP_BAD, as
      // does 0.
      value = trim(value);
      if (!value.empty() && value.front() == ':') value.remove_prefix(1);
      long secs = leading_number(value);
      if (secs <= 0) return HTTP_BAD;
      retry_interval = int(secs);
      return HTTP_RETRY_AFTER;
    }
    default: return HTTP_OTHER;
  }
}

}  // namespace

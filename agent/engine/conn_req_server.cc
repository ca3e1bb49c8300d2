// The connection-request server. It serves several connections at once,
// each with a deadline, so that idle or slow clients cannot shut the ACS
// out; each challenge gets its own nonce, valid for a short time and
// accepted once, so a sniffed request cannot be replayed.
#include "conn_req_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "CLI.h"
#include "TRF_param.h"
#include "auth.h"
#include "dev_func.h"
#include "dl_conf.h"
#include "logger.h"
#include "redact.h"
#include "set_param_val.h"
#include "tr69_conf.h"

namespace {

// Waits on the configured port for HTTP GETs and asks for a session through cli_conn_req when a
// request's Digest proves right. init_CRS starts the thread; its poll loop accepts connections,
// gathers bytes with read_some and, once a header block is complete, calls finish, which has
// verify_conn_req judge the request, sends the answer and closes the socket. A client normally
// needs two connections: the first is answered with 401 and a nonce, the second carries a Digest
// over that nonce. The nonce table has no lock and relies on being touched by that single thread.
constexpr char kLogSource[] = "conn_req_server";
constexpr char kRealm[] = "DigAuth";
constexpr char kAlgorithm[] = "MD5";
constexpr char kQop[] = "auth";
constexpr char kDomain[] = "/";
constexpr char kBody[] = "Connection Request OK";
constexpr char kInvalid[] = "Authoriation is not validated, string is not valid.\n";
constexpr int kNonceLen = 63;
constexpr size_t kMaxConns = 16;       // connections served at once; the oldest goes
constexpr int kRequestSeconds = 5;     // for a whole request
constexpr int kNonceSeconds = 60;
constexpr size_t kMaxNonces = 32;

// Nonce ages and request deadlines do not follow the wall clock, which SNTP
// may set at any time.
time_t mono_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && is_blank(s[a])) a++;
  while (b > a && is_blank(s[b - 1])) b--;
  return s.substr(a, b - a);
}

// The lines of a request, each ended by CR, LF or CR LF; the number of
// them that are whole (a last line without its end is not).
size_t split_lines(const char *text, size_t len, std::vector<std::string> *lines) {
  // "GET /x HTTP/1.1", CR LF, CR LF gives two lines, the second empty, and a result of 2. If only
  // "GET /x HT" has arrived, the piece is stored but the result is 0, so the vector's size does
  // not tell which lines are complete.
  size_t at = 0, whole = 0;
  while (at < len) {
    size_t e = at;
    while (e < len && text[e] != '\r' && text[e] != '\n') e++;
    lines->emplace_back(text + at, e - at);
    if (e < len) whole++;
    // CR first, then LF: this order takes CR LF as one line end. Taken as two, it would leave an
    // empty line after the first line, and crs_header_complete would end the header there.
    if (e < len && text[e] == '\r') e++;
    if (e < len && text[e] == '\n') e++;
    at = e;
  }
  return whole;
}

// The Digest parameters of an Authorization value (after the colon).
int parse_authorization(const std::string &value, crs_request *r) {
  size_t i = 0;
  while (i < value.size() && is_blank(value[i])) i++;
  size_t scheme_end = i;
  while (scheme_end < value.size() && !is_blank(value[scheme_end])) scheme_end++;
  if (value.compare(i, scheme_end - i, "Digest") != 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Not a digest authorization.\n");
    return CRS_DROP;
  }
  i = scheme_end;
  while (i < value.size()) {
    // An item has a name only when its '=' comes before the next comma. In ' , realm="x"' the
    // comma comes first with blanks before it, so the empty item is skipped; in 'abc, realm="x"'
    // the text abc has no value and the request is dropped.
    size_t eq = value.find('=', i);
    size_t comma = value.find(',', i);
    if (eq == std::string::npos || (comma != std::string::npos && comma < eq)) {
      if (trim(value.substr(i, comma == std::string::npos ? std::string::npos : comma - i)).empty()) {
        if (comma == std::string::npos) break;  // blanks or an empty item
        i = comma + 1;
        continue;
      }
      AGENT_LOG(KIND_ERR, MOD_HANDLER, kInvalid);
      return CRS_DROP;
    }
    std::string name = trim(value.substr(i, eq - i));
    size_t v = eq + 1;
    while (v < value.size() && is_blank(value[v])) v++;
    std::string val;
    if (v < value.size() && value[v] == '"') {
      size_t close = value.find('"', v + 1);
      if (close == std::string::npos) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, kInvalid);
        return CRS_DROP;
      }
      val = value.substr(v + 1, close - v - 1);
      size_t next = value.find(',', close + 1);
      i = next == std::string::npos ? value.size() : next + 1;
    } else {
      size_t next = value.find(',', v);
      val = trim(value.substr(v, next == std::string::npos ? std::string::npos : next - v));
      i = next == std::string::npos ? value.size() : next + 1;
    }
    if (val.size() > CRS_PARAM_MAX) return CRS_DROP;
    std::string *slot = name == "username"    ? &r->username
                        : name == "realm"     ? &r->realm
                        : name == "qop"       ? &r->qop
                        : name == "algorithm" ? &r->algorithm
                        : name == "uri"       ? &r->uri
                        : name == "nonce"     ? &r->nonce
                        : name == "nc"        ? &r->nc
                        : name == "cnonce"    ? &r->cnonce
                        : name == "response"  ? &r->response
                                              : nullptr;
    if (slot)
      *slot = val;
    else
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "unrecognized: %s=%s\n", name.c_str(), val.c_str());
  }
  // Parameters that were not sent stay empty and are not refused here. authentic() then fails on
  // an empty realm, qop or algorithm, and the client gets a challenge instead of a closed
  // connection.
  r->has_auth = true;
  return CRS_AUTH;
}

// ------------------------------------------------------------ answers

std::string s_date() {
  time_t now = time(nullptr);
  char text[32] = "";
  if (!ctime_r(&now, text)) return std::string();
  // ctime_r puts a newline at the end of its text; left in, it would break the header block at the
  // Date line.
  text[strcspn(text, "\n")] = '\0';
  return text;
}

struct Nonce {
  std::string text;
  time_t born;
};
std::vector<Nonce> nonces;

std::string new_nonce() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  unsigned char bytes[kNonceLen];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, hence the
    // loop. After another failure challenge() gets an empty string and sends no answer.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += size_t(n);
    else if (errno != EINTR)
      return std::string();
  }
  std::string out(kNonceLen, 'A');
  // The alphabet has 64 characters and 256 is a multiple of 64, so the mask favours none of them:
  // byte 200 gives 200 & 63 = 8, the letter I. No quote or comma is among them, so the nonce can
  // stand in a quoted parameter.
  for (int i = 0; i < kNonceLen; i++) out[size_t(i)] = kAlphabet[bytes[i] & 63];
  return out;
}

void drop_expired_nonces() {
  time_t now = mono_seconds();
  for (size_t i = 0; i < nonces.size();) {
    if (now - nonces[i].born > kNonceSeconds)
      nonces.erase(nonces.begin() + long(i));
    else
      i++;
  }
}

// Takes the nonce out of the table; true when it was outstanding.
bool take_nonce(const std::string &text) {
  drop_expired_nonces();
  for (size_t i = 0; i < nonces.size(); i++) {
    if (nonces[i].text == text) {
      nonces.erase(nonces.begin() + long(i));
      return true;
    }
  }
  return false;
}

std::string challenge() {
  AGENT_LOG(KIND_DEBUG, MOD_CRS, "No Auth info or Auth info error, send 401 package\n");
  std::string nonce = new_nonce();
  if (nonce.empty()) return std::string();
  drop_expired_nonces();
  // Expired nonces went first, so a live one is pushed out only when 32 unexpired challenges are
  // waiting.
  if (nonces.size() >= kMaxNonces) nonces.erase(nonces.begin());
  nonces.push_back({nonce, mono_seconds()});
  char text[1024];
  int n = snprintf(text, sizeof text,
                   "HTTP/1.1 401 Authorization Required\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\n"
                   "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", algorithm=%s, domain=\"%s\", qop=\"%s\"\r\n"
                   "Vary: accept-language\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nConnection: close\r\n"
                   "Content-Type: text/html; charset=ISO-8859-1\r\n\r\n",
                   s_date().c_str(), kRealm, nonce.c_str(), kAlgorithm, kDomain, kQop);
  // snprintf returns the length the whole text needs, so sizeof text or more means it was cut. The
  // empty string makes finish() close the connection without an answer.
  return n > 0 && size_t(n) < sizeof text ? std::string(text, size_t(n)) : std::string();
}

std::string accepted() {
  char text[512];
  int n = snprintf(text, sizeof text,
                   "HTTP/1.1 200 OK\r\nDate: %s\r\nServer: Apache/2.0.40 (Red Hat Linux)\r\nContent-Length: %d\r\n"
                   "Connection: close\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n%s",
                   s_date().c_str(), int(sizeof kBody - 1), kBody);
  return n > 0 && size_t(n) < sizeof text ? std::string(text, size_t(n)) : std::string();
}

bool same_secret(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not tell how many leading characters were right.
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool authentic(const crs_request &r) {
  tr69_conf conf{};
  if (get_tr069_conf(&conf) != 0) return false;
  conf.cr_username[sizeof conf.cr_username - 1] = '\0';
  conf.cr_password[sizeof conf.cr_password - 1] = '\0';
  HASHHEX ha1, expected;
  // The expected response is computed from the stored password and the client's own values. The
  // method can be fixed as GET because crs_parse drops other methods.
  DigestCalcHA1(r.algorithm.c_str(), r.username.c_str(), r.realm.c_str(), conf.cr_password, r.nonce.c_str(),
                r.cnonce.c_str(), ha1);
  HASHHEX entity = "";
  DigestCalcResponse(ha1, r.nonce.c_str(), r.nc.c_str(), r.cnonce.c_str(), r.qop.c_str(), "GET", r.uri.c_str(),
                     entity, expected);
  memset(conf.cr_password, 0, sizeof conf.cr_password);
  AGENT_LOG(KIND_DEBUG, MOD_CRS, "tconf username: %s\n", conf.cr_username);
  // Every test runs, so that a wrong nonce is spent like any other.
  bool nonce_ok = take_nonce(r.nonce);
  bool ok = r.realm == kRealm && nonce_ok && r.algorithm == kAlgorithm && r.qop == kQop &&
            r.username == conf.cr_username && same_secret(r.response, expected);
  memset(ha1, 0, sizeof ha1);
  memset(expected, 0, sizeof expected);
  return ok;
}

// The answer to one whole request, and whether it was authentic; an empty
// answer closes the connection without one.
std::string verify_conn_req(int conn, const std::string &request, bool *ok) {
  *ok = false;
  if (request.empty()) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Read error from %d.\n", conn);
    return std::string();
  }
  AGENT_LOG(KIND_DEBUG, MOD_CRS, "request:\n%s\n", redact_for_log(request.data(), request.size()).c_str());
  crs_request r;
  int rc = crs_parse(request.data(), request.size(), &r);
  if (rc == CRS_DROP) return std::string();
  std::vector<char> serial(DEV_VALUE_SIZE, '\0');
  int locate[4] = {0, 0, 0, 0};
  if (call_dev_func(serial_dev_func, DEV_OP_GET, serial.data(), locate) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "@@@ Invoke dev_func failed.\n");
    return std::string();
  }
  serial[64] = '\0';
  // Checked before a challenge is made, so a request for another path gets no answer and takes no
  // place in the nonce table. With the serial number A1 the path must be exactly
  // /cgi-bin/tr069/A1; the line above limits the serial to 64 characters.
  if (r.path != std::string("/cgi-bin/tr069/") + serial.data()) return std::string();
  if (rc == CRS_NO_AUTH) return challenge();
  if (!authentic(r)) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Digest authenticate failed\n");
    // A new challenge rather than a close: a client whose nonce has expired or was pushed out can
    // try again with this one.
    return challenge();
  }
  AGENT_LOG(KIND_DEBUG, MOD_CRS, "Digest authenticate success, send 200 OK package.\n");
  *ok = true;
  return accepted();
}

// ------------------------------------------------------------ the server

struct Conn {
  int fd;
  time_t deadline;
  std::string request;
};

// Closes the socket whatever the outcome; fd -1 then tells the loop to erase the entry. The socket
// does not block, so an answer taken only in part counts as a write error. cli_conn_req runs only
// after the socket has taken the whole 200.
void finish(Conn &c) {
  bool ok = false;
  std::string answer = verify_conn_req(c.fd, c.request, &ok);
  if (answer.empty()) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Invoke verify_conn_req() error.\n");
  } else if (send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) != ssize_t(answer.size())) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Write error to socket %d.\n", c.fd);
    AGENT_LOG(KIND_ERR, MOD_CRS, "Invoke verify_conn_req() error.\n");
  } else if (ok && cli_conn_req() != 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Invoke cli_conn_req() failed.\n");
  }
  close(c.fd);
  c.fd = -1;
}

// Reads what has arrived; true when the request is complete (or the peer
// is done or the read failed) and must be judged now.
bool read_some(Conn &c) {
  char buf[CRS_REQUEST_MAX];
  // At least 1 here, because a request that reaches CRS_REQUEST_MAX is finished in the same round.
  // With room 0, recv would return 0 and look like a closed peer.
  size_t room = CRS_REQUEST_MAX - c.request.size();
  ssize_t n = recv(c.fd, buf, room, MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (n == 0) return true;
  c.request.append(buf, size_t(n));
  // The whole text is scanned again after each receive, so an end split over two receives is
  // found. A request cut at 2047 bytes is judged as it stands and can still succeed if its
  // Authorization line arrived whole.
  return c.request.size() >= CRS_REQUEST_MAX || crs_header_complete(c.request.data(), c.request.size());
}

int listen_on(int port) {
  // Non-blocking, so that the accept loop in conn_req_ser ends with EAGAIN when no connection
  // waits instead of holding up those already open.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Create listen socket fd error.\n");
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  while (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Bind listen socket error.\n");
    sleep(3);
  }
  if (listen(fd, 16) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "listening on socket error.\n");
    close(fd);
    return -1;
  }
  return fd;
}

void *conn_req_ser(void *) {
  tr69_conf conf{};
  if (get_tr069_conf(&conf) != 0) return nullptr;
  int port = conf.cr_port;
  memset(&conf, 0, sizeof conf);
  if (port <= 0 || port > 65535) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "Connection request port %d is not listened on.\n", port);
    return nullptr;
  }
  int lfd = listen_on(port);
  if (lfd < 0) return nullptr;
  std::vector<Conn> conns;
  std::vector<pollfd> fds;
  for (;;) {
    // Slot 0 is the listening socket and conns[i] has slot i + 1. To keep that pairing, conns does
    // not change size until the events have been handled: closed entries are marked with -1 and
    // erased in a pass of their own, and new connections come last.
    fds.assign(1, pollfd{lfd, POLLIN, 0});
    for (const Conn &c : conns) fds.push_back(pollfd{c.fd, POLLIN, 0});
    // Without connections there is no deadline to watch, so the wait is endless; otherwise the
    // loop wakes within a second to find slow ones.
    int ready = poll(fds.data(), fds.size(), conns.empty() ? -1 : 1000);
    if (ready < 0 && errno != EINTR) {
      AGENT_LOG(KIND_ERR, MOD_CRS, "accept error.\n");
      break;
    }
    time_t now = mono_seconds();
    for (size_t i = 0; i < conns.size(); i++) {
      short ev = fds[i + 1].revents;
      // Hang-up and error go through read_some too, where recv reports the end or the failure.
      // Data is looked at before the deadline, so a request completed in the round in which its
      // time runs out is still answered.
      if ((ev & (POLLIN | POLLHUP | POLLERR)) && read_some(conns[i])) {
        finish(conns[i]);
      } else if (now >= conns[i].deadline) {
        close(conns[i].fd);  // too slow: no answer
        conns[i].fd = -1;
      }
    }
    for (size_t i = 0; i < conns.size();) {
      if (conns[i].fd < 0)
        conns.erase(conns.begin() + long(i));
      else
        i++;
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) AGENT_LOG(KIND_ERR, MOD_CRS, "accept error.\n");
          break;
        }
        if (conns.size() >= kMaxConns) {
          close(conns.front().fd);
          conns.erase(conns.begin());
        }
        // The deadline is set once and later data does not extend it: accepted at second 100, an
        // incomplete request is closed from second 105 on.
        conns.push_back(Conn{c, mono_seconds() + kRequestSeconds, std::string()});
      }
    }
  }
  for (Conn &c : conns) close(c.fd);
  close(lfd);
  return nullptr;
}

}  // namespace

bool crs_header_complete(const char *text, size_t len) {
  std::vector<std::string> lines;
  size_t whole = split_lines(text, len, &lines);
  for (size_t i = 1; i < whole; i++)
    if (lines[i].empty()) return true;
  return false;
}

int crs_parse(const char *text, size_t len, crs_request *out) {
  *out = crs_request();
  std::vector<std::string> lines;
  size_t whole = split_lines(text, len, &lines);
  for (const std::string &l : lines)
    if (l.size() > CRS_LINE_MAX) return CRS_DROP;
  if (lines.empty() || lines[0].empty()) return CRS_DROP;
  const std::string &first = lines[0];
  size_t m = 0;
  while (m < first.size() && is_blank(first[m])) m++;
  // Both searches need a space after the word, so a request line without a version is dropped. For
  // "GET /cgi-bin/tr069/A1 HTTP/1.1" m_end is 3, p is 4 and p_end is 21.
  size_t m_end = first.find(' ', m);
  if (m_end == std::string::npos) return CRS_DROP;
  size_t p = m_end;
  while (p < first.size() && first[p] == ' ') p++;
  size_t p_end = first.find(' ', p);
  if (p_end == std::string::npos) return CRS_DROP;
  out->method = first.substr(m, m_end - m);
  out->path = first.substr(p, p_end - p);
  if (out->method != "GET") {
    AGENT_LOG(KIND_ERR, MOD_CRS, "NOT GET request.\n");
    return CRS_DROP;
  }
  static const char kAuth[] = "Authorization:";
  // Only whole lines are read, so a cut Authorization line is not taken for a complete one. An
  // empty line before it means the client sent no credentials, which leads to a challenge; running
  // out of lines without either drops the request.
  for (size_t i = 1; i < whole; i++) {
    const std::string &l = lines[i];
    if (l.empty()) return CRS_NO_AUTH;
    if (l.size() >= sizeof kAuth - 1 && strncasecmp(l.c_str(), kAuth, sizeof kAuth - 1) == 0)
      return parse_authorization(l.substr(sizeof kAuth - 1), out);
  }
  AGENT_LOG(KIND_ERR, MOD_HANDLER, kInvalid);
  return CRS_DROP;
}

int init_CRS() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "pthread_attr_init failed .\n");
    return -1;
  }
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "pthread_attr_setdetachstate Failed.\n");
    pthread_attr_destroy(&attr);
    return -1;
  }
  pthread_t t;
  int rc = pthread_create(&t, &attr, conn_req_ser, nullptr);
  pthread_attr_destroy(&attr);
  if (rc == EAGAIN) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "pthread_create(p_CRS) failed, show cause: ? too much thread numbers.\n");
    return -1;
  }
  if (rc == EINVAL) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "pthread_create(p_CRS) failed, show cause: ? thread id illegality.\n");
    return -1;
  }
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_CRS, "pthread_create(p_CRS) failed, show cause: ? unknown.\n");
    return -1;
  }
  // Says only that the thread exists. The port is read and bound later, in conn_req_ser, and a
  // failure there does not reach the caller.
  AGENT_LOG(KIND_DEBUG, MOD_CRS, "Init CRS successful\n");
  return 0;
}

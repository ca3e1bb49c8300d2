// UpdateServerClient: socket layer, line and byte readers, and the poll of
// the update server. One poll is bounded as a whole (look-up to last byte)
// and so is its body: a slow or hostile server cannot hold orch's loop.
#include "update_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>

#include "gw/urlpass.h"
#include "log.h"
#include "timer.h"

namespace {

// Monotonic ms at which the running poll gives up; 0 outside a poll.
int64_t gDeadline = 0;

// The monotonic clock keeps a change of the wall clock from stretching or ending a poll. 12 s and
// 345678901 ns give 12345.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The wait allowed now: timeout_ms, shortened to what is left of the poll;
// -1 once the poll's time is up.
int WaitMs(int timeout_ms) {
  if (gDeadline == 0) return timeout_ms;
  int64_t left = gDeadline - NowMs();
  // With 300 ms left a request for 1000 gives 300; with 5000 left it gives 1000. Callers must test
  // for -1 before polling, because poll() takes a negative timeout as no limit.
  if (left <= 0) return -1;
  return left < timeout_ms ? static_cast<int>(left) : timeout_ms;
}

bool Expired() { return gDeadline != 0 && NowMs() >= gDeadline; }

void Print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::putchar('\n');
  std::fflush(stdout);
}

// One wait for readable within the poll's limits: true when a byte (or the
// end of the stream) can be read; prints the failure otherwise.
bool WaitReadable(Socket_s *s, int timeout_ms) {
  int ev = 0, rc = 0;
  int w = WaitMs(timeout_ms);
  if (w >= 0) rc = socket_poll(s, SOCKET_EV_READ, &ev, w);
  // An error or hang-up counts as readable, because the recv that follows is what tells it from
  // data.
  if (rc <= 0 || !(ev & (SOCKET_EV_READ | SOCKET_EV_ERROR))) {
    Print("poll failed rc:%d(0x%x)", rc, static_cast<unsigned>(ev));
    return false;
  }
  return true;
}

std::string XmlEscape(const char *in) {
  std::string out;
  for (; in && *in; in++) {
    switch (*in) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += *in;
    }
  }
  return out;
}

// Inserts its arguments as they are, so pollServer escapes them first. The token element is left
// out when the token is empty.
std::string Document(const std::string &proto, const std::string &model, const std::string &fw,
                     const std::string &token, const std::string &serial, const std::string &mac) {
  std::string d = "<?xml version=\"1.0\"?><Quelmar version=\"" + proto + "\"><cpe><model>" + model +
                  "</model><version>" + fw + "</version>";
  if (!token.empty()) d += "<token>" + token + "</token>";
  return d + "<serial>" + serial + "</serial><mac>" + mac + "</mac></cpe></Quelmar>";
}

std::string Request(const char *path, const char *host, const std::string &doc) {
  char head[1024];
  std::snprintf(head, sizeof head,
                "POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Mozilla/5.0\r\nConnection:keep-alive\r\n"
                "Content-Type: text/plain\r\nContent-Length: %d\r\n\r\n",
                path, host, static_cast<int>(doc.size()));
  return head + doc + "\r\n";
}

// The host's first IPv4 address as dotted text, looked up within the poll's
// time: a resolver that hangs is left to finish on its own thread.
bool Resolve(const std::string &host, char *addr, size_t size) {
  struct in_addr a;
  if (inet_aton(host.c_str(), &a) != 0) return inet_ntop(AF_INET, &a, addr, size) != nullptr;
  struct Lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string addr;
  };
  // Owned by both sides: when the wait below runs out, Resolve returns while the thread may still
  // write here, and the last owner frees it. The lambda copies l and host for the same reason.
  auto l = std::make_shared<Lookup>();
  try {
    std::thread([l, host] {
      struct addrinfo hints, *res = nullptr;
      std::memset(&hints, 0, sizeof hints);
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      std::string got;
      if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        char text[INET_ADDRSTRLEN];
        auto *sin = reinterpret_cast<struct sockaddr_in *>(res->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) got = text;
      }
      if (res) freeaddrinfo(res);
      // The lock is taken after getaddrinfo has returned; held across it, it would keep the
      // waiting side from timing out.
      std::lock_guard<std::mutex> g(l->m);
      l->addr = got;
      l->done = true;
      l->cv.notify_all();
    }).detach();
  } catch (...) {
    return false;
  }
  std::unique_lock<std::mutex> g(l->m);
  int w = WaitMs(UPDATE_POLL_DEADLINE_MS);
  if (w < 0) return false;
  // The predicate covers a look-up that finished before the wait began and wake-ups without a
  // cause. An empty address is how the thread reports failure.
  if (!l->cv.wait_for(g, std::chrono::milliseconds(w), [&] { return l->done; }) || l->addr.empty()) return false;
  std::snprintf(addr, size, "%s", l->addr.c_str());
  return true;
}

// A body for the log: the passwords of the URLs it names hidden (the
// string lives until the end of the log call's full expression).
const char *Hidden(const char *text, size_t n = std::string::npos) {
  // The next call overwrites this text, so a log call can carry one Hidden result and the pointer
  // must not be kept.
  static std::string shown;
  shown = gw::HideUrlPasswords(n == std::string::npos ? std::string(text) : std::string(text, n));
  return shown.c_str();
}

bool StartsNoCase(const char *line, const char *prefix) {
  return strncasecmp(line, prefix, std::strlen(prefix)) == 0;
}

// The chunked body, NULL when it failed or held no data chunk.
char *ReadChunked(Socket_s *s) {
  char line[UPDATE_LINE_SIZE];
  char *body = nullptr;
  size_t total = 0;
  for (;;) {
    // When no line comes, gena_getline leaves an empty text, which parses as size 0 and leaves the
    // loop like the last chunk; the Expired check below catches the case where the poll's time ran
    // out.
    if (gena_getline(s, 1000, line, sizeof line) <= 0) OrchLog(3, "pause");
    OrchLog(7, "length %s\n\n", line);
    // The size is hexadecimal, and parsing stops at the first other character: "1a;x=1" gives 26.
    unsigned long long size = std::strtoull(gena_trim(line), nullptr, 16);
    if (size == 0) break;
    // size is tested alone first, so that the sum cannot wrap: a size near the top of the 64-bit
    // range plus total could come out small.
    if (size > UPDATE_BODY_MAX || total + size > UPDATE_BODY_MAX) {
      OrchLog(3, "getcontent error\n");
      std::free(body);
      return nullptr;
    }
    OrchLog(7, "length %ld\n\n", static_cast<long>(size));
    char *chunk = static_cast<char *>(std::malloc(size + 1));
    if (!chunk) {
      OrchLog(7, "malloc error");
      std::free(body);
      return nullptr;
    }
    int got = gena_getcontent(s, 1000, chunk, static_cast<int>(size));
    if (got != static_cast<int>(size)) {
      OrchLog(3, "getcontent error\n");
      std::free(chunk);
      std::free(body);
      return nullptr;
    }
    chunk[size] = '\0';
    OrchLog(7, "recvd request data\n%s\n", Hidden(chunk));
    // For the first chunk body is null and realloc acts as malloc. On failure realloc leaves the
    // old block allocated, so body is freed there as well.
    char *grown = static_cast<char *>(std::realloc(body, total + size + 1));
    if (!grown) {
      OrchLog(7, "realloc error");
      std::free(chunk);
      std::free(body);
      return nullptr;
    }
    if (!body) {
      OrchLog(7, "pcTmp data1\n%s\n", Hidden(chunk));
      std::memcpy(grown, chunk, size + 1);
      OrchLog(7, "totalrecv1\n%s\n", Hidden(grown));
    } else {
      OrchLog(7, "pcTmp data2\n%s\n", Hidden(chunk));
      OrchLog(7, " totalrecv3\n%s\n", Hidden(grown, total));
      // Starts on the old terminator and brings a new one: with total 5 and a chunk of 3, bytes 5
      // to 7 are filled and byte 8 is zero.
      std::memcpy(grown + total, chunk, size + 1);
      OrchLog(7, "totalrecv data3\n%s\n", Hidden(grown));
    }
    body = grown;
    total += size;
    std::free(chunk);
    OrchLog(7, "chunked receive data\n%s\n", Hidden(body));
    // Left unread, this line break would be taken as the next size line, give 0 and end the body
    // too early.
    gena_getline(s, 1000, line, sizeof line);  // the line break after the data
  }
  if (Expired()) {  // a size line that never came is no end of the body
    std::free(body);
    return nullptr;
  }
  OrchLog(7, "chunked receive data with 0\n%s\n", Hidden(body ? body : ""));
  return body;
}

// A reply that names no length comes here as 0 and yields an empty string, not null. Null means a
// length out of range or no memory.
char *ReadPlain(Socket_s *s, long long length) {
  if (length < 0 || length > UPDATE_BODY_MAX) {
    OrchLog(3, "getcontent error\n");
    return nullptr;
  }
  if (length == 0) Print("length is 0 ");
  char *body = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
  if (!body) {
    OrchLog(3, "malloc error");
    Print(" request = null");
    return nullptr;
  }
  // got lies between 0 and length, so the terminator stays within the block. It is 0 after a
  // failed wait, and the part that came after an early end of the stream.
  int got = gena_getcontent(s, 1000, body, static_cast<int>(length));
  if (got < length) OrchLog(3, "getcontent error\n");
  body[got] = '\0';
  OrchLog(7, "receive data\n%s\n", Hidden(body));
  Print("returning request normally");
  return body;
}

}  // namespace

extern "C" {

// kind 0 opens a stream socket and 1 a datagram socket; another kind passes -1 to socket(), which
// fails. The caller ends the result with socket_close.
Socket_s *socket_open(int kind) {
  int type = kind == 0 ? SOCK_STREAM : kind == 1 ? SOCK_DGRAM : -1;
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return nullptr;
  auto *s = static_cast<Socket_s *>(std::malloc(sizeof(Socket_s)));
  if (!s) {
    close(fd);
    return nullptr;
  }
  s->type = type;
  s->fd = fd;
  return s;
}

namespace {
bool Address(const char *addr, int port, struct sockaddr_in *sa) {
  std::memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  return addr && inet_aton(addr, &sa->sin_addr) != 0;
}
}  // namespace

// Connects with a time limit: the socket is made non-blocking, an unfinished connect is awaited by
// polling for writable, and the old flags are put back afterwards on success and failure alike.
int socket_connect(Socket_s *s, const char *addr, int port, int timeout_ms) {
  struct sockaddr_in sa;
  if (!s || !Address(addr, port, &sa)) return -1;
  int flags = fcntl(s->fd, F_GETFL);
  if (flags < 0 || fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int r = connect(s->fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
  if (r != 0) {
    r = -1;
    if (errno == EINPROGRESS) {
      int ev = 0;
      // Exactly writable is asked for: a refused connection reports the error bit as well and
      // fails here.
      if (socket_poll(s, SOCKET_EV_WRITE, &ev, timeout_ms) > 0 && ev == SOCKET_EV_WRITE) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writable means that the attempt is over, not that it worked; SO_ERROR holds its outcome.
        if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
      }
    }
  }
  fcntl(s->fd, F_SETFL, flags);
  return r;
}

int socket_recv(Socket_s *s, void *buf, size_t len) { return s ? static_cast<int>(recv(s->fd, buf, len, 0)) : -1; }

int socket_send(Socket_s *s, const void *buf, size_t len) {
  // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE would
  // by default end the process.
  return s ? static_cast<int>(send(s->fd, buf, len, MSG_NOSIGNAL)) : -1;
}

// Translates between the SOCKET_EV_ bits and those of poll() and returns poll's own result. Errors
// appear in revents even if not asked for, because poll() reports them regardless.
int socket_poll(Socket_s *s, int events, int *revents, int timeout_ms) {
  if (!s) return -1;
  struct pollfd p;
  p.fd = s->fd;
  p.events = 0;
  p.revents = 0;
  if (events & SOCKET_EV_READ) p.events |= POLLIN;
  if (events & SOCKET_EV_WRITE) p.events |= POLLOUT;
  if (events & SOCKET_EV_ERROR) p.events |= POLLERR | POLLHUP | POLLNVAL;
  int r = poll(&p, 1, timeout_ms);
  if (revents) {
    int ev = 0;
    if (p.revents & POLLIN) ev |= SOCKET_EV_READ;
    if (p.revents & POLLOUT) ev |= SOCKET_EV_WRITE;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ev |= SOCKET_EV_ERROR;
    *revents = ev;
  }
  return r;
}

// Accepts null, so pollServer can call it even when no socket was opened.
int socket_close(Socket_s *s) {
  if (s) {
    close(s->fd);
    std::free(s);
  }
  return 0;
}

int socket_bind(Socket_s *s, const char *addr, int port) {
  struct sockaddr_in sa;
  if (!s || !Address(addr, port, &sa)) return -1;
  return bind(s->fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
}

int socket_listen(Socket_s *s, int backlog) { return s ? listen(s->fd, backlog) : -1; }

Socket_s *socket_accept(Socket_s *s) {
  if (!s) return nullptr;
  int fd = accept(s->fd, nullptr, nullptr);
  if (fd < 0) return nullptr;
  auto *n = static_cast<Socket_s *>(std::malloc(sizeof(Socket_s)));
  if (!n) {
    close(fd);
    return nullptr;
  }
  n->type = s->type;
  n->fd = fd;
  return n;
}

// addr must have room for 20 bytes, the size given to inet_ntop. addr and port are optional and
// stay unwritten when recvfrom fails; the port is in host order.
int socket_recvfrom(Socket_s *s, void *buf, size_t len, char *addr, int *port) {
  if (!s) return -1;
  struct sockaddr_in sa;
  socklen_t sl = sizeof sa;
  std::memset(&sa, 0, sizeof sa);
  int r = static_cast<int>(recvfrom(s->fd, buf, len, 0, reinterpret_cast<struct sockaddr *>(&sa), &sl));
  if (r >= 0) {
    if (addr && !inet_ntop(AF_INET, &sa.sin_addr, addr, 20)) addr[0] = '\0';
    if (port) *port = ntohs(sa.sin_port);
  }
  return r;
}

int socket_sendto(Socket_s *s, const void *buf, size_t len, const char *addr, int port) {
  struct sockaddr_in sa;
  if (!s || !Address(addr, port, &sa)) return -1;
  return static_cast<int>(sendto(s->fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa));
}

int socket_set_tos(Socket_s *s, int value) {
  return s ? setsockopt(s->fd, IPPROTO_IP, IP_TOS, &value, sizeof value) : -1;
}

// Has to be set before socket_bind to affect that bind.
int socket_set_reuseaddr(Socket_s *s, int value) {
  return s ? setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) : -1;
}

int socket_set_membership(Socket_s *s, const char *group, int join) {
  if (!s || !group) return -1;
  struct addrinfo hints, *res = nullptr;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  if (getaddrinfo(group, nullptr, &hints, &res) != 0 || !res) return -1;
  struct ip_mreq m;
  // Copied out before freeaddrinfo releases the result it points into.
  m.imr_multiaddr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  freeaddrinfo(res);
  return setsockopt(s->fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
}

int socket_set_mcast_ttl(Socket_s *s, int value) {
  unsigned char ttl = static_cast<unsigned char>(value);
  return s ? setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) : -1;
}

// Returns 0 for success, unlike inet_aton itself. The address is in network byte order; with addr
// null the call just checks the text.
int socket_inet_aton(const char *text, uint32_t *addr) {
  struct in_addr a;
  if (!text || inet_aton(text, &a) == 0) return -1;
  if (addr) *addr = a.s_addr;
  return 0;
}

int gena_connect(Socket_s *s, int timeout_ms, const char *addr, int port) {
  int w = WaitMs(timeout_ms);
  if (w >= 0 && socket_connect(s, addr, port, w) == 0) {
    Print("connected to %s:%d", addr, port);
    return 0;
  }
  Print("connect failed for %s:%d", addr, port);
  return -1;
}

int gena_send(Socket_s *s, int timeout_ms, const char *buf, int len) {
  int sent = 0;
  while (sent < len) {
    int ev = 0, rc = 0;
    int w = WaitMs(timeout_ms);
    if (w >= 0) rc = socket_poll(s, SOCKET_EV_WRITE, &ev, w);
    // A timeout is retried. During a poll WaitMs ends this by returning -1 at the deadline;
    // outside a poll the loop goes on until the socket is writable or fails.
    if (rc == 0 && w >= 0) {
      Print("poll timeout");
      continue;
    }
    if (rc < 0 || w < 0 || !(ev & SOCKET_EV_WRITE)) {
      Print("poll failed (%d, 0x%x)", rc, static_cast<unsigned>(ev));
      break;
    }
    int n = socket_send(s, buf + sent, static_cast<size_t>(len - sent));
    if (n <= 0) break;
    sent += n;
  }
  return sent;
}

// Reads one byte at a time, so nothing past the line break is taken from the socket and the body
// reader finds its first byte. The result 0 stands for a blank line as well as for a failed wait.
int gena_getline(Socket_s *s, int timeout_ms, char *buf, int size) {
  if (!buf || size <= 0) return 0;
  int n = 0;
  for (;;) {
    if (!WaitReadable(s, timeout_ms)) {
      buf[0] = '\0';
      return 0;
    }
    char c;
    if (socket_recv(s, &c, 1) <= 0) break;
    if (c == '\r') continue;
    if (c == '\n') break;
    // An overlong line is cut but read to its end: with size 8, "abcdefghij" is stored as
    // "abcdefg" and the return is 7.
    if (n < size - 1) buf[n++] = c;
  }
  buf[n] = '\0';
  Print("%s", buf);
  return n;
}

// Returns count when complete, less when the stream ended, and 0 when a wait failed, even after
// some bytes. timeout_ms applies to each byte, so the poll's deadline is what bounds the whole.
int gena_getcontent(Socket_s *s, int timeout_ms, char *buf, int count) {
  int n = 0;
  while (n < count) {
    if (!WaitReadable(s, timeout_ms)) return 0;
    if (socket_recv(s, buf + n, 1) <= 0) break;
    n++;
  }
  return n;
}

// Trims in place and returns a pointer into text, so the result must not be freed. Blanks go first
// and quotes after them, so blanks inside the quotes stay.
char *gena_trim(char *text) {
  if (!text) return text;
  while (*text == ' ' || *text == '\t') text++;
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
  while (*text == '"' || *text == '\'') text++;
  n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '"' || text[n - 1] == '\'')) text[--n] = '\0';
  return text;
}

int time_strtoISO8601(char *buf, size_t size) {
  time_t now = time(nullptr);
  struct tm tm;
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm) || !buf || size == 0) return 0;
  return strftime(buf, size, "%FT%TZ", &tm) > 0 ? 1 : 0;
}

TreeNode_s *ParseBuffer(const char *text) {
  XMLParser_s *p = XMLCreateParser();
  if (!p) return nullptr;
  int rc = XMLParseBuf(p, text ? text : "");
  if (rc != XML_OK || !p->root) {
    OrchLog(3, "Cannot parse XML file Line=%d Col:%d. Error:%s\n", p->line, p->column, XMLGetErrString(rc));
    XMLDeleteParser(p);
    return nullptr;
  }
  TreeNode_s *root = p->root;
  // Detached first, so that deleting the parser cannot reach the tree being returned, which now
  // belongs to the caller.
  p->root = nullptr;
  XMLDeleteParser(p);
  return root;
}

// size applies to host and path each. "host/a" gives "host" and "/a"; without a slash the path is
// "/".
int split_server_url(const char *url, char *host, char *path, size_t size) {
  if (!url || !*url) {
    OrchLog(3, "server address is empty\n");
    return -1;
  }
  const char *rest = url;
  if (const char *h = std::strstr(url, "http://")) {
    rest = h + 7;
  } else {
    OrchLog(6, "There is no \"http://\" in given url.\n");
    if (std::strstr(url, "https://")) {
      // Plain HTTP to an https server would hand the serial, MAC and token
      // to whatever answers on port 80.
      OrchLog(3, "Refused update server url %s: \"https://\" is not polled\n", url);
      return -1;
    }
    OrchLog(7, "There is no \"https://\" in given url.\n");
  }
  const char *slash = std::strchr(rest, '/');
  size_t hl = slash ? static_cast<size_t>(slash - rest) : std::strlen(rest);
  const char *p = slash ? slash : "/";
  if (hl == 0 || hl >= size || std::strlen(p) >= size) {
    OrchLog(3, "server address is too long or has no host\n");
    return -1;
  }
  std::memcpy(host, rest, hl);
  host[hl] = '\0';
  std::snprintf(path, size, "%s", p);
  return 0;
}

void UpdatePollSetDeadline(int64_t ms_from_now) { gDeadline = NowMs() + (ms_from_now > 0 ? ms_from_now : 1); }
// Must follow a poll: with an old deadline left in place, WaitMs would return -1 to later callers.
void UpdatePollClearDeadline(void) { gDeadline = 0; }

// Reads headers up to the blank line, then the body. Chunked encoding takes precedence over a
// length; with neither, length stays 0.
char *UpdateReadReply(Socket_s *s) {
  char line[UPDATE_LINE_SIZE];
  long long length = 0;
  bool chunked = false;
  while (gena_getline(s, 1000, line, sizeof line) > 0) {
    if (StartsNoCase(line, "HTTP/1.1 200 OK")) {
      OrchLog(6, "\n\n\nresponse is fine\n\n\n");
    } else if (StartsNoCase(line, "CONTENT-LENGTH:")) {
      const char *v = gena_trim(line + 15);
      // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
      // mistaken for a new one.
      errno = 0;
      char *end = nullptr;
      length = std::strtoll(v, &end, 10);
      if (errno == ERANGE) length = -1;  // beyond any body: refused below
    } else if (StartsNoCase(line, "Transfer-Encoding:")) {
      chunked = StartsNoCase(gena_trim(line + 18), "chunked");
    }
  }
  // The header loop also ends when the time is up; without this check an unfinished header would
  // be read as a complete one.
  if (Expired()) return nullptr;
  return chunked ? ReadChunked(s) : ReadPlain(s, length);
}

// Returns the reply's body, which the caller frees, or null when the URL is refused or the
// look-up, connect, send or read fails.
char *pollServer(const char *url, const char *proto, const char *model, const char *fw, const char *serial,
                 const char *mac, const char *token) {
  char host[UPDATE_URL_MAX + 1], path[UPDATE_URL_MAX + 1];
  if (split_server_url(url, host, path, sizeof host) != 0) return nullptr;
  const std::string tok = XmlEscape(token);
  const std::string doc =
      Document(XmlEscape(proto), XmlEscape(model), XmlEscape(fw), tok, XmlEscape(serial), XmlEscape(mac));
  const std::string req = Request(path, host, doc);
  // The logged copy hides the token behind as many asterisks as its escaped form has characters,
  // so Content-Length and the presence of the element match the request sent.
  const std::string shown = Request(
      path, host,
      Document(XmlEscape(proto), XmlEscape(model), XmlEscape(fw), std::string(tok.size(), '*'), XmlEscape(serial),
               XmlEscape(mac)));
  OrchLog(3, "send:\n%s\n", shown.c_str());

  long scale = TimerScale();
  // Set before Resolve, so the look-up counts against the time. The scale divides it: 30000 ms at
  // scale 10 would be 3000; a scale of 0 or less counts as 1.
  UpdatePollSetDeadline(UPDATE_POLL_DEADLINE_MS / (scale > 0 ? scale : 1));
  char addr[INET_ADDRSTRLEN];
  char *body = nullptr;
  Socket_s *s = nullptr;
  if (!Resolve(host, addr, sizeof addr)) {
    OrchLog(3, "gethostbyname unsuccessfully.\n");
  } else if ((s = socket_open(0)) != nullptr && gena_connect(s, 1000, addr, 80) == 0) {
    if (gena_send(s, 1000, req.data(), static_cast<int>(req.size())) < static_cast<int>(req.size())) {
      OrchLog(3, "gena_send() failed");
    } else {
      body = UpdateReadReply(s);
    }
  }
  socket_close(s);
  UpdatePollClearDeadline();
  return body;
}

}  // extern "C"

// Wrapper httpd: the device's web server over Debian's busybox httpd, run by
// busybox's absolute path with an argument vector. It takes the device's
//   -f  -h HOME  -c CONFFILE  -p [IP:]PORT  -a ADDR
// with HOME and CONFFILE device paths (put under the root) and "-a ADDR" as
// "-p ADDR:80" (an empty ADDR: every address). The device's httpd runs
// without its configuration file when there is none, which busybox refuses:
// an absent file is left out, and /dev/null keeps busybox from reading the
// host's /etc/httpd.conf. Every call is logged to /var/log/httpd.calls.
//
// The wrapper listens itself and hands each connection, unread, to busybox
// httpd in inetd mode, in a process of its own: so that a LAN host cannot
// fill the gateway's process table, it hands on at most kMaxConns
// connections at a time, kMaxPerClient of one client, and closes the rest
// at once; a connection whose request head has not come within kHeadWaitMs
// is closed instead of handed on (busybox would hold it for a minute).
//
// With "-a ADDR" (the error-page mode the web UI manager asks for while the
// WAN is away) a request whose Host names another host (the DNS answers
// every name with ADDR then) gets the gateway's redirect page
// /var/invalid_host.html as a 302 to the page it names, so that any name and
// any path lead to the error page; a request to ADDR itself goes to busybox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "calllog.h"
#include "captive.h"
#include "gw/hostsafe.h"
#include "gw/root.h"

namespace {

const char kBusybox[] = "/bin/busybox";
const char kRedirectPage[] = "/var/invalid_host.html";
// A browser sends its request head at once; a client that trickles gets
// this long for it.
const int kHeadWaitMs = 5000;
// Connections served at a time: a home's browsers open a few each (six per
// host at most); beyond these they are refused.
const size_t kMaxConns = 32;
const size_t kMaxPerClient = 8;

int Usage(const std::string &why) {
  std::fprintf(stderr, "httpd: %s\n", why.c_str());
  return 2;
}

bool Dotted(const std::string &s) {
  struct in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The request head as far as it came, left on the socket for busybox;
// *late when the wait ended before the head did (the client neither
// finished it nor ended its side).
std::string PeekHead(int fd, bool *late) {
  std::vector<char> buf(kCaptiveHeadMax);
  std::string head;
  const long long end = NowMs() + kHeadWaitMs;
  *late = true;
  for (;;) {
    long long left = end - NowMs();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0 || static_cast<size_t>(n) == head.size()) {  // the client ended its side
      *late = false;
      break;
    }
    head.assign(buf.data(), static_cast<size_t>(n));
    if (CaptiveHeadComplete(head) || head.size() == buf.size()) {
      *late = false;
      break;
    }
    // poll reports the socket readable again only once more has come.
    int more = static_cast<int>(n) + 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
  return head;
}

bool ReadFile(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void WriteAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Answers one request with the redirect page, then reads what the client
// still sends until it closes: closing over unread bytes would reset the
// connection and could lose the answer. A client that keeps trickling gets
// no longer than a head's wait, or it would hold this process for ever.
void Redirect(int fd, const std::string &head, const std::string &page) {
  std::vector<char> sink(kCaptiveHeadMax);
  if (recv(fd, sink.data(), head.size(), 0) < 0) return;
  WriteAll(fd, CaptiveAnswer(page, CaptiveIsHead(head)));
  shutdown(fd, SHUT_WR);
  const long long end = NowMs() + kHeadWaitMs;
  for (long long left; (left = end - NowMs()) > 0;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0 || recv(fd, sink.data(), sink.size(), 0) <= 0) break;
  }
}

// One connection, in a child of its own; addr is the error-page mode's
// address ("" in the normal mode).
[[noreturn]] void Serve(int fd, const std::string &addr, const std::vector<std::string> &busybox_args) {
  bool late = false;
  const std::string head = PeekHead(fd, &late);
  if (late) _exit(0);
  const std::string host = CaptiveHost(head);
  std::string page;
  if (!addr.empty() && !host.empty() && host != addr && ReadFile(gw::path(kRedirectPage), &page)) {
    Redirect(fd, head, page);
    _exit(0);
  }
  // busybox runs with the dispositions it is given: with SIGCHLD ignored
  // the kernel reaps its children unseen and a wait for one fails (ECHILD).
  signal(SIGCHLD, SIG_DFL);
  if (dup2(fd, 0) < 0 || dup2(fd, 1) < 0) _exit(1);
  if (fd > 1) close(fd);
  std::vector<char *> v;
  std::vector<std::string> args = busybox_args;
  for (std::string &a : args) v.push_back(&a[0]);
  v.push_back(nullptr);
  execv(kBusybox, v.data());
  _exit(127);
}

// The listening address "[IP:]PORT" (IP empty: every address).
bool ParseListen(const std::string &text, struct sockaddr_in *sa) {
  size_t colon = text.rfind(':');
  std::string ip = colon == std::string::npos ? "" : text.substr(0, colon);
  std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  char *end = nullptr;
  unsigned long n = port.empty() || port[0] < '0' || port[0] > '9' ? 0 : std::strtoul(port.c_str(), &end, 10);
  if (n == 0 || n > 65535 || *end) return false;
  *sa = {};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(n));
  sa->sin_addr.s_addr = htonl(INADDR_ANY);
  return ip.empty() || inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) == 1;
}

// Listens on listen_at and serves each connection in a child, within the
// caps; addr as for Serve.
int Front(const std::string &listen_at, const std::string &addr, bool foreground,
          const std::vector<std::string> &busybox_args) {
  struct sockaddr_in sa;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (ls < 0 || !ParseListen(listen_at, &sa) || setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(ls, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(ls, 64) != 0) {
    std::perror(("httpd: " + listen_at).c_str());
    return 1;
  }
  if (!foreground && daemon(1, 1) != 0) {
    std::perror("httpd: daemon");
    return 1;
  }
  // The children are counted, so reaped here: a SIGCHLD ignored by whoever
  // started this would have the kernel reap them unseen.
  signal(SIGCHLD, SIG_DFL);
  std::map<pid_t, uint32_t> children;  // each served connection's client
  for (;;) {
    struct sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int fd = accept4(ls, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("httpd: accept");
      return 1;
    }
    for (pid_t done; (done = waitpid(-1, nullptr, WNOHANG)) > 0;) children.erase(done);
    const uint32_t client = peer.sin_addr.s_addr;
    size_t same = 0;
    for (const auto &c : children) same += c.second == client;
    if (children.size() >= kMaxConns || same >= kMaxPerClient) {
      close(fd);
      continue;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(ls);
      Serve(fd, addr, busybox_args);
    }
    if (pid < 0) std::perror("httpd: fork");
    if (pid > 0) children[pid] = client;
    close(fd);
  }
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("httpd");
  gw_call_log("httpd", argc, argv);
  bool foreground = false;
  std::string home = "/webs", conf, port = "80", addr;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-f") {
      foreground = true;
      continue;
    }
    if (a != "-h" && a != "-c" && a != "-p" && a != "-a") return Usage("unknown option " + a);
    if (i + 1 >= argc) return Usage(a + " needs a value");
    std::string v = argv[++i];
    if (a == "-h") {
      if (v.empty() || v[0] != '/') return Usage("-h needs a device path");
      home = v;
    } else if (a == "-c") {
      if (v.empty() || v[0] != '/') return Usage("-c needs a device path");
      conf = v;
    } else if (a == "-p") {
      port = v;
    } else if (v.empty()) {
      port = "80";
      addr.clear();
    } else {
      if (!Dotted(v)) return Usage("-a needs an IPv4 address");
      port = v + ":80";
      addr = v;
    }
  }
  struct stat st;
  std::string conf_path = conf.empty() ? "" : gw::path(conf);
  if (conf_path.empty() || stat(conf_path.c_str(), &st) != 0) conf_path = "/dev/null";
  return Front(port, addr, foreground, {"httpd", "-i", "-h", gw::path(home), "-c", conf_path});
}

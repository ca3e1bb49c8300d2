// The web server's front from outside: build/bin/httpd in a network
// namespace of the test program's own, with busybox serving what it hands
// on, under a device root of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gw/testroot.h"
#include "gw/testtime.h"

namespace {

const uint16_t kPort = 8080;

// A connection to the front from the loopback address from; -1 when none.
int Connect(const char *from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in a = {}, to = {};
  a.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  if (inet_pton(AF_INET, from, &a.sin_addr) != 1 || inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the front has ended the connection (closed or reset).
bool Ended(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  char c;
  return poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The answer to a GET of / from the address from.
std::string Page(const char *from) {
  int fd = Connect(from);
  if (fd < 0) return "<no connection>";
  struct timeval tv = {gw::Scaled(10000) / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string out;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class HttpdFront : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netns_ = unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
  }
  void SetUp() override {
    ASSERT_TRUE(netns_);
    ASSERT_TRUE(root_.ok());
    std::ofstream(root_.path() + "/webs/index.html") << "the page\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl(GW_BIN_DIR "/httpd", "httpd", "-f", "-p", "127.0.0.1:8080", "-h", "/webs", static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Listening: a connection from an address of no case, closed at once.
    ASSERT_TRUE(gw::WaitUntil(
        [] {
          int fd = Connect("127.0.0.9");
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        10000, 20));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  static bool netns_;
  gw::TestRoot root_{"httpd_test", {"/webs", "/var/log"}};
  pid_t pid_ = -1;
};

bool HttpdFront::netns_ = false;

// Eight idle connections of one client are handed on, each held for the
// wait for its head; a ninth is closed at once, while another client is
// still served.
TEST_F(HttpdFront, ConnectionsOfOneClientAreCapped) {
  std::vector<int> idle;
  for (int i = 0; i < 8; i++) {
    idle.push_back(Connect("127.0.0.2"));
    ASSERT_GE(idle.back(), 0);
  }
  int extra = Connect("127.0.0.2");
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return Ended(extra); }, 5000, 20));
  for (int fd : idle) EXPECT_FALSE(Ended(fd)) << "an idle connection ended before the one beyond the cap";
  EXPECT_NE(Page("127.0.0.3").find("the page"), std::string::npos);
  close(extra);
  for (int fd : idle) close(fd);
}

}  // namespace

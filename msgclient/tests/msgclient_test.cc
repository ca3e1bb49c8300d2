// The message protocol checked from outside: raw AF_UNIX sockets on one side,
// the library (or a fresh client process) on the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gw/be.h"
#include "gw/testroot.h"
#include "gw/testtime.h"
#include "msgclient.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes &b, uint32_t v) {
  unsigned char x[4];
  gw_put_be32(x, v);
  b.insert(b.end(), x, x + 4);
}

// The length goes first and no terminator follows, so a string holding a zero byte is written
// whole.
void put_text(Bytes &b, const std::string &s) {
  put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Builds the expected header by hand, without the library's serializer, so a layout mistake there
// cannot hide: 4 + 32 + 32 + 4 + 4 = 76 bytes. A name may have at most 32 characters, the size of
// the scratch field.
Bytes header(uint32_t seq, const std::string &src, const std::string &dst, uint32_t kind, uint32_t status) {
  Bytes b;
  put32(b, seq);
  Bytes name(32, 0);
  std::copy(src.begin(), src.end(), name.begin());
  b.insert(b.end(), name.begin(), name.end());
  // Without this a short destination would keep the tail of a longer source name.
  std::fill(name.begin(), name.end(), 0);
  std::copy(dst.begin(), dst.end(), name.begin());
  b.insert(b.end(), name.begin(), name.end());
  put32(b, kind);
  put32(b, status);
  return b;
}

// The left side is taken by value, so sums that start with the same header leave that header
// unchanged.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Type, key and value, each with its own length: "query", "a:b" and one zero byte take 4+5 + 4+3 +
// 4+1 = 21 bytes.
Bytes item(const std::string &type, const std::string &key, const std::string &value) {
  Bytes b;
  put_text(b, type);
  put_text(b, key);
  put_text(b, value);
  return b;
}

// Asks the library for the path, so the raw sockets and the code under test meet at the same file.
std::string path_of(const char *name) {
  char p[108];
  EXPECT_NE(CommEndpointPath(p, sizeof p, name), nullptr) << name;
  return p;
}

sockaddr_un address(const std::string &path) {
  sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// A plain socket bound to endpoint name (unbound for nullptr).
int raw_socket(const char *name) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (name) {
    // bind creates the socket file, and a plain close leaves it behind; the tests of stale names
    // depend on that.
    sockaddr_un a = address(path_of(name));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
  }
  return fd;
}

void raw_send(int fd, const std::string &path, const Bytes &b) {
  sockaddr_un a = address(path);
  // A fatal assertion in a helper leaves only the helper; the calling test goes on.
  ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
            static_cast<ssize_t>(b.size()))
      << strerror(errno);
}

// One datagram within ms milliseconds; empty when none came.
Bytes raw_recv(int fd, int ms, std::string *from = nullptr) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return {};
  // Larger than the 32768 bytes of the biggest datagram the tests expect, so one that came out too
  // long would show its real size instead of being cut to fit.
  Bytes b(70000);
  sockaddr_un a;
  socklen_t al = sizeof a;
  ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&a), &al);
  b.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (from) *from = a.sun_path;
  return b;
}

// A null list and an empty one both give an empty vector; tests that must tell them apart check
// the pointer first.
std::vector<std::tuple<int, std::string, std::string>> items_of(const UIKeyList_s *l) {
  std::vector<std::tuple<int, std::string, std::string>> v;
  for (const UIKey_s *k = l ? l->head : nullptr; k; k = k->next) v.emplace_back(k->type, k->key, k->value);
  return v;
}

class Msg : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  // The client state is global to the process, so an endpoint left open by a failed assertion
  // would leak into the next test. A second uninit does no harm, and tmp_ still exists at this
  // point.
  void TearDown() override { UIFXUninit(); }
  // Must stay ahead of root_, which is initialised from it.
  gw::TestRoot tmp_{"msgclient", {"/var/socks"}};
  const std::string root_ = tmp_.path();
};

// Starts the probe (tests/probe.cc) with these arguments, its output on a
// pipe; name: its endpoint name (null: its process id); seconds: its wait
// for each answer.
pid_t start_probe(std::vector<const char *> args, const char *name, int seconds, int *out_fd) {
  int out[2];
  if (pipe(out) != 0) return -1;
  // execv needs the program name first and a null pointer last; args is a copy, so the caller's
  // list is not touched.
  args.insert(args.begin(), "probe");
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (name) setenv("PROBE_NAME", name, 1);
    setenv("PROBE_SECONDS", std::to_string(seconds).c_str(), 1);
    execv(MSGCLIENT_PROBE, const_cast<char *const *>(args.data()));
    // Reached only when execv fails. _exit skips the exit handlers inherited from the test
    // process, and 127 makes end_probe return an empty string.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop in end_probe would never see the end of
  // the output.
  close(out[1]);
  *out_fd = out[0];
  return pid;
}

// The probe's whole output once it has ended; empty unless it ended well.
std::string end_probe(pid_t pid, int out_fd) {
  std::string printed;
  char buf[256];
  ssize_t n;
  while ((n = read(out_fd, buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
  close(out_fd);
  int st;
  // Waits only after the pipe is drained: a probe blocked on a full pipe could not end, and
  // waiting first would hang both sides.
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return {};
  return printed;
}

// An empty or cut datagram gives 0, so a receive that timed out does not read out of bounds.
uint32_t sequence_of(const Bytes &datagram) { return datagram.size() < 4 ? 0 : gw_get_be32(datagram.data()); }

TEST_F(Msg, FreshProcessSendsExactBytesAndCountsOn) {
  ASSERT_EQ(path_of("devmgr"), root_ + "/var/socks/comm_devmgr.sock");
  int devmgr = raw_socket("devmgr");
  int out;
  // Two requests from one process; the empty fourth argument is a value that is given but empty,
  // which goes out as a single zero byte.
  pid_t pid = start_probe({"2", "query", "a:b", ""}, nullptr, 10, &out);
  ASSERT_GT(pid, 0);
  std::string self = std::to_string(pid);
  uint32_t first = 0;
  for (uint32_t i = 0; i < 2; i++) {
    std::string from;
    Bytes got = raw_recv(devmgr, gw::Scaled(5000), &from);
    // A process starts counting at a random number, so the first request supplies the base and
    // only the step to the second can be predicted.
    if (i == 0) first = sequence_of(got);
    uint32_t seq = first + i;
    Bytes want = header(seq, self, "devmgr", 0, 0) + item("query", "a:b", std::string(1, '\0'));
    // 76 header bytes and 21 for the item; this guards the test's own builder before the
    // comparison relies on it.
    ASSERT_EQ(want.size(), 97u);
    EXPECT_EQ(got, want) << "request " << i;
    // Without a name the endpoint is called after the process id, and the kernel reports that path
    // as the sender.
    EXPECT_EQ(from, root_ + "/var/socks/comm_" + self + ".sock");
    struct stat st;
    ASSERT_EQ(stat(from.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // The status 7 has to travel through the header into the probe's output; the call itself still
    // returns 0.
    raw_send(devmgr, from, header(seq, "devmgr", self, 0, 7) + item("response", "a:b", "x"));
  }
  // Each request prints "rc status" and then its items, so "0 7" is a successful call with status
  // 7.
  EXPECT_EQ(end_probe(pid, out), "0 7\na:b=x\n0 7\na:b=x\n");
  EXPECT_FALSE(std::filesystem::exists(path_of(self.c_str()))) << "socket file left behind";
  close(devmgr);
}

// An answer that comes after its sender gave up reaches the next process
// of that name: it must not pass for the answer to that one's request.
TEST_F(Msg, LateAnswerToAnEarlierProcessOfTheNameIsNotTaken) {
  int devmgr = raw_socket("devmgr");
  int out;
  pid_t pid = start_probe({"1", "query", "a:b", ""}, "same", 1, &out);
  ASSERT_GT(pid, 0);
  uint32_t late = sequence_of(raw_recv(devmgr, gw::Scaled(5000)));
  // 8 is the time-out, and -1 is the probe's initial status, which a failed call leaves alone.
  EXPECT_EQ(end_probe(pid, out), "8 -1\n") << "no answer within its second";
  pid = start_probe({"1", "query", "a:b", ""}, "same", 10, &out);
  ASSERT_GT(pid, 0);
  std::string from;
  uint32_t seq = sequence_of(raw_recv(devmgr, gw::Scaled(5000), &from));
  EXPECT_EQ(from, path_of("same"));
  // The old number goes first. Datagrams from one socket arrive in order, so the client has to
  // discard this one before it can see the right answer.
  raw_send(devmgr, from, header(late, "devmgr", "same", 0, 0) + item("response", "a:b", "late"));
  raw_send(devmgr, from, header(seq, "devmgr", "same", 0, 0) + item("response", "a:b", "right"));
  EXPECT_EQ(end_probe(pid, out), "0 0\na:b=right\n");
  close(devmgr);
}

TEST_F(Msg, ReceiveTable) {
  int rx;
  ASSERT_EQ(CommOpen(&rx, "rx"), 0);
  int tx = raw_socket(nullptr);
  Bytes record(PCMSG_SIZE);
  // Multiples of 7 modulo 256 repeat only after 256 bytes, so a record copied from a slightly
  // shifted offset would not compare equal.
  for (size_t i = 0; i < record.size(); i++) record[i] = static_cast<unsigned char>(i * 7);
  Bytes h0 = header(9, "peer", "rx", 0, 0), h1 = header(9, "peer", "rx", 1, 0);
  Bytes whole = item("get", "k", "v");
  Bytes past_end = h0;
  // The key claims 1000 bytes and only 20 follow; a reader that trusted the length would run past
  // the datagram.
  put32(past_end, 3), past_end.insert(past_end.end(), {'g', 'e', 't'}), put32(past_end, 1000);
  past_end.insert(past_end.end(), 20, 'x');
  struct Case {
    const char *what;
    Bytes datagram;
    int rc;
    std::function<void(const CommPacket_s &)> check;
  };
  // Code 7 means shorter than a header, 8 a payload that was refused. A null check tests the
  // return code alone. The last case is 76 + 16 + 32768 = 32860 bytes, over the 32768 a datagram
  // may have.
  const Case cases[] = {
      {"75 bytes", Bytes(h0.begin(), h0.end() - 1), 7, nullptr},
      {"header only", h0, 0,
       [](const CommPacket_s &p) {
         ASSERT_NE(p.keys, nullptr);
         EXPECT_EQ(p.keys->head, nullptr);
         EXPECT_EQ(p.sequence, 9u);
         EXPECT_STREQ(p.source, "peer");
       }},
      {"record 5983", h1 + Bytes(record.begin(), record.end() - 1), 8, nullptr},
      {"record 5985", h1 + record + Bytes(1, 0), 8, nullptr},
      {"record 5984", h1 + record, 0,
       [&](const CommPacket_s &p) {
         ASSERT_NE(p.pcmsg, nullptr);
         EXPECT_EQ(memcmp(p.pcmsg, record.data(), PCMSG_SIZE), 0);
         EXPECT_EQ(p.keys, nullptr);
       }},
      {"key length past the end", past_end, 8, nullptr},
      {"whole item then a fragment", h0 + whole + Bytes{0, 0, 0}, 8, nullptr},
      {"item cut before its value", h0 + Bytes(whole.begin(), whole.end() - 1), 8, nullptr},
      {"unknown kind", header(1, "peer", "rx", 9, 4) + whole, 0,
       [](const CommPacket_s &p) {
         EXPECT_EQ(p.keys, nullptr);
         EXPECT_EQ(p.pcmsg, nullptr);
         EXPECT_EQ(p.status, 4u);
       }},
      {"names filling their fields", header(1, std::string(32, 'S'), std::string(32, 'D'), 0, 0), 0,
       [](const CommPacket_s &p) {
         EXPECT_EQ(std::string(p.source), std::string(31, 'S'));
         EXPECT_EQ(std::string(p.destination), std::string(31, 'D'));
       }},
      {"type names and empty values",
       h0 + item("bogus", "a", "") + item("Query", "b", std::string(1, '\0')) + item("response", "c", "v") +
           item(std::string("query\0x", 7), "d", "w") + item("set", "", "z"),
       0,
       [](const CommPacket_s &p) {
         using T = std::tuple<int, std::string, std::string>;
         // The type name is compared over its whole length and by case: "Query" and the seven
         // bytes of "query", zero, "x" both become 5. A value of no bytes and one of a single zero
         // byte both read as "".
         EXPECT_EQ(items_of(p.keys), (std::vector<T>{T{5, "a", ""}, T{5, "b", ""}, T{4, "c", "v"},
                                                     T{5, "d", "w"}, T{2, "", "z"}}));
       }},
      {"longer than a datagram", h0 + item("set", "k", std::string(32768, 'v')), 8, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A local datagram is in the receiver's queue once the send returns, so the receive below
    // needs no wait.
    raw_send(tx, path_of("rx"), c.datagram);
    CommPacket_s p;
    // Filled beforehand so that the empty string expected later proves the library wrote it.
    char sender[108] = "junk";
    EXPECT_EQ(CommRecvPacketFrom(rx, &p, sender, sizeof sender), c.rc);
    if (c.rc != 0) {
      // A refused datagram must leave no payload behind, which also lets the one free below serve
      // every case.
      EXPECT_EQ(p.keys, nullptr);
      EXPECT_EQ(p.pcmsg, nullptr);
    } else {
      EXPECT_STREQ(sender, "");  // unbound sender
      if (c.check) c.check(p);
    }
    CommFreePacket(&p);
  }
  CommPacket_s p;
  // An empty queue returns 4 at once; a blocking receive would hang the test here.
  EXPECT_EQ(CommRecvPacket(rx, &p), 4) << "nothing waiting";
  close(tx);
  CommClose(rx, "rx");
  EXPECT_FALSE(std::filesystem::exists(path_of("rx")));
}

TEST_F(Msg, SendLimitsAndEdgeItems) {
  int tx, rx = raw_socket("rx");
  ASSERT_EQ(CommOpen(&tx, "tx"), 0);
  CommPacket_s p;
  memset(&p, 0, sizeof p);
  strcpy(p.source, "tx");
  strcpy(p.destination, "rx");
  UIKeyList_s list = {nullptr, nullptr};
  // The list lives on the stack, so only its items are freed, through UIUtilsFreeKeys; p itself
  // must not go to CommFreePacket.
  p.keys = &list;

  // The payload room is 32692 bytes: an item of "set", 100 key and 32577
  // value bytes fills it exactly; one value byte more sends nothing.
  UIUtilsAddKey(&list, UIKEY_SET, std::string(100, 'k').c_str(), std::string(32577, 'v').c_str());
  // Three lengths take 12 bytes, and 12 + 3 + 100 + 32577 = 32692; with the 76 of the header that
  // is 32768.
  EXPECT_EQ(CommSendPacket(tx, &p), 0);
  EXPECT_EQ(raw_recv(rx, 2000).size(), 32768u);
  UIUtilsFreeKeys(&list);
  // The list is used again straight after being freed, so this also relies on UIUtilsFreeKeys
  // leaving it empty.
  UIUtilsAddKey(&list, UIKEY_SET, std::string(100, 'k').c_str(), std::string(32578, 'v').c_str());
  EXPECT_EQ(CommSendPacket(tx, &p), 6);
  UIUtilsFreeKeys(&list);

  p.kind = 9;
  EXPECT_EQ(CommSendPacket(tx, &p), 6) << "kind without a codec";
  p.kind = 1;
  // pcmsg is still null from the memset, so the writer returns -1 and nothing is serialized.
  EXPECT_EQ(CommSendPacket(tx, &p), 6) << "record missing";
  // One check covers the three refused sends above, since anything that had left would be waiting
  // in the queue.
  EXPECT_TRUE(raw_recv(rx, 100).empty()) << "nothing may leave";
  p.kind = 0;

  // Empty list: the header alone, read back as a present empty list.
  EXPECT_EQ(CommSendPacket(tx, &p), 0);
  Bytes got = raw_recv(rx, 2000);
  EXPECT_EQ(got, header(0, "tx", "rx", 0, 0));
  CommPacket_s back;
  ASSERT_EQ(PacketDeserialize(got.data(), static_cast<int>(got.size()), &back), 0);
  ASSERT_NE(back.keys, nullptr);
  EXPECT_EQ(back.keys->head, nullptr);
  CommFreePacket(&back);

  // Null and empty values go as one zero byte; an unknown code as "invalid".
  UIUtilsAddKey(&list, 7, "k1", nullptr);
  UIUtilsAddKey(&list, UIKEY_GET, "k2", "");
  UIUtilsAddKey(&list, UIKEY_COMMAND, "k3", "v");
  // A missing key or list adds nothing, so the datagram below holds three items and not four.
  EXPECT_EQ(UIUtilsAddKey(&list, UIKEY_GET, nullptr, "v"), nullptr);
  EXPECT_EQ(UIUtilsAddKey(nullptr, UIKEY_GET, "k", "v"), nullptr);
  // Four different bytes show a wrong byte order, and the status below has its top bit set to show
  // a sign mix-up.
  p.sequence = 0x01020304;
  p.status = 0xA0B0C0D0;
  EXPECT_EQ(CommSendPacket(tx, &p), 0);
  got = raw_recv(rx, 2000);
  const std::string zero(1, '\0');
  EXPECT_EQ(got, header(0x01020304, "tx", "rx", 0, 0xA0B0C0D0) + item("invalid", "k1", zero) +
                     item("get", "k2", zero) + item("command", "k3", "v"));
  ASSERT_EQ(PacketDeserialize(got.data(), static_cast<int>(got.size()), &back), 0);
  using T = std::tuple<int, std::string, std::string>;
  // The code 7 does not survive the trip: it is written as "invalid" and read back as 5.
  EXPECT_EQ(items_of(back.keys), (std::vector<T>{T{5, "k1", ""}, T{1, "k2", ""}, T{3, "k3", "v"}}));
  CommFreePacket(&back);
  UIUtilsFreeKeys(&list);
  EXPECT_EQ(UIUtilsFreeKeys(nullptr), nullptr);

  strcpy(p.destination, "nobody");
  EXPECT_EQ(CommSendPacket(tx, &p), 3) << "no endpoint of that name";
  CommClose(tx, "tx");
  close(rx);
}

// A devmgr endpoint in a thread: each request it gets (up to count) is
// handed to the test's reply function, which sends whatever it likes back.
class FakeDevmgr {
 public:
  using Reply = std::function<void(int fd, const CommPacket_s &request, const std::atomic<bool> &stop)>;
  FakeDevmgr(int count, Reply reply) : reply_(std::move(reply)) {
    // Opened before the thread starts, so a client can send as soon as the constructor returns.
    EXPECT_EQ(CommOpen(&fd_, "devmgr"), 0);
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count && !stop_; i++) {
        pollfd p = {fd_, POLLIN, 0};
        // Bounds the thread's life: when a request never comes, finish waits at most about five
        // seconds for the join.
        if (poll(&p, 1, 5000) != 1) return;
        CommPacket_s request;
        if (CommRecvPacket(fd_, &request) != 0) return;
        // No lock is needed, because finish reads the vector only after joining the thread.
        sequences.push_back(request.sequence);
        reply_(fd_, request, stop_);
        // The request belongs to this loop; a reply function may read it but must not free it or
        // keep pointers into it.
        CommFreePacket(&request);
      }
    });
  }
  ~FakeDevmgr() {
    // The thread must have ended before the descriptor it uses is closed.
    finish();
    CommClose(fd_, "devmgr");
  }
  // Stops serving; gives the sequence numbers of the requests served.
  std::vector<uint32_t> finish() {
    stop_ = true;
    // joinable lets a test call finish itself and the destructor call it again.
    if (thread_.joinable()) thread_.join();
    return sequences;
  }

 private:
  std::vector<uint32_t> sequences;
  int fd_ = -1;
  Reply reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends an answer from socket fd to the request's source.
void answer(int fd, const CommPacket_s &request, uint32_t seq, uint32_t status,
            std::vector<std::pair<std::string, std::string>> items, uint32_t kind = 0) {
  UIKeyList_s list = {nullptr, nullptr};
  for (auto &kv : items) UIUtilsAddKey(&list, UIKEY_RESPONSE, kv.first.c_str(), kv.second.c_str());
  Bytes record(PCMSG_SIZE, 0x5a);
  CommPacket_s a;
  memset(&a, 0, sizeof a);
  a.sequence = seq;
  strcpy(a.source, "devmgr");
  // Copies the whole field, which is already terminated because receiving cuts names to 31
  // characters.
  memcpy(a.destination, request.source, sizeof a.destination);
  a.kind = kind;
  a.status = status;
  a.keys = &list;
  // Both payloads are always set; kind decides which of them is sent, so an answer of the record
  // kind drops the items.
  a.pcmsg = reinterpret_cast<PCMsg_s *>(record.data());
  EXPECT_EQ(CommSendPacket(fd, &a), 0);
  UIUtilsFreeKeys(&list);
}

using Items = std::vector<std::tuple<int, std::string, std::string>>;

TEST_F(Msg, OnlyForeignAnswersSpendTheWholeTimeout) {
  // Foreign answers keep coming every 100 ms: a wait restarted per answer
  // would never end.
  FakeDevmgr server(1, [](int fd, const CommPacket_s &rq, const std::atomic<bool> &stop) {
    // Up to 40 answers, about four seconds, well past the client's one second. stop ends the loop
    // early when the server is destroyed, which happens before TearDown closes the client, so the
    // answers keep a receiver.
    for (int i = 0; i < 40 && !stop; i++) {
      answer(fd, rq, rq.sequence + 1, 0, {{"devmgr-0:junk", "1"}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  ASSERT_EQ(UIFXInit("client"), 0);
  UIKeyList_s rq = {nullptr, nullptr}, ans = {nullptr, nullptr};
  UIUtilsAddKey(&rq, UIKEY_QUERY, "devmgr-0:x", nullptr);
  auto t0 = std::chrono::steady_clock::now();
  int status = -1;
  EXPECT_EQ(UIFXSendRecvTimeout(&rq, &status, &ans, 1), 8);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The lower bound proves that foreign answers do not end the wait early, with some slack for
  // timer rounding; the upper one proves that they do not extend it.
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 2500);
  EXPECT_EQ(ans.head, nullptr);
  UIUtilsFreeKeys(&rq);
}

TEST_F(Msg, AnswerIsPickedByNumberAndSender) {
  int impostor;
  // A real endpoint of its own. The header answer writes still says "devmgr", so only the socket
  // path gives the forgery away.
  ASSERT_EQ(CommOpen(&impostor, "impostor"), 0);
  FakeDevmgr server(3, [&](int fd, const CommPacket_s &rq, const std::atomic<bool> &) {
    // The right number from the wrong socket, a wrong number from the right
    // one, then the answer.
    answer(impostor, rq, rq.sequence, 0, {{"forged", "1"}});
    // Both decoys are sent before the real answer, so taking either would show up as the wrong
    // items or status.
    answer(fd, rq, rq.sequence + 5, 0, {{"foreign", "1"}});
    if (rq.keys && rq.keys->head && !strcmp(rq.keys->head->key, "pc"))
      answer(fd, rq, rq.sequence, 2, {}, COMM_KIND_PCMSG);
    else
      answer(fd, rq, rq.sequence, 3, {{"devmgr-0:x", "1"}, {"devmgr-0:y", ""}});
  });
  UIKeyList_s rq = {nullptr, nullptr}, ans = {nullptr, nullptr};
  UIUtilsAddKey(&rq, UIKEY_QUERY, "devmgr-0:x", nullptr);
  int status = -1;
  ASSERT_EQ(UIFXInit(nullptr), 0);
  // The first init used the process id as name; the second must close that endpoint before it
  // opens "client".
  ASSERT_EQ(UIFXInit("client"), 0) << "init while open reopens";
  EXPECT_EQ(UIFXSendRecvTimeout(&rq, &status, &ans, 2), 0);
  EXPECT_EQ(status, 3);
  // The items now belong to ans, and the caller frees them.
  EXPECT_EQ(items_of(&ans), (Items{{4, "devmgr-0:x", "1"}, {4, "devmgr-0:y", ""}}));
  UIUtilsFreeKeys(&ans);

  // The counter goes on across closing and reopening.
  UIFXUninit();
  ASSERT_EQ(UIFXInit("client"), 0);
  // The same request list is sent again: the call reads it and leaves it with the caller.
  EXPECT_EQ(UIFXSendRecvTimeout(&rq, &status, &ans, 2), 0);
  UIUtilsFreeKeys(&ans);

  // A matching answer without a key list gives an empty list and its status.
  UIUtilsFreeKeys(&rq);
  UIUtilsAddKey(&rq, UIKEY_QUERY, "pc", nullptr);
  ans.head = ans.tail = reinterpret_cast<UIKey_s *>(&rq);  // overwritten, not appended to
  EXPECT_EQ(UIFXSendRecvTimeout(&rq, &status, &ans, 2), 0);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(ans.head, nullptr);
  EXPECT_EQ(ans.tail, nullptr);
  UIUtilsFreeKeys(&rq);
  UIFXUninit();
  // finish joins the server thread first, so the vector is complete and no longer written to.
  std::vector<uint32_t> seqs = server.finish();
  ASSERT_EQ(seqs.size(), 3u);
  // Unsigned addition wraps, so this holds even if the random start is the highest 32-bit number.
  EXPECT_EQ(seqs[1], seqs[0] + 1);
  EXPECT_EQ(seqs[2], seqs[1] + 1);
  CommClose(impostor, "impostor");
}

TEST_F(Msg, EndpointLifecycle) {
  // Never answers; it is here to show whether a call made while the client is closed sends
  // anything.
  int devmgr = raw_socket("devmgr");
  UIKeyList_s rq = {nullptr, nullptr}, ans = {nullptr, nullptr};
  UIUtilsAddKey(&rq, UIKEY_QUERY, "devmgr-0:x", "1");
  int status = -1;
  // 1 means no open endpoint, and it is returned before any packet is built.
  EXPECT_EQ(UIFXSendRecv(&rq, &status, &ans), 1) << "before init";

  // A socket file left by a dead process does not hold the name.
  int stale = raw_socket("stale");
  close(stale);
  ASSERT_TRUE(std::filesystem::exists(path_of("stale")));
  ASSERT_EQ(UIFXInit("stale"), 0);
  UIFXUninit();
  EXPECT_FALSE(std::filesystem::exists(path_of("stale")));
  EXPECT_EQ(UIFXSendRecv(&rq, &status, &ans), 1) << "after uninit";
  EXPECT_EQ(UIFXUninit(), 0) << "uninit twice";
  // Checked once at the end, as a datagram from either refused call would still be queued.
  EXPECT_TRUE(raw_recv(devmgr, 100).empty()) << "nothing may be sent while closed";
  close(devmgr);
  // close leaves the socket file, so it is removed by hand to have no devmgr endpoint at all.
  unlink(path_of("devmgr").c_str());

  ASSERT_EQ(UIFXInit("lonely"), 0);
  // 5 is a failed send, reported without waiting out the second; 8 would mean sent but not
  // answered.
  EXPECT_EQ(UIFXSendRecvTimeout(&rq, &status, &ans, 1), 5) << "no devmgr endpoint";
  UIFXUninit();

  // Names are file names under /var/socks and fit the 32-byte header field.
  EXPECT_EQ(UIFXInit(std::string(31, 'n').c_str()), 0);
  EXPECT_EQ(UIFXInit(std::string(32, 'n').c_str()), 2);
  EXPECT_EQ(UIFXInit("../x"), 2);
  EXPECT_EQ(UIFXInit(""), 2);
  int fd;
  EXPECT_EQ(CommOpen(&fd, "a/b"), 2);
  // fd was never initialised, so -1 shows that a failed open sets it.
  EXPECT_EQ(fd, -1);
  // A '/' is refused even where the folder it would lead into exists.
  std::filesystem::create_directories(root_ + "/var/socks/comm_a");
  char p[108] = "x";
  EXPECT_EQ(CommEndpointPath(p, sizeof p, "a/b"), nullptr);
  EXPECT_STREQ(p, "");
  EXPECT_EQ(CommOpen(&fd, "a/b"), 2);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(UIFXInit("a/b"), 2);
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/var/socks/comm_a"));
  // Removes the socket folder for good, so this has to stay the last part of the test.
  std::filesystem::remove_all(root_ + "/var/socks");
  EXPECT_EQ(CommOpen(&fd, "nodir"), 2) << "the library does not make /var/socks";
  UIUtilsFreeKeys(&rq);
}

// A name that a live process serves stays with it: taking the file over
// would let the newcomer pass every receiver's check of the sender.
TEST_F(Msg, LiveNameIsNotTakenOver) {
  // second starts at 0 so that the -1 expected below can only come from the failed open.
  int first = -1, second = 0;
  ASSERT_EQ(CommOpen(&first, "devmgr"), 0);
  // Cleared so that EADDRINUSE must come from the open that follows.
  errno = 0;
  EXPECT_EQ(CommOpen(&second, "devmgr"), 2);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(second, -1);
  ASSERT_EQ(UIFXInit("devmgr"), 2);
  // The first still gets what is sent to the name.
  int tx = raw_socket("tx");
  raw_send(tx, path_of("devmgr"), header(1, "tx", "devmgr", 0, 0));
  pollfd pfd = {first, POLLIN, 0};
  // CommRecvPacket does not wait, so poll does the waiting.
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  CommPacket_s got;
  ASSERT_EQ(CommRecvPacket(first, &got), 0);
  EXPECT_EQ(got.sequence, 1u);
  CommFreePacket(&got);
  // Once it is gone (its file left behind), the name is free again.
  close(first);
  ASSERT_TRUE(std::filesystem::exists(path_of("devmgr")));
  EXPECT_EQ(CommOpen(&second, "devmgr"), 0);
  CommClose(second, "devmgr");
  close(tx);
}

// A receiver that never reads holds at most a few datagrams: a server's
// send to it fails at once, a client's waits no longer than its time-out.
TEST_F(Msg, FullQueueNeverBlocksServerAndBoundsClient) {
  int stuck = raw_socket("devmgr");
  int srv = -1;
  ASSERT_EQ(CommOpen(&srv, "srv"), 0);
  CommPacket_s p;
  memset(&p, 0, sizeof p);
  strcpy(p.source, "srv");
  strcpy(p.destination, "devmgr");
  int sent = 0, rc = 0;
  while (sent < 10000 && (rc = CommSendPacketNoWait(srv, &p)) == 0) sent++;
  // Saved at once, since the checks that follow may change errno.
  int err = errno;
  EXPECT_EQ(rc, 3);
  // Tells a full queue from a missing endpoint, which also returns 3.
  EXPECT_EQ(err, EAGAIN);
  EXPECT_LT(sent, 10000);
  ASSERT_EQ(UIFXInit("client"), 0);
  UIKeyList_s rq = {nullptr, nullptr}, ans = {nullptr, nullptr};
  UIUtilsAddKey(&rq, UIKEY_QUERY, "devmgr-0:x", nullptr);
  int status = -1;
  auto t0 = std::chrono::steady_clock::now();
  // The queue belongs to the receiver, so what srv filled also holds up the client. Its send waits
  // out the second and fails with 5, before any wait for an answer.
  EXPECT_EQ(UIFXSendRecvTimeout(&rq, &status, &ans, 1), 5);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 900);
  // Zero seconds makes the send non-blocking, so the full queue is reported straight away.
  EXPECT_EQ(UIFXSendRecvTimeout(&rq, &status, &ans, 0), 5) << "no time-out: no wait";
  UIUtilsFreeKeys(&rq);
  CommClose(srv, "srv");
  close(stuck);
}
}  // namespace

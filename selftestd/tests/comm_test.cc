// The communicator and its sockets over real loopback TCP connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "communicator.h"
#include "gw/testtime.h"
#include "qel_linux_socket.h"
#include "gw/testkill.h"

namespace {

// Exercises Communicator and Qel_Linux_Socket over real loopback TCP, checking result codes,
// delivered bytes and socket states. The helpers supply ports, plain client sockets and one-call
// receives, so the far end of a connection is ordinary socket code. A typical test starts its
// object on a free port, connects a client, moves data and closes both sides; short sleeps and
// helper threads fix which side acts first, and time-outs bound the waits. Some tests change
// process-wide state (descriptor 0, the descriptor limit, the trace level) and put it back at
// their end.
qel_u16 free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  close(s);
  return ntohs(sa.sin_port);
}

// Starts c on a free port, retrying when another test took it meanwhile.
qel_u16 start_on_free_port(Communicator& c, qel_u32 connections) {
  for (int i = 0; i < 20; i++) {
    qel_u16 p = free_port();
    qel_ret_t r = c.start(connections, p);
    if (r == 0) return p;
    // Only a bind failure means the port was lost between free_port closing it and start binding
    // it. Another code fails the test at once, and the 0 returned stops callers that assert on the
    // port.
    if (r != ERROR_COMM_LINUX_SOCKET_BIND) {
      ADD_FAILURE() << std::hex << r;
      return 0;
    }
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

// Records no failure of its own: after 20 refused ports it returns 0, and the caller has to assert
// on that.
qel_u16 listen_on_free_port(Qel_Linux_Socket& l) {
  for (int i = 0; i < 20; i++) {
    qel_u16 p = free_port();
    if (l.listen(p, 5) == 0) return p;
  }
  return 0;
}

int connect_to(qel_u16 port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return -1;
  }
  // Bounds each later recv on this socket to three seconds. A peer that neither sends nor closes
  // then gives -1, which the tests can tell from the 0 of an orderly close.
  timeval tv{3, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

void send_all(int fd, const std::string& s) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // end the whole test process. A failed ASSERT leaves only this function; the caller goes on.
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Outcome of one receive call. data is filled only when r is 0, so after a failure it stays empty.
struct Received {
  qel_ret_t r;
  qel_u32 id;
  std::string data;
};

Received receive(Communicator& c, qel_i32 timeout_ms) {
  qel_byte buf[256];
  Received out{0, 0, {}};
  // A negative start value exposes a successful receive that does not set n: cast to size_t it
  // becomes a huge length, and assign throws.
  qel_i32 n = -5;
  out.r = c.receive(&out.id, buf, sizeof buf, &n, timeout_ms);
  if (out.r == 0) out.data.assign(buf, static_cast<size_t>(n));
  return out;
}

// Receives while a client connects only after the wait began and sends text.
Received receive_from_late_client(Communicator& c, qel_u16 port, const std::string& text,
                                  int* client) {
  std::thread t([&] {
    // Gives the calling thread 100 ms to enter receive, whose 5000 ms time-out leaves ample room
    // for the connect and the send.
    usleep(100000);
    *client = connect_to(port);
    send_all(*client, text);
  });
  Received got = receive(c, 5000);
  // The thread writes *client and uses the parameters by reference, so it must end before this
  // function returns and the caller reads the descriptor.
  t.join();
  return got;
}

}  // namespace

TEST(Communicator, StartAndShutDownResultCodes) {
  EXPECT_EQ(Communicator_Intf::get_instance(4), nullptr);
  EXPECT_EQ(Communicator_Intf::get_instance(0), Communicator_Intf::get_instance(0));
  EXPECT_NE(Communicator_Intf::get_instance(3), nullptr);

  Communicator c;
  EXPECT_EQ(c.get_id(), 118u);
  EXPECT_EQ(c.shut_down(), ERROR_COMM_NOT_STARTED);
  EXPECT_EQ(c.start(nullptr), ERROR_COMM_NULL_START_PARAMS);
  qel_u16 p = free_port();
  struct Case {
    qel_u32 connections, port;
    qel_ret_t want;
  } refused[] = {{0, p, ERROR_COMM_INVALID_NUM_CONNECTIONS},
                 {10, p, ERROR_COMM_INVALID_NUM_CONNECTIONS},
                 {5, 0, ERROR_COMM_INVALID_LISTEN_PORT}};
  // Each row spoils one argument and keeps the other valid, so the code can only come from that
  // one. 10 connections are refused here while 9 are accepted below, which puts the upper limit at
  // 9.
  for (auto& k : refused) EXPECT_EQ(c.start(k.connections, k.port), k.want);
  EXPECT_FALSE(c.is_started());

  ASSERT_NE(start_on_free_port(c, 9), 0);
  EXPECT_TRUE(c.is_started());
  // The arguments are acceptable, so the refusal comes from the running state alone. It leaves
  // that state as it was, since the next shut_down still returns 0.
  EXPECT_EQ(c.start(5, 9998), ERROR_COMM_ALREADY_STARTED);
  EXPECT_EQ(c.shut_down(), 0u);
  EXPECT_FALSE(c.is_started());
  EXPECT_EQ(c.shut_down(), ERROR_COMM_NOT_STARTED);

  // The argument-object form, and a port taken by someone else.
  Communicator other;
  // Starting c again also shows that an object can be reused after shut_down. It holds the port
  // while other tries to bind it.
  qel_u16 taken = start_on_free_port(c, 5);
  Communicator_Start_Args args(5, taken);
  EXPECT_EQ(other.start(&args), ERROR_COMM_LINUX_SOCKET_BIND);
  EXPECT_FALSE(other.is_started());
  EXPECT_EQ(c.shut_down(), 0u);

  // Only the low 16 bits of the port are listened on: 65536 + p is p.
  qel_u16 low = 0;
  for (int i = 0; i < 20 && !low; i++) {
    qel_u16 q = free_port();
    // With q = 40000 the argument is 105536, whose low 16 bits are 40000 again. The later connect
    // to low proves that this port is the one listened on.
    if (c.start(5, 0x10000u + q) == 0) low = q;
  }
  ASSERT_NE(low, 0);
  int s = connect_to(low);
  EXPECT_GE(s, 0);
  if (s >= 0) close(s);
  EXPECT_EQ(c.shut_down(), 0u);
}

TEST(Communicator, ReceiveAndSendRefusals) {
  Communicator c;
  qel_byte buf[8];
  qel_u32 id = 0;
  // Starts nonzero, so the check for 0 after the table proves that receive wrote it.
  qel_i32 n = 7;
  EXPECT_EQ(c.receive(&id, buf, 8, &n, 0), ERROR_COMM_NOT_STARTED);
  EXPECT_EQ(c.send(1u, buf, 8, 0), ERROR_COMM_NOT_STARTED);
  ASSERT_NE(start_on_free_port(c, 5), 0);
  // The first five rows each break one argument and keep the others valid. The last two are valid
  // calls with no client connected: time-out 0 only polls, 100 waits, and both end with the same
  // code.
  struct Case {
    qel_u32* id;
    qel_byte* buf;
    qel_u32 len;
    qel_i32* n;
    qel_i32 timeout;
    qel_ret_t want;
  } cases[] = {
      {nullptr, buf, 8, &n, 0, ERROR_COMM_NULL_CONNECTION_ID},
      {&id, nullptr, 8, &n, 0, ERROR_COMM_NULL_RECEIVE_BUFFER},
      {&id, buf, 0, &n, 0, ERROR_COMM_ZERO_RECEIVE_BUFFER_LENGTH},
      {&id, buf, 8, nullptr, 0, ERROR_COMM_NULL_NUM_BYTES_RECEIVED},
      {&id, buf, 8, &n, -2, ERROR_COMM_INVALID_TIMEOUT_VALUE},
      {&id, buf, 8, &n, 0, ERROR_COMM_LINUX_SOCKET_NO_ACTIVE_SOCKET},
      {&id, buf, 8, &n, 100, ERROR_COMM_LINUX_SOCKET_NO_ACTIVE_SOCKET},
  };
  for (auto& k : cases) EXPECT_EQ(c.receive(k.id, k.buf, k.len, k.n, k.timeout), k.want);
  EXPECT_EQ(n, 0);  // the time-out leaves 0 received

  EXPECT_EQ(c.send(1u, nullptr, 8, 0), ERROR_COMM_NULL_SEND_BUFFER);
  EXPECT_EQ(c.send(1u, buf, 0, 0), ERROR_COMM_ZERO_NUM_BYTES_TO_SEND);
  EXPECT_EQ(c.send(12345u, buf, 8, 0), ERROR_COMM_EMPTY_SOCKET_LIST);
  Connection_Definition peer("127.0.0.1", 1);
  EXPECT_EQ(c.send(static_cast<Connection_Definition*>(nullptr), buf, 8, &id, 0),
            ERROR_COMM_NULL_CONDEF);
  EXPECT_EQ(c.send(&peer, buf, 8, nullptr, 0), ERROR_COMM_INVALID_INPUT);
  EXPECT_EQ(c.shut_down(), 0u);
}

TEST(Communicator, ServesNewConnectionsPeerCloseAndSendById) {
  Communicator c;
  qel_u16 port = start_on_free_port(c, 5);
  ASSERT_NE(port, 0);
  int a = -1, b = -1;
  // A connection accepted while receive waits is served by that same call.
  Received got = receive_from_late_client(c, port, "hello", &a);
  ASSERT_EQ(got.r, 0u);
  EXPECT_EQ(got.data, "hello");
  qel_u32 id_a = got.id;

  b = connect_to(port);
  ASSERT_GE(b, 0);
  // Connection a closes before the wait and b sends 100 ms into it. One receive call therefore has
  // to release a, keep waiting and still deliver the data of b.
  close(a);
  std::thread t2([&] {
    usleep(100000);
    send_all(b, "world");
  });
  // 257 switches on the info class, so the line about the released connection reaches the captured
  // stdout.
  eTraceDetailLevel = 257;
  testing::internal::CaptureStdout();
  got = receive(c, 5000);
  std::string trace = testing::internal::GetCapturedStdout();
  eTraceDetailLevel = 0;
  t2.join();
  ASSERT_EQ(got.r, 0u);
  EXPECT_EQ(got.data, "world");
  EXPECT_NE(trace.find("Connection " + std::to_string(id_a) + " closed, releasing resources"),
            std::string::npos)
      << trace;
  EXPECT_EQ(c.live_connections(), 1u);

  qel_u32 id_b = got.id;
  EXPECT_EQ(c.send(id_b, "r1", 0, 1000), ERROR_COMM_ZERO_NUM_BYTES_TO_SEND);
  // An unknown id gives the empty-list code even though b is still connected, so that code does
  // not prove that no connection is left.
  EXPECT_EQ(c.send(id_b + 1000, "xx", 2, 1000), ERROR_COMM_EMPTY_SOCKET_LIST);
  ASSERT_EQ(c.send(id_b, "r1", 2, 1000), 0u);
  char in[8] = {};
  EXPECT_EQ(recv(b, in, 2, MSG_WAITALL), 2);
  EXPECT_STREQ(in, "r1");
  close(b);
  EXPECT_EQ(c.shut_down(), 0u);
}

TEST(Communicator, LimitsConnectionsToTheNumberGiven) {
  Communicator c;
  qel_u16 port = start_on_free_port(c, 2);
  ASSERT_NE(port, 0);
  int s1 = connect_to(port), s2 = connect_to(port);
  ASSERT_GE(s1, 0);
  ASSERT_GE(s2, 0);
  // connect returns as soon as the kernel has completed the handshake, possibly before the accept
  // thread has counted the connection. Polls for up to one second (100 times 10 ms) until both
  // places are taken.
  for (int i = 0; i < 100 && c.live_connections() < 2; i++) usleep(10000);
  int s3 = connect_to(port);
  ASSERT_GE(s3, 0);
  char x;
  EXPECT_EQ(recv(s3, &x, 1, 0), 0);  // refused: closed at once
  // The refusal of s3 must leave the accepted connections usable.
  send_all(s2, "two");
  Received got = receive(c, 3000);
  EXPECT_EQ(got.r, 0u);
  EXPECT_EQ(got.data, "two");
  close(s1);
  close(s2);
  close(s3);
  EXPECT_EQ(c.shut_down(), 0u);
}

TEST(Communicator, RestartsCleanlyWhileClientsArrive) {
  Communicator c;
  // Repeating start and shut_down on one object lets the shutdown meet the accept thread at
  // different moments.
  for (int round = 0; round < 15; round++) {
    qel_u16 port = start_on_free_port(c, 5);
    ASSERT_NE(port, 0);
    int s = connect_to(port);
    // Shut down while the accept thread may be handing the connection over.
    EXPECT_EQ(c.shut_down(), 0u);
    if (s >= 0) close(s);
  }
}

TEST(Communicator, DescriptorZeroIsAValidDescriptor) {
  // Keeps the old descriptor 0 under another number. Once 0 is closed it is the lowest free one,
  // and the next descriptor created gets it.
  int saved = dup(0);
  ASSERT_GE(saved, 0);
  close(0);
  {
    Communicator c;  // its wake-up pipe now reads on descriptor 0
    qel_u16 port = start_on_free_port(c, 5);
    ASSERT_NE(port, 0);
    int a = -1;
    Received got = receive_from_late_client(c, port, "zero", &a);
    EXPECT_EQ(got.r, 0u);
    EXPECT_EQ(got.data, "zero");
    close(a);
    c.shut_down();
  }
  // Runs after the block has destroyed c. dup2 replaces whatever is open at 0, so no living object
  // may still be using that number.
  dup2(saved, 0);
  close(saved);
}

TEST(Communicator, SendsToAPeerByAddress) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  Communicator c;
  ASSERT_NE(start_on_free_port(c, 5), 0);
  Connection_Definition peer("127.0.0.1", ntohs(sa.sin_port));
  qel_u32 id = 0;
  // Sending by address opens the connection, delivers the bytes and stores the new connection's
  // id. accept can follow later because the kernel completes the handshake from the listen
  // backlog.
  ASSERT_EQ(c.send(&peer, "out", 3, &id, 1000), 0u);
  int in = accept(l, nullptr, nullptr);
  char buf[4] = {};
  EXPECT_EQ(recv(in, buf, 3, MSG_WAITALL), 3);
  EXPECT_STREQ(buf, "out");
  ASSERT_EQ(c.send(id, "again", 5, 1000), 0u);  // the same connection, by id
  char buf2[6] = {};
  EXPECT_EQ(recv(in, buf2, 5, MSG_WAITALL), 5);
  EXPECT_STREQ(buf2, "again");
  Connection_Definition closed("127.0.0.2", free_port());
  EXPECT_EQ(c.send(&closed, "x", 1, &id, 1000), ERROR_COMM_LINUX_SOCKET_CONNECT);
  close(in);
  close(l);
  EXPECT_EQ(c.shut_down(), 0u);
}

TEST(LinuxSocket, WaitsListensConnectsAndReceives) {
  Qel_Linux_Socket l;
  qel_u16 port = listen_on_free_port(l);
  ASSERT_NE(port, 0);
  EXPECT_EQ(l.get_state(), TCP_SKT_LISTENING);
  Qel_Linux_Socket second;
  EXPECT_EQ(second.listen(port, 5), ERROR_COMM_LINUX_SOCKET_BIND);
  second.close();

  Double_Linklist list;
  Tcp_Socket* ready = nullptr;
  // An empty list has its own code; a list holding only an idle listener gives the
  // no-active-socket code instead.
  EXPECT_EQ(l.select(&list, &ready, 0, 1, 0, 1), ERROR_COMM_EMPTY_SOCKET_LIST);
  list.add(&l);
  EXPECT_EQ(l.select(&list, &ready, 0, 1, 0, 1), ERROR_COMM_LINUX_SOCKET_NO_ACTIVE_SOCKET);
  int peer = connect_to(port);
  // A connection waiting to be accepted makes the listener readable, so select returns the
  // listener itself in ready.
  EXPECT_EQ(l.select(&list, &ready, 2000, 1, 0, 1), 0u);
  EXPECT_EQ(ready, &l);
  Tcp_Socket* accepted = nullptr;
  Qel_String addr;
  ASSERT_EQ(l.accept(&accepted, &addr), 0u);
  // accept hands out a new socket object that the caller owns; the unique_ptr deletes it at the
  // end of the test.
  std::unique_ptr<Tcp_Socket> conn(accepted);
  EXPECT_STREQ(addr.ToCharPointer(), "127.0.0.1");
  EXPECT_EQ(conn->get_state(), TCP_SKT_CONNECTED);
  // At this level an empty send succeeds, whereas Communicator::send refuses a length of zero.
  EXPECT_EQ(conn->send("x", 0), 0u);

  close(peer);
  qel_byte buf[4];
  qel_i32 n = 9;
  // The peer's orderly close is reported as a result code of its own, and n is reset from 9 to 0.
  EXPECT_EQ(conn->receive(buf, 4, &n, 1000), ERROR_COMM_LINUX_SOCKET_TERMINATED);
  EXPECT_EQ(n, 0);
  conn->close();
  list.clear();
  l.close();

  Qel_Linux_Socket out;
  Qel_String there("127.0.0.1", 0);
  EXPECT_EQ(out.connect(&there, free_port()), ERROR_COMM_LINUX_SOCKET_CONNECT);
  EXPECT_EQ(out.get_state(), TCP_SKT_CONNECT_FAILED);
  out.close();
  EXPECT_EQ(out.get_state(), TCP_SKT_CLOSED);
}

TEST(LinuxSocket, SendDeliversEverythingAndSurvivesAVanishedPeer) {
  Qel_Linux_Socket l;
  qel_u16 port = listen_on_free_port(l);
  ASSERT_NE(port, 0);
  const size_t big = 4 << 20;  // far beyond the socket buffers
  std::vector<qel_byte> data(big, 'd');
  // Round 0 has a peer that reads everything, round 1 a peer that is already gone. Both use the
  // same listener.
  for (int round = 0; round < 2; round++) {
    int peer = connect_to(port);
    ASSERT_GE(peer, 0);
    Double_Linklist list;
    list.add(&l);
    Tcp_Socket* ready = nullptr;
    ASSERT_EQ(l.select(&list, &ready, 2000, 1, 0, 1), 0u);
    // The list is local to the round while l is reused, and a node that is still linked cannot be
    // added to the next round's list.
    list.clear();
    Tcp_Socket* accepted = nullptr;
    ASSERT_EQ(l.accept(&accepted, nullptr), 0u);
    std::unique_ptr<Tcp_Socket> conn(accepted);
    std::atomic<size_t> got{0};
    // The reader must run beside the send: 4 MiB exceed what the buffers hold, so without it the
    // send could not finish. In round 1 the thread has nothing to do.
    std::thread reader([&] {
      char buf[65536];
      if (round == 0) {
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
        close(peer);
      }
    });
    if (round == 1) {
      // Gone before the send: the first bytes still leave, the peer answers
      // with a reset, and the next write meets a broken pipe.
      close(peer);
      usleep(20000);
    }
    qel_ret_t r = conn->send(data.data(), static_cast<qel_i32>(big), 10000);
    if (round == 0) {
      EXPECT_EQ(r, 0u);
      // Closing ends the reader's recv loop with 0. If the join came first, the reader would sit
      // out its three-second receive time-out.
      conn->close();
    } else {
      EXPECT_EQ(r, ERROR_COMM_LINUX_SOCKET_SEND);  // and no SIGPIPE
      EXPECT_EQ(conn->get_state(), TCP_SKT_CLOSED);
    }
    reader.join();
    if (round == 0) {
      EXPECT_EQ(got.load(), big);
    }
  }
  l.close();
}

// A send on a socket without descriptor fails at once, whatever errno held
// before (here a stale EINTR). Run in a child, so a send that never returns
// fails the test instead of hanging it.
TEST(LinuxSocket, SendWithoutDescriptorFailsAtOnce) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Qel_Linux_Socket s;
    const qel_byte data[4] = {1, 2, 3, 4};
    errno = EINTR;
    // _exit leaves without running the exit handlers and stdio flushes inherited from the parent.
    // The status carries the verdict: 0 only for the expected code.
    _exit(s.send(data, 4, -1) == ERROR_COMM_LINUX_SOCKET_SEND ? 0 : 1);
  }
  // A pidfd becomes readable when its process ends, which gives poll a time limit that waitpid
  // does not have.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd p{pidfd, POLLIN, 0};
  bool ended = poll(&p, 1, gw::Scaled(10000)) == 1;
  close(pidfd);
  // The child has not been reaped yet, so its pid still belongs to it and the signal cannot hit
  // another process.
  if (!ended) gw::SignalChild(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(ended) << "send did not return";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A connection that would land beyond the select sets is closed at once, and
// the listener goes on accepting once low descriptors are free again.
TEST(LinuxSocket, RefusesDescriptorsBeyondTheSelectSet) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The soft limit can be raised only up to the hard one. With an FD_SETSIZE of 1024 the test
  // needs room for 1040 descriptors.
  if (old.rlim_max < FD_SETSIZE + 16) GTEST_SKIP() << "descriptor limit too low";
  rlimit wide = old;
  wide.rlim_cur = FD_SETSIZE + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
  Qel_Linux_Socket l;
  qel_u16 port = listen_on_free_port(l);
  ASSERT_NE(port, 0);
  int peer = connect_to(port);
  ASSERT_GE(peer, 0);
  // Every free descriptor below the set's size taken: accept gets a high one.
  std::vector<int> fillers;
  // open returns the lowest free number, so the loop fills every gap. With a set size of 1024 the
  // first descriptor past it is 1024; closing that one leaves it as the next number accept will
  // get.
  for (;;) {
    int d = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (d < 0) break;
    if (d >= FD_SETSIZE) {
      close(d);
      break;
    }
    fillers.push_back(d);
  }
  // A non-null start value proves that the refused accept itself sets the pointer to null.
  Tcp_Socket* accepted = reinterpret_cast<Tcp_Socket*>(&l);
  qel_ret_t r = l.accept(&accepted, nullptr);
  int err = l.last_errno();
  // Frees the low descriptors before the second accept, which needs one to succeed.
  for (int d : fillers) close(d);
  EXPECT_EQ(r, ERROR_COMM_LINUX_SOCKET_ACCEPT);
  EXPECT_EQ(accepted, nullptr);
  EXPECT_EQ(err, EMFILE);
  char x;
  EXPECT_EQ(recv(peer, &x, 1, 0), 0);  // the refused connection was closed
  close(peer);

  int next = connect_to(port);
  ASSERT_GE(next, 0);
  ASSERT_EQ(l.accept(&accepted, nullptr), 0u);
  std::unique_ptr<Tcp_Socket> conn(accepted);
  EXPECT_EQ(conn->get_state(), TCP_SKT_CONNECTED);
  conn->close();
  close(next);
  l.close();
  // The limit applies to the whole process, so later tests would otherwise run with the raised
  // one.
  setrlimit(RLIMIT_NOFILE, &old);
}

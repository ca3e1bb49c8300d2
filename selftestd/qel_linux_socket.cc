#include "qel_linux_socket.h"
#include "qel_thread.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const qel_u32 M = QEL_MOD_COMM;
// The daemon leaves its task name empty.
const char kTask[] = "";

// Recorded only: SIGTERM is there to interrupt a wait.
volatile sig_atomic_t g_terminate = 0;

void on_sigterm(int) { g_terminate = 1; }

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

unsigned long addr_of(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

Qel_Linux_Socket::Qel_Linux_Socket() {
  QEL_TRACE(M, "Qel_Linux_Socket::Qel_Linux_Socket()");
}

Qel_Linux_Socket::~Qel_Linux_Socket() {
  QEL_TRACE(M, "virtual Qel_Linux_Socket::~Qel_Linux_Socket()");
}

enum_tcp_skt_state Qel_Linux_Socket::get_state() {
  QEL_TRACE(M, "virtual enum_tcp_skt_state Qel_Linux_Socket::get_state()");
  return m_state;
}

qel_ret_t Qel_Linux_Socket::set_fd(qel_u16 descriptor) {
  QEL_TRACE(M, "qel_ret_t Qel_Linux_Socket::set_fd(qel_u16)");
  m_state = TCP_SKT_CONNECTED;
  m_fd = descriptor;
  return 0;
}

qel_ret_t Qel_Linux_Socket::open() {
  QEL_TRACE(M, "virtual qel_ret_t Qel_Linux_Socket::open()");
  if (m_state != TCP_SKT_CLOSED) {
    qel_ret_t r = close();
    if (r) return r;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    m_errno = e;
    qel_err(M, ERROR_COMM_LINUX_SOCKET_CREATE, "OS socket creation failed with error: %d code", e);
    return ERROR_COMM_LINUX_SOCKET_CREATE;
  }
  m_fd = fd;
  qel_debug(M, "Qel_Linux_Socket 0x%lx descriptor: %d open, task: %s", addr_of(this), m_fd,
            kTask);
  qel_ret_t result = 0;
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) != 0) {
    qel_err(M, ERROR_COMM_SOCKET_OPTION, "FIONBIO call failed!");
    result = ERROR_COMM_SOCKET_OPTION;
  }
  int size = 65536;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    qel_err(M, ERROR_COMM_SOCKET_OPTION, "Tx buffer can not be set to %d bytes", size);
    result = ERROR_COMM_SOCKET_OPTION;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    qel_err(M, ERROR_COMM_SOCKET_OPTION, "Rx buf can not be set to %d bytes", size);
    result = ERROR_COMM_SOCKET_OPTION;
  }
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    qel_err(M, ERROR_COMM_SOCKET_OPTION, "Socket option for no delay failed");
    return ERROR_COMM_SOCKET_OPTION;
  }
  return result;
}

qel_ret_t Qel_Linux_Socket::close() {
  QEL_TRACE(M, "virtual qel_ret_t Qel_Linux_Socket::close()");
  qel_ret_t result = 0;
  qel_i32 old = m_fd;
  if (has_fd()) {
    ::shutdown(m_fd, SHUT_RDWR);
    if (::close(m_fd) != 0) {
      m_errno = errno;
      qel_err(M, ERROR_COMM_LINUX_SOCKET_CLOSE, "ERROR_COMM_LINUX_SOCKET_CLOSE");
      result = ERROR_COMM_LINUX_SOCKET_CLOSE;
    }
  }
  qel_debug(M, "Qel_Linux_Socket 0x%lx descriptor: %d close, task: %s", addr_of(this), old,
            kTask);
  m_state = TCP_SKT_CLOSED;
  m_fd = kNoDescriptor;
  return result;
}

qel_ret_t Qel_Linux_Socket::listen(qel_u16 port, qel_u16 backlog) {
  QEL_TRACE(M, "virtual qel_ret_t Qel_Linux_Socket::listen(qel_u16, qel_u16)");
  if (!has_fd()) {
    qel_ret_t r = open();
    if (r && !has_fd()) return r;
  }
  qel_debug(M, "Qel_Linux_Socket 0x%lx descriptor: %d listen, task: %s", addr_of(this), m_fd,
            kTask);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    m_errno = errno;
    qel_err(M, ERROR_COMM_LINUX_SOCKET_BIND, "ERROR_COMM_LINUX_SOCKET_BIND");
    return ERROR_COMM_LINUX_SOCKET_BIND;
  }
  if (::listen(m_fd, backlog) != 0) {
    m_errno = errno;
    qel_err(M, ERROR_COMM_LINUX_SOCKET_LISTEN, "ERROR_COMM_LINUX_SOCKET_LISTEN");
    return ERROR_COMM_LINUX_SOCKET_LISTEN;
  }
  m_state = TCP_SKT_LISTENING;
  return 0;
}

qel_ret_t Qel_Linux_Socket::connect(const Qel_String* address, qel_u16 port) {
  QEL_TRACE(M, "virtual qel_ret_t Qel_Linux_Socket::connect(const string*, qel_u16)");
  if (!address) return ERROR_COMM_INVALID_INPUT;
  if (!has_fd()) {
    qel_ret_t r = open();
    if (r && !has_fd()) return r;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Only a dotted address that fits the remote address field is taken.
  if (address->length() >= sizeof m_remote ||
      inet_pton(AF_INET, address->ToCharPointer(), &sa.sin_addr) != 1) {
    qel_err(M, ERROR_COMM_LINUX_SOCKET_CONNECT, "ERROR_COMM_LINUX_SOCKET_CONNECT %d", EINVAL);
    m_state = TCP_SKT_CONNECT_FAILED;
    return ERROR_COMM_LINUX_SOCKET_CONNECT;
  }
  for (int attempt = 0; attempt < 6; attempt++) {
    int rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    int e = rc == 0 ? 0 : errno;
    if (rc == 0 || e == EISCONN) {
      qel_sleep_ms(50);
      m_state = TCP_SKT_CONNECTED;
      std::snprintf(m_remote, sizeof m_remote, "%s", address->ToCharPointer());
      return 0;
    }
    if (e != EALREADY && e != EINPROGRESS && e != EINTR) {
      m_errno = e;
      qel_err(M, ERROR_COMM_LINUX_SOCKET_CONNECT, "ERROR_COMM_LINUX_SOCKET_CONNECT %d", e);
      m_state = TCP_SKT_CONNECT_FAILED;
      return ERROR_COMM_LINUX_SOCKET_CONNECT;
    }
    qel_sleep_ms(50);
  }
  qel_err(M, ERROR_COMM_LINUX_SOCKET_CONNECT, "ERROR_COMM_LINUX_SOCKET_CONNECT");
  m_state = TCP_SKT_CONNECT_FAILED;
  return ERROR_COMM_LINUX_SOCKET_CONNECT;
}

qel_ret_t Qel_Linux_Socket::accept(Tcp_Socket** new_socket, Qel_String* peer_address) {
  QEL_TRACE(M, "virtual qel_ret_t Qel_Linux_Socket::accept(Tcp_Socket**, Qel_String*)");
  if (new_socket) *new_socket = nullptr;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    m_errno = errno;
    qel_err(M, ERROR_COMM_LINUX_SOCKET_ACCEPT, "Socket accept call failed with error: %d", fd);
    return ERROR_COMM_LINUX_SOCKET_ACCEPT;
  }
  // Beyond the descriptor sets a connection could never be waited on.
  if (fd >= FD_SETSIZE || !new_socket) {
    ::close(fd);
    m_errno = EMFILE;
    qel_err(M, ERROR_COMM_LINUX_SOCKET_ACCEPT, "Socket accept call failed with error: %d", -1);
    return ERROR_COMM_LINUX_SOCKET_ACCEPT;
  }
  auto* s = new (std::nothrow) Qel_Linux_Socket();
  if (!s) {
    ::close(fd);
    qel_err(M, ERROR_COMM_NO_MEMORY_FOR_SOCKET, "No memory left for new socket obj creation!");
    return ERROR_COMM_NO_MEMORY_FOR_SOCKET;
  }
  qel_debug(M, "\nAssigning data socket with descriptor %d task: %s", fd, kTask);
  s->set_fd(static_cast<qel_u16>(fd));
  *new_socket = s;
  if (peer_address) {
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    *peer_address = Qel_String(text, 0);
  }
  return 0;
}

qel_ret_t Qel_Linux_Socket::send(const qel_byte* data, qel_i32 length) {
  QEL_TRACE(M, "virtual qel_ret_t Qel_Linux_Socket::send(const qel_byte*, qel_i32)");
  return send(data, length, -1);
}

qel_ret_t Qel_Linux_Socket::send(const qel_byte* data, qel_i32 length, qel_i32 timeout_ms) {
  QEL_TRACE(M, "virtual qel_ret_t Qel_Linux_Socket::send(const qel_byte*, qel_i32, qel_i32)");
  if (length <= 0) return 0;
  // Every byte goes out or the send fails: a peer that went away must not
  // raise SIGPIPE, and a peer that stops reading must not stall us for ever.
  long long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
  qel_i32 done = 0;
  while (done < length) {
    int wait = -1;
    if (deadline >= 0) {
      long long left = deadline - now_ms();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    // Without a descriptor there is nothing to wait on (errno may still
    // hold an old EINTR, which must not make this loop for ever).
    if (!has_fd()) {
      m_errno = EBADF;
      break;
    }
    pollfd p{m_fd, POLLOUT, 0};
    int pr = ::poll(&p, 1, wait);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      m_errno = pr == 0 ? ETIMEDOUT : errno;
      break;
    }
    ssize_t n = ::send(m_fd, data + done, static_cast<size_t>(length - done),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<qel_i32>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    m_errno = n < 0 ? errno : EPIPE;
    break;
  }
  if (done == length) return 0;
  qel_err(M, ERROR_COMM_LINUX_SOCKET_SEND, "ERROR_COMM_LINUX_SOCKET_SEND");
  close();
  return ERROR_COMM_LINUX_SOCKET_SEND;
}

qel_ret_t Qel_Linux_Socket::receive(qel_byte* buffer, qel_i32 size, qel_i32* received) {
  QEL_TRACE(M, "virtual qel_ret_t Qel_Linux_Socket::receive(qel_byte*, qel_i32, qel_i32*)");
  return receive(buffer, size, received, -1);
}

qel_ret_t Qel_Linux_Socket::receive(qel_byte* buffer, qel_i32 size, qel_i32* received,
                                    qel_i32 timeout_ms) {
  QEL_TRACE(M,
            "virtual qel_ret_t Qel_Linux_Socket::receive(qel_byte*, qel_i32, qel_i32*, qel_i32)");
  if (!has_fd()) {
    close();
    return ERROR_COMM_LINUX_SOCKET_NOT_OPEN;
  }
  if (size <= 0 || !buffer || !received) return ERROR_COMM_LINUX_SOCKET_ZERO_BUFFER;
  qel_ret_t result = 0;
  timeval tv{};
  if (timeout_ms < 0) {
    tv.tv_sec = 1000;
  } else {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  if (setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    qel_err(M, ERROR_COMM_LINUX_SOCKET_CREATE, "ERROR_COMM_LINUX_SOCKET_CREATE");
    result = ERROR_COMM_LINUX_SOCKET_CREATE;
  }
  *received = 0;
  ssize_t n;
  do {
    n = ::recv(m_fd, buffer, static_cast<size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    qel_err(M, ERROR_COMM_LINUX_SOCKET_TERMINATED, "ERROR_COMM_LINUX_SOCKET_TERMINATED");
    return ERROR_COMM_LINUX_SOCKET_TERMINATED;
  }
  if (n < 0) {
    m_errno = errno;
    qel_err(M, ERROR_COMM_LINUX_SOCKET_RECEIVE, "ERROR_COMM_LINUX_SOCKET_RECEIVE");
    return ERROR_COMM_LINUX_SOCKET_RECEIVE;
  }
  *received = static_cast<qel_i32>(n);
  return result;
}

qel_ret_t Qel_Linux_Socket::select(Double_Linklist* sockets, Tcp_Socket** ready,
                                   qel_i32 timeout_ms, qel_bool read, qel_bool write,
                                   qel_bool error) {
  QEL_TRACE(M,
            "virtual qel_ret_t Qel_Linux_Socket::select(Double_Linklist*, Tcp_Socket**, qel_i32, "
            "qel_bool, qel_bool, qel_bool)");
  // SIGTERM may only interrupt a wait; it never ends the process.
  struct sigaction sa{};
  sa.sa_handler = on_sigterm;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0) {
    std::perror("sigaction");
    return QEL_SELECT_SIGNAL_SETUP;
  }
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &block, &old) != 0) {
    std::perror("sigprocmask");
    return QEL_SELECT_SIGNAL_SETUP;
  }
  if (!sockets || sockets->get_count() == 0) return ERROR_COMM_EMPTY_SOCKET_LIST;
  fd_set rs, ws, es;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_ZERO(&es);
  int maxfd = -1;
  Double_Linklist_Node* n = sockets->get_first();
  for (qel_u32 i = 0; n && i < sockets->get_count(); i++, n = n->get_next()) {
    auto* s = dynamic_cast<Qel_Linux_Socket*>(n);
    if (!s || !s->has_fd() || s->m_fd >= FD_SETSIZE) continue;
    if (read) FD_SET(s->m_fd, &rs);
    if (write) FD_SET(s->m_fd, &ws);
    if (error) FD_SET(s->m_fd, &es);
    if (s->m_fd > maxfd) maxfd = s->m_fd;
  }
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout_ms >= 0) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = (timeout_ms % 1000) * 1000000L;
    tsp = &ts;
  }
  int rc = ::pselect(maxfd + 1, read ? &rs : nullptr, write ? &ws : nullptr,
                     error ? &es : nullptr, tsp, &old);
  if (rc < 0) {
    int e = errno;
    m_errno = e;
    qel_err(M, ERROR_COMM_LINUX_SOCKET_SELECT, "ERROR_COMM_LINUX_SOCKET_SELECT");
    switch (e) {
      case EBADF: std::printf("qlog: ERROR IN Qel_Linux_Socket: Invalid descriptor in select\n"); break;
      case EINTR: std::printf("qlog: ERROR IN Qel_Linux_Socket: Signal caught in select \n"); break;
      case ENOMEM: std::printf("qlog: ERROR IN Qel_Linux_Socket: No memory in select\n"); break;
      case EINVAL: std::printf("qlog: ERROR IN Qel_Linux_Socket: Timeout is invalid in select\n"); break;
      default: std::printf("qlog: ERROR IN Qel_Linux_Socket: UNDEFINED ERROR CODE %d\n", e); break;
    }
    std::fflush(stdout);
    qel_err(M, ERROR_COMM_LINUX_SOCKET_NEGATIVE_NUM_ACTIVE_SOCKET,
            "ERROR_COMM_LINUX_SOCKET_NEGATIVE_NUM_ACTIVE_SOCKET");
    return ERROR_COMM_LINUX_SOCKET_NEGATIVE_NUM_ACTIVE_SOCKET;
  }
  if (rc == 0) {
    qel_err(M, ERROR_COMM_LINUX_SOCKET_NO_ACTIVE_SOCKET, "ERROR_COMM_LINUX_SOCKET_NO_ACTIVE_SOCKET");
    return ERROR_COMM_LINUX_SOCKET_NO_ACTIVE_SOCKET;
  }
  n = sockets->get_first();
  for (qel_u32 i = 0; n && i < sockets->get_count(); i++, n = n->get_next()) {
    auto* s = dynamic_cast<Qel_Linux_Socket*>(n);
    if (!s || !s->has_fd() || s->m_fd >= FD_SETSIZE) continue;
    if ((read && FD_ISSET(s->m_fd, &rs)) || (write && FD_ISSET(s->m_fd, &ws)) ||
        (error && FD_ISSET(s->m_fd, &es))) {
      if (ready) *ready = s;
      return 0;
    }
  }
  qel_err(M, ERROR_COMM_LINUX_SOCKET_SELECT, "ERROR_COMM_LINUX_SOCKET_SELECT");
  return ERROR_COMM_LINUX_SOCKET_SELECT;
}

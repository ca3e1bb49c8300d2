// ACS transport: the URL state the session reads and the URL parser.
#include "comm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <resolv.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dl_conf.h"
#include "event.h"
#include "global_res.h"
#include "gw/sessionlock.h"
#include "http.h"
#include "init.h"
#include "logger.h"
#include "qbuf.h"

// Runs the TCP connection of one ACS session at a time. start_comm waits for the previous
// transport to be torn down, takes the session lock, resolves the URL, connects and starts two
// threads that move qbufs between the socket and the shared lists. stop_flag ends both threads,
// and either of them may set it. stop_transport wakes and joins them before teardown closes the
// socket, returns the buffers and lets the next start proceed. A failed start schedules a retry
// with a randomized, growing wait.
int conn_mode_flag;
int no_port_flag;
char g_acs_name[HOST_TEXT];
char acs_ip[HOST_TEXT];
char http_port[PORT_TEXT];
char acs_path[PATH_URL_TEXT];
std::atomic<int> retry_interval{0};
int sockfd = -1;
std::atomic<int> stop_flag{0};

namespace {

constexpr char kLogSource[] = "comm";

}  // namespace

int dev_get_acs_ip_path(const char *url, char *host, char *ip, char *port, char *path, int *scheme,
                        int want_host, int *no_port) {
  UrlParts u;
  if (!split_url(url, &u)) return -1;
  *scheme = u.scheme;
  *no_port = u.no_port ? 1 : 0;
  res_init();
  // Makes the resolver query over TCP. It has to follow res_init, which sets the options afresh.
  _res.options |= RES_USEVC;
  const std::string &name = u.name, &port_text = u.port, &path_text = u.path;
  if (want_host) std::memcpy(host, name.c_str(), name.size() + 1);

  addrinfo hints{};
  // IPv4 only, which the sockaddr_in cast and the INET socket in init_comm depend on.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) {
    if (u.has_path)
      AGENT_LOG(KIND_ERR, MOD_COMM, "gethostname unsuccessfully.\n");
    else
      AGENT_LOG(KIND_ERR, MOD_COMM, "gethostbyname unsuccessfully.\n");
    return -1;
  }
  // Copied out because freeaddrinfo releases the memory it lies in.
  const in_addr addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  if (!inet_ntop(AF_INET, &addr, ip, HOST_TEXT)) return -1;
  std::memcpy(port, port_text.c_str(), port_text.size() + 1);
  std::memcpy(path, path_text.c_str(), path_text.size() + 1);
  if (want_host) AGENT_LOG(KIND_DEBUG, MOD_COMM, "The acs name is %s\n", host);
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "The acs ip is %s\n", ip);
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "The acs port is %s\n", port);
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "The acs path is %s\n", path);
  return 0;
}

namespace {

// The range holds 100 ports, all below 1024, so binding one normally needs privilege on Linux.
constexpr int kFirstLocalPort = 651;
constexpr int kLastLocalPort = 750;
constexpr int kConnectWait = 30;
constexpr int kFirstRecvWait = 60;
constexpr int kSendWait = 30;
// Counts the first long wait too: up to four polls of 100 ms follow it for the rest of a message.
constexpr int kRecvCalls = 5;

pthread_t p_recv;
pthread_t p_send;
bool threads_running = false;
// Negative means no placement; start_comm sets it to the CPU it is running on.
int session_cpu = -1;
unsigned retry_draws = 0;

void sem_wait_intr(sem_t *s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

bool set_nonblocking(int sock, int on) { return ioctl(sock, FIONBIO, &on) == 0; }

// Length of a complete HTTP message at the start of text, 0 while it is
// incomplete: the header block and Content-Length bytes, or the last chunk.
bool message_complete(const char *text, size_t len) {
  const char *end = static_cast<const char *>(memmem(text, len, "\r\n\r\n", 4));
  if (!end) return false;
  size_t head = size_t(end - text) + 4;
  std::string h(text, head);
  for (char &c : h) c = char(tolower(static_cast<unsigned char>(c)));
  size_t cl = h.find("\ncontent-length:");
  // The search starts two bytes before the body so that the line end closing the headers can
  // precede a last chunk that comes first, as in an empty chunked body.
  if (h.find("\ntransfer-encoding:") != std::string::npos && h.find("chunked") != std::string::npos)
    return memmem(text + head - 2, len - head + 2, "\r\n0\r\n", 5) != nullptr &&
           len >= 4 && std::memcmp(text + len - 4, "\r\n\r\n", 4) == 0;
  // Without a length or chunking, the message counts as whole once its headers have ended.
  if (cl == std::string::npos) return true;
  // 16 is the length of "\ncontent-length:". With 120 bytes of headers and a length of 30, the
  // message is complete at 150 bytes.
  long n = std::atol(h.c_str() + cl + 16);
  return n <= 0 || len - head >= size_t(n);
}

// Called while no transport thread runs: before they start, or after they were joined.
void return_queued_buffers() {
  while (send_qbuf_list.move(&send_qbuf_list, &empty_qbuf_list) == 0) {
  }
  while (recv_qbuf_list.move(&recv_qbuf_list, &empty_qbuf_list) == 0) {
  }
}

void *func_recv(void *) {
  qbuf *b = nullptr;
  while (!stop_flag) {
    // A buffer not yet handed on is kept in b, so the exit path can give it back.
    if (!b) b = empty_qbuf_list.get(&empty_qbuf_list);
    if (!b) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "get qbuf from empty_qbuf_head failure.\n");
      // Waits up to a second in short steps, so that a stop is noticed quickly.
      for (int i = 0; i < 10 && !stop_flag; i++) usleep(100000);
      continue;
    }
    char *data = b->get_data(b);
    data[0] = '\0';
    int total = 0;
    // One byte is held back for the NUL that sock_recv writes after the data.
    int r = sock_recv(sockfd, data, QBUF_SIZE - 1, kFirstRecvWait);
    if (r <= 0) {
      // Of the failures here, just a timeout in a session that is not already stopping asks for a
      // retry. A closed connection or a socket error simply ends the thread.
      if (r == -4 && !stop_flag) {
        AGENT_LOG(KIND_ERR, MOD_COMM, "timeout after sock_recv\n");
        post_retry();
      }
      stop_flag = 1;
      break;
    }
    total = r;
    // The tail polls end as soon as the message is whole.
    for (int call = 1; call < kRecvCalls && !stop_flag; call++) {
      if (message_complete(data, size_t(total)) || total >= QBUF_SIZE - 1) break;
      r = sock_recv(sockfd, data + total, QBUF_SIZE - 1 - total, 0);
      if (r > 0) total += r;
    }
    // Queued before the post, so whoever SEM_RECV wakes finds the message.
    recv_qbuf_list.put(&recv_qbuf_list, b);
    b = nullptr;
    sem_post(&SEM_RECV);
  }
  if (b) empty_qbuf_list.put(&empty_qbuf_list, b);
  // This last post has no message behind it; it wakes a waiter so that it can notice the end of
  // the session.
  sem_post(&SEM_RECV);
  return nullptr;
}

void *func_send(void *) {
  while (!stop_flag) {
    sem_wait_intr(&SEM_SEND);
    qbuf *b = send_qbuf_list.get(&send_qbuf_list);
    // stop_transport posts SEM_SEND without queueing anything, so an empty list means stop.
    if (!b) {
      stop_flag = 1;
      break;
    }
    const char *text = b->get_data(b);
    // An empty text is a stop request as well and is not sent.
    if (!text[0] || stop_flag) {
      stop_flag = 1;
    } else if (sock_send(sockfd, text, kSendWait) != 0) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "send data error.\n");
      stop_flag = 1;
      shutdown(sockfd, SHUT_RDWR);  // wakes p_recv
    }
    // The buffer goes back whether it was sent, failed or was dropped.
    empty_qbuf_list.put(&empty_qbuf_list, b);
  }
  return nullptr;
}

void log_create_failure(const char *thread, int err) {
  if (err == EAGAIN)
    AGENT_LOG(KIND_ERR, MOD_COMM, "pthread_create(%s) failure, show cause: ? too much thread numbers.\n", thread);
  else if (err == EINVAL)
    AGENT_LOG(KIND_ERR, MOD_COMM, "pthread_create(%s) failure, show cause: ? thread id illegality.\n", thread);
  else
    AGENT_LOG(KIND_ERR, MOD_COMM, "pthread_create(%s) failure, show cause: ? unknown.\n", thread);
}

// Both transport threads are joinable: the handler joins them when the
// session ends, so no thread is ever signalled after it ended.
int start_thread() {
  pthread_attr_t attr;
  bool have_attr = pthread_attr_init(&attr) == 0;
  if (have_attr) session_thread_attr(&attr);
  int rc = create_session_thread(&p_recv, have_attr ? &attr : nullptr, func_recv);
  if (rc != 0) {
    if (have_attr) pthread_attr_destroy(&attr);
    log_create_failure("p_recv", rc);
    return -1;
  }
  rc = create_session_thread(&p_send, have_attr ? &attr : nullptr, func_send);
  if (have_attr) pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_create_failure("p_send", rc);
    // p_recv is already running and may be waiting in select. The flag and the shutdown make it
    // leave, and the join must finish before teardown closes the socket.
    stop_flag = 1;
    shutdown(sockfd, SHUT_RDWR);
    pthread_join(p_recv, nullptr);
    return -1;
  }
  // Set once both threads exist, since stop_transport joins both.
  threads_running = true;
  return 0;
}

void teardown() {
  // Runs after the joins; otherwise a thread could use a descriptor number already given to
  // another file.
  if (sockfd >= 0) close(sockfd);
  sockfd = -1;
  return_queued_buffers();
  // Every buffer is back before the next session may take one.
  empty_qbuf_list.display(&empty_qbuf_list);
  // Releases the wait at the top of the next start_comm, so each successful wait there needs one
  // teardown.
  sem_post(&SEM_CONNECTED);
}

}  // namespace

// Returns the byte count, 0 when the peer closed or there is no room, -4 on timeout, and -1 or -3
// on other failures. buf must hold room + 1 bytes, because a NUL is added after the data.
int sock_recv(int sock, char *buf, int room, int wait_s) {
  if (room <= 0) return 0;
  struct timeval tv {};
  if (wait_s > 0)
    tv.tv_sec = wait_s;
  else
    tv.tv_usec = 100000;
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(sock, &rd);
  int rc;
  // On Linux select leaves the remaining time in tv, so an interrupted wait continues rather than
  // starting again.
  do {
    rc = select(sock + 1, &rd, nullptr, nullptr, &tv);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return -4;
  if (!FD_ISSET(sock, &rd)) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "FD_ISSET error\n");
    return -3;
  }
  ssize_t n;
  do {
    n = recv(sock, buf, size_t(room), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  buf[n] = '\0';
  return int(n);
}

int sock_send(int sock, const char *text, int wait_s) {
  size_t len = std::strlen(text), done = 0;
  // send may take just part of the text, so the loop goes on from done. The wait starts anew each
  // time round: wait_s limits a stall, not the whole transfer.
  while (done < len) {
    struct timeval tv {};
    tv.tv_sec = wait_s;
    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(sock, &wr);
    int rc = select(sock + 1, nullptr, &wr, nullptr, &tv);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "send timeout\n");
      return -4;
    }
    if (!FD_ISSET(sock, &wr)) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "FD_ISSET error\n");
      return -3;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process.
    ssize_t n = send(sock, text + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "send failed\n");
      return -4;
    }
    done += size_t(n);
  }
  return 0;
}

int init_socket_http_mode(const char *ip, int port, int sock) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bound = false;
  int lport = kFirstLocalPort;
  // Tries each port of the range once. If none can be bound, the socket stays unbound and the
  // kernel picks a local port at connect.
  for (int tries = 0; tries < kLastLocalPort - kFirstLocalPort + 1 && !bound; tries++) {
    local.sin_port = htons(uint16_t(lport));
    if (bind(sock, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
      bound = true;
    } else {
      std::fprintf(stderr, "@@@@@@Error binding local socket to tcp:%d\n", lport);
      lport = lport == kLastLocalPort ? kFirstLocalPort : lport + 1;
    }
  }
  // Non-blocking, so that connect returns at once and select can limit the wait to kConnectWait
  // seconds.
  if (!set_nonblocking(sock, 1)) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "ioctl error.\n");
    return -1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, ip, &peer.sin_addr) != 1) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "Network is unreachable.\n");
    return -1;
  }
  if (connect(sock, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_COMM, "TCP connected\n");
  } else if (errno != EINPROGRESS) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "Network is unreachable.\n");
    return -1;
  } else {
    struct timeval tv {};
    tv.tv_sec = kConnectWait;
    fd_set wr;
    FD_ZERO(&wr);
    FD_SET(sock, &wr);
    int rc;
    do {
      rc = select(sock + 1, nullptr, &wr, nullptr, &tv);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "Connect Timeout\n");
      return -1;
    }
    int err = 0;
    socklen_t el = sizeof err;
    // The socket also becomes writable when connecting fails; SO_ERROR tells the two outcomes
    // apart.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "error\n");
      return -1;
    }
  }
  if (!set_nonblocking(sock, 0)) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "ioctl error\n");
    return -1;
  }
  // Every message goes out in one send, so Nagle's algorithm only holds the
  // tail of a large one back until the peer's (possibly delayed) ACK.
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return 0;
}

int connect_auth(const char *ip, int port, int sock, int scheme, int no_port) {
  if (scheme == 1) return -1;  // plain HTTP only
  if (scheme < -1 || scheme > 1) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "conn flag error.\n");
    return -1;
  }
  // The default port applies to scheme -1 without a port; otherwise the parsed port is used.
  if (scheme == -1 && no_port) port = 80;
  if (init_socket_http_mode(ip, port, sock) != 0) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "init HTTP failure.\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "init HTTP ok.\n");
  return 0;
}

int init_comm() {
  sockfd = -1;
  conn_mode_flag = 0;
  // Must be cleared before start_thread, as both thread loops end at once while it is set.
  stop_flag = 0;
  threads_running = false;
  reset_sys_sem();
  return_queued_buffers();
  std::string url;
  if (is_url_redirected()) {
    char target[URL_TEXT] = {};
    if (get_redirected_url(target) != 0) AGENT_LOG(KIND_ERR, MOD_COMM, "@@@ Unable to retrieve redirected URL.\n");
    target[URL_TEXT - 1] = '\0';
    url = target;
  } else {
    tr69_conf conf{};
    if (get_tr069_conf(&conf) == 0) {
      // strnlen keeps the copy inside the array even if the field has no NUL.
      url.assign(conf.url, strnlen(conf.url, sizeof conf.url));
      take_session_credentials(conf);
    }
    // The structure also carries credentials, so it is wiped once they have been taken.
    explicit_bzero(&conf, sizeof conf);
  }
  http_port[0] = '\0';
  // A URL that does not fit the limits is refused whole, never cut.
  if (dev_get_acs_ip_path(url.c_str(), g_acs_name, acs_ip, http_port, acs_path, &conn_mode_flag, 1,
                          &no_port_flag) != 0) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "dev_get_acs_ip_path() failure.\n");
    return -1;
  }
  // Close-on-exec keeps programs started by the agent from inheriting the connection. If a later
  // step fails, start_comm closes the socket through teardown.
  sockfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sockfd < 0) {
    AGENT_LOG(KIND_ERR, MOD_COMM, "socket() failure.\n");
    return -1;
  }
  return 0;
}

void session_thread_attr(pthread_attr_t *attr) {
  cpu_set_t set;
  // A CPU the process may not use would make the thread's creation fail.
  if (session_cpu < 0 || session_cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof set, &set) != 0 ||
      !CPU_ISSET(session_cpu, &set))
    return;
  // The set held the process's CPUs for the check and is now reused for the single chosen one.
  CPU_ZERO(&set);
  CPU_SET(session_cpu, &set);
  pthread_attr_setaffinity_np(attr, sizeof set, &set);
}

int create_session_thread(pthread_t *t, pthread_attr_t *attr, void *(*fn)(void *)) {
  int rc = pthread_create(t, attr, fn, nullptr);
  // The process's CPUs may have changed since the check: the thread then
  // gets the CPUs its creator has now, as an unplaced thread would.
  cpu_set_t now;
  if (rc == EINVAL && attr && sched_getaffinity(0, sizeof now, &now) == 0 &&
      pthread_attr_setaffinity_np(attr, sizeof now, &now) == 0)
    rc = pthread_create(t, attr, fn, nullptr);
  return rc;
}

namespace {

// The session lock (gw/sessionlock.h), held while the work of any session
// runs: the next session may begin while the one before it still applies.
pthread_mutex_t session_lock_mutex = PTHREAD_MUTEX_INITIALIZER;
int session_lock_fd = -1;
// Counts overlapping sessions, guarded by session_lock_mutex. If a second session starts while the
// first still applies its work, the count is 2 and the file lock is dropped at the second release.
int session_holders = 0;

}  // namespace

// The first holder takes the file lock; later ones just add to the count. The mutex stays held
// while flock waits, so other callers wait too. Each call needs a matching release_session.
void hold_session() {
  pthread_mutex_lock(&session_lock_mutex);
  if (session_holders++ == 0) {
    if (session_lock_fd < 0) session_lock_fd = gw_session_lock_open();
    // tr069-0 holds it only to stop agent: that wait ends with agent.
    if (session_lock_fd < 0) {
      AGENT_LOG(KIND_ERR, MOD_COMM, "The session lock cannot be opened\n");
    } else {
      while (flock(session_lock_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  pthread_mutex_unlock(&session_lock_mutex);
}

void release_session() {
  pthread_mutex_lock(&session_lock_mutex);
  // A release without a holder changes nothing. The descriptor stays open for the next
  // hold_session.
  if (session_holders > 0 && --session_holders == 0 && session_lock_fd >= 0) flock(session_lock_fd, LOCK_UN);
  pthread_mutex_unlock(&session_lock_mutex);
}

int start_comm() {
  sem_wait_intr(&SEM_CONNECTED);
  hold_session();
  session_cpu = sched_getcpu();
  // The order matters: connecting needs the address and socket from init_comm, and the threads
  // need a connected socket.
  if (init_comm() == 0 &&
      connect_auth(acs_ip, std::atoi(http_port), sockfd, conn_mode_flag, no_port_flag) == 0 &&
      start_thread() == 0)
    return 0;
  drop_redirect("could not be reached");
  post_retry();
  // Gives back what this attempt took: teardown posts SEM_CONNECTED again, and release_session
  // undoes hold_session. After a successful start both remain taken.
  teardown();
  release_session();
  return -1;
}

void stop_transport() {
  end_redirected_session();
  // Returns here after a failed start or on a repeated call, so teardown does not post
  // SEM_CONNECTED twice for one session.
  if (!threads_running) return;
  stop_flag = 1;
  // Each thread sleeps in a different place: the shutdown wakes p_recv from select, and the post
  // below wakes p_send from SEM_SEND. Both must have ended before teardown.
  shutdown(sockfd, SHUT_RDWR);
  sem_post(&SEM_SEND);
  pthread_join(p_send, nullptr);
  pthread_join(p_recv, nullptr);
  threads_running = false;
  teardown();
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "comm stop.\n");
}

int retry_wait_low(int n) {
  if (n < 1) n = 1;
  if (n > 10) n = 10;  // from attempt 10 on the range stays 2560 to 5120 s
  // Doubles with each attempt: 5, 10, 20 and so on up to 2560 seconds.
  return 5 << (n - 1);
}

int post_retry() {
  pthread_mutex_lock(&try_time_lock);
  int n = ++inform_retry;
  // With a limit of 3, three calls schedule a retry; the fourth gives up, and the count starts
  // again from 0.
  bool over = n > max_try_time;
  if (over) inform_retry = 0;
  pthread_mutex_unlock(&try_time_lock);
  AGENT_LOG(KIND_DEBUG, MOD_COMM, "value of inform_retry is:%d\n", n);
  if (over) {
    drop_redirect("reached the retry limit");
    del_event(EV_RETRY_CONNECT);
    return -1;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  unsigned ms = unsigned(tv.tv_usec / 1000);
  unsigned seed = ((unsigned(tv.tv_sec) & 0xFFFFu) + ms) ^ ms;
  // The counter makes the seeds of two draws within the same millisecond differ.
  seed += __atomic_fetch_add(&retry_draws, 1u, __ATOMIC_RELAXED);
  int lo = retry_wait_low(n);
  // Picks from lo to 2 * lo inclusive, so attempt 3 waits 20 to 40 seconds. It is stored before
  // SEM_INFORM is posted, so the woken thread sees the new value.
  retry_interval = lo + int(unsigned(rand_r(&seed)) % unsigned(lo + 1));
  add_event(EV_RETRY_CONNECT, "");
  sem_post(&SEM_INFORM);
  return 0;
}

// Leaves inform_retry and retry_interval as they are, so this retry does not count toward the
// limit.
int post_retry_without_interval() {
  add_event(EV_RETRY_CONNECT, "");
  sem_post(&SEM_INFORM);
  return 0;
}

/*
 * Runs a TCP service that accepts clients on its own thread while callers receive and send on the
 * connections. The accept thread puts each new socket in m_pending under a lock and writes a token
 * to a pipe; receive and send move pending sockets to m_list, which that thread does not touch.
 * m_wake, the read end of the pipe, sits in m_list so that a waiting receive notices new sockets,
 * and a second pipe ends the accept thread. A connection is known to callers by its descriptor
 * number. start must succeed before receive or send, and shut_down must come before another start.
 */
#include "communicator.h"

#include <cerrno>
#include <climits>
#include <initializer_list>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

const qel_u32 M = QEL_MOD_COMM;
const char kNoService[] = "Service socket not available! terminating comm task...";

// One precondition of an operation: when it holds, the call is refused.
struct Refusal {
  // Evaluated for the whole list before the first check is looked at, so an expression here must
  // not dereference a pointer that an earlier entry is meant to reject.
  bool holds;
  qel_ret_t code;
  const char* text;
};

// Traces and answers the first refusal that holds, in order; 0 when none.
qel_ret_t first_refusal(std::initializer_list<Refusal> checks) {
  for (const auto& c : checks) {
    if (c.holds) {
      qel_err(M, c.code, "%s", c.text);
      return c.code;
    }
  }
  return 0;
}

// Errors that concern one attempt or one client; job goes straight back to select.
bool transient_accept_error(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO;
}

// Shortages of descriptors or memory. The waiting client keeps the listening socket readable, so
// job pauses before retrying instead of spinning.
bool resource_accept_error(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

Communicator_Intf* Communicator_Intf::get_instance(qel_u32 index) {
  // Built once even when threads race here, destroyed at exit in reverse order.
  static Communicator instances[4];
  // Index 4 and above gives null. The instances are static, so callers must not delete them.
  return index < 4 ? &instances[index] : nullptr;
}

Communicator::Communicator() {
  QEL_TRACE(M, "Communicator::Communicator()");
  m_id = 118;
  // Non-blocking matters at both ends: drain reads until the pipe is empty, and poke must not hang
  // on a full one.
  if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    // With -1 here poke and drain do nothing, and new connections are noticed when receive or send
    // next calls merge_pending.
    m_pipe[0] = m_pipe[1] = -1;
    qel_err(M, ERROR_COMM_PIPE, "Pipe creation failed!");
  } else {
    m_wake.watch_fd(m_pipe[0]);
  }
  if (pipe2(m_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    m_stop_pipe[0] = m_stop_pipe[1] = -1;
    qel_err(M, ERROR_COMM_PIPE, "Pipe creation failed!");
  } else {
    // Makes the pipe selectable beside the listening socket. Without this pipe shut_down falls
    // back to Qel_Thread::kill().
    m_stop.watch_fd(m_stop_pipe[0]);
  }
}

Communicator::~Communicator() {
  QEL_TRACE(M, "virtual Communicator::~Communicator()");
  // The accept thread has to be gone before the lists are emptied, or it could still add to
  // m_pending.
  if (m_started || m_starting) shut_down();
  merge_pending();
  // The connections are ours: nobody else will close them now.
  while (auto* n = m_list.get_first()) {
    m_list.remove(n, 1);
    auto* s = static_cast<Qel_Linux_Socket*>(n);
    // m_wake is a member, not a heap object, so it must not be deleted.
    if (s == &m_wake) continue;
    s->close();
    delete s;
  }
  for (int fd : {m_pipe[0], m_pipe[1], m_stop_pipe[0], m_stop_pipe[1]})
    if (fd >= 0) ::close(fd);
}

// Writes of 4 bytes to a pipe are all or nothing, so the reader finds whole tokens.
void Communicator::poke(int fd) {
  if (fd < 0) return;
  const char token[4] = {'w', 'a', 'k', 'e'};
  ssize_t n;
  do {
    n = ::write(fd, token, sizeof token);
  } while (n < 0 && errno == EINTR);
  // A full pipe already holds a wake-up: nothing is lost.
}

void Communicator::drain(int fd) {
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

qel_ret_t Communicator::reset() {
  QEL_TRACE(M, "qel_ret_t Communicator::reset()");
  return 0;
}

qel_ret_t Communicator::start(const Qel_Object* args) {
  QEL_TRACE(M, "virtual qel_ret_t Communicator::start(const Qel_Object*)");
  // The cast gives null for a null pointer and for an object of another type alike, so both get
  // the same error.
  auto* a = dynamic_cast<const Communicator_Start_Args*>(args);
  if (!a) {
    qel_err(M, ERROR_COMM_NULL_START_PARAMS, "ERROR start Parameters is NULL");
    return ERROR_COMM_NULL_START_PARAMS;
  }
  return start(a->connections, a->port);
}

qel_ret_t Communicator::start(qel_u32 connections, qel_u32 port) {
  QEL_TRACE(M, "virtual qel_ret_t Communicator::start(qel_u32, qel_u32)");
  if (m_started) {
    qel_err(M, ERROR_COMM_ALREADY_STARTED, "ERROR_COMM_ALREADY_STARTED");
    return ERROR_COMM_ALREADY_STARTED;
  }
  if (connections < 1 || connections > 9) {
    qel_err(M, ERROR_COMM_INVALID_NUM_CONNECTIONS, "ERROR_COMM_INVALID_NUM_CONNECTIONS");
    return ERROR_COMM_INVALID_NUM_CONNECTIONS;
  }
  if (port == 0) {
    qel_err(M, ERROR_COMM_INVALID_LISTEN_PORT, "ERROR_COMM_INVALID_LISTEN_PORT");
    return ERROR_COMM_INVALID_LISTEN_PORT;
  }
  m_connections = connections;
  m_port = port;
  // Tells job to run, and shut_down that there is something to undo, before m_started is set.
  m_starting = 1;
  m_accept_dead = false;
  // A token left from an earlier stop would end the new accept thread at its first select.
  drain(m_stop_pipe[0]);
  m_listening = new (std::nothrow) Qel_Linux_Socket();
  if (!m_listening) {
    qel_err(M, ERROR_COMM_NO_SERVICE_SOCKET, kNoService);
    m_starting = 0;
    return ERROR_COMM_NO_SERVICE_SOCKET;
  }
  qel_ret_t r = m_listening->listen(static_cast<qel_u16>(port & 0xFFFF),
                                    static_cast<qel_u16>(connections));
  if (r) {
    // m_starting is still 1, so shut_down accepts the call; it closes and deletes the listening
    // socket and skips the thread, which does not exist yet.
    shut_down();
    m_starting = 0;
    return r;
  }
  m_list.add(&m_wake);
  // create() never answers a failure: it stops the program instead.
  Qel_Thread::create();
  m_thread_running = true;
  // Set before m_starting is cleared, so that the loop condition in job does not see both at 0
  // while the service comes up.
  m_started = 1;
  m_starting = 0;
  return 0;
}

qel_ret_t Communicator::job() {
  QEL_TRACE(M, "virtual qel_ret_t Communicator::job()");
  // A private list, so the accept thread waits on the listening socket and the stop pipe without
  // sharing m_list.
  Double_Linklist local;
  if (m_listening) local.add_last(m_listening);
  if (m_stop.get_fd() >= 0) local.add_last(&m_stop);
  while (m_started || m_starting) {
    if (!m_listening) {
      qel_err(M, ERROR_COMM_NO_SERVICE_SOCKET, kNoService);
      break;
    }
    Tcp_Socket* ready = nullptr;
    qel_ret_t r = m_listening->select(&local, &ready, -1, 1, 0, 1);
    if (r) {
      // An interrupted wait is retried at once; anything else after a pause.
      if (r != ERROR_COMM_LINUX_SOCKET_NEGATIVE_NUM_ACTIVE_SOCKET ||
          m_listening->last_errno() != EINTR)
        qel_sleep_ms(100);
      continue;
    }
    if (!ready) {
      qel_err(M, ERROR_COMM_NO_SERVICE_SOCKET, "Select returned NULL skt! Fatal error!");
      continue;
    }
    // The token stays in the pipe; shut_down drains it once the thread has ended.
    if (ready == &m_stop) break;
    if (ready != m_listening) continue;
    Tcp_Socket* accepted = nullptr;
    Qel_String peer;
    r = m_listening->accept(&accepted, &peer);
    if (r || !accepted) {
      // A client that went away before we took it, or a momentary lack of
      // descriptors, must not end the service.
      int e = m_listening->last_errno();
      if (r == ERROR_COMM_LINUX_SOCKET_ACCEPT && transient_accept_error(e)) continue;
      if ((r == ERROR_COMM_LINUX_SOCKET_ACCEPT && resource_accept_error(e)) ||
          r == ERROR_COMM_NO_MEMORY_FOR_SOCKET) {
        qel_sleep_ms(100);
        continue;
      }
      qel_err(M, ERROR_COMM_NO_SERVICE_SOCKET, "Srv socket fatal error! terminating...");
      // Makes receive refuse from now on, while m_started stays 1: the owner still has to call
      // shut_down before a new start.
      m_accept_dead = true;
      break;
    }
    auto* s = static_cast<Qel_Linux_Socket*>(accepted);
    // Counts pending sockets and those opened by send as well. With a limit of 2 and 2 live, a
    // third client is accepted and closed at once.
    if (m_live.load() >= m_connections) {
      // Full: the client learns it at once instead of waiting unserved.
      qel_info(M, "Connection limit %u reached, refusing %s", m_connections, peer.ToCharPointer());
      s->close();
      delete s;
      continue;
    }
    // Counted before the socket is handed over, because after that a receive may release it and
    // count down.
    m_live++;
    {
      std::lock_guard<std::mutex> g(m_pending_lock);
      m_pending.add_last(s);
    }
    // Sent after the socket is queued, so a receive woken by the token finds it in m_pending.
    poke(m_pipe[1]);
  }
  // Neither entry belongs to this list: shut_down deletes the listening socket and m_stop is a
  // member.
  local.clear();
  return 0;
}

void Communicator::merge_pending() {
  std::lock_guard<std::mutex> g(m_pending_lock);
  while (auto* n = m_pending.get_first()) {
    // The links are in the node itself, so it has to leave one list before it joins the other.
    m_pending.remove(n, 1);
    m_list.add_last(n);
  }
}

// Needs id from the caller because the socket may already be closed. The hook runs last, when the
// connection is out of m_list and m_live, and is skipped for a negative id.
void Communicator::release(Qel_Linux_Socket* s, qel_i32 id) {
  s->close();
  m_list.remove(s, 1);
  delete s;
  m_live--;
  if (m_close_hook && id >= 0) m_close_hook(m_close_ctx, static_cast<qel_u32>(id));
}

qel_ret_t Communicator::receive(qel_u32* connection, qel_byte* buffer, qel_u32 length,
                                qel_i32* received, qel_i32 timeout) {
  QEL_TRACE(M,
            "virtual qel_ret_t Communicator::receive(qel_u32*, qel_byte*, qel_u32, qel_i32*, "
            "qel_i32)");
  if (qel_ret_t r = first_refusal({
          {!m_started, ERROR_COMM_NOT_STARTED, "ERROR_COMM_NOT_STARTED"},
          {!connection, ERROR_COMM_NULL_CONNECTION_ID, "ERROR_COMM_NULL_CONNECTION_ID"},
          {!buffer, ERROR_COMM_NULL_RECEIVE_BUFFER, "ERROR_COMM_NULL_RECEIVE_BUFFER"},
          {length == 0, ERROR_COMM_ZERO_RECEIVE_BUFFER_LENGTH,
           "ERROR_COMM_ZERO_RECEIVE_BUFFER_LENGTH"},
          {!received, ERROR_COMM_NULL_NUM_BYTES_RECEIVED, "ERROR_COMM_NULL_NUM_BYTES_RECEIVED"},
          {timeout < -1, ERROR_COMM_INVALID_TIMEOUT_VALUE, "ERROR_COMM_INVALID_TIMEOUT_VALUE"},
          {!m_listening || m_accept_dead, ERROR_COMM_NO_SERVICE_SOCKET,
           "Service socket not available! terminating RX request..."}}))
    return r;
  // The socket call takes a signed length, so a buffer of 3000000000 bytes is used up to
  // 2147483647. The send side refuses such a length, as a shortened send would lose data.
  qel_i32 size = length > static_cast<qel_u32>(INT_MAX) ? INT_MAX : static_cast<qel_i32>(length);
  for (;;) {
    // Repeated on each pass, so a socket announced by a token is in the list for the very next
    // select.
    merge_pending();
    Tcp_Socket* ready = nullptr;
    qel_ret_t r = m_listening->select(&m_list, &ready, timeout, 1, 0, 1);
    if (r) {
      // A timeout reports 0 bytes along with its error code; other errors leave *received as it
      // was.
      if (r == ERROR_COMM_LINUX_SOCKET_NO_ACTIVE_SOCKET) *received = 0;
      return r;
    }
    if (!ready) return ERROR_COMM_NO_SERVICE_SOCKET;
    // Takes one token per pass. If several are queued, the next select returns at once and the
    // merge finds nothing new, which does no harm.
    if (ready == &m_wake) {
      char token[4];
      (void)::read(m_pipe[0], token, sizeof token);
      continue;
    }
    auto* s = static_cast<Qel_Linux_Socket*>(ready);
    qel_i32 got = 0;
    r = s->receive(buffer, size, &got);
    // Anything without data, whether an orderly close or an error, ends this connection only. The
    // loop then waits on the others, and the caller hears of it through the close hook.
    if (got > 0) {
      *connection = static_cast<qel_u32>(s->get_fd());
      *received = got;
      return 0;
    }
    qel_info(M, "Connection %d closed, releasing resources", s->get_fd());
    release(s, s->get_fd());
  }
}

// Checks common to both send overloads. The upper limit keeps the later cast of length to qel_i32
// from turning negative.
qel_ret_t Communicator::send_refusal(const qel_byte* data, qel_u32 length) {
  return first_refusal(
      {{!m_started, ERROR_COMM_NOT_STARTED, "ERROR_COMM_NOT_STARTED"},
       {!data, ERROR_COMM_NULL_SEND_BUFFER, "ERROR_COMM_NULL_SEND_BUFFER"},
       {length == 0, ERROR_COMM_ZERO_NUM_BYTES_TO_SEND, "ERROR_COMM_ZERO_NUM_BYTES_TO_SEND"},
       {length > static_cast<qel_u32>(INT_MAX), ERROR_COMM_INVALID_INPUT,
        "ERROR_COMM_INVALID_INPUT"}});
}

qel_ret_t Communicator::send(qel_u32 connection, const qel_byte* data, qel_u32 length,
                             qel_i32 timeout) {
  QEL_TRACE(M, "virtual qel_ret_t Communicator::send(qel_u32, const qel_byte*, qel_u32, qel_i32)");
  if (qel_ret_t r = send_refusal(data, length)) return r;
  merge_pending();
  // m_wake is in the list while the service runs, so an unknown id normally gets this same code
  // from the end of the function.
  if (m_list.get_count() == 0) return ERROR_COMM_EMPTY_SOCKET_LIST;
  Double_Linklist_Node* n = m_list.get_first();
  // Bounded by the count as well as by null, so the walk ends even if the last node has a
  // successor.
  for (qel_u32 i = 0; n && i < m_list.get_count(); i++, n = n->get_next()) {
    auto* s = static_cast<Qel_Linux_Socket*>(n);
    // m_wake has a descriptor too, the pipe's, and must not be taken for a connection with that
    // number.
    if (s == &m_wake || s->get_fd() < 0 || static_cast<qel_u32>(s->get_fd()) != connection)
      continue;
    qel_ret_t r = s->send(data, static_cast<qel_i32>(length), timeout);
    // A failed send closed the socket already; the id is the one asked for.
    if (r) release(s, static_cast<qel_i32>(connection));
    return r;
  }
  return ERROR_COMM_EMPTY_SOCKET_LIST;
}

qel_ret_t Communicator::send(Connection_Definition* peer, const qel_byte* data, qel_u32 length,
                             qel_u32* id, qel_i32 timeout) {
  QEL_TRACE(M,
            "virtual qel_ret_t Communicator::send(Connection_Definition*, const qel_byte*, "
            "qel_u32, qel_u32*, qel_i32)");
  if (qel_ret_t r = send_refusal(data, length)) return r;
  if (qel_ret_t r = first_refusal({{!peer, ERROR_COMM_NULL_CONDEF, "ERROR_COMM_NULL_CONDEF"},
                                   {!id, ERROR_COMM_INVALID_INPUT, "ERROR_COMM_INVALID_INPUT"}}))
    return r;
  merge_pending();
  if (m_list.get_count() == 0) return ERROR_COMM_EMPTY_SOCKET_LIST;
  Double_Linklist_Node* n = m_list.get_first();
  for (qel_u32 i = 0; n && i < m_list.get_count(); i++, n = n->get_next()) {
    auto* s = static_cast<Qel_Linux_Socket*>(n);
    // Matches the remote address alone; the port of peer counts only when a new connection is made
    // below.
    if (s == &m_wake || Qel_String(s->get_rmt_ip_str(), 0) != peer->address()) continue;
    // Kept because a failed send closes the socket, while release needs the number for the hook.
    // The failure is returned without trying a new connection.
    qel_i32 fd = s->get_fd();
    qel_ret_t r = s->send(data, static_cast<qel_i32>(length), timeout);
    if (r) release(s, fd);
    else *id = static_cast<qel_u32>(fd);
    return r;
  }
  auto* s = new (std::nothrow) Qel_Linux_Socket();
  if (!s) {
    qel_err(M, ERROR_COMM_NO_ROOM_FOR_SOCKET, "No room for new socket! Fatal error!");
    return ERROR_COMM_NO_ROOM_FOR_SOCKET;
  }
  qel_ret_t r = s->connect(&peer->address(), peer->port());
  // select cannot watch a descriptor of FD_SETSIZE or above, so such a connection is given up
  // before anything is sent.
  if (!r && s->get_fd() >= FD_SETSIZE) r = ERROR_COMM_LINUX_SOCKET_CONNECT;
  if (!r) r = s->send(data, static_cast<qel_i32>(length), timeout);
  // The socket is not yet in m_list or m_live, so closing and deleting it undoes everything, and
  // the close hook is not called.
  if (r) {
    s->close();
    delete s;
    return r;
  }
  *id = static_cast<qel_u32>(s->get_fd());
  m_list.add_last(s);
  // Takes a place under the limit that job checks, although the limit is not checked for outgoing
  // connections.
  m_live++;
  // Makes receive take another pass, whose select then watches the new socket.
  poke(m_pipe[1]);
  return 0;
}

qel_ret_t Communicator::shut_down() {
  QEL_TRACE(M, "virtual qel_ret_t Communicator::shut_down()");
  if (!m_started && !m_starting) {
    qel_err(M, ERROR_COMM_NOT_STARTED, "ERROR_COMM_NOT_STARTED");
    return ERROR_COMM_NOT_STARTED;
  }
  // The accept thread uses the listening socket: stop it and wait for it to
  // end before the socket goes away.
  m_started = 0;
  m_starting = 0;
  // False when start failed before creating the thread; then there is nothing to stop or wait for.
  if (m_thread_running) {
    if (m_stop_pipe[1] >= 0) poke(m_stop_pipe[1]);
    else Qel_Thread::kill();
    hand_over();
    m_thread_running = false;
    drain(m_stop_pipe[0]);
  }
  qel_ret_t r = 0;
  if (m_listening) {
    r = m_listening->close();
    delete m_listening;
    m_listening = nullptr;
  } else {
    qel_err(M, ERROR_COMM_NO_SERVICE_SOCKET, kNoService);
    r = ERROR_COMM_NO_SERVICE_SOCKET;
  }
  // Sockets accepted just before the stop are kept: connections stay open in m_list, and the
  // destructor closes those still there.
  merge_pending();
  // The wake node is in the list only if start got as far as adding it. As the sole entry it may
  // have no neighbours, which is why the head is compared too.
  if (m_wake.get_prev() || m_wake.get_next() || m_list.get_first() == &m_wake)
    m_list.remove(&m_wake, 1);
  drain(m_pipe[0]);
  return r;
}

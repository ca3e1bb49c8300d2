// Client calls: one endpoint per process, one request at a time to orch,
// answered by the datagram that carries the request's sequence number.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "comm_internal.h"
#include "msgclient.h"

namespace {

struct ClientState {
  int descriptor = -1;
  char *name = nullptr;
  uint32_t sequence = 0;  // lives for the whole process, across reopening
  bool counting = false;  // sequence has its first value
  // Time-outs last set on the socket (-1: none yet): a series of requests
  // with one time-out sets them once.
  long long send_ms = -1, recv_ms = -1;
};

ClientState g_client;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Bounds the blocking send or receive of the socket to ms (> 0).
bool set_timeout(int option, long long *current, long long ms) {
  if (*current == ms) return true;
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  *current = -1;
  if (setsockopt(g_client.descriptor, SOL_SOCKET, option, &tv, sizeof tv) != 0) return false;
  *current = ms;
  return true;
}

// The first number of a process. Processes of one name (every agent, every
// devcall is "tr069-client") follow each other on the same socket file, and
// orch answers a request it took late, after its sender's wait had ended,
// to whoever holds the name by then: were every process to count from 0,
// that answer would pass for the answer to the newcomer's first request.
uint32_t first_sequence() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof v)) return v;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(ts.tv_nsec) ^
         static_cast<uint32_t>(ts.tv_sec);
}

}  // namespace

int UIFXInit(const char *name) {
  if (g_client.descriptor >= 0) UIFXUninit();
  char pid[16];
  if (!name) {
    snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    name = pid;
  }
  g_client.send_ms = g_client.recv_ms = -1;
  if (!g_client.counting) {
    g_client.sequence = first_sequence();
    g_client.counting = true;
  }
  g_client.name = strdup(name);
  if (!g_client.name) return COMM_ERR_BIND;
  if (CommOpen(&g_client.descriptor, g_client.name) != COMM_OK) {
    free(g_client.name);
    g_client.name = nullptr;
    g_client.descriptor = -1;
    return COMM_ERR_BIND;
  }
  return COMM_OK;
}

int UIFXUninit(void) {
  if (g_client.descriptor >= 0) {
    CommClose(g_client.descriptor, g_client.name);
    g_client.descriptor = -1;
  }
  free(g_client.name);
  g_client.name = nullptr;
  return COMM_OK;
}

int UIFXSendRecvTimeout(UIKeyList_s *request, int *status, UIKeyList_s *answer, int seconds) {
  if (g_client.descriptor < 0) return 1;
  CommPacket_s packet;
  memset(&packet, 0, sizeof packet);
  // Names are at most 31 characters (CommOpen took this one).
  memcpy(packet.source, g_client.name, strnlen(g_client.name, sizeof packet.source - 1));
  memcpy(packet.destination, UIFX_SERVER_NAME, sizeof UIFX_SERVER_NAME);
  packet.kind = COMM_KIND_KEYLIST;
  packet.sequence = g_client.sequence++;
  UIKeyList_s empty = {nullptr, nullptr};
  packet.keys = request ? request : &empty;
  // The send waits while orch's queue is full, as long as the call's
  // time-out allows; without a time-out it does not wait.
  long long timeout_ms = seconds > 0 ? static_cast<long long>(seconds) * 1000 : 0;
  if (timeout_ms > 0 && !set_timeout(SO_SNDTIMEO, &g_client.send_ms, timeout_ms)) return 5;
  if (msgclient::SendPacket(g_client.descriptor, &packet, timeout_ms > 0 ? 0 : MSG_DONTWAIT) != COMM_OK) return 5;

  // Only orch's own socket may answer: anyone else could forge the next
  // sequence number.
  char server[sizeof(sockaddr_un::sun_path)];
  CommEndpointPath(server, sizeof server, UIFX_SERVER_NAME);
  // One deadline for the whole wait, discarded answers included; each wait
  // is one receive bounded by the time left.
  long long deadline = now_ms() + timeout_ms;
  long long left = timeout_ms;
  for (;;) {
    if (left > 0 && !set_timeout(SO_RCVTIMEO, &g_client.recv_ms, left)) return 7;
    CommPacket_s reply;
    char sender[sizeof(sockaddr_un::sun_path)];
    int rc = msgclient::RecvPacket(g_client.descriptor, &reply, sender, sizeof sender, left > 0 ? 0 : MSG_DONTWAIT);
    if (rc == COMM_ERR_RECV && errno == EINTR) {
      left = deadline - now_ms();
      continue;
    }
    if (rc == COMM_ERR_RECV && (errno == EAGAIN || errno == EWOULDBLOCK)) return 8;
    if (rc != COMM_OK) return 6;
    if (reply.sequence != packet.sequence || strcmp(sender, server) != 0) {
      CommFreePacket(&reply);
      left = deadline - now_ms();
      if (left <= 0) left = 0;
      continue;
    }
    if (status) *status = static_cast<int>(reply.status);
    if (answer) {
      answer->head = reply.keys ? reply.keys->head : nullptr;
      answer->tail = reply.keys ? reply.keys->tail : nullptr;
      free(reply.keys);
      reply.keys = nullptr;
    }
    CommFreePacket(&reply);
    return 0;
  }
}

int UIFXSendRecv(UIKeyList_s *request, int *status, UIKeyList_s *answer) {
  return UIFXSendRecvTimeout(request, status, answer, UIFX_DEFAULT_TIMEOUT);
}

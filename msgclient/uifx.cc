// Client calls: one endpoint per process, one request at a time to orch,
// answered by the datagram that carries the request's sequence number.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include "msgclient.h"

namespace {

struct ClientState {
  int descriptor = -1;
  char *name = nullptr;
  uint32_t sequence = 0;  // lives for the whole process, across reopening
};

ClientState g_client;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int UIFXInit(const char *name) {
  if (g_client.descriptor >= 0) UIFXUninit();
  char pid[16];
  if (!name) {
    snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    name = pid;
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
  snprintf(packet.source, sizeof packet.source, "%s", g_client.name);
  snprintf(packet.destination, sizeof packet.destination, "%s", UIFX_SERVER_NAME);
  packet.kind = COMM_KIND_KEYLIST;
  packet.sequence = g_client.sequence++;
  UIKeyList_s empty = {nullptr, nullptr};
  packet.keys = request ? request : &empty;
  if (CommSendPacket(g_client.descriptor, &packet) != COMM_OK) return 5;

  // Only orch's own socket may answer: anyone else could forge the next
  // sequence number.
  char server[sizeof(sockaddr_un::sun_path)];
  CommEndpointPath(server, sizeof server, UIFX_SERVER_NAME);
  // One deadline for the whole exchange, discarded answers included.
  long long deadline = now_ms() + (seconds > 0 ? static_cast<long long>(seconds) * 1000 : 0);
  for (;;) {
    long long left = deadline - now_ms();
    if (left < 0) left = 0;
    pollfd pfd = {g_client.descriptor, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return 7;
    }
    if (r == 0) return 8;
    CommPacket_s reply;
    char sender[sizeof(sockaddr_un::sun_path)];
    if (CommRecvPacketFrom(g_client.descriptor, &reply, sender, sizeof sender) != COMM_OK) return 6;
    if (reply.sequence != packet.sequence || strcmp(sender, server) != 0) {
      CommFreePacket(&reply);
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

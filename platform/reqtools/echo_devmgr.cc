// echo_devmgr: a stand-in "devmgr" endpoint for demonstrations. Every key-
// list request is answered with status 0 and one response item per request
// item, carrying the item's own key and value.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <unistd.h>

#include "msgclient.h"
#include "gw/hostsafe.h"

namespace {

void Answer(int fd, const CommPacket_s &request) {
  UIKeyList_s items = {nullptr, nullptr};
  for (const UIKey_s *k = request.keys->head; k; k = k->next)
    UIUtilsAddKey(&items, UIKEY_RESPONSE, k->key, k->value);
  CommPacket_s reply;
  memset(&reply, 0, sizeof reply);
  reply.sequence = request.sequence;
  snprintf(reply.source, sizeof reply.source, "%s", UIFX_SERVER_NAME);
  memcpy(reply.destination, request.source, sizeof reply.destination);
  reply.kind = COMM_KIND_KEYLIST;
  reply.keys = &items;
  int rc = CommSendPacketNoWait(fd, &reply);  // a client that does not read loses its answer
  if (rc != 0) fprintf(stderr, "echo_devmgr: answer to %s not sent (%d)\n", request.source, rc);
  UIUtilsFreeKeys(&items);
}

void Serve(int fd) {
  for (;;) {
    CommPacket_s request;
    char sender[sizeof(sockaddr_un::sun_path)], claimed[sizeof(sockaddr_un::sun_path)];
    int rc = CommRecvPacketFrom(fd, &request, sender, sizeof sender);
    if (rc == COMM_ERR_RECV) return;
    // Answers go to the source field: it must name the socket that sent it.
    if (rc != 0)
      fprintf(stderr, "echo_devmgr: datagram refused (%d)\n", rc);
    else if (!CommEndpointPath(claimed, sizeof claimed, request.source) || strcmp(claimed, sender) != 0)
      fprintf(stderr, "echo_devmgr: source \"%s\" does not match its socket\n", request.source);
    else if (request.kind == COMM_KIND_KEYLIST)
      Answer(fd, request);
    CommFreePacket(&request);
  }
}

}  // namespace

int main() {
  gw_require_root("echo_devmgr");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int sigfd = signalfd(-1, &stop, SFD_CLOEXEC);
  int fd = -1;
  if (sigfd < 0 || CommOpen(&fd, UIFX_SERVER_NAME) != 0) {
    fprintf(stderr, "echo_devmgr: cannot open the \"%s\" endpoint\n", UIFX_SERVER_NAME);
    return 1;
  }
  fprintf(stderr, "echo_devmgr: ready\n");
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    if (p[0].revents) Serve(fd);
  }
  CommClose(fd, UIFX_SERVER_NAME);
  close(sigfd);
  return 0;
}

// Server primitives: one AF_UNIX datagram endpoint per process, and single
// packets sent to and received from it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "comm_internal.h"
#include "gw/root.h"
#include "msgclient.h"

namespace {

// A name becomes a file name under /var/socks, so it may not leave that
// folder, and it must fit the header's 32-byte field with its zero.
bool valid_name(const char *name) {
  if (!name || !name[0]) return false;
  size_t n = strnlen(name, COMM_NAME_SIZE);
  return n < COMM_NAME_SIZE && !memchr(name, '/', n);
}

bool make_address(sockaddr_un *addr, const char *name) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  return CommEndpointPath(addr->sun_path, sizeof addr->sun_path, name) != nullptr;
}

int bind_endpoint(int fd, const sockaddr_un &addr) {
  return bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

// Whether a process still serves the socket file at addr. Only a refused
// connection (nobody bound) or a vanished file marks it as left over.
bool endpoint_is_live(const sockaddr_un &addr) {
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;
  int rc = connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  int err = errno;
  close(probe);
  return rc == 0 || (err != ECONNREFUSED && err != ENOENT);
}

// free() that leaves errno as the failing call set it.
void free_keep_errno(void *p) {
  int saved = errno;
  free(p);
  errno = saved;
}

}  // namespace

char *CommEndpointPath(char *out, size_t size, const char *name) {
  if (!out || size == 0) return nullptr;
  out[0] = '\0';
  if (!valid_name(name)) return nullptr;
  // $GW_ROOT + "/var/socks/comm_" + name + ".sock", put together by hand:
  // every datagram sent and checked needs one.
  const char *root = gw_root();
  size_t rl = strlen(root);
  while (rl > 0 && root[rl - 1] == '/') rl--;
  static const char kPrefix[] = COMM_SOCK_PREFIX "_", kSuffix[] = ".sock";
  size_t nl = strlen(name), pl = sizeof kPrefix - 1, sl = sizeof kSuffix - 1;
  if (rl + pl + nl + sl >= size) return nullptr;
  char *p = out;
  memcpy(p, root, rl);
  p += rl;
  memcpy(p, kPrefix, pl);
  p += pl;
  memcpy(p, name, nl);
  p += nl;
  memcpy(p, kSuffix, sl + 1);
  return out;
}

int CommEndpointLive(const char *name) {
  sockaddr_un addr;
  if (!make_address(&addr, name)) return 0;
  return endpoint_is_live(addr) ? 1 : 0;
}

int CommOpen(int *descriptor, const char *name) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor) *descriptor = fd;
  if (fd < 0) return COMM_ERR_SOCKET;
  sockaddr_un addr;
  bool bound = make_address(&addr, name);
  int why = EINVAL;
  if (bound && bind_endpoint(fd, addr) != 0) {
    if (errno == EADDRINUSE && endpoint_is_live(addr)) {
      // Another process serves this name: taking it over would let us pass
      // every receiver's check of the sender.
      bound = false;
      why = EADDRINUSE;
    } else {
      // A file left by a process that died holds the name: replace it.
      bound = unlink(addr.sun_path) == 0 && bind_endpoint(fd, addr) == 0;
      why = errno;
    }
  }
  if (!bound) {
    close(fd);
    if (descriptor) *descriptor = -1;
    errno = why;
    return COMM_ERR_BIND;
  }
  // Peers of the same group may talk to the endpoint; others may not.
  chmod(addr.sun_path, 0660);
  return COMM_OK;
}

int CommClose(int descriptor, const char *name) {
  if (descriptor >= 0) close(descriptor);
  char path[sizeof(sockaddr_un::sun_path)];
  if (CommEndpointPath(path, sizeof path, name)) unlink(path);
  return COMM_OK;
}

int msgclient::SendPacket(int descriptor, CommPacket_s *packet, int flags) {
  long need = PacketWireSize(packet);
  if (need < 0 || need > COMM_MAX_DATAGRAM) {
    errno = need < 0 ? EINVAL : EMSGSIZE;
    return COMM_ERR_SERIALIZE;
  }
  // Sized to the datagram; small ones (every request and most answers) on
  // the stack.
  unsigned char small[2048];
  unsigned char *buffer =
      need <= static_cast<long>(sizeof small) ? small : static_cast<unsigned char *>(malloc(static_cast<size_t>(need)));
  if (!buffer) return COMM_ERR_NOMEM;
  int n = PacketSerialize(buffer, static_cast<int>(need), packet);
  if (n <= 0) {
    if (buffer != small) free(buffer);
    errno = EINVAL;
    return COMM_ERR_SERIALIZE;
  }
  char dest[COMM_NAME_SIZE + 1];
  memcpy(dest, packet->destination, COMM_NAME_SIZE);
  dest[COMM_NAME_SIZE] = '\0';
  sockaddr_un addr;
  ssize_t sent = -1;
  if (make_address(&addr, dest))
    sent = sendto(descriptor, buffer, static_cast<size_t>(n), flags, reinterpret_cast<const sockaddr *>(&addr),
                  sizeof addr);
  else
    errno = EINVAL;
  if (buffer != small) free_keep_errno(buffer);
  return sent <= 0 ? COMM_ERR_SEND : COMM_OK;
}

int CommSendPacket(int descriptor, CommPacket_s *packet) { return msgclient::SendPacket(descriptor, packet, 0); }

int CommSendPacketNoWait(int descriptor, CommPacket_s *packet) {
  return msgclient::SendPacket(descriptor, packet, MSG_DONTWAIT);
}

int msgclient::RecvPacket(int descriptor, CommPacket_s *packet, char *sender, size_t sender_size, int flags) {
  if (sender && sender_size) sender[0] = '\0';
  if (!packet) return COMM_ERR_RECV;
  memset(packet, 0, sizeof *packet);
  // On the stack and not zeroed: only the bytes received are read.
  unsigned char buffer[COMM_MAX_DATAGRAM];
  sockaddr_un from;
  memset(&from, 0, sizeof from);
  socklen_t fromlen = sizeof from;
  // MSG_TRUNC gives the real size, so an oversized datagram is refused
  // instead of being read cut short.
  ssize_t n = recvfrom(descriptor, buffer, COMM_MAX_DATAGRAM, flags | MSG_TRUNC,
                       reinterpret_cast<sockaddr *>(&from), &fromlen);
  int rc = COMM_OK;
  if (n <= 0) rc = COMM_ERR_RECV;
  else if (n < COMM_HEADER_SIZE) rc = COMM_ERR_SHORT;
  else if (n > COMM_MAX_DATAGRAM || PacketDeserialize(buffer, static_cast<int>(n), packet) != 0)
    rc = COMM_ERR_MALFORMED;
  if (rc != COMM_OK) {
    CommFreePacket(packet);
    return rc;
  }
  if (sender && sender_size) {
    size_t off = offsetof(sockaddr_un, sun_path);
    // The reported length may exceed the record when the address was cut.
    size_t got = fromlen < sizeof from ? fromlen : sizeof from;
    size_t len = got > off ? strnlen(from.sun_path, got - off) : 0;
    if (len >= sender_size) len = sender_size - 1;
    memcpy(sender, from.sun_path, len);
    sender[len] = '\0';
  }
  return COMM_OK;
}

int CommRecvPacketFrom(int descriptor, CommPacket_s *packet, char *sender, size_t sender_size) {
  return msgclient::RecvPacket(descriptor, packet, sender, sender_size, MSG_DONTWAIT);
}

int CommRecvPacket(int descriptor, CommPacket_s *packet) {
  return CommRecvPacketFrom(descriptor, packet, nullptr, 0);
}

void CommFreePacket(CommPacket_s *packet) {
  if (!packet) return;
  if (packet->keys) {
    UIUtilsFreeKeys(packet->keys);
    free(packet->keys);
    packet->keys = nullptr;
  }
  free(packet->pcmsg);
  packet->pcmsg = nullptr;
}

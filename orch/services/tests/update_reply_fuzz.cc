// The update client's readers of the server's answer: the reply (headers,
// plain and chunked bodies) from a socket pair, the body's XML, and the
// server URL. The first byte picks the reader.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "update_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 150000) return 0;
  const std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
      int buf = 1 << 20;
      setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
      if (write(sv[0], in.data(), in.size()) == static_cast<ssize_t>(in.size())) {
        close(sv[0]);
        Socket_s s{SOCK_STREAM, sv[1]};
        char *body = UpdateReadReply(&s);
        if (body && std::strlen(body) > UPDATE_BODY_MAX) __builtin_trap();
        std::free(body);
      } else {
        close(sv[0]);
      }
      close(sv[1]);
      break;
    }
    case 1:
      TreeDeleteNode(ParseBuffer(in.c_str()));
      break;
    default: {
      char host[UPDATE_URL_MAX + 1], path[UPDATE_URL_MAX + 1];
      if (split_server_url(in.c_str(), host, path, sizeof host) == 0 && (path[0] != '/' || !host[0])) __builtin_trap();
      break;
    }
  }
  return 0;
}

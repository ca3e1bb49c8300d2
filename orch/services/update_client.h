/* UpdateServerClient: the small blocking HTTP client by which the firmware
 * update manager polls the maker's update server. A socket layer over IPv4
 * descriptors, line and byte readers with a poll time-out, the poll itself
 * and the two helpers the manager uses (current time, reply to XML tree).
 * Everything runs on orch's thread and blocks it while a poll lasts. */
#ifndef ORCH_UPDATE_CLIENT_H
#define ORCH_UPDATE_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Socket_s {
  int32_t type; /* SOCK_STREAM or SOCK_DGRAM */
  int32_t fd;
} Socket_s;

/* Event bits of socket_poll. */
#define SOCKET_EV_READ 1
#define SOCKET_EV_WRITE 2
#define SOCKET_EV_ERROR 4

/* Limits of a poll: the whole poll, name look-up to the last byte, on the
 * timer clock; and the reply body. */
#define UPDATE_POLL_DEADLINE_MS 30000
#define UPDATE_BODY_MAX 65536
#define UPDATE_URL_MAX 255
#define UPDATE_LINE_SIZE 4096

Socket_s *socket_open(int kind); /* 0 stream, 1 datagram */
int socket_connect(Socket_s *s, const char *addr, int port, int timeout_ms);
int socket_recv(Socket_s *s, void *buf, size_t len);
int socket_send(Socket_s *s, const void *buf, size_t len);
int socket_poll(Socket_s *s, int events, int *revents, int timeout_ms);
int socket_close(Socket_s *s);
int socket_bind(Socket_s *s, const char *addr, int port);
int socket_listen(Socket_s *s, int backlog);
Socket_s *socket_accept(Socket_s *s);
int socket_recvfrom(Socket_s *s, void *buf, size_t len, char *addr /* 20 bytes */, int *port);
int socket_sendto(Socket_s *s, const void *buf, size_t len, const char *addr, int port);
int socket_set_tos(Socket_s *s, int value);
int socket_set_reuseaddr(Socket_s *s, int value);
int socket_set_membership(Socket_s *s, const char *group, int join);
int socket_set_mcast_ttl(Socket_s *s, int value);
int socket_inet_aton(const char *text, uint32_t *addr);

int gena_connect(Socket_s *s, int timeout_ms, const char *addr, int port);
int gena_send(Socket_s *s, int timeout_ms, const char *buf, int len);
int gena_getline(Socket_s *s, int timeout_ms, char *buf, int size);
int gena_getcontent(Socket_s *s, int timeout_ms, char *buf, int count);
char *gena_trim(char *text);

/* The current local time as "%FT%TZ": 1, or 0 when the clock cannot be
 * read. */
int time_strtoISO8601(char *buf, size_t size);
/* The reply body as a tree the caller frees (TreeDeleteNode), or NULL. */
TreeNode_s *ParseBuffer(const char *text);
/* Host and path (each size bytes) of a server URL: 0, or -1 when the URL is
 * empty, refused ("https://") or its host or path does not fit. A URL
 * without a path after the host gives "/". */
int split_server_url(const char *url, char *host, char *path, size_t size);

/* Reads an HTTP reply (headers and body, plain or chunked) from s within
 * the running poll's limits: the body (malloc'd, the caller frees it), or
 * NULL when the reply failed. */
char *UpdateReadReply(Socket_s *s);

/* Posts the device's description to the server and returns the reply body
 * (malloc'd, the caller frees it), or NULL when the poll failed. */
char *pollServer(const char *url, const char *proto, const char *model, const char *fw, const char *serial,
                 const char *mac, const char *token);

/* The deadline of the running poll (monotonic ms; 0 none). pollServer sets
 * it; tests and the fuzzer set it around UpdateReadReply. */
void UpdatePollSetDeadline(int64_t ms_from_now);
void UpdatePollClearDeadline(void);

#ifdef __cplusplus
}
#endif

#endif

/* The ACS transport's URL state and retry interval, and the URL parser
 * shared by the session and the file transfers. */
#ifndef AGENT_ENGINE_COMM_H
#define AGENT_ENGINE_COMM_H

#include <pthread.h>

#include <atomic>
#include <string>

#define URL_TEXT 128  /* a URL holds at most 127 characters */
#define HOST_TEXT 33
#define PORT_TEXT 16
#define PATH_URL_TEXT 100

extern int conn_mode_flag;             /* 0 "http://", 1 "https://", -1 neither */
extern int no_port_flag;               /* 1 when the URL named no port */
extern char g_acs_name[HOST_TEXT];     /* host as the URL writes it */
extern char acs_ip[HOST_TEXT];         /* dotted IPv4 address of the host */
extern char http_port[PORT_TEXT];      /* "80", "443" or the URL's digits */
extern char acs_path[PATH_URL_TEXT];   /* from the first "/" on; "/" when none */
extern std::atomic<int> retry_interval; /* seconds before the next attempt */
extern int sockfd;                     /* the session's TCP socket */
extern std::atomic<int> stop_flag;     /* the session's transport is to stop */

/* A URL split by split_url: scheme 0 "http://", 1 "https://", -1 neither;
 * the port's digits ("80" or "443" when it named none). */
struct UrlParts {
  int scheme = 0;
  bool no_port = false, has_path = false;
  std::string name, port, path;
};

/* Splits url without resolving it; false (logged) when it is no URL this
 * client can connect to. */
bool split_url(const char *text, UrlParts *out);

/* Splits url into host (when want_host), dotted address, port text, path
 * and scheme, resolving the host; *no_port is 1 when a default port was
 * filled in. The outputs have the sizes above. 0 or -1. */
int dev_get_acs_ip_path(const char *url, char *host, char *ip, char *port, char *path, int *scheme,
                        int want_host, int *no_port);

/* True when url is one the parser above takes (nothing is resolved). */
bool acs_url_usable(const char *url);

/* Opens the TCP connection to a parsed URL from a local port of 651-750;
 * scheme 1 (https) is refused. 0 or -1. */
int connect_auth(const char *ip, int port, int sock, int scheme, int no_port);
int init_socket_http_mode(const char *ip, int port, int sock);

/* One receive with a wait of wait_s seconds (0: 100 ms) into buf, which
 * holds room bytes and a NUL after them: bytes read, 0 closed, -1 error,
 * -3 not readable, -4 the wait expired. */
int sock_recv(int sock, char *buf, int room, int wait_s);
/* Writes the whole text; 0, -3 not writable, -4 time-out or failure. */
int sock_send(int sock, const char *text, int wait_s);

/* Takes the session slot, connects and starts p_recv and p_send; 0, or -1
 * with a retry scheduled and the slot given back. */
/* The session lock (gw/sessionlock.h): taken when a session starts (a
 * wait while tr069-0 holds it to stop agent), given back when its work
 * has ended; sessions that overlap hold it together. */
void hold_session();
void release_session();
int start_comm();
int init_comm();
/* Places a session thread (p_recv, p_send, the handler) on the CPU the
 * session started on: they hand each message on in turn, and a hand-off
 * within one CPU costs no cross-CPU wake-up. Leaves attr alone when the
 * CPU is unknown. */
void session_thread_attr(pthread_attr_t *attr);
/* pthread_create with attr (or none); a placement the kernel refuses is
 * dropped and the thread made without it. */
int create_session_thread(pthread_t *t, pthread_attr_t *attr, void *(*fn)(void *));
/* Ends the session's transport: stop flag, socket shut down, both threads
 * woken and joined, every queued buffer back in the free queue, the socket
 * closed and the session slot given back. */
void stop_transport();

/* Counts a failed attempt and schedules the next; 0, or -1 when the limit
 * is passed. */
int post_retry();
/* Schedules a retry after the retry_interval already set; 0. */
int post_retry_without_interval();
/* The wait range of attempt n (1 on): [lo, 2 lo] seconds. */
int retry_wait_low(int n);

#endif

/* The HTTP layer of the ACS session: requests built into a transfer buffer,
 * responses read into one result code, the session's cookies, the stored
 * challenge and the redirect target. */
#ifndef AGENT_ENGINE_HTTP_H
#define AGENT_ENGINE_HTTP_H

#include <mxml.h>

#include <atomic>

#include "auth.h"
#include "dev_func.h"

#define MAX_COOKIE_NUM 20

struct cookie_node {
  char name[64];
  char value[256];
  char path[128];
  char domain[128];
  char port[128];
};

/* Results of parse_http_header. */
enum {
  HTTP_SOAP = 0,         /* 200: a SOAP body follows the header block */
  HTTP_AUTH = 1,         /* 401 with a stored challenge */
  HTTP_REDIRECT = 2,     /* 302/307 with a stored Location */
  HTTP_EMPTY = 3,        /* 204, or 200 with an empty body */
  HTTP_RETRY_AFTER = 4,  /* 503 with a Retry-After number (retry_interval) */
  HTTP_TIMEOUT = 5,      /* 408 */
  HTTP_NOT_XML = 6,      /* 200 whose Content-Type is not text/xml */
  HTTP_OTHER = 8,        /* any other status */
  HTTP_REFUSED = 9,      /* a cookie not stored, or a body without header end */
  HTTP_PARTIAL = 10,     /* the body is still incomplete */
  HTTP_BAD = 11,         /* unreadable or unusable answer */
};

extern unsigned short have_cookie_flag;  /* the ACS set a cookie in this session */
extern short set_cookie;                 /* last cookie header: 1 Set-Cookie, 0 Set-Cookie2 */
extern unsigned short cookie_version;    /* last Version attribute received */
extern cookie_node session_cookie_array[MAX_COOKIE_NUM];
extern digest_au digest_auth;            /* the last Digest challenge */
extern unsigned short nonce_count;       /* Digest answers in this session */

/* Writes the whole request for doc into buf (QBUF_SIZE bytes) and releases
 * doc; the request length, or -1. */
int save_to_sendbuf(mxml_node_t *doc, char *buf);

/* The Authorization line for the stored challenge (auth_status) with the
 * session's ACS user name and password; Digest counts one more request
 * (nc). 0, or -1 when the settings cannot be read or do not fit. */
int authorization_line(char *out, size_t size);
/* The user name and password a session answers with, taken from the
 * settings as it starts: a change made during the session (a
 * SetParameterValues of Username) applies from the next one. */
void take_session_credentials(const tr69_conf &conf);

/* Reads the status line and headers of the response in text (a transfer
 * buffer) and answers one of the results above. A complete chunked body is
 * decoded in place. */
int parse_http_header(char *text);

/* Copies text up to its first CR or LF, at most max characters, into dst
 * (max + 1 bytes); the length copied. */
int get_line(char *dst, int max, const char *text);

int is_url_redirected();
void set_url_redirected(int flag);
/* Copies the redirect target (at most 127 characters) into dst; 0, or -1
 * when no redirect is in force. */
int get_redirected_url(char *dst);

/* Drops a redirect target in force (logged with why), so that the next
 * attempt goes to the configured ACS. */
void drop_redirect(const char *why);
/* At the end of a session: a redirect whose session failed (no InformResponse,
 * and no challenge, Retry-After, 408 or new target to try again with) is
 * dropped. */
void end_redirected_session();

/* Empties the cookie store and the per-session counters. */
void reset_http_session();

#endif

/* File transfers: the download client, the Download RPC and its task, the
 * Upload RPC and its task, the configuration as a parameter value. */
#ifndef AGENT_ENGINE_DOWNLOAD_H
#define AGENT_ENGINE_DOWNLOAD_H

#include <mxml.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "auth.h"
#include "cpe_task_list.h"
#include "dl_conf.h"

/* The image of the last successful fetch (valid until the device restarts
 * or the next fetch), guarded with every transfer by transfer_lock: a
 * Download of queue command "10" and a session's task never overlap. */
extern char *imageptr;
extern int dl_len;
extern int imagetype; /* 2 web content, 3 vendor configuration file */
extern pthread_mutex_t transfer_lock;

#define FETCH_CHUNK 51200 /* bytes per receive */
#define FETCH_WAIT_S 15   /* seconds a stalled server is given */

/* An RPC argument element by its name without prefix. */
inline bool local_name_is(mxml_node_t *e, const char *want) {
  const char *name = mxmlGetElement(e);
  if (!name) return false;
  const char *colon = strrchr(name, ':');
  return strcmp(colon ? colon + 1 : name, want) == 0;
}

/* An argument text cut to its field. */
template <size_t N>
void cut_copy(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%.*s", int(N - 1), src);
}

/* "Host: name\r\n", with ":port" when the URL named one. */
std::string host_header(const char *host, const char *port, int no_port);

/* The answer of a file server: status, the body's framing and where it
 * begins. */
struct file_answer {
  int status;            /* of the status line */
  long content_length;   /* -1 when none was given */
  bool chunked;
  size_t body;           /* offset of the body */
  size_t header_end;     /* offset of the empty line ending the headers */
};
/* Reads the status line and headers in buf[0..len); 1 when the header
 * block is complete (*a filled), 0 when it is not yet, -1 when it cannot be
 * an HTTP answer. */
int parse_file_answer(const char *buf, size_t len, file_answer *a);

/* The request path of an "http://" or "https://" URL ("/" when it has
 * none) into path (size bytes); 0, or -1 for another scheme or no room. */
int get_file_ser_path(const char *url, char *path, size_t size);
/* The name the file would carry, for the log only. */
void get_down_file_name(const TR_download *d, char *name, size_t size);
/* The challenge parameters (the text after "Digest ") into *d with a fresh
 * cnonce, nc "00000001", method, the user, password and the URL's path as
 * uri; 0, or -1 (empty password, a value wider than its field, no path). */
int get_digest_param_value(const char *params, digest_au *d, const char *url, const char *user,
                           const char *password, const char *method);
/* The Authorization line answering the WWW-Authenticate headers of a 401
 * answer: 0 with a Digest line, -2 when only Basic is offered (line
 * empty), -1 when no challenge can be answered. */
int get_auth_info(const char *answer, char *line, size_t size, const char *url, const char *user,
                  const char *password, const char *method);

/* One fetch into the image globals; 0 or a fault code (9001, 9002, 9003,
 * 9010, 9012). */
int dev_download_file(const TR_download *d);

int process_dl(mxml_node_t *method);
/* True when this session restores a configuration: a ConfigFile value
 * handed to orch, or a Download of a vendor configuration file queued to
 * run at its end. The restore replaces the whole configuration and the
 * device restarts on it, so what the session writes after it would be
 * lost. */
bool config_restore_pending();
int gen_dl_resp(int status, int start_time, int complete_time);
/* One transfer; 0 or a fault code. */
int trf_download(const TR_download *d, int *start_time, int *complete_time);
int handle_download(cpe_task_list_node *node);
/* A delayed or resumed Download (node: none, or the task's): 0 when the
 * device restarts, -3 when a failure was queued as a TransferComplete, -1
 * otherwise. */
int handle_download_task(TR_download *d, cpe_task_list_node *node);

/* Upload. */
struct TR_upload {
  char command_key[33];
  char file_type[65];
  char url[257];
  char username[257];
  char password[257];
  int32_t delay_seconds;
};
int process_ul(mxml_node_t *method);
int handle_upload(cpe_task_list_node *node);
int trf_upload(const TR_upload *u, int *start_time, int *complete_time);
int dev_upload(const char *file_type, const char *url, const char *user, const char *password);
int dev_config_backup_func();
/* Base64 of text in a new buffer (free), or NULL. */
char *base64en(const char *text);

/* The ConfigFile header line "%u | %u | %s | %s | %d | %u | %u | o_O" read
 * into the 52-byte backup header; 0, or -1 when a field is missing, a
 * number is out of range or a text is over 15 characters. */
int scan_config_header(const char *line, size_t len, unsigned char header[52]);

#endif

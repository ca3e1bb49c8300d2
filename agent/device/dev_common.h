/* What every device function shares: the generic parameter functions
 * driven by "#" descriptors, the instance enumerations of devmgr-0, the
 * response helpers and the life cycle of orch instances behind objects. */
#ifndef AGENT_DEVICE_DEV_COMMON_H
#define AGENT_DEVICE_DEV_COMMON_H

#include "dev_func.h"
#include "request.h"

#define DEV_EXPAND_MAX 191  /* longest expanded template */
#define DEV_INST_SLOTS 9    /* numbers an instance enumeration stores */
#define DEV_NUM_TEXT 68     /* text a get of an integer is read into */

/* Expands %N% (N from 1 to 4) to locate[N-1] - 1 into out (DEV_EXPAND_MAX
 * + 1 bytes). 0, or -1 for a malformed template or a text too long. */
int dev_expand_template(const char *tmpl, const int *locate, char *out);

/* Generic parameter functions (shape: op, value, locate, argv, argc). */
int dev_ktp_request_char(int op, void *value, int *locate, char **argv, int argc);
int dev_ktp_request_char_no_err(int op, void *value, int *locate, char **argv, int argc);
int dev_ktp_request_int(int op, void *value, int *locate, char **argv, int argc);
int dev_ktp_request_uint(int op, void *value, int *locate, char **argv, int argc);
int dev_ret_empty_str(int op, void *value, int *locate, char **argv, int argc);

/* Instance enumerations through the query devmgr-0 inst_list. */
int get_devmgr_instance_count(int *count, const char *cls);
int get_devmgr_instance_ids(int *numbers, int *count, const char *cls, const char *prefix);
int get_devmgr_instance_list(int *numbers, const char *cls, const char *prefix);
/* The ids of cls, as get_devmgr_instance_ids, for a table's instance list:
 * an answer without entries is an empty list (0); -1 only when orch did
 * not answer, so the table is kept rather than emptied. */
int read_devmgr_instance_ids(int *numbers, int *count, const char *cls, const char *prefix);

/* Op 2: reports the one source (module, key) in value, a dev_noti_sources
 * record. 0, or -1 when memory runs out. */
int dev_noti_source(void *value, const char *module, const char *key);

/* A device function's trace line on stdout, flushed at once. */
void dev_say(const char *text);

/* Response helpers. */
Request_s *get_response_from_manager(const char *module, const char *key, const char *filter, int unchecked);
/* Frees the request in every case. text holds DEV_VALUE_SIZE bytes: any
 * value of a reply datagram fits. */
int get_value_from_response(Request_s *request, char *text);
int append_response_n(char *text, const Response_s *entry, int size, char separator);
int append_response(char *text, const Response_s *entry);

/* Life cycle of an orch instance behind an object. dev_create_inst creates
 * the first free instance of cls in an open transaction and writes its
 * name (size bytes); the orch number n, or -1. */
int dev_create_inst(const char *cls, char *name, int size);
/* Commits, saves, ends the transactions of names[0..count-1] and starts
 * them in that order (dependants first, the owner last). 0 or -1. */
int dev_commit_insts(const char *const *names, int count);
/* Stops and deletes the instance; then commits and saves owner when one is
 * given. 0 or -1. */
int dev_delete_inst(const char *name, const char *owner);
/* One command request of its own, sent with RequestSend: 0, orch's status
 * when it refused, or -1 when the exchange itself failed. */
int dev_send_command(const char *module, const char *key, const char *value);
/* Stops (when stop is non-zero) and deletes the instance, each in a request
 * of its own: one not running (stop 3) counts as stopped, one already gone
 * (stop 2, then delete 1) as deleted. 0 or -1. */
int dev_remove_inst(const char *name, int stop);

#endif

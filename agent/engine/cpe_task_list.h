/* The deferred tasks: effects of an RPC that wait for the end of the
 * session (restart, factory reset, diagnostic, transfers), their order, and
 * the task file that carries the unfinished ones over a restart. */
#ifndef AGENT_ENGINE_CPE_TASK_LIST_H
#define AGENT_ENGINE_CPE_TASK_LIST_H

#include <stdint.h>

#define TASK_DEV_REBOOT "dev_reboot"
#define TASK_FACTORY_RESET "factory_reset"
#define TASK_DEV_DIAGNOSTIC "dev_diagnostic"
#define TASK_TRF_DOWNLOAD "trf_download"
#define TASK_TRF_UPLOAD "trf_upload"

#define TASK_NAME_TEXT 256
#define TASK_RECORD_SIZE 268 /* name and three zero slots in the task file */

/* One queued task. arg is the task's record (a TR_download for
 * "trf_download"), allocated with malloc, owned by the node and freed with
 * it; none for the other tasks. */
struct cpe_task_list_node {
  char name[TASK_NAME_TEXT];
  void *arg;
  cpe_task_list_node *next;
  cpe_task_list_node *prev;
};

extern cpe_task_list_node cpe_task_list_head; /* sentinel */
/* 1: the Download runs right after the session; 0: it is delayed. */
extern int download_at_once_flag;

/* True for the five task names. */
bool is_task_name(const char *name);

/* True when a task of that name waits in this session's list. */
bool task_queued(const char *name);

/* Empties the list without freeing anything. */
void init_task_list();
int count_task_list(const cpe_task_list_node *head);
/* Queues the task by the rules of its name (preparation, position); 0 when
 * queued, already queued, or handed to orch's delayed-download timer; -1
 * otherwise (the argument then stays with the caller). */
int add_task_list(const char *name, void *arg);
/* Runs the queued tasks; 1 when the list was empty, else 0. */
int exec_task();
/* Moves the list into the task file; 0 when records were written, -1
 * otherwise (an empty list included). */
int write_task_to_file();
/* Loads the task file into the list: 0 loaded, 2 empty or shorter than its
 * count word, -1 failure (the file is then emptied). */
int read_task_from_file();
/* Frees every node with its argument; 0, or -1 when there was none. */
int destroy_task_list();
/* Unlinks and frees one node with its argument. */
void free_task_node(cpe_task_list_node *node);

/* Asks orch to start the Download at due (seconds since the epoch); 0 or -1.
 * command_key is the Download's (at most 32 characters are sent). */
int InformManagerDelayedDownload(int32_t due, const char *command_key);

/* The handlers: 0 when the device is being restarted, -1 otherwise; each
 * removes and frees its node. */
int handle_reboot(cpe_task_list_node *node);
int handle_factoryreset(cpe_task_list_node *node);
int handle_diagnostic(cpe_task_list_node *node);

/* The role function of that name (its look-up error logged), called under
 * dev_func_sem by call_role. */
typedef int (*task_role_fn)(void);
task_role_fn find_role(const char *role);
int call_role(task_role_fn fn);

#endif

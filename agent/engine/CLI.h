/* The message-queue commands of orch (value changes, object instances,
 * periodic-inform settings, diagnostics, dumps) read by the thread p_CLI,
 * its liveness port, and the changed-parameter list that the next Inform
 * carries. */
#ifndef AGENT_ENGINE_CLI_H
#define AGENT_ENGINE_CLI_H

#include <pthread.h>

#define CHANGED_NAME_TEXT 260

/* One changed parameter; circular list behind changed_param_name_list_head,
 * guarded by changed_param_name_list_lock, oldest first. */
struct param_list_node {
  char name[CHANGED_NAME_TEXT];
  int reported; /* carried by the Inform in flight or by one that failed */
  param_list_node *next;
  param_list_node *prev;
};

extern param_list_node changed_param_name_list_head; /* sentinel */
extern pthread_mutex_t changed_param_name_list_lock;

int init_changed_param_name_list();
/* Records one changed parameter (once while unreported); 0 or -1. */
int add_changed_param(const char *path);
/* Frees every reported node; 0. */
int flush_changed_param_list();

/* The command texts: at most this many bytes with their NUL. */
#define MQ_TEXT_MAX 4096
/* The liveness port orch connects to before it sends a command. */
#define CLI_LIVENESS_PORT 1234

/* Starts the detached thread p_CLI; 0 or -1. */
int init_CLI();
/* Opens (creating) the queue of ftok(<root>/etc/tr069/param.xml, 255); its
 * identifier or -1. */
int creat_msgq();
/* Posts "0" (type 1), the connection request; 0 or -1. */
int cli_conn_req();
/* Runs one command text as p_CLI does (under tree_lock); 0, or -1 when the
 * command failed. */
int process_mq(const char *text);
/* Records value changes of the given paths; 2 (an Inform at once), 1 (at
 * the next Inform), 0 (nothing recorded) or -1. */
int val_changed(char **paths, int count);
int add_multi_obj(const char *path, int number);
int del_multi_obj(const char *path);

#endif

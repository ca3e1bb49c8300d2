/* The changed-parameter list: parameters whose values changed and that the
 * next Inform carries (recorded by the value-change commands). */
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

#endif

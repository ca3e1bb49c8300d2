// The changed-parameter list.
#include "CLI.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "logger.h"

param_list_node changed_param_name_list_head = {"", 0, &changed_param_name_list_head, &changed_param_name_list_head};
pthread_mutex_t changed_param_name_list_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {
constexpr char kLogSource[] = "CLI";
}

int init_changed_param_name_list() {
  changed_param_name_list_head.next = changed_param_name_list_head.prev = &changed_param_name_list_head;
  if (pthread_mutex_init(&changed_param_name_list_lock, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Mutex changed_param_name_list_lock initialization failed.\n");
    return -1;
  }
  return 0;
}

int add_changed_param(const char *path) {
  pthread_mutex_lock(&changed_param_name_list_lock);
  param_list_node *head = &changed_param_name_list_head;
  for (param_list_node *n = head->next; n != head; n = n->next) {
    if (!n->reported && strcmp(n->name, path) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_CLI, "node %s already exists in changed_param_name_list\n", path);
      pthread_mutex_unlock(&changed_param_name_list_lock);
      return 0;
    }
  }
  param_list_node *n = static_cast<param_list_node *>(calloc(1, sizeof(param_list_node)));
  if (!n) {
    pthread_mutex_unlock(&changed_param_name_list_lock);
    AGENT_LOG(KIND_ERR, MOD_CLI, "malloc for param_list_node failed\n");
    return -1;
  }
  snprintf(n->name, sizeof n->name, "%s", path);
  n->prev = head->prev;
  n->next = head;
  head->prev->next = n;
  head->prev = n;
  pthread_mutex_unlock(&changed_param_name_list_lock);
  AGENT_LOG(KIND_DEBUG, MOD_CLI, "Add node %s into changed_param_name_list success\n", path);
  return 0;
}

int flush_changed_param_list() {
  pthread_mutex_lock(&changed_param_name_list_lock);
  param_list_node *head = &changed_param_name_list_head;
  for (param_list_node *n = head->next; n != head;) {
    param_list_node *next = n->next;
    if (n->reported) {
      n->prev->next = n->next;
      n->next->prev = n->prev;
      free(n);
    }
    n = next;
  }
  pthread_mutex_unlock(&changed_param_name_list_lock);
  return 0;
}

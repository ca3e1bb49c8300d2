// The deferred tasks of a session, their runner and the task file.
#include "cpe_task_list.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "asd.h"
#include "dev_bind.h"
#include "dl_conf.h"
#include "event.h"
#include "factory_reset.h"
#include "fileio.h"
#include "global_res.h"
#include "gw/be.h"
#include "init.h"
#include "logger.h"
#include "set_param_val.h"
#include "settings.h"
#include "TRF_param.h"

cpe_task_list_node cpe_task_list_head = {"", nullptr, &cpe_task_list_head, &cpe_task_list_head};
int download_at_once_flag;

namespace {

constexpr char kLogSource[] = "cpe_task_list";
constexpr const char *kTaskNames[] = {TASK_DEV_REBOOT, TASK_FACTORY_RESET, TASK_DEV_DIAGNOSTIC, TASK_TRF_DOWNLOAD,
                                      TASK_TRF_UPLOAD};

cpe_task_list_node *head() { return &cpe_task_list_head; }

void link_before(cpe_task_list_node *n, cpe_task_list_node *at) {
  n->next = at;
  n->prev = at->prev;
  at->prev->next = n;
  at->prev = n;
}

void unlink_node(cpe_task_list_node *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = n;
}

// Empties the task file through fd; false when the truncation failed (the
// caller then skips the save of the area).
bool truncate_task_file(int fd) {
  if (ftruncate(fd, 0) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Change task file size to 0 failure\n");
    return false;
  }
  return true;
}

// A Download stored for later: in dl.conf as state 0, saved with the area.
bool store_download(const TR_download *d) {
  if (!d || dlconfwrite(dl_conf_path, 0, d) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Write dl to dl_conf failed.\n");
    return false;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write dl to dl_conf success.\n");
  (void)ManagerSaveAsd();
  return true;
}

// The transfers run by handlers of their own; a node whose handler is not
// part of this program is dropped with a line in the log.
int drop_transfer(cpe_task_list_node *node) {
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "No handler for task %s, dropped\n", node->name);
  free_task_node(node);
  return -1;
}

}  // namespace

bool is_task_name(const char *name) {
  for (const char *t : kTaskNames)
    if (name && strcmp(name, t) == 0) return true;
  return false;
}

void init_task_list() { cpe_task_list_head.next = cpe_task_list_head.prev = head(); }

int count_task_list(const cpe_task_list_node *h) {
  int n = 0;
  for (const cpe_task_list_node *p = h->next; p != h; p = p->next) n++;
  return n;
}

void free_task_node(cpe_task_list_node *node) {
  unlink_node(node);
  free(node->arg);
  free(node);
}

int destroy_task_list() {
  if (head()->next == head()) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "tasklist is empty\n");
    return -1;
  }
  while (head()->next != head()) free_task_node(head()->next);
  return 0;
}

task_role_fn find_role(const char *role) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(role, &err);
  if (!fn) AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s\n", err ? err : "");
  return reinterpret_cast<task_role_fn>(fn);
}

int call_role(task_role_fn fn) {
  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  int rc = fn();
  sem_post(&dev_func_sem);
  return rc;
}

int add_task_list(const char *name, void *arg) {
  if (!is_task_name(name)) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "%s can't add to tasklist.\n", name ? name : "");
    return -1;
  }
  cpe_task_list_node *reboot = nullptr, *upload = nullptr;
  for (cpe_task_list_node *p = head()->next; p != head(); p = p->next) {
    if (strcmp(p->name, name) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "node %s already exists in task_list.\n", name);
      return 0;
    }
    if (strcmp(p->name, TASK_DEV_REBOOT) == 0) reboot = p;
    if (strcmp(p->name, TASK_TRF_UPLOAD) == 0) upload = p;
  }
  cpe_task_list_node *n = static_cast<cpe_task_list_node *>(calloc(1, sizeof(cpe_task_list_node)));
  if (!n) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't allocate enough memory for cpe_task_list\n");
    return -1;
  }
  snprintf(n->name, sizeof n->name, "%s", name);
  // Where the node goes: before this one (the head: last).
  cpe_task_list_node *before = head();
  if (strcmp(name, TASK_TRF_UPLOAD) == 0) {
    before = head()->next;
  } else if (strcmp(name, TASK_TRF_DOWNLOAD) == 0) {
    const TR_download *d = static_cast<const TR_download *>(arg);
    if (download_at_once_flag == 1) {
      before = upload ? upload->next : head()->next;
    } else if (reboot) {
      if (!store_download(d)) {
        free(n);
        return -1;
      }
      before = reboot;
    } else {
      if (!store_download(d)) {
        free(n);
        return -1;
      }
      int32_t due = int32_t(dev_get_cur_time() + int64_t(d->delay_seconds));
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "firstly Delayed Inform To KTP success.\n");
      free(n);
      if (InformManagerDelayedDownload(due, d->command_key) != 0) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "Delayed Inform To KTP failed.\n");
        return -1;
      }
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delayed Inform To KTP success.\n");
      free(arg);  // nothing queued: the record is orch's now
      return 0;
    }
  } else if (strcmp(name, TASK_DEV_DIAGNOSTIC) == 0 || strcmp(name, TASK_FACTORY_RESET) == 0) {
    bool diag = strcmp(name, TASK_DEV_DIAGNOSTIC) == 0;
    if (write_fr_conf(diag ? diag_conf_path : fr_conf_path, 1) != 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER,
                diag ? "Write diagnostic to diag_conf failed\n" : "Write factory_reset to fr_conf failed\n");
      free(n);
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER,
              diag ? "Write diagnostic to diag_conf success\n" : "Write factory_reset to fr_conf success\n");
    // The flag is what carries the task over a restart that comes first.
    (void)ManagerSaveAsd();
    if (reboot) before = reboot;
  }
  n->arg = arg;
  link_before(n, before);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Add %s to task list success\n", name);
  return 0;
}

int InformManagerDelayedDownload(int32_t due, const char *command_key) {
  printf("InformManagerDelayedDownload function!");
  fflush(stdout);
  const char *err = nullptr;
  dev_cmd_fn send = reinterpret_cast<dev_cmd_fn>(devbind::lookup(dev_ktpsendcmd_func, &err));
  if (!send) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s\n", err ? err : "");
    return -1;
  }
  char value[44];
  snprintf(value, sizeof value, "%d:%.32s", int(due), command_key ? command_key : "");
  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  int rc = send("tr069-0", "delayeddtimer", value);
  sem_post(&dev_func_sem);
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "call vendor device func fail!\n");
    return -1;
  }
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "returning success!\n");
  return 0;
}

int exec_task() {
  int n = count_task_list(head());
  if (n == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "The cpe_task_list is NULL\n");
    return 1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "There are %d nodes in task list\n", n);
  for (int i = 0; i < n && head()->next != head(); i++) {
    cpe_task_list_node *node = head()->next;
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Task %s\n", node->name);
    int rc;
    if (strcmp(node->name, TASK_DEV_DIAGNOSTIC) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start process diagnostic\n");
      rc = handle_diagnostic(node);
    } else if (strcmp(node->name, TASK_TRF_DOWNLOAD) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start process trf_download\n");
      rc = drop_transfer(node);
    } else if (strcmp(node->name, TASK_DEV_REBOOT) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start process dev_reboot\n");
      rc = handle_reboot(node);
    } else if (strcmp(node->name, TASK_TRF_UPLOAD) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "start process trf_upload\n");
      drop_transfer(node);
      rc = -1;
    } else {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "start process factory_reset\n");
      rc = handle_factoryreset(node);
    }
    if (rc == 0) return 0;  // the device is restarting
  }
  return 0;
}

int handle_reboot(cpe_task_list_node *node) {
  task_role_fn reboot = find_role(dev_reboot_func);
  free_task_node(node);
  if (!reboot) return -1;
  call_role(reboot);
  return 0;
}

int handle_factoryreset(cpe_task_list_node *node) {
  task_role_fn reset = find_role(dev_factoryreset_func);
  free_task_node(node);
  if (!reset) return -1;
  call_role(reset);
  write_task_to_file();
  // The restart itself goes through the no-argument call, which logs a
  // missing reboot role.
  dev_func(dev_reboot_func);
  return 0;
}

int handle_diagnostic(cpe_task_list_node *node) {
  task_role_fn diag = find_role(dev_diagnostic_func);
  task_role_fn reboot = diag ? find_role(dev_reboot_func) : nullptr;
  free_task_node(node);
  if (diag && reboot && call_role(diag) == 0) {
    if (write_fr_conf(diag_path, 1) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write diag success.\n");
      write_task_to_file();
      call_role(reboot);
      return 0;
    }
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Write diag failed.\n");
  }
  if (add_event(EV_DIAGNOSTICS_COMPLETE, "") == 0) sem_post(&SEM_INFORM);
  return -1;
}

int write_task_to_file() {
  std::string path = dev_path(task_conf_path);
  struct stat st;
  bool was_empty = stat(path.c_str(), &st) != 0 || st.st_size == 0;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't open %s\n", task_conf_path);
    if (head()->next != head()) destroy_task_list();
    return -1;
  }
  int n = count_task_list(head());
  if (n == 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "tasklist is empty\n");
    close(fd);
    if (!was_empty) (void)ManagerSaveAsd();  // an empty file left empty changed nothing
    return -1;
  }
  unsigned char word[4];
  gw_put_be32(word, uint32_t(n));
  bool ok = write_all(fd, word, sizeof word);
  if (!ok) AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't write the task num to file\n");
  while (ok && head()->next != head()) {
    cpe_task_list_node *node = head()->next;
    // The name field whole (zeros after the NUL), then the argument and
    // link slots, always zero on file.
    unsigned char rec[TASK_RECORD_SIZE] = {};
    memcpy(rec, node->name, strnlen(node->name, TASK_NAME_TEXT - 1));
    free_task_node(node);
    ok = write_all(fd, rec, sizeof rec);
    if (!ok) AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't write the task to file\n");
  }
  if (!ok) {
    if (head()->next != head()) destroy_task_list();
    bool cut = truncate_task_file(fd);
    close(fd);
    if (cut) (void)ManagerSaveAsd();
    return -1;
  }
  close(fd);
  (void)ManagerSaveAsd();
  return 0;
}

int read_task_from_file() {
  std::string path = dev_path(task_conf_path);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't open %s\n", task_conf_path);
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "create %s\n", task_conf_path);
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't open %s\n", task_conf_path);
      return -1;
    }
  }
  unsigned char word[4];
  if (!read_all(fd, word, sizeof word)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't read task num from %s\n", task_conf_path);
    // Only a short count word is a change to save; an empty file stays as it is.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && truncate_task_file(fd)) (void)ManagerSaveAsd();
    close(fd);
    return 2;
  }
  int32_t count = int32_t(gw_get_be32(word));
  if (head()->next != head()) destroy_task_list();
  bool ok = true;
  for (; count > 0 && ok; count--) {
    unsigned char rec[TASK_RECORD_SIZE];
    if (!read_all(fd, rec, sizeof rec)) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't read task from file\n");
      ok = false;
      break;
    }
    char name[TASK_NAME_TEXT];
    memcpy(name, rec, sizeof name);
    name[sizeof name - 1] = '\0';
    if (!is_task_name(name)) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't add %s to tasklist\n", name);
      ok = false;
      break;
    }
    cpe_task_list_node *n = static_cast<cpe_task_list_node *>(calloc(1, sizeof(cpe_task_list_node)));
    if (!n) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't allocate enough memory for cpe_task_list\n");
      ok = false;
      break;
    }
    memcpy(n->name, name, sizeof name);
    link_before(n, head());
  }
  if (ok) {
    close(fd);
    return 0;
  }
  if (head()->next != head()) destroy_task_list();
  bool cut = truncate_task_file(fd);
  close(fd);
  if (cut) (void)ManagerSaveAsd();
  return -1;
}

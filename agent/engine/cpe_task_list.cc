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
#include "chksum.h"
#include "cpe_req_list.h"
#include "dl_conf.h"
#include "download.h"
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
#include "soap.h"

cpe_task_list_node cpe_task_list_head = {"", nullptr, &cpe_task_list_head, &cpe_task_list_head};
// With 1 a Download is queued near the front and run from the list. Otherwise add_task_list stores
// it in dl.conf and either queues it before a waiting reboot or passes its due time to the delay
// timer.
int download_at_once_flag;

namespace {

constexpr char kLogSource[] = "cpe_task_list";
// Both add_task_list and the file loader accept only these names. exec_task runs a name it has no
// branch for as a factory reset, so a name added here needs a branch there too.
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
  // Linked to itself, the node can be unlinked a second time without touching the list.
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

}  // namespace

bool is_task_name(const char *name) {
  for (const char *t : kTaskNames)
    if (name && strcmp(name, t) == 0) return true;
  return false;
}

bool task_queued(const char *name) {
  for (const cpe_task_list_node *p = head()->next; p != head(); p = p->next)
    if (name && strcmp(p->name, name) == 0) return true;
  return false;
}

void init_task_list() { cpe_task_list_head.next = cpe_task_list_head.prev = head(); }

int count_task_list(const cpe_task_list_node *h) {
  int n = 0;
  for (const cpe_task_list_node *p = h->next; p != h; p = p->next) n++;
  return n;
}

// Frees the argument with the node, so a handler must have taken the command key and whatever else
// it needs out of the argument before this call.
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
  // Device functions run one at a time under this semaphore. A wait broken off by a signal is
  // repeated: going on without the semaphore, the sem_post below would raise its count and let two
  // calls in together.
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
    // At the front, so that the upload runs before a reset, download or reboot already queued.
    before = head()->next;
  } else if (strcmp(name, TASK_TRF_DOWNLOAD) == 0) {
    const TR_download *d = static_cast<const TR_download *>(arg);
    if (download_at_once_flag == 1) {
      // Behind a waiting upload, otherwise first: [upload, reboot] becomes [upload, download,
      // reboot].
      before = upload ? upload->next : head()->next;
    } else if (reboot) {
      if (!store_download(d)) {
        free(n);
        return -1;
      }
      // The Download is both in dl.conf and in the list here, and it must run before the reboot
      // ends the run.
      before = reboot;
    } else {
      if (!store_download(d)) {
        free(n);
        return -1;
      }
      // The timer gets an absolute time: at 1000 with a delay of 60 seconds, due is 1060. No node
      // is needed on this path, so n is freed. If the timer call fails, arg is not freed and stays
      // the caller's.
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
    // Written before the node is linked: when the flag cannot be stored, the task is refused and
    // arg stays with the caller. The node goes before a waiting reboot, which would otherwise end
    // the run first.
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
  // Room for a due time of 10 digits, the colon, 32 characters of the key and the NUL: 10 + 1 + 32
  // + 1 = 44. For due 1060 and key abc the text is "1060:abc".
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
  // Limits the run to as many tasks as were queued at its start. The loop takes the front node
  // each time, so a handler that left its node linked would be run again in place of the next
  // task.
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
      rc = handle_download(node);
    } else if (strcmp(node->name, TASK_DEV_REBOOT) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start process dev_reboot\n");
      rc = handle_reboot(node);
    } else if (strcmp(node->name, TASK_TRF_UPLOAD) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "start process trf_upload\n");
      handle_upload(node);
      // handle_upload returns 0 when its result was queued, not when the device restarts. Passing
      // that on would end the loop before the remaining tasks.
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
  // The node goes before the call, as the device may be going down during it. Without a reboot
  // role the result is -1 and exec_task carries on with the next task.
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
  // The restart would lose the list in memory. This task's node is already freed, so the reset is
  // not in the file and is not repeated after the restart.
  write_task_to_file();
  // The restart itself goes through the no-argument call, which logs a
  // missing reboot role.
  dev_func(dev_reboot_func);
  return 0;
}

int handle_diagnostic(cpe_task_list_node *node) {
  task_role_fn diag = find_role(dev_diagnostic_func);
  // Both roles are looked up before the diagnostic runs, because a successful one is followed by a
  // restart; if either is missing, it is not run at all.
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
  // Reached when no restart follows: the event is added here and an Inform is requested at once,
  // but only if the event was accepted.
  if (add_event(EV_DIAGNOSTICS_COMPLETE, "") == 0) sem_post(&SEM_INFORM);
  return -1;
}

int write_task_to_file() {
  std::string path = dev_path(task_conf_path);
  struct stat st;
  // Has to be found out before the open below, whose O_TRUNC empties the file. A missing file
  // counts as empty.
  bool was_empty = stat(path.c_str(), &st) != 0 || st.st_size == 0;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't open %s\n", task_conf_path);
    if (head()->next != head()) destroy_task_list();
    return -1;
  }
  int n = count_task_list(head());
  // An empty list leaves an empty file and returns -1, so that result need not mean that a write
  // failed.
  if (n == 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "tasklist is empty\n");
    close(fd);
    if (!was_empty) (void)ManagerSaveAsd();  // an empty file left empty changed nothing
    return -1;
  }
  unsigned char word[4];
  // The file starts with the number of records as a big-endian word: two tasks give the bytes 0,
  // 0, 0, 2 and then two records of TASK_RECORD_SIZE.
  gw_put_be32(word, uint32_t(n));
  bool ok = write_all(fd, word, sizeof word);
  if (!ok) AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't write the task num to file\n");
  while (ok && head()->next != head()) {
    cpe_task_list_node *node = head()->next;
    // The name field whole (zeros after the NUL), then the argument and
    // link slots, always zero on file.
    unsigned char rec[TASK_RECORD_SIZE] = {};
    memcpy(rec, node->name, strnlen(node->name, TASK_NAME_TEXT - 1));
    // Saving uses up the list: after success it is empty in memory. Arguments are freed and not
    // saved, so a transfer task loaded again has a null arg, and its handler just removes it.
    free_task_node(node);
    ok = write_all(fd, rec, sizeof rec);
    if (!ok) AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't write the task to file\n");
  }
  if (!ok) {
    if (head()->next != head()) destroy_task_list();
    // Emptied so that no count stays behind with fewer records than it announces, for instance a
    // count of 3 followed by a single record.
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
  // A file just created above has no count either, so it ends here with 2, which tells "nothing
  // stored" apart from 0 for a loaded list and -1 for a failure.
  if (!read_all(fd, word, sizeof word)) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't read task num from %s\n", task_conf_path);
    // Only a short count word is a change to save; an empty file stays as it is.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && truncate_task_file(fd)) (void)ManagerSaveAsd();
    close(fd);
    return 2;
  }
  int32_t count = int32_t(gw_get_be32(word));
  // The file replaces the list instead of adding to it. A count of zero or below then loads
  // nothing and still returns 0.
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
    // The bytes come from a file and may hold no NUL, which the string comparisons in is_task_name
    // need.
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
    // Appending keeps the order of the file. add_task_list is bypassed, so tasks are not sorted
    // again and no flag or dl.conf record is written for them.
    link_before(n, head());
  }
  if (ok) {
    close(fd);
    return 0;
  }
  // One bad record discards the whole load, including the tasks read before it; the file is
  // emptied too, so the next start does not meet the same record.
  if (head()->next != head()) destroy_task_list();
  bool cut = truncate_task_file(fd);
  close(fd);
  if (cut) (void)ManagerSaveAsd();
  return -1;
}

// ---- transfer tasks ---------------------------------------------------

namespace {

constexpr char kConfigImage[] = "/etc/tr069/download/config.bin";

void dump_transfer(const TR_transfer_complete *t) {
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER,
            "transfer command_key: %s\n, transfer.start_time: %d\n, transfer.complete_time: %d\n, "
            "transfer.fault_struct.fault_code: %d\n, transfer.fault_struct.fault_string: %s\n",
            t->command_key, int(t->start_time), int(t->complete_time), int(t->fault_struct.fault_code),
            t->fault_struct.fault_string);
}

// The caller owns the result until report_transfer or store_and_restart takes it over. With code 0
// the fault text stays empty from calloc. A code without a known text gives null, and the callers
// then have no result to report.
TR_transfer_complete *new_transfer(const char *command_key, int start, int complete, int code) {
  TR_transfer_complete *t = static_cast<TR_transfer_complete *>(calloc(1, sizeof(TR_transfer_complete)));
  if (!t) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Unable allocate memory for transfer\n");
    return nullptr;
  }
  snprintf(t->command_key, sizeof t->command_key, "%.32s", command_key);
  t->start_time = start;
  t->complete_time = complete;
  t->fault_struct.fault_code = code;
  if (code != 0 && get_fault_string(code, t->fault_struct.fault_string) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Unknow this fault code\n");
    free(t);
    return nullptr;
  }
  return t;
}

// Queues the TransferComplete and its event: -3 when the event was added
// and an Inform requested, -1 otherwise (a queued request stays queued).
int report_transfer(TR_transfer_complete *t) {
  dump_transfer(t);
  // Copied first because add_req takes the record over and may free it at once as a duplicate.
  // When add_req fails, the record is freed here, so t is gone for the caller whatever the result.
  char key[sizeof t->command_key];
  memcpy(key, t->command_key, sizeof key);
  if (add_req("TransferComplete", t) != 0) {
    free(t);
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "event_code: %s\n, cmd_key : %s\n", EV_TRANSFER_COMPLETE, key);
  if (add_event(EV_TRANSFER_COMPLETE, key) != 0) return -1;
  sem_post(&SEM_INFORM);
  return -3;
}

int call_data_role(const char *role, char *data, int length) {
  const char *err = nullptr;
  dev_data_fn fn = reinterpret_cast<dev_data_fn>(devbind::lookup(role, &err));
  if (!fn) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "%s\n", err ? err : "");
    return -1;
  }
  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  int rc = fn(data, length);
  sem_post(&dev_func_sem);
  return rc;
}

// Looks up all four roles, the reboot included, so that no image is written when the restart that
// must follow it, or a write function, is not there.
bool roles_present() {
  return find_role(dev_writestreamtoflash_func) && find_role(dev_writestreamtoflash_web_func) &&
         find_role(dev_flashimage_func) && find_role(dev_reboot_func);
}

// Hands the fetched image to its write function; the configuration is
// stored and decoded first, since the device layer restores that file.
// False when a write function refused it (fault 9002 in t).
bool write_image(TR_transfer_complete *t) {
  // Works on imagetype, imageptr and dl_len, which are shared and not passed in, so the callers
  // hold transfer_lock from the download until this returns. A type other than 2 or 3 is not
  // written here and counts as success.
  int rc = 0;
  if (imagetype == 3) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start write configure file to flash\n");
    printf("Call write config file function before modification!");
    fflush(stdout);
    if (write_contents(kConfigImage, imageptr, dl_len) != 0) {
      printf("write text failed");
      fflush(stdout);
      rc = -1;
    } else {
      (void)decode64_file(kConfigImage, kConfigImage);
      rc = call_data_role(dev_writestreamtoflash_func, imageptr, dl_len);
    }
    if (rc != 0) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write configure file to flash faild\n");
    else AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write configure file to flash success\n");
  } else if (imagetype == 2) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Start write web file to flash\n");
    rc = call_data_role(dev_writestreamtoflash_web_func, imageptr, dl_len);
    if (rc != 0) AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write web file to flash faild\n");
    else AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write web file to flash success\n");
  }
  if (rc != 0) {
    t->fault_struct.fault_code = 9002;
    get_fault_string(9002, t->fault_struct.fault_string);
  }
  return rc == 0;
}

// Stores the result as state 1 and restarts; 0, or -1 when it cannot be
// stored.
int store_and_restart(TR_transfer_complete *t) {
  dump_transfer(t);
  // The restart loses the request list in memory, so the result goes to dl.conf first, and without
  // that there is no restart. t is freed in both cases.
  int rc = dlconfwrite(dl_conf_path, 1, t);
  free(t);
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Write transfer to dl_conf failed\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write transfer to dl_conf success\n");
  (void)ManagerSaveAsd();
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "reboot system\n");
  dev_func(dev_reboot_func);
  return 0;
}

// Releases transfer_lock on each way out of a scope, early returns included.
struct transfer_guard {
  transfer_guard() { pthread_mutex_lock(&transfer_lock); }
  ~transfer_guard() { pthread_mutex_unlock(&transfer_lock); }
};

}  // namespace

int handle_download(cpe_task_list_node *node) {
  TR_download *d = static_cast<TR_download *>(node->arg);
  if (!d) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "download task error alll\n");
    free_task_node(node);
    return -1;
  }
  if (download_at_once_flag == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "not at once\n");
    // Zero means the restart is under way and the node is already freed. For other results, -3 for
    // a reported fault among them, the node is still linked and is freed below.
    if (handle_download_task(d, node) == 0) return 0;
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "handle_download_task failed");
    free_task_node(node);
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "at once\n");
  // Taken only after the branch above, because handle_download_task takes the same lock itself and
  // one thread would otherwise lock it twice.
  transfer_guard guard;
  int start = 0, complete = 0;
  int rc = trf_download(d, &start, &complete);
  if (rc != 0) {
    // The transfer's own code and text: the ACS tells a refused password
    // from a missing file.
    TR_transfer_complete *t = new_transfer(d->command_key, start, complete, rc);
    if (t) report_transfer(t);
    free_task_node(node);
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Download successful\n");
  TR_transfer_complete *t = new_transfer(d->command_key, start, complete, 0);
  if (!t || !roles_present()) {
    free(t);
    free_task_node(node);
    return -1;
  }
  free_task_node(node);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delete download task success\n");
  // Puts the remaining tasks on file before the image is written, as a successful write leads
  // straight to the restart. The list in memory is empty afterwards.
  write_task_to_file();
  // A file the device refused changed nothing: no restart, the fault is
  // reported in the next session as a failed transfer is.
  if (!write_image(t)) {
    report_transfer(t);
    return -1;
  }
  return store_and_restart(t);
}

// node may be null, for a Download that is not in the task list. The result is 0 when the device
// restarts, -3 when a fault was queued with its event and -1 otherwise; unless it is 0, the node
// is left to the caller.
int handle_download_task(TR_download *d, cpe_task_list_node *node) {
  if (!roles_present()) return -1;
  transfer_guard guard;
  int start = 0, complete = 0;
  int rc = trf_download(d, &start, &complete);
  if (rc != 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Download unsuccessful\n");
    TR_transfer_complete *t = new_transfer(d->command_key, start, complete, rc);
    return t ? report_transfer(t) : -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Download successful\n");
  TR_transfer_complete *t = new_transfer(d->command_key, start, complete, 0);
  if (!t) return -1;
  if (!write_image(t)) return report_transfer(t);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Success download then will reboot system\n");
  if (node) {
    // From handle_download, d is this node's argument and is freed with it; t already holds its
    // own copy of the command key.
    free_task_node(node);
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delete download task success\n");
    write_task_to_file();
  }
  return store_and_restart(t);
}

int handle_upload(cpe_task_list_node *node) {
  TR_upload *u = static_cast<TR_upload *>(node->arg);
  int result = -1;
  if (u) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "CommandKey: %s\nFileType: %s\nURL: %s\nUsername: %s\nDelaySeconds: %d\n",
              u->command_key, u->file_type, u->url, u->username, int(u->delay_seconds));
    int start = 0, complete = 0;
    int rc;
    {
      // The lock covers the transfer alone and is released before the result is built and queued.
      transfer_guard guard;
      rc = trf_upload(u, &start, &complete);
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, rc == 0 ? "upload Successful\n" : "Upload Unsuccessful\n");
    // rc 0 gives a record without a fault, so a successful upload is reported the same way as a
    // failed one.
    TR_transfer_complete *t = new_transfer(u->command_key, start, complete, rc);
    if (t) result = report_transfer(t) == -3 ? 0 : -1;
  }
  free_task_node(node);
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delete upload task success\n");
  return result;
}

// Start-up of agent: logger settings, options, priority, paths, locks,
// semaphores and the initialisers of the engine in their fixed order.
#include "init.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "CLI.h"
#include "conn_req_server.h"
#include "cpe_req_list.h"
#include "cpe_task_list.h"
#include "dl_conf.h"
#include "download.h"
#include "event.h"
#include "factory_reset.h"
#include "global_res.h"
#include "logger.h"
#include "qbuf.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

namespace {

constexpr char kLogSource[] = "init";
// Every session runs on threads of its own, and glibc hands a thread's freed
// heap back to the kernel: a large answer (a whole-tree read holds about a
// megabyte of XML nodes) then pays a page fault per page each session. Up to
// this much free heap is kept, and blocks up to the mmap threshold (above a
// transfer buffer) come from the heap too.
constexpr int kHeapKept = 4 << 20;
constexpr int kHeapBlockMax = 1 << 20;
constexpr char kLoggerConf[] = "/var/asd/logger.conf";

// logger.conf: level, mode, size, module, and for mode 3 the syslog address.
void read_logger_conf() {
  std::string p = dev_path(kLoggerConf);
  if (access(p.c_str(), F_OK) != 0) return;
  FILE *f = fopen(p.c_str(), "re");
  if (!f) {
    printf("Can't open file %s\n", kLoggerConf);
    return;
  }
  int level = 3, mode = 0, size = 30, module = 0;
  int got = fscanf(f, "%d %d %d %d", &level, &mode, &size, &module);
  if (got >= 1) def_level = level;
  if (got >= 2) log_out_mode = mode;
  if (got >= 3) log_size = size;
  if (got >= 4) log_module = module;
  if (got >= 2 && mode == 3) {
    char word[64];
    // An address word too long for log_ip means no remote logging.
    if (fscanf(f, "%63s", word) == 1 && strlen(word) < sizeof log_ip) {
      memcpy(log_ip, word, strlen(word) + 1);
    }
  }
  fclose(f);
}

// Copies an option's directory; false when it does not fit.
bool set_dir(char *dst, const char *src) {
  size_t n = strlen(src);
  if (n >= PATH_TEXT) return false;
  memcpy(dst, src, n + 1);
  return true;
}

bool check_dir(const char *dir, const char *shape_msg) {
  size_t n = strlen(dir);
  if (n == 0 || dir[0] != '/' || dir[n - 1] != '/') {
    printf("%s", shape_msg);
    return false;
  }
  DIR *d = opendir(dev_path(dir).c_str());
  if (!d) {
    printf("can not open directory: %s\n", dir);
    return false;
  }
  closedir(d);
  return true;
}

bool join_path(char *dst, const char *dir, const char *name) {
  int w = snprintf(dst, PATH_TEXT, "%s%s", dir, name);
  return w >= 0 && w < PATH_TEXT;
}

// dl.conf for reading; a missing one is created empty (mode 0600: it may
// come to hold a Download's password). 1 opened, 0 created, -1 neither.
int open_or_create_dl_conf() {
  std::string p = dev_path(dl_conf_path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    AGENT_LOG(KIND_DEBUG, MOD_INIT, "ropen file %s successfully\n", dl_conf_path);
    return 1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_INIT, "File %s not exist, create it\n", dl_conf_path);
  fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Can't create file %s\n", dl_conf_path);
    return -1;
  }
  close(fd);
  AGENT_LOG(KIND_DEBUG, MOD_INIT, "create file %s successfullly\n", dl_conf_path);
  return 0;
}

// The state word of dl.conf for the resume steps: true with *state set, or
// false with *result the step's answer (0 for a missing file, now created
// empty; -1 for one that cannot be read; empty_result for an empty one).
bool stored_state(int empty_result, int *state, int *result) {
  int opened = open_or_create_dl_conf();
  if (opened <= 0) {
    *result = opened;
    return false;
  }
  *state = flag_dl_conf(dl_conf_path);
  if (*state == -1) AGENT_LOG(KIND_ERR, MOD_INIT, "Invoke flag_dl_conf() failed\n");
  if (*state == -2) AGENT_LOG(KIND_DEBUG, MOD_INIT, "File %s is empty\n", dl_conf_path);
  if (*state >= 0) return true;
  *result = *state == -2 ? empty_result : -1;
  return false;
}

// A resumed diagnostic that could not run is reported all the same.
int diagnostic_failed() {
  add_event(EV_DIAGNOSTICS_COMPLETE, "");
  return -1;
}

bool init_sem(sem_t *s, unsigned value, const char *name) {
  if (sem_init(s, 0, value) == 0) return true;
  AGENT_LOG(KIND_ERR, MOD_INIT, "Semaphore %s initialization failed\n", name);
  return false;
}

}  // namespace

int init_conf_path() {
  static const char conf_msg[] = "the path of configure file directory should be /dir/.\n";
  static const char log_msg[] = "the path of log file directory should be /dir/.\n";
  if (!check_dir(conf_dir, conf_msg)) return -1;
  if (!check_dir(log_dir, log_msg)) return -1;
  // Every derived path must fit its 47 characters.
  bool ok = join_path(dl_conf_path, conf_dir, "dl.conf") && join_path(attri_conf_path, conf_dir, "attri.conf") &&
            join_path(param_conf_path, conf_dir, "param.xml") && join_path(agent_conf_path, conf_dir, "agent.conf") &&
            join_path(fr_conf_path, conf_dir, "fr.conf") && join_path(diag_conf_path, conf_dir, "diag.conf") &&
            join_path(diag_path, conf_dir, "diag_state.conf") &&
            join_path(task_conf_path, conf_dir, "tasklist_conf.conf");
  if (!ok) {
    printf("%s", conf_msg);
    return -1;
  }
  if (!join_path(log_file_path, log_dir, "cpe.log") || !join_path(log_file_bak, log_dir, "cpe.log.bak")) {
    printf("%s", log_msg);
    return -1;
  }
  return 0;
}

int init_cpe() {
  if (init_conf_path() != 0) {
    printf("Invoke init_conf_path() failed\n");
    fflush(stdout);
    return -1;
  }
  if (init_logger() != 0) {
    printf("initialize logger failed\n");
    fflush(stdout);
    return -1;
  }
  if (init_event_list() != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize event_list_head failed\n");
    return -1;
  }
  if (init_request() != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize cpe_req_list_head failed\n");
    return -1;
  }
  if (init_changed_param_name_list() != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize changed_param_name_list_head failed\n");
    return -1;
  }
  if (pthread_mutex_init(&tree_lock, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Init Mutex tree_lock failed.\n");
    return -1;
  }
  if (!init_sem(&SEM_SEND, 0, "SEM_SEND") || !init_sem(&SEM_RECV, 0, "SEM_RECV") ||
      !init_sem(&SEM_INFORM, 0, "SEM_INFORM") || !init_sem(&SEM_CONNECTED, 1, "SEM_CONNECTED") ||
      !init_sem(&SEM_HANDLER_ABORT, 0, "SEM_HANDLER_ABORT"))
    return -1;
  if (init_object_tree() != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "initialize object tree failed\n");
    return -1;
  }
  if (init_agent_conf() != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize agent_conf failed.\n");
    return -1;
  }
  if (init_iv() != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Invoke init_iv() failed.\n");
    return -1;
  }
  if (init_timer() != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize thread p_timer failed\n");
    return -1;
  }
  if (init_try_time() != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Invoke init_try_time() failed\n");
    return -1;
  }
  if (init_list_member(&empty_qbuf_list) != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize empty_qbuf_head failed\n");
    return -1;
  }
  if (init_list_member(&send_qbuf_list) != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize send_qbuf_head failed\n");
    return -1;
  }
  if (init_list_member(&recv_qbuf_list) != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize recv_qbuf_head failed\n");
    return -1;
  }
  if (empty_qbuf_list.init(&empty_qbuf_list, QBUF_COUNT) != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Initialize empty_qbuf_head failed.\n");
    return -1;
  }
  return 0;
}

int init_unfinished_task() {
  int rc = read_task_from_file();
  if (rc != 0) return rc;
  int n = count_task_list(&cpe_task_list_head);
  if (n == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_INIT, "The cpe_task_list is NULL\n");
    // A count of 0 is no task: the file is emptied so that it is not met again.
    write_task_to_file();
    return 1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_INIT, "There are %d nodes in task list\n", n);
  for (int i = 0; i < n && cpe_task_list_head.next != &cpe_task_list_head; i++) {
    cpe_task_list_node *node = cpe_task_list_head.next;
    if (strcmp(node->name, TASK_DEV_DIAGNOSTIC) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_INIT, "Start process diagnostic\n");
      if (init_diagnostic(node) == 0) return UNFINISHED_RESTARTING;
    } else if (strcmp(node->name, TASK_TRF_DOWNLOAD) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_INIT, "Start process trf_download\n");
      // 0: the device restarts (the node went with the task file).
      if (init_download_phase1(node) == 0) return -1;
      free_task_node(node);
    } else if (strcmp(node->name, TASK_FACTORY_RESET) == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_INIT, "start process factory_reset\n");
      if (init_factoryreset(node) == 0) return UNFINISHED_RESTARTING;
    } else {
      free_task_node(node);
      write_task_to_file();
    }
  }
  // What was handled is gone from the task file too.
  write_task_to_file();
  return 0;
}

int init_diagnostic(cpe_task_list_node *node) {
  free_task_node(node);
  task_role_fn diag = find_role(dev_diagnostic_func);
  task_role_fn reboot = diag ? find_role(dev_reboot_func) : nullptr;
  if (!diag || !reboot) return diagnostic_failed();
  if (read_fr_conf(diag_conf_path) != 1) return -1;
  AGENT_LOG(KIND_DEBUG, MOD_INIT, "exec diagnostic now.\n");
  if (write_fr_conf(diag_conf_path, 0) != 0 || call_role(diag) != 0) return diagnostic_failed();
  if (write_fr_conf(diag_path, 1) != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Write diag failed.\n");
    return diagnostic_failed();
  }
  AGENT_LOG(KIND_DEBUG, MOD_INIT, "Write diag success.\n");
  write_task_to_file();
  call_role(reboot);
  return 0;
}

int init_factoryreset(cpe_task_list_node *node) {
  free_task_node(node);
  if (read_fr_conf(fr_conf_path) != 1) {
    AGENT_LOG(KIND_DEBUG, MOD_INIT, "fr_flag = 0 or no flag, neednot factroy reset\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_INIT, "exec factory reset now.\n");
  if (write_fr_conf(fr_conf_path, 0) != 0) return -1;
  dev_func(dev_factoryreset_func);
  task_role_fn reboot = find_role(dev_reboot_func);
  if (!reboot) return -1;
  write_task_to_file();
  call_role(reboot);
  return 0;
}

int init_download_phase1(cpe_task_list_node *node) {
  int state = 0, result = 0;
  if (!stored_state(-1, &state, &result)) return result;
  if (state != 0) return -1;
  AGENT_LOG(KIND_DEBUG, MOD_INIT, "The flag of %s is 0 (Download)\n", dl_conf_path);
  dl_conf_record *rec = static_cast<dl_conf_record *>(calloc(1, sizeof(dl_conf_record)));
  if (!rec || read_dl_conf(dl_conf_path, rec) != 0 || rec->state != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Invode read_dl_conf() failed\n");
    free(rec);
    return -1;
  }
  int rc = handle_download_task(&rec->download, node);
  explicit_bzero(rec, sizeof *rec);
  free(rec);
  return rc;
}

// Queues tc (taken over) as the TransferComplete request with its event.
static int queue_transfer_complete(TR_transfer_complete *tc) {
  char key[sizeof tc->command_key];
  memcpy(key, tc->command_key, sizeof key);
  if (add_req(REQ_TRANSFER_COMPLETE, tc) != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Add TransferComplete request failed\n");
    free(tc);
    return -1;
  }
  if (add_event(EV_TRANSFER_COMPLETE, key) != 0) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Add Transfer Complete node in event_list failed\n");
    return -1;
  }
  return 0;
}

int report_cut_download() {
  int state = 0, result = 0;
  if (!stored_state(0, &state, &result)) return result;
  if (state != 0) return 0;
  dl_conf_record *rec = static_cast<dl_conf_record *>(calloc(1, sizeof(dl_conf_record)));
  TR_transfer_complete *tc = static_cast<TR_transfer_complete *>(calloc(1, sizeof(TR_transfer_complete)));
  char text[FAULT_TEXT];
  bool ok = rec && tc && read_dl_conf(dl_conf_path, rec) == 0 && rec->state == 0 && get_fault_string(9010, text) == 0;
  if (ok) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "The stored Download %s did not end: reported as failed\n", rec->download.command_key);
    memcpy(tc->command_key, rec->download.command_key, sizeof tc->command_key);
    tc->command_key[sizeof tc->command_key - 1] = '\0';
    tc->fault_struct.fault_code = 9010;
    // The table's texts fit the record's field; a longer one is cut there.
    memcpy(tc->fault_struct.fault_string, text, strnlen(text, sizeof tc->fault_struct.fault_string - 1));
    tc->complete_time = dev_get_cur_time();
  }
  if (rec) explicit_bzero(rec, sizeof *rec);  // it holds the Download's password
  free(rec);
  if (!ok) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Invode read_dl_conf() failed\n");
    free(tc);
    return -1;
  }
  // The request takes dl.conf over as state 1: the result survives a restart.
  return queue_transfer_complete(tc);
}

int init_download_phase2() {
  int state = 0, result = 0;
  if (!stored_state(0, &state, &result)) return result;
  if (state != 1 && state != 2) return 0;
  if (state == 2) AGENT_LOG(KIND_DEBUG, MOD_INIT, "New TransferComplete System\n");
  AGENT_LOG(KIND_DEBUG, MOD_INIT, "The flag of %s is %d (TransferComplete)\n", dl_conf_path, state);
  dl_conf_record rec;
  if (read_dl_conf(dl_conf_path, &rec) != 0 || (rec.state != 1 && rec.state != 2)) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Invode read_dl_conf() failed\n");
    return -1;
  }
  TR_transfer_complete *tc = static_cast<TR_transfer_complete *>(malloc(sizeof(TR_transfer_complete)));
  if (!tc) {
    AGENT_LOG(KIND_ERR, MOD_INIT, "Invode read_dl_conf() failed\n");
    return -1;
  }
  *tc = rec.transfer;
  if (rec.state == 2) {
    bool written = isLastNVSWriteSucceded(UPGRADE_STATUS_PATH) == 0;
    tc->fault_struct.fault_code = written ? 0 : 9010;
    snprintf(tc->fault_struct.fault_string, sizeof tc->fault_struct.fault_string, "%s",
             written ? "Success" : "Image Write Failed");
  }
  return queue_transfer_complete(tc);
}

int agent_main(int argc, char **argv) {
  read_logger_conf();
  set_dir(conf_dir, "/etc/tr069/");
  set_dir(log_dir, "/var/tr069/");

  fprintf(stderr, "nice:%d\n", nice(0));
  errno = 0;
  int raised = nice(-20);
  (void)raised;
  fprintf(stderr, "errno:%d\n", errno);
  fprintf(stderr, "nice:%d\n", nice(0));
#ifdef GW_DEVICE
  struct sched_param sp {};
  sp.sched_priority = 99;
  if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) {
    perror("sched");
    return -1;
  }
#endif
  mallopt(M_TRIM_THRESHOLD, kHeapKept);
  mallopt(M_MMAP_THRESHOLD, kHeapBlockMax);

  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, ":F:M:P:L:S:")) != -1) {
    switch (c) {
      case 'F':
        if (!set_dir(conf_dir, optarg)) {
          printf("the path of configure file directory should be /dir/.\n");
          return -1;
        }
        break;
      case 'P':
        if (!set_dir(log_dir, optarg)) {
          printf("the path of log file directory should be /dir/.\n");
          return -1;
        }
        break;
      case 'L':
        def_level = atoi(optarg);
        break;
      case 'M':
        log_out_mode = atoi(optarg);
        break;
      case 'S':
        log_size = atoi(optarg);
        break;
      case ':':
        printf("Option requires a argument\n");
        return -1;
      default:
        break;  // options outside the string are ignored
    }
  }
  if (log_dir[0] == '\0') memcpy(log_dir, conf_dir, sizeof log_dir);

  if (init_cpe() != 0) {
    AGENT_LOG(KIND_ERR, MOD_NONE, "Initialize global variables failed\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_NONE, "Initialize global variables success\n");
  // Only a resumed task that restarts the device ends the start-up; a task
  // file without tasks, or one found damaged and emptied, does not.
  int unfinished = init_unfinished_task();
  if (unfinished == UNFINISHED_RESTARTING) {
    AGENT_LOG(KIND_ERR, MOD_NONE, "Device is restarting for an unfinished task\n");
    return 0;
  }
  if (unfinished == 2) AGENT_LOG(KIND_DEBUG, MOD_NONE, "Can't get task num\n");
  else if (unfinished == -1) AGENT_LOG(KIND_ERR, MOD_NONE, "Unreadable task file emptied, its tasks dropped\n");
  AGENT_LOG(KIND_DEBUG, MOD_NONE, "Initialize for unfinished task success\n");
  if (report_cut_download() != 0 || init_download_phase2() != 0) {
    AGENT_LOG(KIND_ERR, MOD_NONE, "Initialize for download phase2 failed\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_NONE, "Initialize for download phase2 success\n");
#ifndef GW_DEVICE
  // A thread spinning at real-time priority would freeze a development
  // machine: only the device takes the real-time class.
  AGENT_LOG(KIND_DEBUG, MOD_NONE, "Development build: normal scheduling policy kept\n");
#endif
  if (init_CLI() != 0) {
    AGENT_LOG(KIND_ERR, MOD_NONE, "Invoke CLI module failed\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_NONE, "Invoke CLI module success\n");
  if (init_CRS() != 0) {
    AGENT_LOG(KIND_ERR, MOD_NONE, "Invoke init_CRS() failed\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_NONE, "Invoke init_CRS() success\n");

  // The session loop takes over the main thread and never returns.
  if (init_event() != 0) {
    AGENT_LOG(KIND_ERR, MOD_NONE, "Invoke event module failed\n");
    return -1;
  }
  return -1;
}

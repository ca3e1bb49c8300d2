// Start-up of agent: logger settings, options, priority, paths, locks,
// semaphores and the initialisers of the engine in their fixed order.
#include "init.h"

#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "CLI.h"
#include "conn_req_server.h"
#include "dl_conf.h"
#include "event.h"
#include "global_res.h"
#include "logger.h"
#include "qbuf.h"
#include "settings.h"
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

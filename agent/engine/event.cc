// The event list, the periodic-inform timer and the session loop.
#include "event.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include "comm.h"
#include "cpe_task_list.h"
#include "dev_bind.h"
#include "dl_conf.h"
#include "factory_reset.h"
#include "global_res.h"
#include "handler.h"
#include "init.h"
#include "logger.h"
#include "set_param_val.h"
#include "settings.h"
#include "soap.h"
#include "TRF_param.h"

// Keeps the list of pending events and turns it into sessions. add_event queues a node, a post of
// SEM_INFORM wakes event_session, check_event decides whether anything is due, and start_comm and
// init_handler take over from there; modify_event_list later drops the nodes marked sent. A
// detached thread, p_timer, queues the periodic event by its own clock and is woken through a pipe
// when its settings change. The start-up order matters: init_event_list makes the locks and pipes,
// init_iv loads the settings, init_timer starts the thread, and init_event queues the start-up
// events and then loops over sessions.
event_list_node event_list_head = {"", "", 0, &event_list_head, &event_list_head};
pthread_mutex_t event_list_lock = PTHREAD_MUTEX_INITIALIZER;
// Loaded by init_iv from the agent configuration; init_event hands it to add_event as the command
// key of the M Reboot event.
char reboot_cmd_key[36];
int flag_reboot;

namespace {

constexpr char kLogSource[] = "event";
constexpr char kUnsetTime[] = "0000-00-00T00:00:00";
// One day in seconds. It replaces an interval of 0 wherever one is used, which also keeps the
// division in first_period_target from dividing by zero.
constexpr unsigned kDefaultInterval = 86400;

// Held for a whole round of event_session, including the waits on both semaphores, so two sessions
// never overlap.
pthread_mutex_t event_session_lock;
// Each periodic setting has a lock of its own, so a reader gets a whole value, but two settings
// changed one after the other are not seen as one change.
int g_period_enable;
pthread_mutex_t g_period_enable_lock;
unsigned g_period_iv;
pthread_mutex_t g_period_iv_lock;
long g_period_time;
pthread_mutex_t g_period_time_lock;
// Set to 1 to tell p_timer that the phase has moved and that its computed targets no longer hold.
int flag_periodtime_change;
pthread_mutex_t flag_periodtime_change_lock;

// Each waiter has a wake-up pipe of its own: p_timer's is written by the
// periodic setters, the retry wait's by nobody but a future trigger, so a
// write meant for one is never eaten by the other.
int aiDummyPipe[2] = {-1, -1};
int aiRetryPipe[2] = {-1, -1};

// Returns a copy taken under the lock, so the caller works on a stable value without holding the
// mutex.
template <typename T>
T locked_get(pthread_mutex_t *m, const T *v) {
  pthread_mutex_lock(m);
  T r = *v;
  pthread_mutex_unlock(m);
  return r;
}

template <typename T>
void locked_set(pthread_mutex_t *m, T *v, T value) {
  pthread_mutex_lock(m);
  *v = value;
  pthread_mutex_unlock(m);
}

// The bytes carry no meaning beyond the log; what counts is that the descriptor becomes readable.
// A write that fails because the pipe is full loses nothing, since a full pipe already wakes the
// reader.
void wake(int fd) {
  if (fd < 0) return;
  ssize_t w = write(fd, "dummy data", 10);
  (void)w;
}

// Waits until target (seconds since the epoch) or until fd is readable.
int wait_until(int fd, long target) {
  long now = time(nullptr);
  if (target < now) {
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "target time already passed\n");
    return 0;
  }
  // A target equal to now gives a zero timeout, so select polls once and returns.
  struct timeval tv {};
  tv.tv_sec = target - now;
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(fd, &rd);
  int rc = select(fd + 1, &rd, nullptr, nullptr, &tv);
  if (rc < 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "select error :%s\n", strerror(errno));
    return -1;
  }
  if (rc > 0) {
    char buf[20] = {};
    // Takes the wake-up text out so that the next select does not fire on it again. At most 19
    // bytes are read into the 20-byte buffer, which leaves room for the terminator.
    ssize_t n = read(fd, buf, 19);
    if (n < 0) n = 0;
    buf[n] = '\0';
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "select interrupted %s\n", buf);
  } else {
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Timer expired\n");
  }
  return 0;
}

// Both ends are non-blocking: drain relies on read failing once the pipe is empty, and a setter
// must not hang in wake when it is full.
bool make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  return true;
}

void drain(int fd) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

// The caller holds event_list_lock, and must keep it for as long as it uses the node returned.
event_list_node *find_event(const char *code) {
  for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
    if (strcmp(n->event_code, code) == 0) return n;
  return nullptr;
}

// Frees the node, so a loop over the list has to fetch next beforehand. The caller holds
// event_list_lock and must not pass the sentinel, which is not on the heap.
void unlink_event(event_list_node *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  free(n);
}

void *func_timer(void *) {
  // Throws away wake-ups written before the thread ran; the settings are read fresh just below.
  drain(aiDummyPipe[0]);
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Dummy Pipe initialized \n");
  set_flag_periodtime_change(0);
  for (;;) {
    unsigned iv = get_g_period_iv();
    if (iv == 0) iv = kDefaultInterval;
    long target = first_period_target(locked_get(&g_period_time_lock, &g_period_time), iv, time(nullptr));
    set_flag_periodtime_change(0);
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Periodic time is changed. first period time is :%u\n", unsigned(target));
    // target is the time being waited for and following the one after it, so the schedule advances
    // from planned times and does not drift with the time spent here.
    long following = target + iv;
    for (;;) {
      int rc = wait_until(aiDummyPipe[0], target);
      // A moved phase makes target meaningless, so the wait is dropped without an event and the
      // outer loop computes a new one.
      if (locked_get(&flag_periodtime_change_lock, &flag_periodtime_change) == 1) break;
      iv = get_g_period_iv();
      if (iv == 0) iv = kDefaultInterval;
      // Skips periods that were missed, so a late wake-up yields one event and not a burst. With
      // target 1000, interval 60 and a wake-up at 1130, target moves to 1060, 1120 and then 1180.
      while (time(nullptr) >= target) {
        target = following;
        following += iv;
      }
      if (get_g_period_enable() == 1) {
        AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Periodic inform is enabled\n");
        // The event is queued before the semaphore is posted; the other way round, event_session
        // could wake, find nothing due and go back to waiting.
        add_event(EV_PERIODIC, "");
        AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Add periodic node in event_list success\n");
        AGENT_LOG(KIND_DEBUG, MOD_EVENT, "post SEM_INFORM.\n");
        sem_post(&SEM_INFORM);
      } else {
        AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Time out, but priodic is disable.\n");
      }
      if (rc == 0) {
        AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Invoke set_timer() success.\n");
        AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Periodic come now.\n");
      } else {
        AGENT_LOG(KIND_ERR, MOD_EVENT, "Invoke set_timer() failed.\n");
        sleep(1);  // a failing wait must not spin
      }
    }
  }
  return nullptr;
}

// A signal can end sem_wait early without taking the semaphore, so the wait is repeated for EINTR.
void sem_wait_intr(sem_t *s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Has to run before anything adds events or uses the periodic setters. It empties the list, so a
// later call would lose the queued nodes.
int init_event_list() {
  event_list_head.next = event_list_head.prev = &event_list_head;
  if (pthread_mutex_init(&event_list_lock, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Mutex event_list_lock initialization failed.\n");
    return -1;
  }
  if (pthread_mutex_init(&event_session_lock, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Mutex event_session_lock initialization failed.\n");
    return -1;
  }
  if (pthread_mutex_init(&g_period_enable_lock, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Mutex g_period_enable_lock init failed\n");
    return -1;
  }
  if (pthread_mutex_init(&g_period_time_lock, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Mutex g_period_time_lock init failed\n");
    return -1;
  }
  if (pthread_mutex_init(&g_period_iv_lock, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Mutex g_period_iv_lock init failed\n");
    return -1;
  }
  if (pthread_mutex_init(&flag_periodtime_change_lock, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Mutex flag_periodtime_change_lock init failed\n");
    return -1;
  }
  if (!make_pipe(aiDummyPipe) || !make_pipe(aiRetryPipe)) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Create wake-up pipe failed\n");
    return -1;
  }
  return 0;
}

// Keeps one node per code. A repeated code does not get the new key: the node keeps the one it was
// created with.
int add_event(const char *code, const char *key) {
  pthread_mutex_lock(&event_list_lock);
  if (event_list_node *n = find_event(code)) {
    // The event happened again after an Inform picked it up. Clearing sent makes it due once more
    // and keeps modify_event_list from deleting it when that Inform is acknowledged.
    if (n->sent) {
      n->sent = 0;
      AGENT_LOG(KIND_DEBUG, MOD_EVENT, "@@@@@@@@Add %s success\n", code);
    } else {
      AGENT_LOG(KIND_DEBUG, MOD_EVENT, "@@@@@@@@%s already exists\n", code);
    }
    pthread_mutex_unlock(&event_list_lock);
    return 0;
  }
  event_list_node *n = static_cast<event_list_node *>(calloc(1, sizeof(event_list_node)));
  if (!n) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "malloc for event_list_node failed\n");
  } else {
    snprintf(n->event_code, sizeof n->event_code, "%s", code);
    snprintf(n->command_key, sizeof n->command_key, "%s", key ? key : "");
    // Inserting before the sentinel appends at the tail, which keeps the oldest event first.
    n->prev = event_list_head.prev;
    n->next = &event_list_head;
    event_list_head.prev->next = n;
    event_list_head.prev = n;
  }
  pthread_mutex_unlock(&event_list_lock);
  return 0;
}

int del_event(const char *code) {
  pthread_mutex_lock(&event_list_lock);
  event_list_node *n = find_event(code);
  if (n) unlink_event(n);
  pthread_mutex_unlock(&event_list_lock);
  return n ? 0 : -1;
}

// Removes what the acknowledged Inform carried. dl.conf is not cleared here:
// the TransferComplete itself has not been delivered yet.
int modify_event_list() {
  bool boot = false, bootstrap = false;
  pthread_mutex_lock(&event_list_lock);
  for (event_list_node *n = event_list_head.next; n != &event_list_head;) {
    // Saved now because unlink_event frees n.
    event_list_node *next = n->next;
    if (n->sent) {
      AGENT_LOG(KIND_DEBUG, MOD_EVENT, "@@ Deleting event : %s\n", n->event_code);
      if (strncmp(n->event_code, EV_BOOT, strlen(EV_BOOT)) == 0) boot = true;
      if (strncmp(n->event_code, EV_BOOTSTRAP, strlen(EV_BOOTSTRAP)) == 0) bootstrap = true;
      unlink_event(n);
    }
    n = next;
  }
  for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next)
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "%s existed in event_list\n", n->event_code);
  pthread_mutex_unlock(&event_list_lock);
  // The role functions run after the unlock, so slow device work does not block add_event in other
  // threads.
  if (boot && bootstrap) {
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Sent event codes bootstrap, boot\n");
    dev_func(dev_boot_flag);
  } else if (boot) {
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Sent event code boot\n");
    dev_func(dev_boot_flag);
    dev_func(dev_setfirstusedate);
  } else if (bootstrap) {
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Sent event code bootstrap\n");
    dev_func(dev_bootstrap_flag);
  }
  return 0;
}

// Decides under the list lock and waits outside it, so that events can be
// added (and commands holding tree_lock finish) during a retry wait.
int check_event() {
  bool retry = false, due = false;
  pthread_mutex_lock(&event_list_lock);
  for (event_list_node *n = event_list_head.next; n != &event_list_head; n = n->next) {
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "event_code = %s is in event list\n", n->event_code);
    // A pending retry outranks everything else: the round waits out the interval and then reports
    // that an Inform is to be sent, whatever the sent marks say.
    if (strcmp(n->event_code, EV_RETRY_CONNECT) == 0) {
      retry = true;
      break;
    }
    if (!n->sent) due = true;
  }
  pthread_mutex_unlock(&event_list_lock);
  if (retry) {
    int iv = retry_interval;
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "RETRY_CONNECT event existed in the event_list.\n");
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "retry_interval = %d\n", iv);
    wait_until(aiRetryPipe[0], time(nullptr) + iv);
    return 0;
  }
  // 0 means send. Nodes that are all marked sent, or an empty list, give -1, which ends a round
  // started by a surplus post of SEM_INFORM.
  return due ? 0 : -1;
}

// Waits on the pipe p_timer also reads, so a call from another thread can take a wake-up meant for
// p_timer.
int set_timer(long target) { return wait_until(aiDummyPipe[0], target); }

// Moves the phase by whole intervals to a time close to now, so that targets stay aligned with p
// however far away it lies.
long first_period_target(long p, unsigned iv, long now) {
  long i = long(iv ? iv : kDefaultInterval);
  if (p < now) {
    // Rounds the elapsed intervals up. For p 100, interval 60 and now 250, k is (150 + 59) / 60 =
    // 3 and the target 280; for now 220, k is 2 and the target is now itself.
    long k = (now - p + i - 1) / i;
    if (k < 1) k = 1;
    return p + k * i;
  }
  if (p == now) return p;
  long d = p - now;
  if (d == i) return now;
  if (d < i) return p;
  // For a phase several intervals ahead, steps back to the first aligned time after now. With p
  // 250, interval 60 and now 100, d is 150, two intervals come off and the target is 130.
  return p - ((d + i - 1) / i - 1) * i;
}

void set_g_period_enable(int v) {
  // The value is stored before the wake-up, so that p_timer reads the new one when it runs.
  locked_set(&g_period_enable_lock, &g_period_enable, v);
  wake(aiDummyPipe[1]);
}
int get_g_period_enable() { return locked_get(&g_period_enable_lock, &g_period_enable); }
void set_g_period_iv(unsigned secs) {
  locked_set(&g_period_iv_lock, &g_period_iv, secs);
  wake(aiDummyPipe[1]);
}
unsigned get_g_period_iv() { return locked_get(&g_period_iv_lock, &g_period_iv); }
// Does not write to the pipe. p_timer takes up a new phase when its current wait ends and it finds
// the change flag at 1.
void set_g_period_time(long secs) { locked_set(&g_period_time_lock, &g_period_time, secs); }
void set_flag_periodtime_change(int v) { locked_set(&flag_periodtime_change_lock, &flag_periodtime_change, v); }

int init_iv() {
  agent_conf ac{};
  if (get_agent_conf(&ac) != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Invoke get_agent_conf failed.\n");
    return -1;
  }
  tr69_conf tc{};
  if (get_tr069_conf(&tc) != 0) {
    // The settings copy is wiped from the stack on failure as well as after its last use below;
    // explicit_bzero is used because a plain memset of a dying variable may be optimized away.
    explicit_bzero(&tc, sizeof tc);
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Invoke get_tr069_conf failed.\n");
    return -1;
  }
  unsigned iv = tc.periodic_inform_interval > 0 ? unsigned(tc.periodic_inform_interval) : 0;
  if (iv == 0) {
    iv = kDefaultInterval;
    AGENT_LOG(KIND_INFO, MOD_EVENT, "Periodic inform interval set to default: %d\n", int(iv));
  }
  // Stored directly and not through the setters, which would also write to the wake-up pipe.
  locked_set(&g_period_iv_lock, &g_period_iv, iv);
  locked_set(&g_period_enable_lock, &g_period_enable, int(tc.periodic_inform_enable));
  explicit_bzero(&tc, sizeof tc);

  // A phase that does not convert (or the unknown time) counts as unset: one
  // bad stored text must not keep the agent from starting.
  long phase = time(nullptr) - 1;
  ac.periodic_inform_time[sizeof ac.periodic_inform_time - 1] = '\0';
  // Compares just the 19 characters of date and time, so a zone suffix after the unknown time
  // makes no difference.
  if (strncmp(ac.periodic_inform_time, kUnsetTime, 19) != 0) {
    long long secs = 0;
    int rc = strtimetosec(ac.periodic_inform_time, &secs);
    if (rc == STRTIME_OK)
      phase = long(secs);
    else
      AGENT_LOG(KIND_ERR, MOD_EVENT, "PeriodicInformTime %s not used, the phase is unset\n", ac.periodic_inform_time);
  }
  locked_set(&g_period_time_lock, &g_period_time, phase);

  ac.reboot_cmd_key[sizeof ac.reboot_cmd_key - 1] = '\0';
  // Copies all 36 bytes whatever the length of the text, so the field in agent_conf must be at
  // least as large as reboot_cmd_key.
  memcpy(reboot_cmd_key, ac.reboot_cmd_key, sizeof reboot_cmd_key);
  flag_reboot = ac.flag_reboot;
  set_max_try_time(ac.max_try_time);
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "g_period_iv = %u\n", iv);
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "g_period_time = %ld\n", phase);
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "reboot_cmd_key = %s\n", reboot_cmd_key);
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "flag_reboot = %d\n", flag_reboot);
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "max_try_time = %d\n", int(ac.max_try_time));
  return 0;
}

int init_timer() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Thread attribute creation failed\n");
    return -1;
  }
  // Nobody joins the timer thread, so it is created detached and its resources are released if it
  // ends.
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    pthread_attr_destroy(&attr);
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Set detached attribute failed\n");
    return -1;
  }
  pthread_t t;
  int rc = pthread_create(&t, &attr, func_timer, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "Create thread p_timer failed\n");
    return -1;
  }
  return 0;
}

int event_session() {
  pthread_mutex_lock(&event_session_lock);
  // Waits until the semaphore is available and gives it straight back: it acts as a gate that
  // stays open for later rounds, not as a count to use up.
  sem_wait_intr(&SEM_CONNECTED);
  sem_post(&SEM_CONNECTED);
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Wait SEM......\n");
  sem_wait_intr(&SEM_INFORM);
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "SEM POST.\n");
  int rc = 0;
  if (check_event() != 0) {
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "check event_list and determine not to send inform\n");
  } else {
    AGENT_LOG(KIND_DEBUG, MOD_EVENT, "check event_list and determine to send inform\n");
    if (start_comm() != 0) {
      AGENT_LOG(KIND_ERR, MOD_EVENT, "Initialize comm failed.\n");
      AGENT_LOG(KIND_ERR, MOD_EVENT, "Start session failed.\n");
      rc = -1;
    } else if (init_handler() != 0) {
      AGENT_LOG(KIND_ERR, MOD_EVENT, "Initialize handler failed.\n");
      AGENT_LOG(KIND_ERR, MOD_EVENT, "Start session failed.\n");
      // start_comm has already succeeded here, so its transport and session are taken down before
      // the round reports failure.
      stop_transport();
      release_session();
      rc = -1;
    } else {
      AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Initialize handler success.\n");
    }
  }
  pthread_mutex_unlock(&event_session_lock);
  return rc;
}

// Runs on the calling thread and returns only when a start-up step fails; after that it loops over
// sessions for good. It needs flag_reboot and reboot_cmd_key as loaded by init_iv.
int init_event() {
  if (read_fr_conf(diag_path) == 1) {
    add_event(EV_DIAGNOSTICS_COMPLETE, "");
    // Cleared at once so that the next start does not report the same diagnostic again.
    if (write_fr_conf(diag_path, 0) != 0) return -1;
  }
  int state = dev_func(first_install_func);
  switch (state) {
    case 0:
      AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Device is first install. Add 0 BOOTSTRAP event to event_list\n");
      add_event(EV_BOOTSTRAP, "");
      break;
    case 1:
      AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Device is not first install.\n");
      break;
    case 4:
      AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Device just changed ip address\n");
      break;
    default:
      return -1;
  }
  if (flag_reboot == 1) {
    add_event(EV_M_REBOOT, reboot_cmd_key);
    agent_conf ac{};
    if (get_agent_conf(&ac) != 0) {
      AGENT_LOG(KIND_ERR, MOD_EVENT, "Invoke get_agent_conf failed.\n");
      return -1;
    }
    // The stored flag is cleared before the first session, so this reboot is reported by one start
    // of the agent and not by each later one.
    ac.flag_reboot = 0;
    if (set_agent_conf(&ac) != 0) {
      AGENT_LOG(KIND_ERR, MOD_EVENT, "Invoke get_agent_conf failed.\n");
      return -1;
    }
    flag_reboot = 0;
  }
  // State 4 means the address changed, which is reported as a value change in place of a boot.
  add_event(state == 4 ? EV_VALUE_CHANGE : EV_BOOT, "");
  AGENT_LOG(KIND_DEBUG, MOD_EVENT, "Post Inform.\n");
  // One post covers all the events queued above, because check_event looks at the whole list.
  sem_post(&SEM_INFORM);
  for (;;) {
    if (event_session() == 0)
      AGENT_LOG(KIND_DEBUG, MOD_EVENT, "call event_session() success and wait for timer interval to timeout.\n");
    else
      AGENT_LOG(KIND_ERR, MOD_EVENT, "call event_session() failed.\n");
  }
  return -1;
}

// A -1 may come from a failed lookup or from the role function itself; the lookup failure is the
// one logged here.
int dev_func(const char *name) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(name, &err);
  if (!fn) {
    AGENT_LOG(KIND_ERR, MOD_EVENT, "%s %s\n", err ? err : "", name ? name : "");
    return -1;
  }
  return call_role(reinterpret_cast<task_role_fn>(fn));
}

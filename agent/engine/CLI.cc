// The message-queue commands, the liveness port and the changed-parameter
// list.
#include "CLI.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TRF_param.h"
#include "event.h"
#include "get_param_val.h"
#include "global_res.h"
#include "init.h"
#include "logger.h"
#include "settings.h"

// Runs the receiving side of a text command protocol over a System V message queue. init_CLI
// starts a detached thread that binds a loopback port, hands it to an acceptor thread and then
// loops on msgrcv; each text goes to process_mq, which splits it into words and lets run_command
// act on them under tree_lock. A command may add an event, change the parameter tree or alter a
// setting, and one that needs a session at once posts SEM_INFORM. Changed paths wait in a circular
// list that has its own mutex.
param_list_node changed_param_name_list_head = {"", 0, &changed_param_name_list_head, &changed_param_name_list_head};
pthread_mutex_t changed_param_name_list_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {
constexpr char kLogSource[] = "CLI";
}

// Empties the list by pointing the sentinel at itself. Nodes still linked would be dropped without
// being freed, so this belongs before the first add_changed_param.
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
    // Only an unreported node counts as a duplicate. A path that changes again after its node was
    // marked reported gets a second node, which flush_changed_param_list leaves in place when it
    // frees the first.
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
  // name holds 259 characters and the NUL. Paths from val_changed were found by parameter_search,
  // which refuses more than 255, so they are not cut here.
  snprintf(n->name, sizeof n->name, "%s", path);
  // Links the node in before the sentinel, so the list stays oldest first. head->prev must change
  // last, because the line before it still reaches the old tail through it.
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

namespace {

constexpr char kQueueKeyPath[] = "/etc/tr069/param.xml";
constexpr int kQueueProject = 255;
constexpr char kWrongText[] = "Receive wrong MQ string.\n";
constexpr char kIntervalPath[] = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";
constexpr char kEnablePath[] = "InternetGatewayDevice.ManagementServer.PeriodicInformEnable";
constexpr char kTimePath[] = "InternetGatewayDevice.ManagementServer.PeriodicInformTime";

// One message as msgrcv fills it. The text room exceeds MQ_TEXT_MAX so that
// an oversized message is taken off the queue whole (MSG_NOERROR) and
// recognised rather than left blocking the queue's head.
struct AgentQueueMessage {
  long type;
  char text[2 * MQ_TEXT_MAX];
};

// The words of a command: runs of blanks separate them.
std::vector<std::string> split_words(const char *text) {
  std::vector<std::string> words;
  const char *s = text;
  while (*s) {
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
    const char *e = s;
    while (*e && *e != ' ' && *e != '\t' && *e != '\r' && *e != '\n') e++;
    // Blanks at the end of the text leave e equal to s, so no empty word is stored: "6 A. 2 "
    // gives the three words 6, A. and 2.
    if (e > s) words.emplace_back(s, size_t(e - s));
    s = e;
  }
  return words;
}

// A decimal number, all of the word.
bool whole_number(const std::string &w, long long *out) {
  // strtoll would turn an empty word into 0 without an error and stop at the NUL, so it is refused
  // here.
  if (w.empty()) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(w.c_str(), &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

bool int_word(const std::string &w, int *out) {
  long long v = 0;
  if (!whole_number(w, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Stores the event before posting SEM_INFORM, so the woken session loop finds it; when the event
// cannot be added nothing is woken.
int event_and_wake(const char *code) {
  if (add_event(code, "") != 0) return -1;
  sem_post(&SEM_INFORM);
  return 0;
}

// val_changed on one fixed path; 2 wakes the session loop.
int one_change(const char *path) {
  char *paths[] = {const_cast<char *>(path)};
  int rc = val_changed(paths, 1);
  if (rc == 2) sem_post(&SEM_INFORM);
  if (rc == -1) AGENT_LOG(KIND_ERR, MOD_CLI, "call val_changed() failed.\n");
  return rc == -1 ? -1 : 0;
}

// The command of one text; 0 done, -1 failed.
int run_command(const std::vector<std::string> &w) {
  // An empty text yields an empty command, matches no branch and ends at the last log line with
  // result 0, as an unknown command does.
  const std::string cmd = w.empty() ? std::string() : w[0];
  const size_t n = w.size();
  if (cmd == "0") {
    if (event_and_wake(EV_CONNECTION_REQUEST) != 0) return -1;
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "call conn_req() success.\n");
    return 0;
  }
  if (cmd == "1") {
    if (event_and_wake(EV_BOOTSTRAP) != 0) return -1;
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "call ACL_changed() success.\n");
    return 0;
  }
  if (cmd == "2") {
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "VAL_CHANGED event received\n");
    std::vector<char *> paths;
    // These pointers reach into the words of w, which outlive the call. With no path after the 2
    // the count is 0 and the array is never read.
    for (size_t i = 1; i < n; i++) paths.push_back(const_cast<char *>(w[i].c_str()));
    int rc = val_changed(paths.data(), static_cast<int>(paths.size()));
    if (rc == 2) sem_post(&SEM_INFORM);
    if (rc == -1) {
      AGENT_LOG(KIND_ERR, MOD_CLI, "call val_changed() failed.\n");
      return -1;
    }
    return 0;
  }
  if (cmd == "3") {
    int v[4];
    // n counts the command word too, so four numbers need an n of at least 5. The length test
    // comes first and keeps the later tests from indexing past the end.
    if (n < 5 || !int_word(w[1], &v[0]) || !int_word(w[2], &v[1]) || !int_word(w[3], &v[2]) ||
        !int_word(w[4], &v[3])) {
      AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
      return 0;
    }
    if (set_logger(v[0], v[1], v[2], v[3]) != 0) return -1;
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "call set_logger() success.\n");
    return 0;
  }
  if (cmd == "4") {
    int v = 0;
    if (n < 2 || !int_word(w[1], &v)) {
      AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
      return 0;
    }
    set_max_try_time(v);
    return 0;
  }
  if (cmd == "5") {
    int v = 0;
    if (n < 2 || !int_word(w[1], &v)) {
      AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
      return 0;
    }
    // The timer needs an interval of a second or more: keep the current one.
    if (v > 0) {
      set_flag_periodtime_change(1);
      set_g_period_iv(static_cast<unsigned>(v));
    }
    (void)one_change(kIntervalPath);
    // Returns 0 even when recording the change failed, unlike commands 8 and 9, which pass on the
    // result of one_change. An interval of 0 or less skips both setters, yet the change is still
    // recorded.
    return 0;
  }
  if (cmd == "6") {
    // The words after the command come in pairs of table path and instance number: "6 A. 1 B. 2"
    // has n = 5 and passes, while n = 4 lacks a number.
    if (n < 3 || (n - 1) % 2 != 0) {
      AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
      return 0;
    }
    for (size_t i = 1; i + 1 < n; i += 2) {
      int number = 0;
      // The first bad pair ends the command with -1; instances added by the pairs before it stay
      // in the tree.
      if (!int_word(w[i + 1], &number) || add_multi_obj(w[i].c_str(), number) != 0) {
        AGENT_LOG(KIND_ERR, MOD_CLI, "Add object %s failed\n", w[i].c_str());
        return -1;
      }
    }
    return 0;
  }
  if (cmd == "7") {
    if (n < 2) {
      AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
      return 0;
    }
    for (size_t i = 1; i < n; i++) {
      if (del_multi_obj(w[i].c_str()) != 0) {
        AGENT_LOG(KIND_ERR, MOD_CLI, "Del object %s failed\n", w[i].c_str());
        return -1;
      }
    }
    return 0;
  }
  if (cmd == "8") {
    int v = 0;
    if (n < 2 || !int_word(w[1], &v) || (v != 0 && v != 1)) {
      AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
      return 0;
    }
    set_g_period_enable(v);
    return one_change(kEnablePath);
  }
  if (cmd == "9") {
    long long v = 0;
    if (n < 2 || !whole_number(w[1], &v)) {
      AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
      return 0;
    }
    set_flag_periodtime_change(1);
    set_g_period_time(static_cast<long>(v));
    set_g_period_enable(get_g_period_enable());  // only wakes p_timer
    return one_change(kTimePath);
  }
  if (cmd == "10") {
    int rc = init_download_phase1(nullptr);
    AGENT_LOG(KIND_ERR, MOD_CLI, "init_download_phase1 returned %d in process mq\n", rc);
    return rc == 0 ? 0 : -1;
  }
  if (cmd == "11") {
    int rc = init_download_phase2();
    AGENT_LOG(KIND_ERR, MOD_CLI, "init_download_phase2 returned %d in process mq\n", rc);
    return rc == 0 ? 0 : -1;
  }
  if (cmd == "12" || cmd == "13") {
    if (event_and_wake(EV_DIAGNOSTICS_COMPLETE) != 0) return -1;
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "Add DIAGNOSTICS COMPLETE node in event_list success\n");
    return 0;
  }
  if (cmd == "99") {
    if (n < 2) {
      AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
      return 0;
    }
    return get_path_val(w[1].c_str()) == 0 ? 0 : -1;
  }
  AGENT_LOG(KIND_ERR, MOD_CLI, kWrongText);
  return 0;
}

// Accepts and closes every connection to the liveness port: a connect that
// succeeds is the whole answer, and a backlog left full would fail orch's.
void *liveness_loop(void *arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      close(c);
    } else if (errno != EINTR && errno != ECONNABORTED) {
      // An error that lasts, such as running out of descriptors, would otherwise make the loop
      // spin; an interrupted call or an aborted connection is retried at once.
      sleep(1);
    }
  }
  return nullptr;
}

// The liveness port on 127.0.0.1 only; the listening socket, or -1.
int open_liveness_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Create socket failed.\n");
    return -1;
  }
  int one = 1;
  // Connections that liveness_loop closes first linger in TIME_WAIT on this side; without this
  // option a restarted agent might not bind until they expire.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(CLI_LIVENESS_PORT);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Tries every 3 seconds until the port is free. func_CLI opens the queue only after this
  // returns, so p_CLI reads no command while another process holds the port.
  while (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Bind sockfd failed.\n");
    sleep(3);
  }
  if (listen(fd, 16) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Listen sockfd failed.\n");
    close(fd);
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_CLI, "listen ok.\n");
  return fd;
}

// These threads are never joined, so they are created detached and release their resources on
// exit. The attribute object is needed only for pthread_create and is destroyed on success and
// failure alike.
bool start_detached(void *(*body)(void *), void *arg, pthread_t *t) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Thread attribute creation failed\n");
    return false;
  }
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Set detached attribute failed\n");
    pthread_attr_destroy(&attr);
    return false;
  }
  bool ok = pthread_create(t, &attr, body, arg) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

void *func_CLI(void *) {
  AGENT_LOG(KIND_DEBUG, MOD_CLI, "Thread p_CLI is running.\n");
  int fd = open_liveness_port();
  if (fd < 0) return nullptr;
  pthread_t acceptor;
  // Once started, the acceptor thread uses the socket for as long as it runs; only when it cannot
  // start is the socket closed here.
  if (!start_detached(liveness_loop, reinterpret_cast<void *>(static_cast<intptr_t>(fd)), &acceptor)) {
    close(fd);
    return nullptr;
  }
  int q = creat_msgq();
  if (q < 0) {
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "Creat message queue failed.\n");
    return nullptr;
  }
  // Static storage keeps the buffer of over 8 KB off the thread's stack. There is one copy, so
  // only one thread may run func_CLI.
  static AgentQueueMessage m;
  for (;;) {
    memset(&m, 0, sizeof m);
    ssize_t got = msgrcv(q, &m, sizeof m.text, 0, MSG_NOERROR);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The queue is gone or unusable: wait, then open it anew.
      AGENT_LOG(KIND_ERR, MOD_CLI, "msgrcv failed.\n");
      AGENT_LOG(KIND_DEBUG, MOD_CLI, "Read message queue failed.\n");
      sleep(1);
      int again = creat_msgq();
      if (again >= 0) q = again;
      continue;
    }
    // A sender may or may not count the NUL in its message, so the length is searched within the
    // bytes received: the "0" of cli_conn_req arrives as 2 bytes and gives len 1.
    size_t len = strnlen(m.text, size_t(got));
    // The longest text accepted has 4095 characters, which with its NUL fills MQ_TEXT_MAX.
    if (len + 1 > MQ_TEXT_MAX) {
      AGENT_LOG(KIND_ERR, MOD_CLI, "Message of %d bytes refused.\n", static_cast<int>(got));
      continue;
    }
    m.text[len] = '\0';
    (void)process_mq(m.text);
  }
  return nullptr;
}

}  // namespace

// Success means only that the thread exists. The port and the queue are opened later inside it,
// and failures there show up in the log alone.
int init_CLI() {
  pthread_t t;
  if (!start_detached(func_CLI, nullptr, &t)) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Create thread p_CLI failed\n");
    return -1;
  }
  return 0;
}

int creat_msgq() {
  std::string path = dev_path(kQueueKeyPath);
  AGENT_LOG(KIND_DEBUG, MOD_CLI, "filenm:%s\n", path.c_str());
  // Without IPC_EXCL an existing queue is returned, so p_CLI and senders get the same one whoever
  // comes first. ftok builds the key from the file's device and inode, so replacing the file by a
  // new one can lead to a different queue.
  int q = msgget(ftok(path.c_str(), kQueueProject), IPC_CREAT);
  if (q < 0) AGENT_LOG(KIND_ERR, MOD_CLI, "msgget failed.\n");
  return q;
}

int cli_conn_req() {
  int q = creat_msgq();
  if (q < 0) {
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "Creat message queue failed.\n");
    return -1;
  }
  struct {
    long type;
    char text[2];
  } m = {1, "0"};
  // IPC_NOWAIT makes a full queue an error for the caller instead of blocking it until p_CLI
  // catches up.
  if (msgsnd(q, &m, sizeof m.text, IPC_NOWAIT) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "msgsnd failed.\n");
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "Send message queue failed.\n");
    return -1;
  }
  return 0;
}

int process_mq(const char *text) {
  AGENT_LOG(KIND_DEBUG, MOD_CLI, "text = %s\n", text);
  std::vector<std::string> words = split_words(text);
  // Held for the whole command, since the branches look up, add and free tree nodes and a pointer
  // found must stay valid until the command ends. The text is split before, outside the lock.
  pthread_mutex_lock(&tree_lock);
  int rc = run_command(words);
  pthread_mutex_unlock(&tree_lock);
  if (rc == 0)
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "Invoke process_mq() success\n");
  else
    AGENT_LOG(KIND_ERR, MOD_CLI, "Invoke process_mq() failed\n");
  return rc;
}

int val_changed(char **paths, int count) {
  // The strongest notification met so far. A 1 raises it only from 0, so paths with 2 and then 1
  // still return 2.
  int highest = 0;
  for (int i = 0; i < count; i++) {
    const char *path = paths[i];
    TR_param *p = parameter_search(path);
    if (!p) {
      // orch batches many paths: one stale path must not drop the others.
      AGENT_LOG(KIND_ERR, MOD_CLI, "Not find %s.\n", path);
      continue;
    }
    if (p->noti == 0) {
      AGENT_LOG(KIND_DEBUG, MOD_CLI, "Parameter's notification is 0. Agent will not notify acs.\n");
    } else if (p->noti == 1) {
      if (add_changed_param(path) != 0) {
        AGENT_LOG(KIND_ERR, MOD_CLI, "Invoke add_changed_param(%s) failed.\n", path);
        return -1;
      }
      AGENT_LOG(KIND_DEBUG, MOD_CLI, "Invoke add_changed_param(%s) success.\n", path);
      AGENT_LOG(KIND_DEBUG, MOD_CLI,
                "Parameter's notification is 1. Agent will send this parameter to acs in next inform.\n");
      if (highest < 1) highest = 1;
    } else if (p->noti == 2) {
      if (add_changed_param(path) != 0) {
        AGENT_LOG(KIND_ERR, MOD_CLI, "Invoke add_changed_param(%s) failed\n", path);
        return -1;
      }
      AGENT_LOG(KIND_DEBUG, MOD_CLI, "Invoke add_changed_param(%s) success\n", path);
      AGENT_LOG(KIND_DEBUG, MOD_CLI, "Parameter's notification is 2.Agent will send this parameter to acs at once.\n");
      highest = 2;
    } else {
      AGENT_LOG(KIND_ERR, MOD_CLI, "Wrong notification value(%d) of %s\n", p->noti, path);
    }
  }
  if (highest > 0) {
    if (add_event(EV_VALUE_CHANGE, "") != 0) return -1;
    AGENT_LOG(KIND_DEBUG, MOD_CLI, "Add VALUE CHANGED node in event_list success\n");
  }
  return highest;
}

// path names the table with its closing dot, not the new instance: "InternetGatewayDevice.X." with
// number 3 creates instance 3 below X. add_object_tree refuses a number that is already there or
// below 1.
int add_multi_obj(const char *path, int number) {
  TR_object *obj = object_search(path);
  if (!obj) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "search object %s failed\n", path);
    return -1;
  }
  if (add_object_tree(number, obj) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Add obj to parameter tree failed.\n");
    return -1;
  }
  return 0;
}

int del_multi_obj(const char *path) {
  AGENT_LOG(KIND_DEBUG, MOD_CLI, "objname = %s\n", path);
  TR_object *inst = object_search(path);
  if (!inst) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "search object %s failed\n", path);
    return -1;
  }
  // The instance number is the text between the last two dots.
  std::string p = path;
  size_t last = p.size() - 1;
  // For "InternetGatewayDevice.X.12." last is 26 and before is 23; the text between them, 12, is
  // all digits, so the parent path becomes "InternetGatewayDevice.X.".
  size_t before = last > 0 ? p.rfind('.', last - 1) : std::string::npos;
  bool instance = p[last] == '.' && before != std::string::npos && last - before > 1;
  for (size_t i = before + 1; instance && i < last; i++) instance = p[i] >= '0' && p[i] <= '9';
  // A leading 0 is refused, which covers both 0, the name of a template, and forms such as 012.
  if (instance) instance = p[before + 1] != '0';
  if (!instance) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "object is not a instance of multi object\n");
    return -1;
  }
  std::string parent_path = p.substr(0, before + 1);
  AGENT_LOG(KIND_DEBUG, MOD_CLI, "The path object is %s\n", parent_path.c_str());
  TR_object *parent = object_search(parent_path.c_str());
  if (!parent) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Search object %s failed\n", parent_path.c_str());
    return -1;
  }
  // Stored attributes go first: if they cannot be removed the object stays, and a later instance
  // with the same number does not inherit old settings.
  if (del_attri_conf(path) != 0) {
    AGENT_LOG(KIND_ERR, MOD_CLI, "Del attri.conf failed.\n");
    return -1;
  }
  del_object(parent, inst);
  return 0;
}

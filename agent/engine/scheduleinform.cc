// ScheduleInform and its waiting threads.
#include "scheduleinform.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "event.h"
#include "init.h"
#include "logger.h"
#include "soap.h"

namespace {

constexpr char kLogSource[] = "scheduleinform";
constexpr size_t kDelayTextMax = 31;
constexpr size_t kCommandKeyMax = 32;

sch_inform_args sch_inform;

int invalid() {
  AGENT_LOG(KIND_ERR, MOD_HANDLER, "parse schedule inform argument fail!\n");
  clear_reply();
  return gen_method_fault(xmlroot, "ScheduleInform", 9003) ? 0 : -1;
}

// DelaySeconds: decimal digits only, at most 31 of them, within a signed
// 32-bit number.
bool read_delay(const char *text, int32_t *out) {
  size_t n = strlen(text);
  if (n == 0 || n > kDelayTextMax) return false;
  long long v = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) return false;
  }
  *out = int32_t(v);
  return true;
}

void *func_delay_seconds(void *arg) {
  sch_inform_args a = *static_cast<sch_inform_args *>(arg);
  delete static_cast<sch_inform_args *>(arg);
  // An absolute deadline on the monotonic clock: a signal (a transfer's
  // child ending) or a change of the wall clock does not lose the wait.
  struct timespec due;
  clock_gettime(CLOCK_MONOTONIC, &due);
  due.tv_sec += a.delay_seconds;
  int rc;
  while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr)) == EINTR) {
  }
  if (rc != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "time wait fail!\n");
    return nullptr;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "time wait %d seconds success!\n", int(a.delay_seconds));
  if (add_event(EV_M_SCHEDULE_INFORM, a.command_key) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Add M ScheduleInform node in event list failed\n");
    return nullptr;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "POST INFORM\n");
  sem_post(&SEM_INFORM);
  return nullptr;
}

}  // namespace

int process_schedule_inform(mxml_node_t *method) {
  mxml_node_t *c = child_element(method, nullptr);
  if (!c) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "empty method body\n");
    return invalid();
  }
  bool have_delay = false, have_key = false;
  sch_inform_args args{};
  for (; c && !(have_delay && have_key); c = next_element(c, nullptr)) {
    const char *name = mxmlGetElement(c);
    if (strstr(name, "DelaySeconds")) {
      const char *text = element_text(c);
      if (!*text) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "argument DelaySeconds is empty\n");
        return invalid();
      }
      if (!read_delay(text, &args.delay_seconds)) {
        AGENT_LOG(KIND_ERR, MOD_HANDLER, "ScheduleInform request argument is invalid!\n");
        return invalid();
      }
      have_delay = true;
    } else if (strstr(name, "CommandKey")) {
      snprintf(args.command_key, sizeof args.command_key, "%.*s", int(kCommandKeyMax), element_text(c));
      have_key = true;
    }
  }
  if (!have_delay || !have_key) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Only have one argument or none in ACS request\n");
    return invalid();
  }
  sch_inform = args;
  if (!gen_soap_frame("ScheduleInformResponse")) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Generate Schedule inform respose fail!\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Generate Schedule inform respose success!\n");
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Delay seconds time is :%d\n", int(sch_inform.delay_seconds));
  return process_delay_time(&sch_inform);
}

int process_delay_time(const sch_inform_args *args) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Thread attribute creation failed\n");
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "time wait fail!\n");
    return -1;
  }
  if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
    pthread_attr_destroy(&attr);
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Set detached attribute failed\n");
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "time wait fail!\n");
    return -1;
  }
  sch_inform_args *copy = new (std::nothrow) sch_inform_args(*args);
  pthread_t t;
  int rc = copy ? pthread_create(&t, &attr, func_delay_seconds, copy) : EAGAIN;
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete copy;
    if (rc == EAGAIN)
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "pthread_create(p_send) failure, show cause: ? too much thread numbers.\n");
    else if (rc == EINVAL)
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "pthread_create(p_send) failure, show cause: ? thread id illegality.\n");
    else
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "pthread_create(p_send) failure, show cause: ? unknown.\n");
  }
  return 0;
}

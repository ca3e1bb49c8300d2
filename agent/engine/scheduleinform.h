/* ScheduleInform: answered at once, its event added by a thread of its own
 * when the delay has passed. */
#ifndef AGENT_ENGINE_SCHEDULEINFORM_H
#define AGENT_ENGINE_SCHEDULEINFORM_H

#include <mxml.h>
#include <stdint.h>

/* The arguments of one request; each waiting thread has its own copy. */
struct sch_inform_args {
  int32_t delay_seconds;
  char command_key[33];
};

/* 0 when the response or a fault envelope was built, -1 when nothing was or
 * the waiting thread could not be prepared. */
int process_schedule_inform(mxml_node_t *method);
/* Starts the detached waiting thread with a copy of args; 0, or -1 when its
 * attributes cannot be prepared. */
int process_delay_time(const sch_inform_args *args);

#endif

/* The event list, the periodic-inform timer p_timer and the session loop
 * of the main thread. */
#ifndef AGENT_ENGINE_EVENT_H
#define AGENT_ENGINE_EVENT_H

#include <pthread.h>

#define EVENT_CODE_TEXT 65
#define COMMAND_KEY_TEXT 33

#define EV_BOOTSTRAP "0 BOOTSTRAP"
#define EV_BOOT "1 BOOT"
#define EV_PERIODIC "2 PERIODIC"
#define EV_VALUE_CHANGE "4 VALUE CHANGE"
#define EV_CONNECTION_REQUEST "6 CONNECTION REQUEST"
#define EV_TRANSFER_COMPLETE "7 TRANSFER COMPLETE"
#define EV_DIAGNOSTICS_COMPLETE "8 DIAGNOSTICS COMPLETE"
#define EV_M_REBOOT "M Reboot"
#define EV_M_SCHEDULE_INFORM "M ScheduleInform"
#define EV_RETRY_CONNECT "M RETRY CONNECT"

/* One pending event; a circular doubly linked list behind event_list_head,
 * guarded by event_list_lock, oldest first, one node per code. */
struct event_list_node {
  char event_code[EVENT_CODE_TEXT];
  char command_key[COMMAND_KEY_TEXT];
  int sent; /* carried by the Inform in flight or by one that failed */
  event_list_node *next;
  event_list_node *prev;
};

extern event_list_node event_list_head; /* sentinel */
extern pthread_mutex_t event_list_lock;

extern char reboot_cmd_key[36];
extern int flag_reboot;

int init_event_list();
int add_event(const char *code, const char *key);
int del_event(const char *code);
int modify_event_list();
int check_event();
int set_timer(long target);

int init_iv();
int init_timer();
int event_session();
int init_event();

void set_g_period_enable(int v);
int get_g_period_enable();
void set_g_period_iv(unsigned secs);
unsigned get_g_period_iv();
void set_g_period_time(long secs);
void set_flag_periodtime_change(int v);

/* The first periodic target for phase p, interval iv and time now. */
long first_period_target(long p, unsigned iv, long now);

/* Calls the named role function without arguments: its result, or -1 when
 * the name is not found (logged). */
int dev_func(const char *name);

#endif

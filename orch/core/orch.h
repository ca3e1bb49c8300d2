/* The registry of orch: managers (records of handler slots), their
 * instances, the handler wrappers with their fixed codes, the current
 * instance and requester names, the instance dependency list and the
 * start of all instances. Everything here runs on orch's one thread. */
#ifndef ORCH_H
#define ORCH_H

#include <stdint.h>
#include <sys/select.h>

#include "msgclient.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ORCH_NAME_SIZE 32 /* instance, manager, requester names: 31 + zero */

/* Instance states. */
enum {
  INST_CREATED = 0,
  INST_STARTING = 1,
  INST_RUNNING = 2,
  INST_STOPPING = 3,
  INST_STOPPED = 4
};

/* Daemon states of an instance that supervises a daemon. */
enum {
  DAEMON_STOPPED = 0,
  DAEMON_RUNNING = 1,
  DAEMON_RESTARTING = 2,
  DAEMON_STOPPING = 3
};

struct Manager_s;
struct Instance_s;
struct Event_s;    /* event.h */
struct PCReport_s; /* the process-controller client's report record */
struct TreeNode_s; /* the XML tree library's node */

typedef void (*InitHnd_f)(struct Manager_s *mgr);
typedef uint32_t (*StartInst_f)(struct Manager_s *mgr, struct Instance_s *inst);
typedef uint32_t (*StopInst_f)(struct Manager_s *mgr, struct Instance_s *inst);
typedef int32_t (*EventHnd_f)(struct Manager_s *mgr, struct Instance_s *inst, struct Event_s *evt);
/* Query, command, get and set: response is the answer being built (NULL
 * outside a request); items are added only with QueryAddToResponse. */
typedef uint32_t (*RequestHnd_f)(struct Manager_s *mgr, struct Instance_s *inst,
                                 UIKeyList_s *response, const char *key, const char *value);
typedef uint32_t (*ReportHnd_f)(struct Manager_s *mgr, struct Instance_s *inst,
                                struct PCReport_s *report);
typedef int32_t (*PreSelectHnd_f)(struct Manager_s *mgr, struct Instance_s *inst, fd_set *read,
                                  fd_set *second, fd_set *third, int *highest, int *wait_ms);
typedef int32_t (*PostSelectHnd_f)(struct Manager_s *mgr, struct Instance_s *inst, fd_set *read,
                                   fd_set *second, fd_set *third);
/* Frees an instance's private data whole, with whatever it points to. */
typedef void (*ReleaseHnd_f)(struct Manager_s *mgr, void *private_data);
/* Judges an instance's open transaction copy (its element) as a whole
 * before a commit stores it: 0 lets it through; any other status refuses
 * the commit, nothing is stored, and the handler says why with
 * RequestRefusal. */
typedef uint32_t (*CommitCheckHnd_f)(struct Manager_s *mgr, struct Instance_s *inst,
                                     struct TreeNode_s *next);

typedef struct Instance_s {
  char *name;                    /* own copy, <manager>-<n> */
  struct Instance_s *next;       /* next instance of the same manager */
  uint32_t state;                /* INST_* */
  uint32_t delete_pending;       /* deleted while stopping */
  void *private_data;            /* the manager's, made by StartInst */
  struct TreeNode_s *transaction; /* open transaction copy, or NULL */
  struct Manager_s *manager;     /* owner */
  uint32_t daemon_state;         /* DAEMON_* */
} Instance_s;

typedef struct Manager_s {
  char *name;                /* own copy */
  struct Manager_s *next;    /* registration order */
  Instance_s *instances;     /* creation order */
  void *private_data;        /* manager-wide data; zero after OrchAllocate, never read by the core */
  InitHnd_f InitHnd;
  StartInst_f StartInst;
  StopInst_f StopInst;
  EventHnd_f EventHnd;
  RequestHnd_f QueryHnd;
  RequestHnd_f CommandHnd;
  RequestHnd_f GetHandler;
  RequestHnd_f SetHandler;
  ReportHnd_f ReportHnd;
  PreSelectHnd_f PreSelectHandler;
  PostSelectHnd_f PostSelectHandler;
  ReleaseHnd_f ReleaseHnd;   /* private data that holds allocations; empty: free() */
  CommitCheckHnd_f CommitCheck; /* empty: every commit is stored */
} Manager_s;

/* Managers. */
Manager_s *OrchAllocate(const char *name);
uint32_t OrchAddToList(Manager_s *mgr);
Manager_s *GetManagerList(void);
Manager_s *FindManager(const char *name);
Manager_s *FindManagerByInstId(const char *inst_name);
uint32_t GetInstNumOfOrch(const char *mgr_name);
void OrchSetDebugLevel(const char *mgr_name, int level, int color);
void InstSetDebugLevel(const char *inst_name, int level, int color);

/* Instances. */
Instance_s *AllocateInstance(const char *name);
void FreeInstance(Instance_s *inst);
Instance_s *CreateInstance(const char *name);
uint32_t DeleteInstance(const char *name);       /* 0; 1 no manager; 2 no instance */
void OrchAddInstance(Manager_s *mgr, Instance_s *inst);
void OrchRemoveInstance(Manager_s *mgr, Instance_s *inst);
Instance_s *OrchFindInstanceById(Manager_s *mgr, const char *name);
uint32_t FindInstanceById(const char *name, Instance_s **out); /* 0; 1 no manager; 2 no instance */
uint32_t GetInstanceId(const char *name);

/* Current instance ("core-0" outside a handler) and requester (source of
 * the datagram being served; "core-0" afterwards, "" before the first). */
void Orch_SetInst(const char *name);
void Orch_SetCore(void);
const char *Orch_GetInst(void);
void OrchSetRequester(const char *name);
const char *OrchGetRequester(void);

/* Handler wrappers. 1 no manager, 2 no instance, then:
 *   start: 3 starting or running, 4 no handler;
 *   stop: 3 neither starting nor running, 4 no handler, 5 heads a dependency;
 *   query, command: 3 not running, 4 no handler, 5 no key;
 *   get, set: 3 delete pending, 4 stopping or stopped, 5 no transaction copy,
 *     6 no handler, 7 no key (set: or no value);
 *   report: 3 created, 4 no handler;
 *   pre/post-select: 3 created or stopping, 4 no handler;
 *   event: -1, -2, then -4 no handler (in any state), -3 not running.
 * Otherwise the handler's own result. */
uint32_t ExecuteStartInst(const char *name);
uint32_t ExecuteStopInst(const char *name);
uint32_t ExecuteQueryHandler(const char *name, UIKeyList_s *response, const char *key, const char *value);
uint32_t ExecuteCommandHandler(const char *name, UIKeyList_s *response, const char *key, const char *value);
uint32_t ExecuteGetHandler(const char *name, UIKeyList_s *response, const char *key, const char *value);
uint32_t ExecuteSetHandler(const char *name, UIKeyList_s *response, const char *key, const char *value);
uint32_t ExecuteReportHandler(const char *name, struct PCReport_s *report);
uint32_t ExecutePreSelectHandler(const char *name, fd_set *read, fd_set *second, fd_set *third,
                                 int *highest, int *wait_ms);
uint32_t ExecutePostSelectHandler(const char *name, fd_set *read, fd_set *second, fd_set *third);
int32_t ExecuteEventHandler(const char *name, struct Event_s *evt);

/* Start of all instances and the select hooks of the main loop. */
uint32_t StartAllManagers(void);
uint32_t CallAllOrchPreSelect(fd_set *read, fd_set *second, fd_set *third, int *highest, int *wait_ms);
uint32_t CallAllOrchPostSelect(fd_set *read, fd_set *second, fd_set *third);

/* The configuration names the instances to create at start: StartAllManagers
 * asks the lister for child index 0, 1, ... of config/<manager> until it
 * answers NULL; each answer is a malloc'd element name that the core frees.
 * The configuration manager installs it (from its create function); without
 * one only the fixed instances exist. */
typedef char *(*OrchInstanceLister_f)(const char *manager, int index);
void OrchSetInstanceLister(OrchInstanceLister_f lister);

/* Daemon supervision: 1 restart the daemon, 0 not. A stopping instance
 * becomes stopped and its private data is released (the manager's
 * ReleaseHnd, else free). */
uint32_t DecideDaemonRestart(Instance_s *inst);
/* The end of a manager's stop, once it freed its record: clears
 * private_data, marks the instance stopped and tells devmgr-0. */
void OrchInstStopped(Instance_s *inst);

/* Supervision of the one daemon an instance runs through the process
 * controller, shared by the managers that run one. The record lives in the
 * instance's private data; the manager names its process, the program for
 * the log texts and the id of its own one-shot timer, whose expiry it turns
 * into a start (through its restart operation). A start the controller
 * refused keeps the daemon stopped and is tried again from that timer; a
 * daemon that ended by itself is started again from that timer after 2 s,
 * doubling up to 60 s, and after 2 s again once it had run for 60 s; a
 * restart the manager asked for starts it again at once. */
typedef struct DaemonSup_s {
  const char *process; /* process name given to the controller */
  const char *program; /* shown in the log texts */
  uint32_t timer;      /* the manager's retry timer */
  uint32_t delay_ms;   /* last back-off; 0 before the first */
  int64_t started;     /* monotonic seconds of the last start */
  uint8_t asked;       /* an end the manager asked for is due */
} DaemonSup_s;

#define DAEMON_BACKOFF_FIRST_MS 2000
#define DAEMON_BACKOFF_MAX_MS 60000
#define DAEMON_STEADY_S 60

/* 1 when the daemon may be started now; 0 (logged) while the instance is
 * stopping or the daemon runs. */
uint32_t DaemonMayStart(Instance_s *inst, DaemonSup_s *sup);
/* After the manager's PCStart with its result: 0 marks the daemon running;
 * otherwise it stays stopped and the retry timer is armed. */
uint32_t DaemonStarted(Instance_s *inst, DaemonSup_s *sup, uint32_t pc_result);
/* Stop by daemon state (the retry timer goes too): running: PCStop,
 * stopping; restarting: stopping; stopping and others: logged. Answers 1
 * when the daemon is stopped and the instance stopping: the caller
 * completes the instance's stop itself. */
uint32_t DaemonStop(Instance_s *inst, DaemonSup_s *sup);
/* Restart by daemon state: running: signal (signo 0: PCStop and
 * restarting), so that its end starts it again at once; stopped: answers 1
 * when the instance runs (the caller starts it now); restarting, stopping:
 * logged (stopping becomes restarting while the instance runs). */
uint32_t DaemonRestart(Instance_s *inst, DaemonSup_s *sup, uint32_t signo);
/* The daemon's end report ("exit", "signal", "stop"): 1 start it again now.
 * A stopping instance is completed by DecideDaemonRestart, which frees the
 * private data that holds sup: the caller must not touch it after a 0 when
 * the instance was stopping. */
uint32_t DaemonEnded(Instance_s *inst, DaemonSup_s *sup);

/* Instance dependencies: an instance heading an entry cannot be stopped. */
void orch_add_dep(const char *first, const char *second);
int orch_check_dep(const char *name);
void orch_del_dep_atomic(const char *first, const char *second);
void orch_del_dep(const char *name);
void orch_print_deps(void);

/* Creates every manager in the fixed order (register.cc). */
uint32_t RegisterAllManagers(void);

/* Core managers. */
Manager_s *CreateCoreOrch(void);

/* Test builds only: forgets every manager, instance, dependency, event,
 * subscription and timer so that a test starts from nothing. */
void OrchResetForTests(void);

#ifdef __cplusplus
}
#endif

#endif

/* Start-up of agent: logger settings, options, priority, paths, the
 * process-wide locks and semaphores, and the initialisers in their order. */
#ifndef AGENT_ENGINE_INIT_H
#define AGENT_ENGINE_INIT_H

#include <pthread.h>
#include <semaphore.h>

extern pthread_mutex_t tree_lock;     /* the parameter tree */
extern sem_t SEM_SEND;                /* a buffer waits in send_qbuf_list */
extern sem_t SEM_RECV;                /* a buffer waits in recv_qbuf_list */
extern sem_t SEM_INFORM;              /* an Inform may be due */
extern sem_t SEM_CONNECTED;           /* the single session slot */
extern sem_t SEM_HANDLER_ABORT;       /* the handler finished its end-of-session work */

/* The whole start-up; returns -1 on any failure (exit status 255) and does
 * not return while the engine runs. */
int agent_main(int argc, char **argv);

/* The global state; 0 or -1. */
int init_cpe();

/* Work left by the previous run. init_unfinished_task: 0 handled, 1 the
 * task file held no task, 2 it was empty, -1 it was unreadable (emptied),
 * UNFINISHED_RESTARTING when a resumed task is restarting the device (the
 * only result that ends the start-up). */
#define UNFINISHED_RESTARTING 3
struct cpe_task_list_node;
int init_unfinished_task();
/* Diagnostic and factory reset after a restart; each frees its node first:
 * 0 when the device is being restarted, -1 otherwise. */
int init_diagnostic(cpe_task_list_node *node);
int init_factoryreset(cpe_task_list_node *node);
/* The Download stored in dl.conf (state 0); 0 when dl.conf did not exist
 * and was created, else -1 (a stored Download stays where it is). */
int init_download_phase1(cpe_task_list_node *node);
/* At start-up: a Download stored in dl.conf (state 0) that no resumed task
 * ran was cut off (agent stopped or killed while it ran): its
 * TransferComplete with 9010 is queued with its event; 0 when nothing was
 * stored or it was queued, -1 on failure. */
int report_cut_download();
/* Queues the TransferComplete stored in dl.conf (state 1, or 2 with the
 * result from the upgrade status file) and its event; 0 when nothing was
 * pending or it was queued, -1 on failure. */
int init_download_phase2();

/* Checks conf_dir and log_dir and builds the paths under them; 0 or -1. */
int init_conf_path();

#endif

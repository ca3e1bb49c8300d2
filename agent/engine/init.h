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

/* Checks conf_dir and log_dir and builds the paths under them; 0 or -1. */
int init_conf_path();

#endif

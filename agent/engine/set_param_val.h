/* Calls of parameter and object functions by name (the '#' arguments of a
 * name are split off and passed), one at a time under dev_func_sem. */
#ifndef AGENT_ENGINE_SET_PARAM_VAL_H
#define AGENT_ENGINE_SET_PARAM_VAL_H

#include <semaphore.h>

/* Binary semaphore (1), created before main runs. */
extern sem_t dev_func_sem;

/* Calls the named device function as f(op, value, locate[, argv, argc]);
 * its result, or -1 when it cannot be called. */
int call_dev_func(const char *name, int op, void *value, int *locate);

#endif

/* SetParameterValues, and the calls of parameter and object functions by
 * name (the '#' arguments of a name are split off and passed), one at a
 * time under dev_func_sem. */
#ifndef AGENT_ENGINE_SET_PARAM_VAL_H
#define AGENT_ENGINE_SET_PARAM_VAL_H

#include <mxml.h>
#include <semaphore.h>
#include <stdint.h>

/* Binary semaphore (1), created before main runs. */
extern sem_t dev_func_sem;

/* Calls the named device function as f(op, value, locate[, argv, argc]);
 * its result, or -1 when it cannot be called. */
int call_dev_func(const char *name, int op, void *value, int *locate);

/* The SetParameterValues handler: 0 when a response or a fault envelope
 * was built into xmlroot, -1 when nothing was built. */
int process_set_param_val(mxml_node_t *method);

/* The check of a request's ParameterKey by its device function with
 * nothing stored: 0, or 9007 when it cannot be stored. */
int check_param_key(const char *key);

/* Reads an int ('i', signed) or unsignedInt ('u') value text as the set
 * function gets it; 0, or -1 for a text that is not a decimal number in
 * full or lies outside the type's range. */
int check_int_value(bool is_signed, const char *text, int32_t *out);

/* Restores a configuration given as the ConfigFile value: 1 when orch took
 * it, 9002 otherwise. */
int dev_restore_config(const char *text);

/* The check of a ConfigFile value with nothing restored: 0 when it reads
 * as a configuration text, 9002 otherwise. */
int dev_check_config(const char *text);

#endif

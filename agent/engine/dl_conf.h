/* The agent configuration records, read and written through the device
 * layer's role functions. */
#ifndef AGENT_ENGINE_DL_CONF_H
#define AGENT_ENGINE_DL_CONF_H

#include "dev_func.h"

/* The ACS settings through the role "gettr69conf": the function's result,
 * or -1 when it cannot be found ("ERROR, %s\n" on standard output). */
int get_tr069_conf(tr69_conf *record);

#endif

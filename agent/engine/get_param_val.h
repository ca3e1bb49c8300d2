/* GetParameterValues, and the value dump below a path of the queue
 * command "99". */
#ifndef AGENT_ENGINE_GET_PARAM_VAL_H
#define AGENT_ENGINE_GET_PARAM_VAL_H

#include <mxml.h>

#include "TRF_param.h"

/* The handler: 0 when a response or a fault envelope was built into
 * xmlroot, -1 when nothing usable was built. */
int process_get_param_val(mxml_node_t *method);

/* Writes the values below an object path to the log (secrets left out);
 * 0, 9002 or 9005. */
int get_path_val(const char *path);
/* One value to the log; 0 or 9002. */
int get_raw_value(TR_param *param);

/* The configuration as the ConfigFile value: a new text in *out that the
 * caller frees; 0 or 9002. */
int dev_upload_config(char **out);

#endif

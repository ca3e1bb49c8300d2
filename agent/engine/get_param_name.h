/* GetParameterNames (names and Writable from the tree alone) and
 * GetRPCMethods. */
#ifndef AGENT_ENGINE_GET_PARAM_NAME_H
#define AGENT_ENGINE_GET_PARAM_NAME_H

#include <mxml.h>

/* 0 when a response or a fault envelope was built, -1 when nothing was. */
int process_getparamname(mxml_node_t *method);
int process_getrpc(mxml_node_t *method);

#endif

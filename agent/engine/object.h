/* AddObject and DeleteObject: the device's object function first, then the
 * tree (and attri.conf) brought in line, then the ParameterKey. */
#ifndef AGENT_ENGINE_OBJECT_H
#define AGENT_ENGINE_OBJECT_H

#include <mxml.h>

#define OBJECT_NAME_TEXT 257 /* ObjectName: 256 characters and the NUL */
#define PARAM_KEY_TEXT 33    /* ParameterKey: 32 characters and the NUL */

/* 0 when a response or a fault envelope was built, -1 when nothing was. */
int process_addobj(mxml_node_t *method);
int process_delobj(mxml_node_t *method);

/* ObjectName and ParameterKey of the request (cut to their sizes); 0 when
 * both were found, else -1. */
int get_argument_val(mxml_node_t *method, char *object_name, char *param_key);

/* Stores the ParameterKey through its device function; 0 stored, 1 a fault
 * envelope for method was built, -1 a fault was due but not built. */
int set_param_key_device(int status, const char *key, const char *method);

#endif

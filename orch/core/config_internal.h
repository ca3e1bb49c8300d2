// Shared between the configuration files of the core only.
#ifndef ORCH_CONFIG_INTERNAL_H
#define ORCH_CONFIG_INTERNAL_H

#include "xmltree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The running element config/<manager>/<instance> itself, or NULL. */
TreeNode_s *ConfigFindInstance(const char *instance);
/* Makes an empty "config" tree the running one (no file could be read). */
int ConfigStartEmpty(void);

#ifdef __cplusplus
}
#endif

#endif

// Shared between the configuration files of the core only.
#ifndef ORCH_CONFIG_INTERNAL_H
#define ORCH_CONFIG_INTERNAL_H

#include "xmltree.h"

#ifdef __cplusplus
#include <string>

#include "gw/root.h"

/* Where a configuration path is opened: device paths (absolute) under the
 * device root; a relative path, as given on orch's command line, as is. */
inline std::string ConfigFilePath(const char *path) {
  if (!path) return std::string();
  return path[0] == '/' ? gw::path(path) : std::string(path);
}
#endif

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

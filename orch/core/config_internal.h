// Shared between the configuration files of the core only.
#ifndef ORCH_CONFIG_INTERNAL_H
#define ORCH_CONFIG_INTERNAL_H

#include "xmltree.h"

#ifdef __cplusplus
#include <cstring>
#include <string>

#include "config.h"
#include "gw/root.h"
#include "orch.h"

/* Where a configuration path is opened: device paths (absolute) under the
 * device root; a relative path, as given on orch's command line, as is. */
inline std::string ConfigFilePath(const char *path) {
  if (!path) return std::string();
  return path[0] == '/' ? gw::path(path) : std::string(path);
}

/* The TR-069 client's own changes are not announced back to it: its
 * commits, creates and deletes send no events. */
inline bool ConfigRequesterIsTr069() { return std::strcmp(OrchGetRequester(), CONFIG_REQUESTER_TR069) == 0; }
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The running element config/<manager>/<instance> itself, or NULL. */
TreeNode_s *ConfigFindInstance(const char *instance);
/* Bytes of the configuration file "save" would write with element as the
 * instance's element (in place of its running one, or added), and in *now
 * the bytes it would write of the running tree; -1 when the tree cannot be
 * written. */
long ConfigSavedSizeWith(const char *instance, const TreeNode_s *element, long *now);
/* Makes an empty "config" tree the running one (no file could be read). */
int ConfigStartEmpty(void);

#ifdef __cplusplus
}
#endif

#endif

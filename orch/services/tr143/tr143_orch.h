/* The TR-143 diagnostics manager of orch (manager "tr143", instance
 * "tr143-0"): keeps a download and an upload test in memory, runs xferdiag
 * through the process controller for the requested one and tells "tr069-0"
 * when it finished. */
#ifndef TR143_ORCH_H
#define TR143_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateTR143Orch(void);

/* The transport and diagnostics-state conversions are xferdiag's
 * (tools/xferdiag/tr143_names.h), linked into orch under their names. */

#ifdef __cplusplus
}
#endif

#endif

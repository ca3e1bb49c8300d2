/* The manager "wireless_core" (instance wireless_core-0): the radio wl0, its
 * state machine (CORE_DOWN, MODULES_LOADED, CORE_CONFIGURED, CORE_UP), the
 * registry of its children (four access points, four WDS links) with the
 * events they exchange, the apply, the WPS session timers, the channel
 * availability check, the LED policy and the captive pages. */
#ifndef WIRELESS_CORE_ORCH_H
#define WIRELESS_CORE_ORCH_H

#include <stdint.h>

#include "wireless_records.h"
#include "wl_orch.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Instance_s;

/* 0 done or nothing to do; 1 refused or failed. */
uint32_t ChangeState(struct Instance_s *inst, uint32_t requested);
/* Names the station interface ("sta<n>"); always 0. */
uint32_t ChangeSTAState(struct Instance_s *inst, uint32_t requested);
/* Refills the record from settings/... of the instance; 0, or 1 when the
 * configuration cannot be read. */
uint32_t ReadConfig(const char *instance, WirelessCorePrivate_s *core);
/* kind 0 access points, 1 WDS links, 3 both (access points first). */
uint32_t SendEventToChilds(struct Instance_s *inst, uint32_t type, uint32_t kind);
/* 1 when every registered child of the kind reports the state (also with
 * none registered), else 0. */
uint32_t CheckAllIFacesState(struct Instance_s *inst, uint32_t state, uint32_t kind);
WirelessChildEntry_s *FindVirtInst(struct Instance_s *inst, const char *child, uint32_t *kind);
WirelessChildEntry_s *AddToInstArray(struct Instance_s *inst, const char *child, uint32_t kind);
int32_t FindInstArrayIndex(struct Instance_s *inst, uint32_t kind);
uint32_t ClearInstArray(struct Instance_s *inst);
uint32_t RestartCore(struct Instance_s *inst);
int32_t ProcessAPScan(struct Instance_s *inst, int32_t count);
/* Captive pages: 1 max-user (port 82), 2 no-encryption (port 81). */
int32_t WlStartHttpd(struct Instance_s *inst, uint32_t page);
int32_t WlHandleHttpdExit(struct Instance_s *inst, uint32_t page);

#ifdef __cplusplus
}
#endif

#endif

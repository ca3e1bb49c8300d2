/* The manager "pvc": one ATM permanent virtual circuit per instance pvc-N.
 * It turns the DSL line's EVT_DSL_UP and EVT_DSL_DOWN into EVT_PVC_ASSIGNED
 * (with the circuit, PvcInfo_s) and EVT_PVC_RELEASED for the layers above
 * (rfc2684-N, pppox-N), refuses two circuits with the same VPI and VCI on
 * "apply", asks for a reboot when the circuit of a running instance is
 * changed, and answers the circuit's factory values. */
#ifndef ORCH_PVC_ORCH_H
#define ORCH_PVC_ORCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s;

/* Service classes of a circuit (4 is not used). */
enum {
  PVC_CLASS_UBR = 1,
  PVC_CLASS_CBR = 2,
  PVC_CLASS_VBR_NRT = 3,
  PVC_CLASS_VBR_RT = 5,
  PVC_CLASS_OTHER = 6
};

/* EVT_PVC_ASSIGNED: six words in the processor's own order (an in-process
 * event payload). */
typedef struct PvcInfo_s {
  uint32_t traffic_class; /* PVC_CLASS_* */
  uint32_t pcr;           /* peak cell rate */
  uint32_t scr;           /* sustained cell rate */
  uint32_t mbs;           /* maximum burst size */
  uint32_t vpi;
  uint32_t vci;
} PvcInfo_s;

#define PVC_INFO_SIZE 24

/* The class number of a traffic_class setting ("UBR" 1 ... anything else 6). */
uint32_t PvcClassOf(const char *text);

struct Manager_s *CreatePVCOrch(void);

#ifdef __cplusplus
static_assert(sizeof(PvcInfo_s) == PVC_INFO_SIZE, "PvcInfo_s is 24 bytes");
}
#endif

#endif

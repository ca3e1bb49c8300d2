/* The warranty record of orch (manager "warranty", instance "warranty-0"):
 * the owner's registration data, and the device token it hands to the
 * firmware update manager. */
#ifndef WARRANTY_ORCH_H
#define WARRANTY_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateWarrantyOrch(void);

#ifdef __cplusplus
}
#endif

#endif

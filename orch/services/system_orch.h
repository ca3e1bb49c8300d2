/* The system manager of orch (manager "sysmgr", instance "sysmgr-0"): board
 * variables, product identity, firmware version, up time and local time;
 * the root password and /var/passwd; the delayed reboot; the product class
 * in the boot environment; the start of the two button tools. */
#ifndef SYSTEM_ORCH_H
#define SYSTEM_ORCH_H

#ifdef __cplusplus
extern "C" {
#endif

struct Manager_s *CreateSystemOrch(void);

#ifdef __cplusplus
}
#endif

#endif

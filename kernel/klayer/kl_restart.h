/* The kernel's machine restart path. The user-space build only records the
 * request: a restart never reaches the host. */
#ifndef KL_RESTART_H
#define KL_RESTART_H

#ifdef __cplusplus
extern "C" {
#endif

/* Restarts the machine at once; cmd may be NULL (no command text). */
void kl_machine_restart(const char *cmd);

/* ---- user-space model ---- */
int kl_restart_count(void);
unsigned long kl_restart_last_jiffies(void);
void kl_restart_reset(void);

#ifdef __cplusplus
}
#endif

#endif

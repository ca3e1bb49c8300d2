/* The kernel's machine restart path. The user-space build only records the
 * request: a restart never reaches the host. */
#ifndef KL_RESTART_H
#define KL_RESTART_H

#ifdef __cplusplus
extern "C" {
#endif

/* Restarts the machine at once, without command text; safe from a timer. */
void kl_machine_restart(void);

/* ---- user-space model ---- */
int kl_restart_count(void);
unsigned long kl_restart_last_jiffies(void);
void kl_restart_reset(void);

#ifdef __cplusplus
}
#endif

#endif

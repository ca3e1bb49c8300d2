/* User-mode helpers: a program the kernel starts with its own argument and
 * environment vectors. Preparing may fail (site "umh_setup" of kl_fault.h);
 * running hands back the program's result. The user-space build runs
 * nothing: it records the call and answers what the test set. */
#ifndef KL_UMH_H
#define KL_UMH_H

#ifdef __cplusplus
extern "C" {
#endif

struct kl_umh;

/* NULL when the helper cannot be prepared. */
struct kl_umh *kl_umh_setup(const char *path, char *const argv[], char *const envp[]);
/* Runs a prepared helper, waiting for it to end; frees it. */
int kl_umh_exec_wait(struct kl_umh *h);

/* ---- user-space model ---- */
void kl_umh_set_result(int result);
int kl_umh_count(void);
/* The last run helper's path and its vectors joined with single blanks. */
const char *kl_umh_last_path(void);
const char *kl_umh_last_argv(void);
const char *kl_umh_last_envp(void);
/* Prepared helpers not run yet (0 after a clean unload). */
int kl_umh_live(void);
void kl_umh_reset(void);

#ifdef __cplusplus
}
#endif

#endif

/* Sleeping mutexes for process-context code (ioctls, /proc writes). */
#ifndef KL_MUTEX_H
#define KL_MUTEX_H

#ifdef __cplusplus
extern "C" {
#endif

struct kl_mutex;

/* NULL when memory runs out (counted like any allocation). */
struct kl_mutex *kl_mutex_create(void);
void kl_mutex_destroy(struct kl_mutex *m); /* NULL is fine */
void kl_mutex_lock(struct kl_mutex *m);
void kl_mutex_unlock(struct kl_mutex *m);

#ifdef __cplusplus
}
#endif

#endif

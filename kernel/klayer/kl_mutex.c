/* User-space mutexes: pthread mutexes in counted allocations. */
#include "kl_mutex.h"

#include <pthread.h>

#include "kl_mem.h"

/* Wraps a pthread mutex in a kl_kzalloc block, so a mutex never destroyed shows in kl_mem_live and
   creation can be made to fail through the "kmalloc" fault site. */
struct kl_mutex {
  pthread_mutex_t m;
};

struct kl_mutex *kl_mutex_create(void)
{
  struct kl_mutex *m = (struct kl_mutex *)kl_kzalloc(sizeof(*m));

  if (m)
    pthread_mutex_init(&m->m, NULL);
  return m;
}

void kl_mutex_destroy(struct kl_mutex *m)
{
  if (!m)
    return;
  pthread_mutex_destroy(&m->m);
  kl_kfree(m);
}

void kl_mutex_lock(struct kl_mutex *m) { pthread_mutex_lock(&m->m); }
void kl_mutex_unlock(struct kl_mutex *m) { pthread_mutex_unlock(&m->m); }

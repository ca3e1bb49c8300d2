/* User-space helpers: recorded, never started. */
#include "kl_umh.h"

#include "kl_fault.h"

#include <stdlib.h>
#include <string.h>

/* Models the kernel's helper runner: setup copies a command into a heap record, and the run copies
   that record to one static slot, frees it and returns the result a test chose beforehand. */
#define KL_UMH_TEXT 512

struct kl_umh {
  char path[KL_UMH_TEXT];
  char argv[KL_UMH_TEXT];
  char envp[KL_UMH_TEXT];
};

static struct kl_umh last;
static int runs, live, result;

static void join(char *out, char *const v[])
{
  size_t n = 0;
  int i;

  out[0] = '\0';
  for (i = 0; v && v[i]; i++) {
    size_t len = strlen(v[i]);
    /* The 2 leaves room for a blank and the terminator: a first string of 510 bytes fits, one of
       511 ends the list. */
    if (n + len + 2 > KL_UMH_TEXT)
      break;
    if (i)
      out[n++] = ' ';
    memcpy(out + n, v[i], len + 1);
    n += len;
  }
}

struct kl_umh *kl_umh_setup(const char *path, char *const argv[], char *const envp[])
{
  struct kl_umh *h;

  if (kl_fault_hit("umh_setup"))
    return NULL;
  h = calloc(1, sizeof(*h));
  if (!h)
    return NULL;
  strncpy(h->path, path, KL_UMH_TEXT - 1);
  join(h->argv, argv);
  join(h->envp, envp);
  live++;
  return h;
}

int kl_umh_exec_wait(struct kl_umh *h)
{
  last = *h;
  free(h);
  live--;
  runs++;
  return result;
}

void kl_umh_set_result(int r) { result = r; }
int kl_umh_count(void) { return runs; }
const char *kl_umh_last_path(void) { return last.path; }
const char *kl_umh_last_argv(void) { return last.argv; }
const char *kl_umh_last_envp(void) { return last.envp; }
int kl_umh_live(void) { return live; }

void kl_umh_reset(void)
{
  memset(&last, 0, sizeof(last));
  /* live stays as it is, since helpers still prepared are not freed here. */
  runs = result = 0;
}

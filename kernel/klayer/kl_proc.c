/* User-space /proc: a list of entries reached by their full path. */
#include "kl_proc.h"

#include "kl_fault.h"
#include "kl_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Models /proc as one flat list of entries keyed by full path, with directories as entries that
   have no handlers. Creation checks that the parent directory exists and the name is free. A read
   lets the entry's show function print into a growing kl_seq buffer, which is then handed to the
   caller; a write goes straight to the entry's handler. */
struct kl_seq {
  char *buf;
  /* len leaves out the terminating NUL; cap is the allocated size. */
  size_t len, cap;
  int failed;
};

struct kl_proc_entry {
  char *path;
  unsigned int mode;
  kl_proc_show_fn show;
  kl_proc_write_fn write;
  void *data;
  int is_dir;
  struct kl_proc_entry *next;
};

static struct kl_proc_entry *entries;

static char *dup_text(const char *t)
{
  size_t n = strlen(t) + 1;
  char *d = malloc(n);

  if (d)
    memcpy(d, t, n);
  return d;
}

int kl_seq_printf(struct kl_seq *s, const char *fmt, ...)
{
  va_list ap;
  int n;

  va_start(ap, fmt);
  /* A first pass without a buffer only measures the text. */
  n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  /* Once an allocation has failed, later prints are refused too, so no text with a gap in it is
     built. */
  if (n < 0 || s->failed)
    return -1;
  if (s->len + (size_t)n + 1 > s->cap) {
    /* Doubling the need saves reallocations: a first text of 9 characters needs 10 bytes and gets
       20, so another 9 characters (19 bytes in all) still fit. */
    size_t ncap = (s->len + (size_t)n + 1) * 2;
    char *nb = realloc(s->buf, ncap);
    if (!nb) {
      /* The old buffer is still held by s->buf; kl_proc_read frees it when it sees the flag. */
      s->failed = 1;
      return -1;
    }
    s->buf = nb;
    s->cap = ncap;
  }
  /* The measuring pass used up the argument list, so it is started afresh. */
  va_start(ap, fmt);
  vsnprintf(s->buf + s->len, (size_t)n + 1, fmt, ap);
  va_end(ap);
  /* Leaves the NUL uncounted, so the next print overwrites it. */
  s->len += (size_t)n;
  return 0;
}

static struct kl_proc_entry *find(const char *path)
{
  struct kl_proc_entry *e;

  for (e = entries; e; e = e->next)
    if (strcmp(e->path, path) == 0)
      return e;
  return NULL;
}

/* The kernel's own directories; others exist once a module made them. */
static const char *const kernel_dirs[] = {"/proc", "/proc/driver", "/proc/net",
                                          "/proc/net/netfilter"};

/* Takes a length because the directory is the front part of a longer path and has no NUL of its
   own. */
static int dir_exists(const char *path, size_t len)
{
  struct kl_proc_entry *e;
  size_t i;

  for (i = 0; i < sizeof(kernel_dirs) / sizeof(kernel_dirs[0]); i++)
    if (strlen(kernel_dirs[i]) == len && strncmp(kernel_dirs[i], path, len) == 0)
      return 1;
  for (e = entries; e; e = e->next)
    if (e->is_dir && strlen(e->path) == len && strncmp(e->path, path, len) == 0)
      return 1;
  return 0;
}

/* A new name under /proc whose directory exists and that is not taken. */
static int can_create(const char *path)
{
  const char *slash = strrchr(path, '/');

  /* The slash[1] test refuses a path ending in a slash, which names nothing. */
  if (strncmp(path, "/proc/", 6) != 0 || !slash || !slash[1] || find(path))
    return 0;
  /* For "/proc/driver/x" the last slash is at index 12, so the first 12 characters,
     "/proc/driver", are looked up. */
  return dir_exists(path, (size_t)(slash - path));
}

static struct kl_proc_entry *add_entry(const char *path, unsigned int mode,
                                       kl_proc_show_fn show, kl_proc_write_fn write,
                                       void *data, int is_dir)
{
  struct kl_proc_entry *e;

  if (kl_fault_hit("proc_create") || !can_create(path))
    return NULL;
  e = calloc(1, sizeof(*e));
  if (!e)
    return NULL;
  e->path = dup_text(path);
  if (!e->path) {
    free(e);
    return NULL;
  }
  e->mode = mode;
  e->show = show;
  e->write = write;
  e->data = data;
  e->is_dir = is_dir;
  e->next = entries;
  entries = e;
  return e;
}

struct kl_proc_entry *kl_proc_create(const char *path, unsigned int mode,
                                     kl_proc_show_fn show, kl_proc_write_fn write,
                                     void *data)
{
  return add_entry(path, mode, show, write, data, 0);
}

struct kl_proc_entry *kl_proc_mkdir(const char *path)
{
  return add_entry(path, 0555, NULL, NULL, NULL, 1);
}

void kl_proc_remove(struct kl_proc_entry *e)
{
  struct kl_proc_entry **pp;
  size_t len;

  if (e && e->is_dir) {
    len = strlen(e->path);
    /* The slash test keeps "/proc/env2" from counting as inside "/proc/env". Children are only
       reported: they stay listed and the directory is removed all the same. */
    for (pp = &entries; *pp; pp = &(*pp)->next)
      if (strncmp((*pp)->path, e->path, len) == 0 && (*pp)->path[len] == '/')
        kl_printk(KL_ERR "kl: /proc directory %s removed before %s\n", e->path, (*pp)->path);
  }
  /* Compares pointers only, so NULL matches no entry and nothing happens. */
  for (pp = &entries; *pp; pp = &(*pp)->next)
    if (*pp == e) {
      *pp = e->next;
      free(e->path);
      free(e);
      return;
    }
}

long kl_proc_write(const char *path, const void *buf, size_t n)
{
  struct kl_proc_entry *e = find(path);

  if (!e || e->is_dir)
    return -2;
  if (!e->write)
    return -5;
  return e->write((const char *)buf, n, e->data);
}

char *kl_proc_read(const char *path)
{
  struct kl_proc_entry *e = find(path);
  struct kl_seq s = {NULL, 0, 0, 0};

  if (!e || !e->show)
    return NULL;
  e->show(&s, e->data);
  /* A show function returns nothing, so a failed print is known only from this flag, and the
     partial text is thrown away. */
  if (s.failed) {
    free(s.buf);
    return NULL;
  }
  /* An entry that printed nothing still answers an allocated empty string, which sets it apart
     from the NULL of a failure. */
  if (!s.buf)
    return dup_text("");
  return s.buf;
}

int kl_proc_mode(const char *path)
{
  struct kl_proc_entry *e = find(path);

  return e ? (int)e->mode : -1;
}

int kl_proc_live(void)
{
  struct kl_proc_entry *e;
  int n = 0;

  for (e = entries; e; e = e->next)
    n++;
  return n;
}

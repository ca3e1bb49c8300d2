/* /proc entries. An entry has a mode, an optional show function (the whole
 * text of a read, as a single-record sequence file) and an optional write
 * handler that gets the writer's user pointer. In the user-space build tests
 * read and write entries by path. */
#ifndef KL_PROC_H
#define KL_PROC_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kl_seq;
int kl_seq_printf(struct kl_seq *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

typedef void (*kl_proc_show_fn)(struct kl_seq *s, void *data);
/* ubuf is a user pointer (copy it with kl_copy_from_user); answers the
 * count consumed or a negative error. */
typedef long (*kl_proc_write_fn)(const char *ubuf, size_t count, void *data);

struct kl_proc_entry;

/* path is the full name, e.g. "/proc/driver/shutdown". Its directory must
 * exist: /proc, /proc/driver, /proc/net and /proc/net/netfilter are the
 * kernel's, any other is made first with kl_proc_mkdir. NULL on failure. */
struct kl_proc_entry *kl_proc_create(const char *path, unsigned int mode,
                                     kl_proc_show_fn show, kl_proc_write_fn write,
                                     void *data);
/* A directory, e.g. "/proc/env", in an existing one; NULL on failure.
 * Removed with kl_proc_remove after the entries made in it. */
struct kl_proc_entry *kl_proc_mkdir(const char *path);
void kl_proc_remove(struct kl_proc_entry *e); /* NULL is fine */

/* ---- user-space model ---- */
/* Writes n bytes to the entry: the handler's answer, -KL_ENOENT when there
 * is no such entry, -KL_EIO when it has no write handler. */
long kl_proc_write(const char *path, const void *buf, size_t n);
/* Whole text of a read, malloc'd and NUL-terminated (free it with free);
 * NULL when there is no such entry or it cannot be read. */
char *kl_proc_read(const char *path);
/* Mode bits of the entry, or -1. */
int kl_proc_mode(const char *path);
/* Entries and directories made by modules (0 after a clean unload). */
int kl_proc_live(void);

#ifdef __cplusplus
}
#endif

#endif

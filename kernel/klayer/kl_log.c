/* User-space printk: every call becomes one recorded line. Set KL_LOG_ECHO
 * in the environment to see them on standard error as well. */
#include "kl_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Formats each message into its own heap string and appends it to a growing array, which owns the
   strings until the log is cleared; line pointers handed out die with them. */
static char **lines;
static int nlines, caplines;

int kl_printk(const char *fmt, ...)
{
  va_list ap;
  char *text;
  int n;

  va_start(ap, fmt);
  n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  if (n < 0)
    return 0;
  text = malloc((size_t)n + 1);
  if (!text)
    return 0;
  /* The measuring pass used up the argument list, so it has to be started again for the real
     formatting. */
  va_start(ap, fmt);
  vsnprintf(text, (size_t)n + 1, fmt, ap);
  va_end(ap);
  if (getenv("KL_LOG_ECHO"))
    fputs(text, stderr);
  if (nlines == caplines) {
    int ncap = caplines ? caplines * 2 : 64;
    char **nl = realloc(lines, (size_t)ncap * sizeof(*nl));
    /* A failed realloc leaves the old array valid, so only the new message is dropped. */
    if (!nl) {
      free(text);
      return 0;
    }
    lines = nl;
    caplines = ncap;
  }
  lines[nlines++] = text;
  return n;
}

int kl_log_count(void) { return nlines; }

const char *kl_log_line(int i) { return i >= 0 && i < nlines ? lines[i] : NULL; }

int kl_log_find(const char *text)
{
  int i;

  for (i = 0; i < nlines; i++)
    if (strstr(lines[i], text))
      return i;
  return -1;
}

void kl_log_clear(void)
{
  int i;

  for (i = 0; i < nlines; i++)
    free(lines[i]);
  free(lines);
  lines = NULL;
  nlines = caplines = 0;
}

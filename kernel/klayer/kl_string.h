/* String and memory helpers the cores use (the kernel's lib/string.c and
 * vsprintf.c offer the same names). */
#ifndef KL_STRING_H
#define KL_STRING_H

#ifdef __KERNEL__
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include <stdio.h>
#include <string.h>
#endif

/* Splits a control-file command in place into words at runs of blanks, tabs,
 * CR and LF. At most max words are taken; the rest of the text is ignored.
 * Answers the number of words. */
static inline int kl_split_words(char *text, char **words, int max)
{
  static const char seps[] = " \t\r\n";
  int n = 0;

  while (n < max) {
    text += strspn(text, seps);
    if (!*text)
      break;
    words[n++] = text;
    text += strcspn(text, seps);
    if (*text)
      *text++ = '\0';
  }
  return n;
}

#endif

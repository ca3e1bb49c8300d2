/* Splitting and decoding of control-file commands. */
#include "weburl_ctl.h"

#include "kl_string.h"

/* Splits a command line into words and maps them to an operation code, handing back the URL as a
   pointer into that same line. */
const char weburl_usage_text[] =
    "usage: echo cmd [ params .. ] > /proc/net/netfilter/ipt_weburl\n"
    "params:\n"
    "\thelp: display this help message\n"
    "\turl [ add | del | purge ] <url>\n";

enum weburl_ctl_op weburl_ctl_parse(char *line, const char **url)
{
  char *w[WEBURL_CTL_WORDS];
  int n = kl_split_words(line, w, WEBURL_CTL_WORDS);

  if (n < 2 || n > 3 || strcmp(w[0], "url") != 0)
    return WEBURL_CTL_USAGE;
  if (strcmp(w[1], "purge") == 0)
    return WEBURL_CTL_PURGE;
  /* Tested after purge, because purge takes two or three words while add and del need exactly
     three. */
  if (n != 3)
    return WEBURL_CTL_USAGE;
  *url = w[2];
  if (strcmp(w[1], "add") == 0)
    return WEBURL_CTL_ADD;
  if (strcmp(w[1], "del") == 0)
    return WEBURL_CTL_DEL;
  return WEBURL_CTL_USAGE;
}

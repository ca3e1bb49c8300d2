/* The command language of the weburl control file: one command per write,
 * "url add U", "url del U", "url purge"; anything else is a usage error. */
#ifndef WEBURL_CTL_H
#define WEBURL_CTL_H

#include "kl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WEBURL_CTL_MAX 1023 /* bytes of one write that are looked at */
#define WEBURL_CTL_WORDS 15

enum weburl_ctl_op {
  WEBURL_CTL_USAGE = 0,
  WEBURL_CTL_ADD,
  WEBURL_CTL_DEL,
  WEBURL_CTL_PURGE,
};

extern const char weburl_usage_text[];

/* Parses the NUL-terminated command in line, which it splits in place.
 * For add and del *url points at the URL word inside line. */
enum weburl_ctl_op weburl_ctl_parse(char *line, const char **url);

#ifdef __cplusplus
}
#endif

#endif

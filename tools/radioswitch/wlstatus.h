/* Reads the radio state that get_config wrote: the last character of the
 * second line, '0' or '1'. */
#ifndef WLSTATUS_H
#define WLSTATUS_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status from an open stream: 0 with *value set, -2 a line missing,
 * -3 invalid data (message on stderr naming path). */
int getWlStatusFrom(FILE *f, const char *path, int *value);
/* The same from a file: -1 when it cannot be opened. */
int getWlStatus(int *value, const char *path);

#ifdef __cplusplus
}
#endif

#endif

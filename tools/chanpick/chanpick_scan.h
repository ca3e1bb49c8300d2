/* Reading of one line of the Wi-Fi scan output: the channel of a
 * "Frequency:2.437 GHz (Channel 6)" line. */
#ifndef CHANPICK_SCAN_H
#define CHANPICK_SCAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest key or value kept from a scan line. */
#define CHANPICK_FIELD_MAX 1023

/* Looks at len bytes of one scan line (no terminator needed). Returns 1 and
 * stores the channel when the line's key is "Frequency" and its value holds
 * "(Channel N"; else 0. */
int chanpick_scan_line(const char *line, size_t len, int *channel);

#ifdef __cplusplus
}
#endif

#endif

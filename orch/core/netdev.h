/* The one reader of the kernel's per-interface counters (/proc/net/dev):
 * the columns of an interface's line, in the order the kernel prints them
 * (receive bytes, packets, errs, drop, ... then transmit). The device's
 * kernel prints 24 columns, this machine's 16: callers take the columns
 * that are there. */
#ifndef ORCH_NETDEV_H
#define ORCH_NETDEV_H

#ifdef __cplusplus
extern "C" {
#endif

#define NETDEV_MAX_COLUMNS 24

/* Reads the counter columns of ifname's line in text (the file's
 * content): values[0..max) are zeroed, then filled from the line up to the
 * first word that is not a decimal number. Returns how many were read, or
 * -1 when no line names the interface (or an argument is missing). */
int NetDevColumns(const char *text, const char *ifname, unsigned long long *values, int max);

#ifdef __cplusplus
}

#include <string>

/* The device root's /proc/net/dev whole; false when it cannot be opened. */
bool NetDevReadFile(std::string *text);
#endif

#endif

/* The button files of the LED and button driver, as the button daemons
 * poll them: opened once, read one byte at offset 0 each time. */
#ifndef TOOLS_BUTTON_H
#define TOOLS_BUTTON_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the button file (device path, under the device root), retrying
 * every 3 seconds; each failure prints open_failed_fmt with the path. */
int button_open_wait(const char *devpath, const char *open_failed_fmt);

/* The first byte minus '0'; a failed read prints "error in reading %s\n"
 * and answers 0 (not pressed). */
int button_state(int fd, const char *devpath);

#ifdef __cplusplus
}
#endif

#endif

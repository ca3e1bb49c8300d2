/* The reboot countdown: once armed (by "start_timer" written to
 * /proc/driver/shutdown or by SafeShutDown) the machine restarts from the
 * kernel 10 seconds later, whether or not an orderly shutdown finished. */
#ifndef HALTGUARD_H
#define HALTGUARD_H

#include "kl_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HALTGUARD_PROC "/proc/driver/shutdown"
#define HALTGUARD_COUNTDOWN_SECS 10

extern struct kl_timer stRebootTimer;

void RebootCountDownHandler(unsigned long data);
void StartRebootCountDown(void);
int SafeShutDown(void);
long ProcWrite(const char *ubuf, size_t count, void *data);
int ShutDownInit(void);
void ShutdownExit(void);

#ifdef __cplusplus
}
#endif

#endif

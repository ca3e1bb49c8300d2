/* Start-up of orch and its main loop. */
#ifndef ORCH_MAINLOOP_H
#define ORCH_MAINLOOP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Path of the running configuration file ("/var/config.xml" by default). */
extern const char *gpcConfigFile;

/* Runs forever: timers, requests, select hooks, one event per turn. */
void MainLoop(void);

/* Start-up up to the main loop; answers the exit status when the daemon
 * cannot run (message endpoint not opened), else 0. Extra managers (test
 * builds) are registered after the fixed list. */
int OrchStartup(int argc, char **argv, void (*register_extra)(void));

#ifdef __cplusplus
}
#endif

#endif

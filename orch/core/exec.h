/* The timed shell-command wrapper every manager runs its command lines
 * through, and the SIGCHLD reaper. */
#ifndef ORCH_EXEC_H
#define ORCH_EXEC_H

#ifdef __cplusplus
extern "C" {
#endif

#define EXEC_CMD_MAX 1023 /* longest command line */

/* Marks a secret (PIN, key, passphrase) inside an ExecTimedCommand format:
 *   ExecTimedCommand(__FILE__, __LINE__, "hostapd_cli wps_pin any " EXEC_SECRET("%s"), pin);
 * The shell gets the real text; the printed and recorded copies show
 * asterisks in its place. */
#define EXEC_SECRET_OPEN "\x01"
#define EXEC_SECRET_CLOSE "\x02"
#define EXEC_SECRET(fmt) EXEC_SECRET_OPEN fmt EXEC_SECRET_CLOSE

/* Formats a command line, prints it with file and line, runs it with
 * /bin/sh -c and waits for it, records slow or longest run times in
 * /var/exec_cmd.times. Returns the shell's wait status, or -1 when the
 * line is longer than EXEC_CMD_MAX or the shell could not be started. */
int ExecTimedCommand(const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Appends the header line of /var/exec_cmd.times (at every start). */
void ExecTimesHeader(void);

/* SIGCHLD: reaps every ended child. */
void signal_chld(int sig);
void InstallChildReaper(void);
/* Code that waits for its own child (popen/pclose, waitpid) brackets the
 * wait with these so the reaper cannot take the child's status first. */
void ChildReaperHold(void);
void ChildReaperRelease(void);

#ifdef __cplusplus
}
#endif

#endif

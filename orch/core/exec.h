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

/* Runs a program with an argument vector (NULL-terminated; argv[0] is the
 * program as written) and waits for it: the same printed line, run-time
 * record and EXEC_SECRET masking (markers inside an argument) as
 * ExecTimedCommand, and no shell. An absolute program path is taken under
 * the device root (argv[0] is passed on as written); a bare name is looked
 * up in PATH. Returns the exit status, 128 + the signal number when the
 * program was killed, or -1 when it was refused or could not be started. */
int ExecTimedArgv(const char *file, int line, const char *const argv[]);

/* Both runners run a command that changes a network (gw/netcmd.h) only
 * where gw_netns_allowed() holds; otherwise they log, run nothing and
 * answer -1. */

/* Appends the header line of /var/exec_cmd.times (at every start). */
void ExecTimesHeader(void);

/* SIGCHLD: reaps every ended child and records its end (pid, wait status)
 * in a fixed ring, without allocating or locking. */
void signal_chld(int sig);
void InstallChildReaper(void);
/* Code that waits for its own child (popen/pclose, waitpid) brackets the
 * wait with these so the reaper cannot take the child's status first. */
void ChildReaperHold(void);
void ChildReaperRelease(void);

/* End reports of reaped children. A hook is called on orch's thread by
 * ChildReaperDispatch (the main loop calls it every turn, before it serves
 * a request or delivers an event), once for every child the reaper took,
 * with the pid and wait status; never from the signal handler. Adding the
 * same hook again changes nothing: 0, or -1 when the table is full. */
typedef void (*ChildEndHnd_f)(int pid, int status);
int ChildReaperAddHook(ChildEndHnd_f hook);
void ChildReaperDispatch(void);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

/* An ExecTimedArgv argument shown as asterisks: ExecSecret(passphrase). */
inline std::string ExecSecret(std::string_view text) {
  return EXEC_SECRET_OPEN + std::string(text) + EXEC_SECRET_CLOSE;
}
#endif

#endif

// Control side of the stand-in daemons hostapd and wpa_supplicant: the
// datagram control socket <ctrl_interface>/<ifname> under the device root,
// its serving loop, and hook commands to wireless_core-0 sent with cli.
#ifndef GW_CTRLSOCK_H
#define GW_CTRLSOCK_H

#include <functional>
#include <string>
#include <vector>

namespace ctrlsock {

// Folder of the running program (where cli of the same build lies).
std::string SelfDir();

// Appends command (and its value) to the hook log (a device path) and runs
// "cli command wireless_core-0:<command> [value]" without waiting for it.
void Hook(const std::string &log, const std::string &command, const std::string &value = "");

// Binds the socket ifname in the device folder dir (made when missing):
// the descriptor, or -1 with the reason on standard error. *path: the
// socket's host path, to remove at the end.
int Bind(const std::string &dir, const std::string &ifname, std::string *path);

// Serves sock (may be -1: only waits) until SIGTERM, SIGINT or SIGHUP,
// reaping children: each command (trailing newlines and NULs dropped) is
// logged to log as (ifname, command) and answered with answer(command).
void Serve(int sock, const std::string &log, const std::string &ifname,
           const std::function<std::string(const std::string &)> &answer);

// The answers both daemons give alike: PING, ATTACH, DETACH, and
// "STANDIN_HOOK <command> [value]", which sends a command of hooks as Hook does
// (logged to /var/log/<daemon>.hooks) and answers OK, else FAIL. False when
// cmd is none of these.
bool Shared(const std::string &cmd, const std::string &daemon, const std::vector<std::string> &hooks,
            std::string *reply);

// A daemon's life: binds <ctrl>/<ifname> when ctrl is not empty, calls
// ready, serves the socket (log /var/log/<daemon>.ctrl) until a stop signal
// and removes it. 0, or 1 when the socket cannot be bound.
int Run(const std::string &daemon, const std::string &ctrl, const std::string &ifname,
        const std::function<std::string(const std::string &)> &answer, const std::function<void()> &ready);

}  // namespace ctrlsock

#endif

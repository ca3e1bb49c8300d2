// Tests: runs this build's stand-in controller under the device root named
// by GW_ROOT (with a short stop grace) and waits for its endpoint.
#ifndef PC_SPAWN_H
#define PC_SPAWN_H

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gw/root.h"

// The controller's pid (-1 when fork failed); its socket exists on return
// unless it did not come up within 3 seconds. Its standard error goes to
// err_file when given.
inline pid_t SpawnStandInPc(const char *pc_binary, const char *err_file = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    if (err_file) {
      int fd = open(err_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) dup2(fd, 2);
    }
    execl(pc_binary, "pc", "-g", "300", static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string sock = gw::path("/var/socks/comm_pc.sock");
  for (int i = 0; pid > 0 && i < 300 && access(sock.c_str(), F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

#endif

// The queue library over msgget/msgsnd. See msgqueue.h.
#include "msgqueue.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "gw/root.h"

// Turns a folder and project number into a System V queue id, which later sends take; failures in
// either step come back as -1.
int CreateQueue(const char *dir, int project, int flags) {
  if (!dir || !*dir) return -1;
  std::string at = dir[0] == '/' ? gw::path(dir) : gw::path("/") + dir;
  // ftok stats the folder, so it must already exist, and recreating it can change the key.
  key_t key = ftok(at.c_str(), project);
  if (key == -1) return -1;
  return msgget(key, flags);
}

int SendMessage(int queue, long type, const char *text) {
  if (queue < 0 || type <= 0 || !text) return -1;
  size_t n = std::strlen(text) + 1;
  // A message is its type followed by the text.
  auto *msg = static_cast<char *>(std::malloc(sizeof(long) + n));
  if (!msg) return -1;
  std::memcpy(msg, &type, sizeof type);
  std::memcpy(msg + sizeof(long), text, n);
  // The size leaves out the leading type: "abc" is sent as n = 4, its NUL included.
  int rc = msgsnd(queue, msg, n, IPC_NOWAIT);
  std::free(msg);
  return rc == 0 ? 0 : -1;
}

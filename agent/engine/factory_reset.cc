// Reboot and FactoryReset, and the flag files they and the diagnostic use.
#include "factory_reset.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpe_task_list.h"
#include "dl_conf.h"
#include "gw/be.h"
#include "logger.h"
#include "settings.h"
#include "soap.h"

namespace {

// Answers the Reboot and FactoryReset RPCs and reads and writes the one-word flag files. Neither
// handler restarts or resets anything itself: each queues a task with add_task_list and builds a
// response. Reboot also stores its command key and a flag in the agent configuration, which
// init_iv and init_event pick up at the next start to report the M Reboot event.
constexpr char kLogSource[] = "factory_reset";
// With the terminator this fills the 33 bytes that an event node has for its command key.
constexpr size_t kCommandKeyMax = 32;

int reboot_fault() {
  clear_reply();
  return gen_method_fault(xmlroot, "Reboot", 9002) ? 0 : -1;
}

// Down the first element children of the method to the CommandKey.
mxml_node_t *find_command_key(mxml_node_t *method) {
  // strstr is used so that a name with a namespace prefix matches too.
  for (mxml_node_t *n = child_element(method, nullptr); n; n = child_element(n, nullptr))
    if (strstr(mxmlGetElement(n), "CommandKey")) return n;
  return nullptr;
}

}  // namespace

int read_fr_conf(const char *path) {
  std::string p = dev_path(path);
  // Opened without O_CREAT first, so that a missing file can be told from an empty one.
  int fd = open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "File %s not exist, create it\n", path);
    fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't create file %s\n", path);
      return -1;
    }
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Create file %s successfully\n", path);
    close(fd);
    // The new file stays empty, so the next read gives -2 until write_fr_conf has stored a word.
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size == 0) {
    AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "%s configure file is empty", path);
    close(fd);
    return -2;
  }
  unsigned char b[4];
  ssize_t n;
  do {
    n = pread(fd, b, sizeof b, 0);
  } while (n < 0 && errno == EINTR);
  close(fd);
  // A file shorter than one word counts as unreadable; bytes after the first four are ignored.
  if (n != 4) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't read flag from %s configure file\n", path);
    return -1;
  }
  // The cast through int32_t restores the sign: ff ff ff ff gives -1 and 00 00 00 01 gives 1.
  return int(int32_t(gw_get_be32(b)));
}

int write_fr_conf(const char *path, int value) {
  // In place: the name under the configuration directory is a link into
  // the persistent area.
  int fd = open(dev_path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't open or create %s configure file\n", path);
    return -1;
  }
  unsigned char b[4];
  gw_put_be32(b, uint32_t(value));
  ssize_t n;
  do {
    n = write(fd, b, sizeof b);
  } while (n < 0 && errno == EINTR);
  // close comes first in the condition so that it runs even after a short write, and its result
  // counts because some write errors show up only there.
  bool ok = close(fd) == 0 && n == 4;
  if (!ok) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Can't write flag into %s configure file\n", path);
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Write flag to %s configure file\n", path);
  return 0;
}

int process_reboot(mxml_node_t *method) {
  mxml_node_t *key = find_command_key(method);
  if (!key) return reboot_fault();
  agent_conf ac{};
  if (get_agent_conf(&ac) != 0) return reboot_fault();
  snprintf(ac.reboot_cmd_key, sizeof ac.reboot_cmd_key, "%.*s", int(kCommandKeyMax), element_text(key));
  // Key and flag are saved before the task is queued, so the reboot cannot happen without the
  // record that the next start reports.
  ac.flag_reboot = 1;
  if (set_agent_conf(&ac) != 0) return reboot_fault();
  if (add_task_list(TASK_DEV_REBOOT, nullptr) != 0) return reboot_fault();
  return gen_soap_frame("RebootResponse") ? 0 : -1;
}

int process_factoryreset(mxml_node_t *) {
  if (add_task_list(TASK_FACTORY_RESET, nullptr) != 0) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Add task list failed, factory_reset\n");
    return -1;
  }
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Add task list success.\n");
  if (!gen_soap_frame("FactoryResetResponse")) return -1;
  AGENT_LOG(KIND_DEBUG, MOD_HANDLER, "Generate response success\n");
  return 0;
}

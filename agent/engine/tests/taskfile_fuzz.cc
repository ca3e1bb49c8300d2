// The readers of the files a restart leaves behind: any bytes as the task
// file (read_task_from_file), as dl.conf (flag_dl_conf, read_dl_conf) and
// as the upgrade status file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "asd.h"
#include "cpe_task_list.h"
#include "dl_conf.h"
#include "fuzz_root.h"
#include "logger.h"
#include "settings.h"

namespace {

std::string root;

void put(const char *device_path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen((root + device_path).c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

// A root of its own, made at the first input (the replay driver of a gcc
// build calls no initializer); in memory where it can be, since every input
// rewrites three files.
void setup() {
  root = MakeFuzzRoot({"/dev/shm/agent_taskfile_fuzz.XXXXXX", "/tmp/agent_taskfile_fuzz.XXXXXX"},
                      {"/etc", "/etc/tr069", "/var", "/var/asd", "/var/devstub"});
  set_logger(0, 0, 30, 0);  // quiet
  std::snprintf(task_conf_path, sizeof task_conf_path, "%s", "/etc/tr069/tasklist_conf.conf");
  std::snprintf(dl_conf_path, sizeof dl_conf_path, "%s", "/etc/tr069/dl.conf");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = (setup(), true);
  (void)ready;
  put(task_conf_path, data, size);
  if (read_task_from_file() == 0) {
    for (cpe_task_list_node *n = cpe_task_list_head.next; n != &cpe_task_list_head; n = n->next)
      if (!is_task_name(n->name)) std::abort();
  }
  if (count_task_list(&cpe_task_list_head) > 0) destroy_task_list();

  put(dl_conf_path, data, size);
  int state = flag_dl_conf(dl_conf_path);
  dl_conf_record rec;
  if (read_dl_conf(dl_conf_path, &rec) == 0 && rec.state != state) std::abort();

  put(UPGRADE_STATUS_PATH, data, size);
  int written = isLastNVSWriteSucceded(UPGRADE_STATUS_PATH);
  if (written < 0 || written > 2) std::abort();
  return 0;
}

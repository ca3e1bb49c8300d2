// Saving /var/asd into flash, and the logger settings changed at run time
// (orch wrote logger.conf there before asking for the change).
#include "asd.h"

#include "dev_bind.h"
#include "logger.h"
#include "TRF_param.h"

namespace {
constexpr char kLogSource[] = "asd";
}

int ManagerSaveAsd() {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(dev_asd_save, &err);
  if (!fn) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "%s\n", err);
    return -1;
  }
  if (reinterpret_cast<dev_role_fn>(fn)() != 0) {
    AGENT_LOG(KIND_ERR, MOD_SETTINGS, "call vendor device func fail!\n");
    return -1;
  }
  return 0;
}

int set_logger(int level, int mode, int size, int module) {
  AGENT_LOG(KIND_INFO, MOD_SETTINGS, "received parameter value\nlevel=%d mode=%d log_size= %d module=%d\n", level, mode,
            size, module);
  def_level = level;
  log_out_mode = mode;
  log_module = module;
  if (size != 0) log_size = size;
  AGENT_LOG(KIND_INFO, MOD_SETTINGS, "after modified parameter value\nlevel=%d mode=%d log_size= %d module=%d\n",
            def_level.load(), log_out_mode.load(), log_size.load(), log_module.load());
  (void)ManagerSaveAsd();
  return 0;
}

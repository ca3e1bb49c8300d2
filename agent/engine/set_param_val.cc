// Calls of parameter and object functions by name, one at a time.
#include "set_param_val.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dev_bind.h"
#include "dev_func.h"
#include "logger.h"
#include "qbuf.h"

sem_t dev_func_sem;

namespace {

constexpr char kLogSource[] = "set_param_val";
constexpr size_t kMaxFuncName = 31;

// dev_func_sem exists before main runs, so before any thread can call.
const int dev_func_sem_ready = sem_init(&dev_func_sem, 0, 1);

}  // namespace

int call_dev_func(const char *name, int op, void *value, int *locate) {
  if (!name || dev_func_sem_ready != 0) return -1;
  const char *hash = strchr(name, '#');
  size_t len = hash ? static_cast<size_t>(hash - name) : strlen(name);
  if (len > kMaxFuncName) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "Function name length must <= %d function name %s!\n",
              static_cast<int>(kMaxFuncName), name);
    return -1;
  }
  std::string fname(name, len);
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(fname.c_str(), &err);
  if (!fn) {
    AGENT_LOG(KIND_ERR, MOD_HANDLER, "ERROR : %s\n", err);
    return -1;
  }

  char *args = nullptr;
  char **argv = nullptr;
  int argc = 0;
  if (hash) {
    args = strdup(hash + 1);
    if (!args) return -1;
    argv = Tokenize(args, '#', &argc, nullptr);
    if (!argv) {
      free(args);
      return -1;
    }
  }

  while (sem_wait(&dev_func_sem) != 0 && errno == EINTR) {
  }
  int rc = reinterpret_cast<dev_param_fn>(fn)(op, value, locate, argv, argc);
  sem_post(&dev_func_sem);

  free(argv);
  free(args);
  return rc;
}

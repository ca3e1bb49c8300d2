// The agent configuration records behind the device layer's roles.
#include "dl_conf.h"

#include <cstdio>

#include "TRF_param.h"
#include "dev_bind.h"

int get_tr069_conf(tr69_conf *record) {
  const char *err = nullptr;
  dev_fn_ptr fn = devbind::lookup(dev_gettr069conf_func, &err);
  if (!fn) {
    std::printf("ERROR, %s\n", err ? err : "");
    return -1;
  }
  return reinterpret_cast<dev_tr69_conf_fn>(fn)(record);
}

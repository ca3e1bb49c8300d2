// The device-function table's look-up: a halving search over the rows.
#include "dev_bind.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace devbind {

namespace {
// Turns a device function's name into its pointer by bisection, which works only while the table
// keeps strcmp order. lookup wraps the search in a one-byte heap handle that the search itself
// ignores. The error text is one atomic pointer shared by all threads.
std::atomic<const char *> error_text{nullptr};
}

void *dlopen(const char *, int) {
  error_text = nullptr;
  return malloc(1);
}

dev_fn_ptr dlsym(void *, const char *name) {
  if (!name) {
    error_text = "BAD PARAMETER\n";
    return nullptr;
  }
  int lo = 0;
  int hi = dev_func_table_rows;
  while (hi > lo) {
    int half = (hi - lo) / 2;
    int mid = lo + half;
    int c = strcmp(name, dev_func_table[mid].name);
    if (c == 0) {
      error_text = nullptr;
      return dev_func_table[mid].function;
    }
    if (c < 0)
      hi = mid;
    else
      lo = mid;
    // With one row left half is 0 and mid equals lo, so lo = mid would stop advancing: lo 3, hi 4
    // would repeat forever.
    if (half == 0) break;
  }
  error_text = "UNKNOWN SYMBOL\n";
  return nullptr;
}

int dlclose(void *handle) {
  error_text = nullptr;
  free(handle);
  return 0;
}

const char *dlerror() { return error_text; }

dev_fn_ptr lookup(const char *name, const char **err) {
  void *h = dlopen(nullptr, 1);
  if (!h) {
    if (err) *err = "dlopen dll failed";
    return nullptr;
  }
  dev_fn_ptr fn = dlsym(h, name);
  // Another thread's look-up may change the error text meanwhile: the
  // result decides.
  const char *e = fn ? nullptr : dlerror();
  if (!fn && !e) e = "UNKNOWN SYMBOL\n";
  if (err) *err = e;
  dlclose(h);
  return fn;
}

}  // namespace devbind

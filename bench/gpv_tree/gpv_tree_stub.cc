// The benchmarks' instant device layer (gpv_tree, and the whole-tree
// sessions of cwmp_session).
#include "gpv_tree_stub.h"

#include <string.h>

#include "dev_func.h"

int bench_text(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_GET) memcpy(value, "value-text", 11);
  return 0;
}

int bench_int(int op, void *value, int *, char **, int) {
  if (op == DEV_OP_GET) *static_cast<int *>(value) = 123456;
  return 0;
}

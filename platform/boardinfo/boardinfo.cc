// Board information answered from the boot environment's board data.
#include "boardinfo.h"

#include <stdio.h>
#include <stdlib.h>

#include "nvs.h"

extern "C" int BSDProductIdGet(char *buf) {
  char *v = BSDGet("PRODUCT_ID");
  snprintf(buf, BSD_PRODUCT_ID_LEN, "%s", v ? v : "");
  free(v);
  return 0;
}

extern "C" int BSDProductNameGet(char *buf) {
  char *v = BSDGet("PRODUCT_NAME");
  snprintf(buf, BSD_PRODUCT_NAME_LEN, "%s", v && *v ? v : BSD_PRODUCT_NAME_DEFAULT);
  free(v);
  return 0;
}

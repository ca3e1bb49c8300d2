/* User-space bottom-half nesting: unbalanced use aborts the test. */
#include "kl_bh.h"

#include <stdio.h>
#include <stdlib.h>

static int depth;

void kl_local_bh_disable(void) { depth++; }

void kl_local_bh_enable(void)
{
  if (depth <= 0) {
    fputs("kl: local_bh_enable without disable\n", stderr);
    abort();
  }
  depth--;
}

int kl_bh_depth(void) { return depth; }

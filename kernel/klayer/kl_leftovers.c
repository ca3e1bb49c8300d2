/* One look at every live count of the user-space layer. */
#include "kl_leftovers.h"

#include <stdio.h>

#include "kl_bh.h"
#include "kl_chardev.h"
#include "kl_mem.h"
#include "kl_netdev.h"
#include "kl_nf.h"
#include "kl_proc.h"
#include "kl_skb.h"
#include "kl_timer.h"
#include "kl_umh.h"
#include "kl_xt.h"

/* Asks each facility for its live count and joins the non-zero ones into a static buffer, which
   the next call overwrites. */
const char *kl_leftovers(void)
{
  static char text[256];
  const struct {
    const char *what;
    long n;
  } counts[] = {
      {"mem", kl_mem_live()},
      {"skbs", kl_skb_live()},
      {"timers", kl_timers_live()},
      {"proc entries", kl_proc_live()},
      {"hooks", kl_nf_hooks_live()},
      {"notifiers", kl_netdev_notifiers_live()},
      {"devices", kl_chardev_live()},
      {"matches", kl_xt_live()},
      {"helpers", kl_umh_live()},
      {"bh depth", kl_bh_depth()},
  };
  size_t i, len = 0;

  text[0] = '\0';
  /* snprintf returns the length it wanted, not what fitted, so len can pass the buffer size; the
     bound test then stops further writes and keeps the size subtraction from wrapping. A non-zero
     len also means a separator is due. */
  for (i = 0; i < sizeof(counts) / sizeof(counts[0]); i++)
    if (counts[i].n != 0 && len < sizeof(text))
      len += (size_t)snprintf(text + len, sizeof(text) - len, "%s%s %ld", len ? ", " : "",
                              counts[i].what, counts[i].n);
  return text;
}

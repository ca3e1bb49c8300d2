/* User-space restart: counted with the virtual time it was asked at. */
#include "kl_restart.h"

#include "kl_timer.h"

static int restarts;
static unsigned long last_at;

void kl_machine_restart(void)
{
  restarts++;
  last_at = kl_jiffies();
}

int kl_restart_count(void) { return restarts; }
unsigned long kl_restart_last_jiffies(void) { return last_at; }

void kl_restart_reset(void)
{
  restarts = 0;
  last_at = 0;
}

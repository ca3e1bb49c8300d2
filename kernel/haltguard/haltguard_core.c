/* Reboot countdown core: the timer, its control file and the export. */
#include "haltguard.h"

#include "kl_chardev.h"
#include "kl_log.h"
#include "kl_string.h"
#include "kl_proc.h"
#include "kl_restart.h"
#include "kl_umh.h"

/* The match covers these 11 characters without a terminator, so "start_timer\n" and longer text
   starting this way arm the countdown too. */
#define ARM_WORD "start_timer"
#define WRITE_LOOKED_AT 32

struct kl_timer stRebootTimer;
static struct kl_proc_entry *proc_entry;

void RebootCountDownHandler(unsigned long data)
{
  (void)data;
  kl_printk("Safe shutdown countdown expired %s called!\n", "RebootCountDownHandler");
  kl_machine_restart();
}

void StartRebootCountDown(void)
{
  kl_printk("reboot timer started %d secs remain!\n", HALTGUARD_COUNTDOWN_SECS);
  /* Arming again while the timer is pending moves the expiry, so a second start at 5 s puts the
     restart at 15 s. */
  kl_mod_timer(&stRebootTimer, kl_jiffies() + HALTGUARD_COUNTDOWN_SECS * KL_HZ);
}

int SafeShutDown(void)
{
  static char path[] = "/sbin/reboot";
  static char home[] = "HOME=/", term[] = "TERM=linux",
              search[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
  char *argv[] = {path, NULL};
  char *envp[] = {home, term, search, NULL};
  struct kl_umh *h;

  /* Arm first: the restart then comes even if the helper cannot be set up or hangs. */
  StartRebootCountDown();
  h = kl_umh_setup(path, argv, envp);
  if (!h)
    return 0;
  return kl_umh_exec_wait(h);
}

long ProcWrite(const char *ubuf, size_t count, void *data)
{
  char buf[WRITE_LOOKED_AT];
  size_t n = count < sizeof(buf) ? count : sizeof(buf);

  (void)data;
  memset(buf, 0, sizeof(buf));
  /* A failed copy may leave part of the text behind, so the buffer is cleared and cannot match. */
  if (kl_access_ok(ubuf, n) && kl_copy_from_user(buf, ubuf, n) != 0)
    memset(buf, 0, sizeof(buf));
  if (memcmp(buf, ARM_WORD, strlen(ARM_WORD)) == 0)
    StartRebootCountDown();
  /* The whole count is reported as taken, whatever was matched, so writers do not resend a
     remainder. */
  return (long)count;
}

int ShutDownInit(void)
{
  kl_printk("ShutDownInit: Shutdown driver init\n");
  /* The timer must be ready before the proc entry exists, since a write may arm it at once. */
  kl_init_timer(&stRebootTimer, RebootCountDownHandler, 0);
  /* arming restarts the machine: only root may write, nobody reads */
  proc_entry = kl_proc_create(HALTGUARD_PROC, 0200, NULL, ProcWrite, NULL);
  if (!proc_entry)
    kl_printk("Unable to create /proc/driver/shutdown !\n");
  return 0;
}

void ShutdownExit(void)
{
  kl_del_timer_sync(&stRebootTimer);
  kl_proc_remove(proc_entry);
  proc_entry = NULL;
  kl_printk("%s: module exited\n", "ShutdownExit");
}

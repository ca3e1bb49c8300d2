/* LED records, switching, the blink engine, the ioctl table and the button
 * /proc text of the LED driver. */
#include "leddrv.h"

#include "kl_bh.h"
#include "kl_chardev.h"
#include "kl_log.h"
#include "kl_mem.h"

/* Keeps one record per LED row and turns ioctl commands and timer ticks into hardware-layer calls.
   LEDHALInit fills the records so that a record's place in stLedDriver.leds is also its row index
   in astBoardOutput, and the two travel together as rec and index. Switching goes through turn(),
   while __SetInterval starts, retunes or ends a blink that BlinkHandlerTick then steps. TurnLedOn,
   TurnLedOff, LedBlink, the tick and leddrv_command take the lock; turn(), __SetInterval and
   sync_blink do not and rely on their caller for it. */
LedDriver_s stLedDriver;

/* The timer and the ioctl path both change records and GPIO data words by
 * read-modify-write; on this uniprocessor target keeping bottom halves off
 * around each short section is the spin_lock_bh equivalent. */
void leddrv_lock(void) { kl_local_bh_disable(); }
void leddrv_unlock(void) { kl_local_bh_enable(); }

int LEDHALInit(void)
{
  uint32_t i, n = LEDHALNumberofLeds();
  const BoardOutput_s *rows = leddrv_board_at_load();

  if (n > LED_MAX)
    n = LED_MAX;
  for (i = 0; i < n; i++)
    astBoardOutput[i] = rows[i];
  stLedDriver.count = 0;
  for (i = 0; i < n; i++) {
    LedState_s *rec = kl_kzalloc(sizeof(*rec));
    if (!rec) {
      LEDHALFree();
      return -12;
    }
    rec->id = (uint32_t)astBoardOutput[i].id;
    rec->flags = astBoardOutput[i].state;
    stLedDriver.leds[i] = rec;
    /* Raised only after the record is stored, so when a later allocation fails LEDHALFree releases
       exactly the records made so far. */
    stLedDriver.count = i + 1;
  }
  return 0;
}

void LEDHALFree(void)
{
  uint32_t i;

  for (i = 0; i < stLedDriver.count; i++) {
    kl_kfree(stLedDriver.leds[i]);
    stLedDriver.leds[i] = NULL;
  }
  stLedDriver.count = 0;
}

/* On a miss *rec is left untouched and the record count comes back, which is no valid index.
   Callers here set rec to NULL first and test it afterwards. */
int SelectLedId(int32_t id, LedState_s **rec)
{
  uint32_t i;

  for (i = 0; i < stLedDriver.count; i++)
    if ((int32_t)stLedDriver.leds[i]->id == id) {
      *rec = stLedDriver.leds[i];
      return (int)i;
    }
  return (int)stLedDriver.count;
}

/* LED_FLAG_ON is the lit state of a steady LED, but for a blinking one the state to return to;
   phase then holds what the light shows at the moment. */
static int turn(LedState_s *rec, uint32_t index, int user, int on)
{
  int r;

  if ((rec->flags & LED_FLAG_BLINK) && user) {
    /* Only remembered: the blink goes on and ends in this state. */
    if (on)
      rec->flags |= LED_FLAG_ON;
    else
      rec->flags &= ~LED_FLAG_ON;
    return 0;
  }
  r = on ? LEDHALTurnOn(index, rec->value) : LEDHALTurnOff(index);
  /* A failed hardware call leaves flags and phase as they were. */
  if (r)
    return r;
  /* Reached while blinking only with user 0, from a blink step: phase alone changes, so the
     remembered ON state survives. */
  if (rec->flags & LED_FLAG_BLINK)
    rec->phase = on ? 1u : 0u;
  else if (on)
    rec->flags |= LED_FLAG_ON;
  else
    rec->flags &= ~LED_FLAG_ON;
  return 0;
}

/* The exports serve other modules, outside the ioctl and timer paths, so
 * they take the lock; the driver's own paths call turn() under theirs. */
static int turn_locked(LedState_s *rec, uint32_t index, int user, int on)
{
  int r;

  leddrv_lock();
  r = turn(rec, index, user, on);
  leddrv_unlock();
  return r;
}

int TurnLedOn(LedState_s *rec, uint32_t index, int user) { return turn_locked(rec, index, user, 1); }
int TurnLedOff(LedState_s *rec, uint32_t index, int user) { return turn_locked(rec, index, user, 0); }

/* An on_ms of 0 ends the blink; other values start one or retune the one that is running. */
int __SetInterval(LedState_s *rec, uint32_t index, uint32_t on_ms, uint32_t off_ms)
{
  if (on_ms == 0) {
    /* Cleared before turn() runs, so that it treats the call as a steady switch and brings the LED
       to the state remembered in LED_FLAG_ON. */
    rec->flags &= ~LED_FLAG_BLINK;
    rec->on_ms = rec->off_ms = rec->countdown = 0;
    if (LEDHALEnableLink(index) == 0)
      rec->flags &= ~LED_FLAG_LINK_OFF;
    turn(rec, index, 0, (rec->flags & LED_FLAG_ON) != 0);
    return 0;
  }
  if (on_ms < 10)
    on_ms = 10;
  if (rec->flags & LED_FLAG_BLINK) {
    rec->on_ms = on_ms;
    rec->off_ms = off_ms;
    /* The current phase is only ever shortened. */
    if (on_ms / 10 < rec->countdown)
      rec->countdown = on_ms / 10;
    /* With 40 ticks left, new intervals of 100 ms cut the wait to 10. Both intervals are compared,
       whichever phase is running, so the shorter one wins. */
    if (off_ms / 10 < rec->countdown)
      rec->countdown = off_ms / 10;
    return 0;
  }
  if (!(rec->flags & LED_FLAG_LINK_OFF) && LEDHALDisableLink(index) == 0)
    rec->flags |= LED_FLAG_LINK_OFF;
  rec->flags |= LED_FLAG_BLINK;
  rec->on_ms = on_ms;
  rec->off_ms = off_ms;
  /* Makes the next tick switch the LED instead of waiting out an interval. */
  rec->countdown = 0;
  /* For a single-GPIO LED this corrects LED_FLAG_ON from the pin, so phase has to be set after it.
     Two-GPIO rows give -1 and leave the flags alone; the blink starts all the same. */
  LEDHALUpdateState(index, &rec->flags, on_ms, off_ms);
  rec->phase = (rec->flags & LED_FLAG_ON) ? 1u : 0u;
  return 0;
}

int LedBlink(int32_t id, uint32_t ms)
{
  LedState_s *rec = NULL;
  int idx, r;

  leddrv_lock();
  idx = SelectLedId(id, &rec);
  r = rec ? __SetInterval(rec, (uint32_t)idx, ms, ms) : -1;
  leddrv_unlock();
  return r;
}

void BlinkHandlerTick(void)
{
  uint32_t i;

  leddrv_lock();
  for (i = 0; i < stLedDriver.count; i++) {
    LedState_s *rec = stLedDriver.leds[i];

    if (!(rec->flags & LED_FLAG_BLINK))
      continue;
    if (rec->countdown) {
      rec->countdown--;
      continue;
    }
    /* turn() updates phase, so the countdown below is taken from the new phase: on_ms 500 gives 50
       after switching on. */
    turn(rec, i, 0, rec->phase != 1);
    rec->countdown = rec->phase == 1 ? rec->on_ms / 10 : rec->off_ms / 10;
  }
  leddrv_unlock();
}

static int sync_blink(LedState_s *rec, int32_t peer_id)
{
  LedState_s *peer = NULL;
  int pidx = SelectLedId(peer_id, &peer);

  if (!peer)
    return -1;
  kl_printk("[leddrv] syncing led blink: %d <---> %d\n", (int)rec->id, (int)peer->id);
  /* The peer joins only if its ON flag is set and rec blinks; otherwise nothing changes and the
     result is still 0. */
  if ((rec->flags & LED_FLAG_BLINK) && (peer->flags & LED_FLAG_ON)) {
    __SetInterval(peer, (uint32_t)pidx, rec->on_ms, rec->off_ms);
    /* Overwrites what __SetInterval left, so that both records switch on the same tick and in the
       same direction. */
    peer->countdown = rec->countdown;
    peer->phase = rec->phase;
  }
  return 0;
}

int leddrv_command(unsigned int cmd, const LedIoctl_s *rq)
{
  LedState_s *rec = NULL;
  int idx, r;

  leddrv_lock();
  idx = SelectLedId(rq->led, &rec);
  if (!rec) {
    leddrv_unlock();
    return -1;
  }
  switch (cmd) {
  case LEDIOC_ON:
    /* Stored in the record, so that later blink steps light the LED with the same value. */
    rec->value = (uint32_t)rq->value;
    r = turn(rec, (uint32_t)idx, 1, 1);
    break;
  case LEDIOC_OFF:
    r = turn(rec, (uint32_t)idx, 1, 0);
    break;
  case LEDIOC_LINK_ENABLE:
    /* During a blink the link setting belongs to __SetInterval, which disables it at the start and
       enables it at the end. */
    if (rec->flags & LED_FLAG_BLINK) {
      r = -1;
      break;
    }
    r = LEDHALEnableLink((uint32_t)idx);
    if (r == 0)
      rec->flags &= ~LED_FLAG_LINK_OFF;
    break;
  case LEDIOC_LINK_DISABLE:
    if (rec->flags & LED_FLAG_BLINK) {
      r = -1;
      break;
    }
    if (LEDHALDisableLink((uint32_t)idx) == 0)
      rec->flags |= LED_FLAG_LINK_OFF;
    r = 0;
    break;
  case LEDIOC_SET_INTERVAL:
    r = __SetInterval(rec, (uint32_t)idx, (uint32_t)rq->interval, (uint32_t)rq->interval);
    break;
  case LEDIOC_SET_ON_OFF_INTERVAL:
    r = __SetInterval(rec, (uint32_t)idx, (uint32_t)rq->on, (uint32_t)rq->off);
    break;
  case LEDIOC_SYNC_BLINK:
    r = sync_blink(rec, rq->peer);
    break;
  default: /* 0x40184506 and anything else */
    r = -1;
    break;
  }
  leddrv_unlock();
  return r;
}

long leddrv_ioctl(unsigned int cmd, unsigned long arg)
{
  LedIoctl_s rq;
  const void *uarg = (const void *)arg;
  /* The top three bits are the direction and the next 13 the size: 0x40184506 gives direction 2
     and size 24. */
  uint32_t dir = cmd >> 29, size = (cmd >> 16) & 0x1fffu;

  if ((dir & 6u) && !kl_access_ok(uarg, size))
    return -14;
  /* The copy takes a whole LedIoctl_s whatever size the command names, so that length is checked
     separately. */
  if (!kl_access_ok(uarg, sizeof(rq)) || kl_copy_from_user(&rq, uarg, sizeof(rq)))
    return -1;
  return leddrv_command(cmd, &rq);
}

int GpioReadProc(char *page, long off, int count, int *eof, uint32_t type)
{
  char c = InputHALReadInput(type) ? '1' : '0';

  *eof = 1;
  /* The text is one byte long, so a read that goes on at offset 1 gets 0 bytes. */
  if (off >= 1 || off < 0 || count <= 0)
    return 0;
  page[0] = c;
  return 1;
}

/* Guest driver of the leddrv test: /dev/led requests with the literal
 * numbers, and the GPIO register window (a plain buffer on this kernel)
 * through debugfs leddrv/<register>.
 *
 *   led_drv ioctl CMD LED [VALUE [PEER [INTERVAL [ON [OFF]]]]]
 *                                   "ok" or "errno <n>"
 *   led_drv level GPIO              "0" or "1": the pin's data bit
 *   led_drv drive GPIO 0|1          sets an input pin, as a button does
 *   led_drv blink LED GPIO ON OFF CYCLES
 *                                   blinks the LED and measures its phases:
 *                                   "lit <ms> dark <ms>" (means over CYCLES)
 *   led_drv open-as UID             errno of opening /dev/led as that user */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "led_ioctl.h"

#define DBG "/sys/kernel/debug/leddrv/"

static unsigned int read_reg(const char *name)
{
  char path[128], text[32];
  int fd, n;

  snprintf(path, sizeof(path), DBG "%s", name);
  fd = open(path, O_RDONLY);
  if (fd < 0 || (n = (int)read(fd, text, sizeof(text) - 1)) <= 0) {
    perror(path);
    exit(2);
  }
  close(fd);
  text[n] = 0;
  return (unsigned int)strtoul(text, NULL, 0);
}

static void write_reg(const char *name, unsigned int v)
{
  char path[128], text[32];
  int fd, n;

  snprintf(path, sizeof(path), DBG "%s", name);
  n = snprintf(text, sizeof(text), "0x%08x\n", v);
  fd = open(path, O_WRONLY);
  if (fd < 0 || write(fd, text, (size_t)n) != n) {
    perror(path);
    exit(2);
  }
  close(fd);
}

static int level(unsigned int gpio)
{
  unsigned int v = read_reg(gpio >= 32 ? "data_hi" : "data_lo");

  return (int)((v >> (gpio % 32)) & 1u);
}

static int request(unsigned int cmd, const LedIoctl_s *rq)
{
  int fd = open("/dev/led", O_RDWR);

  if (fd < 0) {
    printf("open errno %d\n", errno);
    return 1;
  }
  if (ioctl(fd, cmd, rq) != 0) {
    printf("errno %d\n", errno);
    close(fd);
    return 1;
  }
  close(fd);
  printf("ok\n");
  return 0;
}

static double now_ms(void)
{
  struct timespec t;

  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

/* Times the phases of a blinking active-low pin: lit while 0. */
static int blink(int led, unsigned int gpio, int on, int off, int cycles)
{
  LedIoctl_s rq = {0};
  int fd = open("/dev/led", O_RDWR), last, edges = 0, n_lit = 0, n_dark = 0;
  double t_edge = 0, lit = 0, dark = 0, give_up;
  const struct timespec pause = {0, 2000000};

  if (fd < 0)
    return 2;
  rq.led = led;
  rq.on = on;
  rq.off = off;
  if (ioctl(fd, LEDIOC_SET_ON_OFF_INTERVAL, &rq) != 0)
    return 2;
  last = level(gpio);
  give_up = now_ms() + (double)(cycles + 2) * (on + off) * 20.0;
  while ((n_lit < cycles || n_dark < cycles) && now_ms() < give_up) {
    int l = level(gpio);
    if (l != last) {
      double t = now_ms();
      /* the first edge only starts the clock: its phase began unseen */
      if (edges++ > 0) {
        if (last == 0) {
          lit += t - t_edge;
          n_lit++;
        } else {
          dark += t - t_edge;
          n_dark++;
        }
      }
      t_edge = t;
      last = l;
    }
    nanosleep(&pause, NULL);
  }
  if (n_lit < cycles || n_dark < cycles) {
    printf("no blink (%d lit and %d dark phases seen)\n", n_lit, n_dark);
    return 1;
  }
  printf("lit %d dark %d\n", (int)(lit / n_lit + 0.5), (int)(dark / n_dark + 0.5));
  return 0;
}

int main(int argc, char **argv)
{
  const char *op = argc > 1 ? argv[1] : "";

  if (!strcmp(op, "ioctl") && argc >= 4) {
    LedIoctl_s rq = {0};
    int32_t *f[] = {&rq.value, &rq.peer, &rq.interval, &rq.on, &rq.off};
    rq.led = atoi(argv[3]);
    for (int i = 4; i < argc && i - 4 < 5; i++)
      *f[i - 4] = atoi(argv[i]);
    return request((unsigned int)strtoul(argv[2], NULL, 0), &rq);
  }
  if (!strcmp(op, "level") && argc == 3) {
    printf("%d\n", level((unsigned int)atoi(argv[2])));
    return 0;
  }
  if (!strcmp(op, "drive") && argc == 4) {
    unsigned int g = (unsigned int)atoi(argv[2]), bit = 1u << (g % 32);
    const char *reg = g >= 32 ? "data_hi" : "data_lo";
    unsigned int v = read_reg(reg);
    write_reg(reg, atoi(argv[3]) ? v | bit : v & ~bit);
    return 0;
  }
  if (!strcmp(op, "blink") && argc == 7)
    return blink(atoi(argv[2]), (unsigned int)atoi(argv[3]), atoi(argv[4]), atoi(argv[5]),
                 atoi(argv[6]));
  if (!strcmp(op, "open-as") && argc == 3) {
    if (setgid(atoi(argv[2])) != 0 || setuid(atoi(argv[2])) != 0)
      return 2;
    int fd = open("/dev/led", O_RDWR);
    printf("errno %d\n", fd < 0 ? errno : 0);
    return fd < 0 ? 1 : 0;
  }
  fprintf(stderr, "led_drv: bad arguments\n");
  return 2;
}

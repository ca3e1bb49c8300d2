/* Guest driver of the bootenv test: /dev/bootenv requests with the literal
 * numbers, and the slots as bytes on the MTD partition, read and written
 * with the same slot format the user-space tests check (bootenv_core.c).
 *
 *   bootenv_drv addpart MTD NAME OFFSET SIZE   partition of a master device
 *   bootenv_drv format MTD SLOT ENVSIZE VAR=VALUE...   a valid slot image
 *   bootenv_drv slots MTD ENVSIZE              one line per slot
 *   bootenv_drv corrupt MTD SLOT               flips a byte of its variables
 *   bootenv_drv get NAME | set NAME VALUE | setsave NAME VALUE
 *   bootenv_drv save | reinit | uninit | raw CMD | badptr CMD
 *   bootenv_drv open-as UID                    errno of opening as that user
 *
 * Requests print "ok", "value <text>" or "errno <n>" and exit 0, 0, 1. */
#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <mtd/mtd-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bootenv_core.h"
#include "bootenv_ioctl.h"

#define SLOT_SPAN 65536L

static int usage(void)
{
  fprintf(stderr, "bootenv_drv: bad arguments\n");
  return 2;
}

static int open_or_die(const char *path, int flags)
{
  int fd = open(path, flags);

  if (fd < 0) {
    fprintf(stderr, "%s: %s\n", path, strerror(errno));
    exit(2);
  }
  return fd;
}

static int add_partition(const char *mtd, const char *name, long long off, long long size)
{
  struct blkpg_partition p;
  struct blkpg_ioctl_arg a;
  int fd = open_or_die(mtd, O_RDWR);

  memset(&p, 0, sizeof(p));
  p.start = off;
  p.length = size;
  snprintf(p.devname, sizeof(p.devname), "%s", name);
  memset(&a, 0, sizeof(a));
  a.op = BLKPG_ADD_PARTITION;
  a.datalen = sizeof(p);
  a.data = &p;
  if (ioctl(fd, BLKPG, &a) != 0) {
    printf("errno %d\n", errno);
    return 1;
  }
  printf("ok\n");
  return 0;
}

/* Reads, changes and writes back one erase block, as a flash writer must. */
static int rewrite(const char *mtd, long off, const unsigned char *data, long n)
{
  struct mtd_info_user info;
  int fd = open_or_die(mtd, O_RDWR);
  unsigned char *blk;
  long b;

  if (ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0)
    return 2;
  blk = malloc(info.erasesize);
  for (b = off - off % info.erasesize; n > 0; b += info.erasesize) {
    long o = off - b, k = (long)info.erasesize - o;
    struct erase_info_user e = { (unsigned)b, info.erasesize };

    if (k > n)
      k = n;
    if (pread(fd, blk, info.erasesize, b) != (ssize_t)info.erasesize)
      return 2;
    memcpy(blk + o, data, (size_t)k);
    if (ioctl(fd, MEMERASE, &e) != 0 || pwrite(fd, blk, info.erasesize, b) != (ssize_t)info.erasesize)
      return 2;
    data += k;
    off += k;
    n -= k;
  }
  free(blk);
  close(fd);
  return 0;
}

static int format(const char *mtd, long slot, long size, char **vars, int nvars)
{
  unsigned char *img = calloc(1, (size_t)size);
  long p = 4;
  int i;

  for (i = 0; i < nvars; i++) {
    size_t n = strlen(vars[i]) + 1;
    if (p + (long)n + 1 > size)
      return 2;
    memcpy(img + p, vars[i], n);
    p += (long)n;
  }
  uint32_t crc = bootenv_crc32(0, img + 4, (size_t)size - 4);
  img[0] = (unsigned char)(crc >> 24);
  img[1] = (unsigned char)(crc >> 16);
  img[2] = (unsigned char)(crc >> 8);
  img[3] = (unsigned char)crc;
  i = rewrite(mtd, slot * SLOT_SPAN, img, size);
  free(img);
  printf(i ? "failed\n" : "ok\n");
  return i;
}

/* "slot<i> valid rev <r> <var> <var>..." or "slot<i> invalid". */
static int slots(const char *mtd, long size)
{
  int fd = open_or_die(mtd, O_RDONLY);
  unsigned char *img = malloc((size_t)size);
  long i, rev;

  for (i = 0; i < 2; i++) {
    if (pread(fd, img, (size_t)size, i * SLOT_SPAN) != size)
      return 2;
    if (!bootenv_slot_check(img, (size_t)size, &rev)) {
      printf("slot%ld invalid\n", i);
      continue;
    }
    printf("slot%ld valid rev %ld", i, rev);
    for (long p = 4; p < size && img[p]; p += (long)strlen((char *)img + p) + 1)
      if (strncmp((char *)img + p, "env_revision=", 13) != 0)
        printf(" %s", (char *)img + p);
    printf("\n");
  }
  free(img);
  return 0;
}

static int corrupt(const char *mtd, long slot)
{
  unsigned char b;
  int fd = open_or_die(mtd, O_RDONLY);

  if (pread(fd, &b, 1, slot * SLOT_SPAN + 4) != 1)
    return 2;
  close(fd);
  b ^= 0x20;
  return rewrite(mtd, slot * SLOT_SPAN + 4, &b, 1);
}

static int request(unsigned long cmd, const char *name, const char *value)
{
  EnvIoctl_s rec;
  int fd = open_or_die("/dev/bootenv", O_RDWR);

  memset(&rec, 0, sizeof(rec));
  if (name)
    snprintf(rec.name, sizeof(rec.name), "%s", name);
  if (value)
    snprintf(rec.value, sizeof(rec.value), "%s", value);
  else
    memset(rec.value, 'x', 16); /* must come back untouched by a failed get */
  if (ioctl(fd, cmd, &rec) != 0) {
    printf("errno %d%s\n", errno,
           cmd == ENV_GETENV && memcmp(rec.value, "xxxxxxxxxxxxxxxx", 16) != 0 ? " record changed" : "");
    return 1;
  }
  if (cmd == ENV_GETENV)
    printf("value %s\n", rec.value);
  else
    printf("ok\n");
  return 0;
}

int main(int argc, char **argv)
{
  const char *op = argc > 1 ? argv[1] : "";

  if (!strcmp(op, "addpart") && argc == 6)
    return add_partition(argv[2], argv[3], strtoll(argv[4], 0, 0), strtoll(argv[5], 0, 0));
  if (!strcmp(op, "format") && argc >= 5)
    return format(argv[2], atol(argv[3]), atol(argv[4]), argv + 5, argc - 5);
  if (!strcmp(op, "slots") && argc == 4)
    return slots(argv[2], atol(argv[3]));
  if (!strcmp(op, "corrupt") && argc == 4)
    return corrupt(argv[2], atol(argv[3]));
  if (!strcmp(op, "get") && argc == 3)
    return request(ENV_GETENV, argv[2], NULL);
  if (!strcmp(op, "set") && argc == 4)
    return request(ENV_SETENV, argv[2], argv[3]);
  if (!strcmp(op, "setsave") && argc == 4)
    return request(ENV_SETSAVEENV, argv[2], argv[3]);
  if (!strcmp(op, "save") && argc == 2)
    return request(ENV_SAVEENV, NULL, NULL);
  if (!strcmp(op, "reinit") && argc == 2)
    return request(ENV_REINIT, NULL, NULL);
  if (!strcmp(op, "uninit") && argc == 2)
    return request(ENV_UNINIT, NULL, NULL);
  if (!strcmp(op, "raw") && argc == 3)
    return request(strtoul(argv[2], 0, 0), "PRODUCT_ID", "");
  if (!strcmp(op, "badptr") && argc == 3) {
    int fd = open_or_die("/dev/bootenv", O_RDWR);
    if (ioctl(fd, strtoul(argv[2], 0, 0), (void *)16) != 0) {
      printf("errno %d\n", errno);
      return 1;
    }
    printf("ok\n");
    return 0;
  }
  if (!strcmp(op, "open-as") && argc == 3) {
    if (setgid(atoi(argv[2])) != 0 || setuid(atoi(argv[2])) != 0)
      return 2;
    int fd = open("/dev/bootenv", O_RDWR);
    printf("errno %d\n", fd < 0 ? errno : 0);
    return fd < 0 ? 1 : 0;
  }
  return usage();
}

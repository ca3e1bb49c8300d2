/* MTD access of the flash storage library: partition look-up through
 * /proc/mtd, partition reads and writes (NAND with bad-block skipping and
 * read-back), and the flash lock /var/run/flash.lock shared by every process
 * that touches flash. Results: byte counts, or negative values. */
#ifndef MTDAPI_H
#define MTDAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_LOCK_FILE "/var/run/flash.lock"
#define MTD_PATH_LEN 32 /* callers keep a device path in this many bytes */

/* Descriptor holding the exclusive lock (>= 0), or -1. Blocks while another
 * process holds it. */
int FlashLock(void);
void FlashUnlock(int fd);

/* Bytes read, -1 lock/open/read failure, -2 seek failure. */
int MtdRead(const char *path, void *buf, unsigned int offset, unsigned int size);
/* Result of __mtd_write, or -1 when the lock or the open fails. */
int MtdWrite(const char *path, const void *data, unsigned int offset, unsigned int length);
/* Writes to an open device: NOR bytes written, NAND the length; -1. */
int __mtd_write(int fd, const void *data, unsigned int offset, unsigned int length);

/* Device path of a partition ("/dev/mtdN" on NAND, "/dev/mtdblockN" on
 * NOR) into out (MTD_PATH_LEN bytes): 0, or -1 /proc/mtd unreadable, -2 no
 * line names it, -3 no "mtd", -4 no colon, -5 no number, -6 out of 0..10. */
int MtdName2DevicePath(const char *name, char *out);

/* 1 NAND, 0 NOR (NOR when the boot environment cannot tell). */
int GetBootFlashType(void);
/* Value of a boot variable as a new copy (free it), or NULL. */
char *envgetenv(const char *name);

/* Copies the MTD and boot-environment device nodes into /var/dev (for the
 * firmware writer): 0, or -1 (also when /var/dev exists already). */
int MtdCopyDeviceNodes(void);

#ifdef __cplusplus
}
#endif

#endif

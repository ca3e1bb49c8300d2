/* The flash device seam. On the device these are the plain system calls on
 * /dev/mtdN, /dev/mtdblockN and /dev/bootenv. With GW_ROOT set the same
 * calls reach an emulation under the device root:
 *   - each partition is an image file; /dev/mtdN and /dev/mtdblockN are
 *     symbolic links to it (so copies of the nodes reach the same flash);
 *   - "<image>.bad" lists bad erase blocks (one offset a line), "<image>.fail"
 *     blocks whose writes and erases fail (for tests); a block device opened
 *     without O_SYNC takes such a write into its cache and reports the
 *     failure only at flash_dev_fsync or flash_dev_close, as Linux does;
 *   - "cut" beside the images holds a byte count: the power fails once the
 *     flash has changed that many more bytes (see Power cuts below);
 *   - "geometry" beside the images: "nor ERASESIZE 1 0" or
 *     "nand ERASESIZE WRITESIZE OOBSIZE";
 *   - the character device behaves like raw flash (a write only clears bits,
 *     an erase sets the block to 0xFF), the block device like a disk;
 *   - /dev/bootenv is a link to a file holding the driver's in-memory state,
 *     and its requests are answered by the boot-environment core over the
 *     emulated "BootloaderConfig" partition.
 * The choice between the two sides is made here only.
 *
 * Power cuts. Every byte a write programs, every byte an erase clears and
 * every bad-block mark takes one from the count in "cut", which is lowered
 * as it goes. The change that needs more than is left stops there: the
 * bytes before the cut are changed, the rest are not (a block device was
 * rewriting the cut byte's erase block, so the rest of that block reads
 * erased), and it fails with EIO, as does every later change while the
 * count is 0. Each change is logged to "cut.log" beside it as
 * "write|erase|mark IMAGE OFFSET LENGTH LEFT" (LEFT: the count before it),
 * so a test can find every point worth cutting at. No file: no cut. */
#ifndef NVS_FLASH_DEV_H
#define NVS_FLASH_DEV_H

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the emulation is in force (GW_ROOT set and not empty). */
int flash_dev_emulated(void);

/* Opens a device by its absolute device path (GW_ROOT is put in front). */
int flash_dev_open(const char *devpath, int flags);
/* Closes; -1 with EIO when a cached write had failed. */
int flash_dev_close(int fd);
/* fsync(2); -1 with EIO when a cached write had failed. */
int flash_dev_fsync(int fd);
ssize_t flash_dev_read(int fd, void *buf, size_t n);
ssize_t flash_dev_write(int fd, const void *buf, size_t n);
off_t flash_dev_lseek(int fd, off_t off, int whence);
ssize_t flash_dev_pread(int fd, void *buf, size_t n, off_t off);
ssize_t flash_dev_pwrite(int fd, const void *buf, size_t n, off_t off);
/* MEMGETINFO, MEMGETBADBLOCK, MEMSETBADBLOCK, MEMERASE on MTD devices, the
 * ENV_* requests on the boot-environment device; as ioctl(2). */
int flash_dev_ioctl(int fd, unsigned long req, void *arg);

#ifdef __cplusplus
}
#endif

#endif

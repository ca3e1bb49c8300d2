/* Dual-image synchronisation: boot confirmation and the copy of the newest
 * kernel area over the other one, on the whole-flash block device. */
#ifndef IMAGESYNC_H
#define IMAGESYNC_H

#ifdef __cplusplus
extern "C" {
#endif

#define IMAGESYNC_SECTOR 65536UL
#define IMAGESYNC_ADDR_MASK 0x07FFFFFFUL

/* The two waits of the main sequence; tests pass quick ones. */
typedef struct ImagesyncOps_s {
  void (*detach)(void);
  void (*wait_uptime)(unsigned seconds); /* until uptime is seconds past now */
} ImagesyncOps_s;

/* The main sequence: 0 when the copy succeeded or was not needed, else -1. */
int imagesync_run(const ImagesyncOps_s *ops);

/* The copy step: 0 or -1. */
int copy_firmware(void);

/* Compares length bytes of the source area with the destination area on the
 * open whole-flash device and copies whole sectors when they differ. Each
 * area is its start and size in bytes; a copy that would pass the end of
 * either, or write over what it reads, is refused before anything is
 * written. On NAND (nand set, fd the character device) both areas
 * are read and written through the flash library's bad-block mapping, as the
 * firmware writer wrote them; otherwise fd is the block device and offsets
 * are plain. 1 identical, 0 copied, -1 failed. */
int do_copy_firmware(int fd, int nand, unsigned long src, unsigned long src_area,
                     unsigned long length, unsigned long dst, unsigned long dst_area);

#ifdef __cplusplus
}
#endif

#endif

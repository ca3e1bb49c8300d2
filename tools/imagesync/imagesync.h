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

/* Compares length bytes at src with dst on the open block device and copies
 * whole sectors when they differ. area is the size of the destination area:
 * a copy that would pass its end is refused. 1 identical, 0 copied,
 * -1 failed. */
int do_copy_firmware(int fd, unsigned long src, unsigned long length, unsigned long dst,
                     unsigned long area);

#ifdef __cplusplus
}
#endif

#endif

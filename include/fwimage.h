/* Firmware images and their transport, and the firmware writer.
 *
 * An image is a 168-byte header (magic, version, ten section slots of type,
 * offset, length and CRC-32) followed by the section bytes; every integer is
 * big-endian. Packets cut a buffer into numbered datagrams with a 40-byte
 * header for UDP multicast. The writer puts each section of a checked image
 * into its flash area, whose bounds come from the boot environment.
 * Results: 0 (or a count) on success, negative on failure; a constructor
 * that fails sets its out-parameter to NULL. */
#ifndef FWIMAGE_H
#define FWIMAGE_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FW_IMAGE_MAGIC 0x41A71E51u
#define FW_HEADER_LEN 168
#define FW_SLOT_LEN 16
#define FW_SLOTS 10
#define FW_SLOT_EMPTY 0xFFFFFFFFu
#define FW_PACKET_HEADER_LEN 40

/* Section types (= slot numbers). */
enum {
  FW_TYPE_BOOTLOADER = 0,
  FW_TYPE_ROOTFS = 1,
  FW_TYPE_KERNEL = 2,
  FW_TYPE_CONFIG = 3,
  FW_TYPE_ASD = 4,
  FW_TYPE_BSD = 5,
  FW_TYPE_PREINSTALL = 6,
  FW_TYPE_POSTINSTALL = 7,
  FW_TYPE_RESERVE1 = 8,
  FW_TYPE_RESERVE2 = 9
};

/* CRC-32 of IEEE 802.3 (zlib's crc32); start with 0, chain the result. */
uint32_t fw_crc32(uint32_t crc, const void *data, size_t length);
/* "bootloader", "rootfs", ... or "unknown". */
const char *fw_type_name(uint32_t type);

typedef struct FwBuffer_s {
  uint32_t size;
  uint32_t crc;
  uint8_t *data;
  uint8_t *own; /* == data when the buffer allocated it, else NULL */
} FwBuffer_s;

typedef struct FwImageBuffer_s {
  uint32_t type;
  FwBuffer_s *buffer;
} FwImageBuffer_s;

typedef struct FwListNode_s {
  struct FwListNode_s *next;
  void *item;
} FwListNode_s;

/* Owns its nodes, never its items. */
typedef struct FwList_s {
  int count;
  FwListNode_s *first;
} FwList_s;

typedef struct FwImage_s {
  uint32_t magic;
  uint32_t version;
  FwList_s *list; /* of FwImageBuffer_s, in the order added */
} FwImage_s;

/* One packet: size bytes, the header at 0 and the payload at 40. */
typedef struct FwPacket_s {
  uint32_t size;
  uint8_t *data;
} FwPacket_s;

/* A packet header as read from the wire. */
typedef struct FwPacketHeader_s {
  uint32_t word_a;
  uint32_t word_b;
  uint32_t packet_size;
  uint32_t last_index;
  uint32_t total_length;
  uint32_t total_crc;
  uint32_t index;
  uint32_t payload_length;
  uint32_t payload_offset;
  uint32_t payload_crc;
} FwPacketHeader_s;

typedef struct FwPacketSet_s {
  FwList_s *list; /* of FwPacket_s */
  uint32_t packet_size;
  uint32_t word_a;
  uint32_t word_b;
  uint32_t total_length;
} FwPacketSet_s;

typedef struct FwSocket_s {
  int fd;
  char *group;
  uint16_t port;
  uint8_t ttl;
  struct sockaddr_in addr;
  socklen_t addrlen;
} FwSocket_s;

/* ---- buffers ---- */
int fw_buffer_init(FwBuffer_s **out, uint32_t size);
int fw_buffer_init_from_data(FwBuffer_s **out, uint32_t size, const void *data);
int fw_buffer_init_from_file(FwBuffer_s **out, const char *path);
int fw_buffer_uninit(FwBuffer_s *b);

/* ---- list ---- */
int fw_list_init(FwList_s **out);
int fw_list_uninit(FwList_s *l);
int fw_list_eol(const FwList_s *l, int index);
void *fw_list_get(const FwList_s *l, int index);
/* Inserts before position; -1 or a position >= count appends. New count. */
int fw_list_add(FwList_s *l, void *item, int position);
int fw_list_remove(FwList_s *l, int index);

/* ---- images ---- */
int fw_image_buffer_init_from_data(FwImageBuffer_s **out, uint32_t type, const void *data,
                                   uint32_t size);
int fw_image_buffer_uninit(FwImageBuffer_s *s);
int fw_image_init(FwImage_s **out, uint32_t magic, uint32_t version);
/* Appends; the new number of sections, or -1. */
int fw_image_add_buffer(FwImage_s *img, FwImageBuffer_s *s);
/* Parses size bytes; sections refer into data. Slots that are empty, name
 * another type, lie outside the data or fail their CRC are skipped. */
int fw_image_init_from_data(FwImage_s **out, const void *data, size_t size);
int fw_image_uninit(FwImage_s *img);
int fw_image_dump(const FwImage_s *img);
int fw_image_write_file(const FwImage_s *img, const char *path);
/* 0 when every used slot is sound (type = slot, inside the image, CRC
 * right) and no slot is malformed; -1 bad magic or short header, -2 a slot's
 * CRC differs, -3 a slot lies outside the image or names another type. */
int fw_image_verify(const void *image, size_t size);

/* ---- packets ---- */
int fw_packet_data_init(FwPacket_s **out, uint32_t size);
int fw_packet_data_uninit(FwPacket_s *p);
int fw_packet_header_dump(const FwPacket_s *p);
/* Reads and checks a packet header against the datagram's length: 0, or -1
 * when a field is out of bounds or inconsistent. */
int fw_packet_header_parse(const void *data, size_t len, FwPacketHeader_s *out);
int fw_packet_init_from_buffer(FwPacketSet_s **out, const FwBuffer_s *buf, uint32_t packet_size,
                               uint32_t word_a, uint32_t word_b);
int fw_packet_init_from_file(FwPacketSet_s **out, const char *path, uint32_t packet_size,
                             uint32_t word_a, uint32_t word_b);
/* Takes in one received datagram (checked by fw_packet_header_parse, with
 * word A the image magic and the payload's CRC right). */
int fw_packet_init_from_data(FwPacket_s **out, const void *data, size_t len);
int fw_packet_uninit(FwPacketSet_s *set);
int fw_packet_write_file(const FwPacketSet_s *set, const char *path);

/* ---- UDP multicast endpoints ---- */
int fw_socket_open_receiver(FwSocket_s **out, const char *group, uint16_t port);
int fw_socket_open_sender(FwSocket_s **out, const char *group, uint16_t port, uint8_t ttl);
/* Bytes received, 0 time-out, -1 poll error, -2 receive error, -3 ready
 * without input. */
int fw_socket_recv(FwSocket_s *s, void *buf, size_t size, int timeout_ms);
int fw_socket_send(FwSocket_s *s, const void *buf, size_t len);
int fw_socket_close(FwSocket_s *s);

/* ---- the firmware writer ---- */

/* Checks the whole image, then writes it: 0 written; -1 image refused or
 * not built, device nodes not copied; -2 a section or the boot variables
 * failed; -18 boot environment not opened. */
int NVSFWUpgrade(const void *image, size_t size);
/* Writes the sections, then switches the boot variables: 0 or -1. */
int fwupgrade_write(FwImage_s *img, int *status, int nand);
/* Writes one area. For "kernel" the area ("kernel" or "kernel2") chosen
 * from f_image_num is copied to written (at least 16 bytes) when given. */
int fwupgrade_write_mtd(const char *name, const uint8_t *data, uint32_t length, int *status,
                        int nand, char *written, size_t written_len);
/* After a kernel went to area (e.g. "kernel2"): sets f_<area>_size,
 * f_image_num and boot_flag and saves; 0, or -1 when any step fails. */
int fwupgrade_switch_boot(const char *area, uint32_t length);
/* Runs a boot-loader script image: 0, or -1 .. -8. */
int RunInstallScript(const uint8_t *data, size_t length);
/* Runs one script line through env_test: its exit status, -10 out of
 * memory, -11 line refused, -12 env_test not run. */
int RunEnvScriptLine(const char *line);
/* Every occurrence of pattern replaced (result in a static buffer). */
const char *replace_str(const char *text, const char *pattern, const char *replacement);

/* The access code env_test demands: the first line of /etc/env_access_code
 * when that file exists (14 printable characters), else the built-in one.
 * 0 with out filled (at least 15 bytes), -1 when the file is unusable. */
#define FW_ENV_CODE_FILE "/etc/env_access_code"
int fw_env_access_code(char *out, size_t n);

/* 1 for a boot variable name that may be set: letters, digits and '_'
 * only, shorter than the device's 512-byte field. */
int fw_env_name_ok(const char *name);

#ifdef __cplusplus
}
#endif

#endif

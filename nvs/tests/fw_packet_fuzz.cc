// Datagrams from the network: a packet is taken in only when its header is
// consistent with its length, and reassembly reads only what it was given.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fwimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> dgram(data, data + size);
  FwPacketHeader_s h;
  int ok = fw_packet_header_parse(dgram.data(), dgram.size(), &h);
  FwPacket_s *p = nullptr;
  int taken = fw_packet_init_from_data(&p, dgram.data(), dgram.size());
  if (taken != 0) return 0;
  if (ok != 0 || h.word_a != FW_IMAGE_MAGIC || h.payload_length > size - FW_PACKET_HEADER_LEN)
    abort();
  if (memcmp(p->data, dgram.data(), size) != 0) abort();
  FwPacketSet_s set = {};
  fw_list_init(&set.list);
  fw_list_add(set.list, p, -1);
  if (fw_packet_write_file(&set, "/dev/null") != 0) abort();
  fw_packet_data_uninit(p);
  fw_list_uninit(set.list);
  return 0;
}

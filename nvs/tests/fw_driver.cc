// Test driver for the firmware toolkit's network side:
//   fw_driver send GROUP PORT PACKETSIZE FILE   cut FILE into packets, send them
//   fw_driver recv GROUP PORT COUNT OUT         take COUNT packets, write OUT
// Exit 0 done, 1 failed, 2 usage.
#include <stdio.h>
#include <stdlib.h>

#include <string_view>
#include <vector>

#include "fwimage.h"

namespace {

// Cuts the whole file before opening a socket, so a bad size or unreadable file fails with nothing
// sent. r starts at 1 so that a failed open still falls through to releasing the packet set; the
// first failed send ends the loop.
int send_file(const char *group, uint16_t port, uint32_t size, const char *file) {
  FwPacketSet_s *set;
  if (fw_packet_init_from_file(&set, file, size, FW_IMAGE_MAGIC, 0) != 0) return 1;
  FwSocket_s *s;
  int r = 1;
  if (fw_socket_open_sender(&s, group, port, 1) == 0) {
    r = 0;
    for (int i = 0; r == 0 && !fw_list_eol(set->list, i); i++) {
      auto *p = static_cast<FwPacket_s *>(fw_list_get(set->list, i));
      if (fw_socket_send(s, p->data, p->size) != 0) r = 1;
    }
    fw_socket_close(s);
  }
  fw_packet_uninit(set);
  return r;
}

int recv_file(const char *group, uint16_t port, int count, const char *out) {
  FwSocket_s *s;
  if (fw_socket_open_receiver(&s, group, port) != 0) return 1;
  // Printed once the receiving socket is open, so a parent process can wait for this line before
  // it sends. The flush is needed because stdout to a pipe is buffered.
  printf("ready\n");
  fflush(stdout);
  FwPacketSet_s set = {};
  fw_list_init(&set.list);
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut short
  // here.
  std::vector<unsigned char> buf(65536);
  int r = 0;
  while (r == 0 && set.list->count < count) {
    int n = fw_socket_recv(s, buf.data(), buf.size(), 5000);
    FwPacket_s *p;
    // No data and a packet refused by the intake both end the run with 1, and OUT is then not
    // written.
    if (n <= 0 || fw_packet_init_from_data(&p, buf.data(), (size_t)n) != 0)
      r = 1;
    else
      fw_list_add(set.list, p, -1);
  }
  if (r == 0) r = fw_packet_write_file(&set, out) == 0 ? 0 : 1;
  // The set is a local put together by hand, so its packets are released here one by one, before
  // the list that leads to them.
  for (int i = 0; !fw_list_eol(set.list, i); i++)
    fw_packet_data_uninit(static_cast<FwPacket_s *>(fw_list_get(set.list, i)));
  fw_list_uninit(set.list);
  fw_socket_close(s);
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::string_view(argv[1]) == "send")
    return send_file(argv[2], (uint16_t)atoi(argv[3]), (uint32_t)strtoul(argv[4], nullptr, 10),
                     argv[5]);
  if (argc == 6 && std::string_view(argv[1]) == "recv")
    return recv_file(argv[2], (uint16_t)atoi(argv[3]), atoi(argv[4]), argv[5]);
  fprintf(stderr, "usage: fw_driver send GROUP PORT PACKETSIZE FILE | recv GROUP PORT COUNT OUT\n");
  return 2;
}

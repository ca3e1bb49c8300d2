// Firmware image toolkit against independent tools: CRC-32 against python's
// zlib, images from a separate python builder, bad slots, the ordered list,
// packets and their checked intake, and multicast in a network namespace.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fwimage.h"
#include "gtest/gtest.h"
#include "gw/be.h"
#include "testroot.h"

namespace {

// The standard fixes mt19937's output, so a given seed yields the same bytes on every run and a
// failure can be repeated.
std::string Rand(std::mt19937 &rng, size_t n) {
  std::string s(n, 0);
  for (auto &c : s) c = (char)rng();
  return s;
}

std::string Script(const std::string &name) { return std::string(GW_TEST_DATA) + "/" + name; }

// A temporary folder for the files handed to outside tools.
class FwImage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *t = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so
    // afterwards dir_ holds the real folder name.
    dir_ = std::string(t && *t ? t : "/tmp") + "/fwimg.XXXXXX";
    ASSERT_TRUE(mkdtemp(&dir_[0]));
  }
  void TearDown() override { RunProg({"rm", "-rf", dir_}); }
  // Answers the full path, ready to go into a tool's argument vector.
  std::string File(const std::string &name, const std::string &data) {
    std::string p = dir_ + "/" + name;
    WriteFile(p, data);
    return p;
  }
  std::string dir_;
};

TEST_F(FwImage, Crc32MatchesZlib) {
  // 0xCBF43926 is the well-known CRC-32 check value for these nine digits.
  EXPECT_EQ(0xCBF43926u, fw_crc32(0, "123456789", 9));
  EXPECT_EQ(0u, fw_crc32(0, "", 0));
  std::mt19937 rng(11);
  std::vector<std::string> bufs;
  // Prints one decimal checksum per file in argument order; the parsing loop below relies on that
  // order to pair lines with buffers.
  std::vector<std::string> argv = {"python3", "-c",
                                   "import sys, zlib\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    print(zlib.crc32(open(p, 'rb').read()) & 0xFFFFFFFF)\n"};
  for (size_t n : {1u, 3u, 255u, 4096u, 65537u, (unsigned)(rng() % 100000)}) {
    bufs.push_back(Rand(rng, n));
    argv.push_back(File("b" + std::to_string(bufs.size()), bufs.back()));
  }
  RunResult r = RunProg(argv);
  ASSERT_EQ(0, r.status) << r.err;
  size_t at = 0;
  for (const auto &b : bufs) {
    size_t nl = r.out.find('\n', at);
    uint32_t want = (uint32_t)strtoul(r.out.substr(at, nl - at).c_str(), nullptr, 10);
    at = nl + 1;
    EXPECT_EQ(want, fw_crc32(0, b.data(), b.size())) << b.size() << " bytes";
    // Chained in uneven pieces gives the same value.
    uint32_t c = 0;
    // The step uses the old value of off, so it equals the length just summed: pieces start at 0,
    // 1000 (1000 % 7 is 6, so 1006 bytes) and 2006. min trims the last piece to the bytes that
    // remain.
    for (size_t off = 0; off < b.size(); off += 1000 + off % 7)
      c = fw_crc32(c, b.data() + off, std::min(b.size() - off, 1000 + off % 7));
    EXPECT_EQ(want, c);
  }
}

// Checks both directions against the python builder: its image must parse into the original
// sections, and the toolkit's writer must produce the identical file from the same input.
TEST_F(FwImage, ParsesIndependentImageAndWritesSameBytes) {
  std::mt19937 rng(5);
  // Written out of slot order on purpose: kernel first, then rootfs.
  std::vector<std::pair<uint32_t, std::string>> secs = {
      {2, Rand(rng, 3000)}, {1, Rand(rng, 1064)}, {5, Rand(rng, 17)}, {0, Rand(rng, 512)}};
  std::vector<std::string> argv = {"python3", Script("fw_mkimage.py"), dir_ + "/py.img", "0x10203"};
  // A section is passed as type:path, in the order of secs, which also sets where its bytes land
  // in the body.
  for (const auto &s : secs)
    argv.push_back(std::to_string(s.first) + ":" + File("s" + std::to_string(s.first), s.second));
  RunResult r = RunProg(argv);
  ASSERT_EQ(0, r.status) << r.err;
  std::string py = ReadFile(dir_ + "/py.img");
  ASSERT_EQ(0, fw_image_verify(py.data(), py.size()));

  FwImage_s *img;
  ASSERT_EQ(0, fw_image_init_from_data(&img, py.data(), py.size()));
  EXPECT_EQ(0x10203u, img->version);
  ASSERT_EQ(4, img->list->count);
  uint32_t order[] = {0, 1, 2, 5};  // parsed in slot order
  for (int i = 0; i < 4; i++) {
    auto *s = static_cast<FwImageBuffer_s *>(fw_list_get(img->list, i));
    EXPECT_EQ(order[i], s->type);
    std::string want;
    // Looked up by type, because the parsed list runs in slot order while secs keeps the order of
    // writing.
    for (const auto &x : secs)
      if (x.first == s->type) want = x.second;
    EXPECT_EQ(want, std::string((const char *)s->buffer->data, s->buffer->size));
  }
  fw_image_uninit(img);

  // The toolkit's own writer, given the same sections in the same order.
  ASSERT_EQ(0, fw_image_init(&img, FW_IMAGE_MAGIC, 0x10203));
  // Adding in the order of secs matters for the byte comparison: section data follows list order,
  // so sorting by type would change the offsets in the header.
  for (const auto &x : secs) {
    FwImageBuffer_s *s;
    ASSERT_EQ(0, fw_image_buffer_init_from_data(&s, x.first, x.second.data(), x.second.size()));
    fw_image_add_buffer(img, s);
  }
  ASSERT_EQ(0, fw_image_write_file(img, (dir_ + "/own.img").c_str()));
  EXPECT_EQ(py, ReadFile(dir_ + "/own.img"));
  // Slot 1 (second in the list) starts right after the kernel's bytes.
  EXPECT_EQ(3000u, gw_get_be32(py.data() + 8 + 16 * 1 + 4));
  EXPECT_EQ(0u, gw_get_be32(py.data() + 8 + 16 * 2 + 4));
  // Two sections of one type cannot be written.
  FwImageBuffer_s *dup;
  ASSERT_EQ(0, fw_image_buffer_init_from_data(&dup, 2, "x", 1));
  fw_image_add_buffer(img, dup);
  EXPECT_EQ(-1, fw_image_write_file(img, (dir_ + "/dup.img").c_str()));
  fw_image_uninit(img);
}

// Damages one field of slot 2 at a time. The checker tells the kinds of damage apart by its
// answer, while the parser still succeeds and just leaves that slot out, keeping the type 4
// section.
TEST_F(FwImage, BadSlotsAreSkippedAndRefused) {
  std::string kernel(100, 'k'), asd(50, 'a');
  FwImage_s *img;
  ASSERT_EQ(0, fw_image_init(&img, FW_IMAGE_MAGIC, 1));
  FwImageBuffer_s *s;
  fw_image_buffer_init_from_data(&s, 2, kernel.data(), kernel.size());
  fw_image_add_buffer(img, s);
  fw_image_buffer_init_from_data(&s, 4, asd.data(), asd.size());
  fw_image_add_buffer(img, s);
  ASSERT_EQ(0, fw_image_write_file(img, (dir_ + "/good.img").c_str()));
  fw_image_uninit(img);
  const std::string good = ReadFile(dir_ + "/good.img");
  const size_t slot2 = 8 + 16 * 2;

  // Within a slot, type is at 0, offset at 4, length at 8 and crc at 12. An unused slot is no
  // error (0), a wrong crc gives -2 and a bad range -3. In the wrapping case 0xFFFFFFF0 + 100 is
  // 84 in 32 bits, which would look inside the 150-byte body, so the range check must not wrap.
  struct Case {
    const char *what;
    size_t at;      // header byte to overwrite
    uint32_t value;
    int verify;     // fw_image_verify's answer
  } cases[] = {
      {"slot 2 claims type 3: unused", slot2, 3, 0},
      {"length 0", slot2 + 8, 0, 0},
      {"wrong crc", slot2 + 12, 0x12345678, -2},
      {"past the end", slot2 + 8, 1000, -3},
      {"offset wraps around", slot2 + 4, 0xFFFFFFF0u, -3},
  };
  for (const auto &c : cases) {
    std::string bad = good;
    gw_put_be32(&bad[c.at], c.value);
    EXPECT_EQ(c.verify, fw_image_verify(bad.data(), bad.size())) << c.what;
    ASSERT_EQ(0, fw_image_init_from_data(&img, bad.data(), bad.size())) << c.what;
    ASSERT_EQ(1, img->list->count) << c.what;
    EXPECT_EQ(4u, static_cast<FwImageBuffer_s *>(fw_list_get(img->list, 0))->type) << c.what;
    fw_image_uninit(img);
  }
  // All ten slots empty: an image without sections. Bad magic or a short
  // header: no image.
  std::string empty = good.substr(0, FW_HEADER_LEN);
  for (int i = 0; i < FW_SLOTS; i++) gw_put_be32(&empty[8 + 16 * i], FW_SLOT_EMPTY);
  ASSERT_EQ(0, fw_image_init_from_data(&img, empty.data(), empty.size()));
  EXPECT_EQ(0, img->list->count);
  fw_image_uninit(img);
  std::string magic = good;
  magic[0] ^= 1;
  EXPECT_EQ(-1, fw_image_init_from_data(&img, magic.data(), magic.size()));
  // img still held the address of the image released above, so this shows that a refused parse
  // overwrites the pointer with null.
  EXPECT_EQ(nullptr, img);
  EXPECT_EQ(-1, fw_image_verify(magic.data(), magic.size()));
  EXPECT_EQ(-1, fw_image_init_from_data(&img, good.data(), FW_HEADER_LEN - 1));
}

// Adding answers the new count, and a position of -1 or past the end appends. The list thus runs
// c, a, b; removing index 0 leaves two items, so index 2 is then out of range. The items are
// addresses of locals: the list must not free what it points to.
TEST_F(FwImage, ListInsertsAndRemoves) {
  FwList_s *l;
  ASSERT_EQ(0, fw_list_init(&l));
  int a, b, c;
  EXPECT_EQ(1, fw_list_add(l, &a, -1));
  EXPECT_EQ(2, fw_list_add(l, &b, 7));
  EXPECT_EQ(3, fw_list_add(l, &c, 0));
  EXPECT_EQ(&c, fw_list_get(l, 0));
  EXPECT_EQ(&b, fw_list_get(l, 2));
  EXPECT_EQ(2, fw_list_remove(l, 0));
  EXPECT_EQ(-1, fw_list_remove(l, 2));
  EXPECT_EQ(1, fw_list_eol(l, 2));
  EXPECT_EQ(1, fw_list_eol(l, -1));
  EXPECT_EQ(1, fw_list_eol(nullptr, 0));
  EXPECT_EQ(nullptr, fw_list_get(l, 5));
  fw_list_uninit(l);
}

// Packets of 1064 bytes carry 1024 after the 40-byte header. The count is length / 1024 + 1, so
// 2048 bytes, an exact multiple, give two full packets and an empty third one.
TEST_F(FwImage, PacketsCutCheckAndReassemble) {
  std::mt19937 rng(3);
  std::string data = Rand(rng, 2048);
  FwBuffer_s *buf;
  ASSERT_EQ(0, fw_buffer_init_from_data(&buf, data.size(), data.data()));
  FwPacketSet_s *set;
  ASSERT_EQ(0, fw_packet_init_from_buffer(&set, buf, 1064, FW_IMAGE_MAGIC, 99));
  ASSERT_EQ(3, set->list->count);
  uint32_t payload[] = {1024, 1024, 0};
  for (int k = 0; k < 3; k++) {
    auto *p = static_cast<FwPacket_s *>(fw_list_get(set->list, k));
    ASSERT_EQ(1064u, p->size);
    FwPacketHeader_s h;
    ASSERT_EQ(0, fw_packet_header_parse(p->data, p->size, &h));
    EXPECT_EQ(99u, h.word_b);
    EXPECT_EQ(2u, h.last_index);
    EXPECT_EQ(2048u, h.total_length);
    EXPECT_EQ(fw_crc32(0, data.data(), data.size()), h.total_crc);
    EXPECT_EQ((uint32_t)k, h.index);
    EXPECT_EQ(payload[k], h.payload_length);
    // The empty last packet has offset 2048, equal to the total length, which the intake must
    // still accept.
    EXPECT_EQ(1024u * k, h.payload_offset);
  }
  // Received again datagram by datagram, they rebuild the buffer.
  FwPacketSet_s got = {};
  fw_list_init(&got.list);
  for (int k = 0; k < 3; k++) {
    auto *p = static_cast<FwPacket_s *>(fw_list_get(set->list, k));
    FwPacket_s *in;
    ASSERT_EQ(0, fw_packet_init_from_data(&in, p->data, p->size));
    fw_list_add(got.list, in, -1);
  }
  ASSERT_EQ(0, fw_packet_write_file(&got, (dir_ + "/re").c_str()));
  EXPECT_EQ(data, ReadFile(dir_ + "/re"));
  // got is filled by hand, so its packets are released singly before the list.
  for (int k = 0; k < 3; k++) fw_packet_data_uninit((FwPacket_s *)fw_list_get(got.list, k));
  fw_list_uninit(got.list);

  // Tampered fields from the network are refused before use.
  auto *p0 = static_cast<FwPacket_s *>(fw_list_get(set->list, 0));
  const std::string pkt((const char *)p0->data, p0->size);
  // Packet 0 is valid with last index 2, index 0, payload length 1024 and offset 0. Each row
  // overwrites one big-endian word of a fresh copy, so the refusal comes from that change alone.
  struct Field {
    const char *what;
    size_t at;
    uint32_t value;
  } fields[] = {
      {"word A", 0, 0x41A71E50}, {"packet size", 8, 2048},     {"last index", 12, 9},
      {"total", 16, 0xFFFFFFFF}, {"index past last", 24, 3},   {"payload length", 28, 1025},
      {"payload offset", 32, 1}, {"payload crc", 36, 0},       {"short payload", 28, 10},
  };
  for (const auto &f : fields) {
    std::string bad = pkt;
    gw_put_be32(&bad[f.at], f.value);
    FwPacket_s *in;
    EXPECT_EQ(-1, fw_packet_init_from_data(&in, bad.data(), bad.size())) << f.what;
    EXPECT_EQ(nullptr, in);
  }
  FwPacket_s *in;
  // The header still claims 1064 bytes, so a datagram of 1000 does not match its own size field.
  EXPECT_EQ(-1, fw_packet_init_from_data(&in, pkt.data(), 1000)) << "cut datagram";
  fw_packet_uninit(set);

  // 40 bytes leave no room for a payload; 39 do not hold a header.
  for (uint32_t size : {39u, 40u}) {
    EXPECT_EQ(-1, fw_packet_init_from_buffer(&set, buf, size, FW_IMAGE_MAGIC, 0)) << size;
    EXPECT_EQ(nullptr, set);
    // Magic and packet size are filled in correctly, so neither of those two is the reason for the
    // refusal.
    std::string d(size, 0);
    gw_put_be32(&d[0], FW_IMAGE_MAGIC);
    gw_put_be32(&d[8], size);
    EXPECT_EQ(-1, fw_packet_init_from_data(&in, d.data(), d.size())) << size;
  }
  EXPECT_EQ(-1, fw_packet_data_init(&in, 39));
  fw_buffer_uninit(buf);

  // An empty buffer is one empty packet.
  ASSERT_EQ(0, fw_buffer_init_from_data(&buf, 0, ""));
  // A packet size of 41 is the smallest that leaves payload room, one byte; 0 / 1 + 1 gives the
  // single packet.
  ASSERT_EQ(0, fw_packet_init_from_buffer(&set, buf, 41, FW_IMAGE_MAGIC, 0));
  EXPECT_EQ(1, set->list->count);
  fw_packet_uninit(set);
  fw_buffer_uninit(buf);
}

// The new network namespace keeps the multicast traffic off the host's network; creating one needs
// the matching privilege. The script gets the driver's path, the file and the packet size, and the
// expected 3 is 2048 / 1024 + 1.
TEST_F(FwImage, MulticastReachesPythonSocketInNamespace) {
  std::mt19937 rng(9);
  std::string file = File("payload", Rand(rng, 2048));
  RunResult r = RunProg({"unshare", "-n", "python3", Script("fw_mcast_recv.py"), FW_DRIVER, file,
                         "1064"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("ok 3\n", r.out);
}

}  // namespace

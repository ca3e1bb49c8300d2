// The lease-line and ARP-row parsers: whole lines, the bounds of each field,
// and lines that must be skipped.
#include <gtest/gtest.h>

#include <string>

#include "client_lines.h"

namespace {

const std::string kOpts = " vendor 60:MSFT 77:x 125:y ";

int Lease(const std::string &line, LeaseLine_s *out) { return LeaseLineParse(line.c_str(), line.size(), out); }
int Arp(const std::string &line, ArpRow_s *out) { return ArpRowParse(line.c_str(), line.size(), out); }

TEST(ClientLines, LeaseLine) {
  LeaseLine_s l;
  ASSERT_EQ(Lease("1700000000 00:11:22:33:44:55 192.168.1.50 host-a 01:00:11:22:33:44:55" + kOpts + "5\n", &l), 0);
  EXPECT_STREQ(l.expiry, "1700000000");
  EXPECT_STREQ(l.mac, "00:11:22:33:44:55");
  EXPECT_STREQ(l.ip, "192.168.1.50");
  EXPECT_STREQ(l.name, "host-a");
  EXPECT_STREQ(l.client_id, "01:00:11:22:33:44:55");
  EXPECT_EQ(l.opt_code[0], 60u);
  EXPECT_STREQ(l.opt_value[0], "MSFT");
  EXPECT_EQ(l.opt_code[2], 125u);
  EXPECT_STREQ(l.opt_value[2], "y");
  EXPECT_EQ(l.ifindex, 5);

  const std::string name127(127, 'n'), name128(128, 'n');
  ASSERT_EQ(Lease("1 m 1.2.3.4 " + name127 + " c" + kOpts + "7", &l), 0);
  EXPECT_EQ(std::string(l.name), name127);
  struct {
    std::string line;
  } skipped[] = {
      {"1 m 1.2.3.4 " + name128 + " c" + kOpts + "7"},          // host name too long
      {"1 m 1.2.3.4 " + std::string(300, 'h') + " c" + kOpts + "7"},
      {"1 " + std::string(59, 'a') + " 1.2.3.4 h c" + kOpts + "7"},  // hardware address too long
      {"1 m 1.2.3.4 h c 60:MSFT 77:x 125:y 7"},                 // no "vendor"
      {"1 m 1.2.3.4 h c vendor 60:MSFT 77:x 7"},                // an option missing
      {"1 m 1.2.3.4 h c vendor 60-MSFT 77:x 125:y 7"},
      {"1 m 1.2.3.4 h c" + kOpts + "seven"},
      {"soon m 1.2.3.4 h c" + kOpts + "7"},
      {"1 m 1.2.3.4 h c" + kOpts + "7 extra"},
      {""},
  };
  for (auto &s : skipped) {
    EXPECT_EQ(Lease(s.line, &l), -1) << s.line;
    EXPECT_STREQ(l.mac, "") << s.line;  // nothing of a rejected line is kept
  }
  // Only the first 254 characters of a line count.
  std::string padded = "1 m 1.2.3.4 h c" + kOpts + std::string(254, ' ') + "7";
  EXPECT_EQ(Lease(padded, &l), -1);
}

TEST(ClientLines, ArpRow) {
  ArpRow_s r;
  ASSERT_EQ(Arp("192.168.1.50     0x1         0x6         00:11:22:33:44:55     *        br0.1\n", &r), 0);
  EXPECT_STREQ(r.ip, "192.168.1.50");
  EXPECT_STREQ(r.mac, "00:11:22:33:44:55");
  EXPECT_STREQ(r.mask, "*");
  EXPECT_STREQ(r.dev, "br0.1");
  // An IPoIB row's 59-character hardware address does not fit: skipped.
  EXPECT_EQ(Arp("10.0.0.2 0x20 0x2 " + std::string(59, 'f') + " * ib0", &r), -1);
  EXPECT_EQ(Arp("10.0.0.2 0x1 0x2 00:11:22:33:44:55 * " + std::string(16, 'd'), &r), -1);
  EXPECT_EQ(Arp("IP address       HW type     Flags       HW address            Mask     Device", &r), -1);
  EXPECT_EQ(Arp("10.0.0.2 0x1 0x2 00:11:22:33:44:55 *", &r), -1);
}

}  // namespace

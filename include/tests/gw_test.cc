#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gw/be.h"
#include "gw/root.h"
#include "gw/shellarg.h"

extern "C" int gw_c_headers_compile(void);

TEST(Root, PrefixesAbsolutePaths) {
  ASSERT_EQ(1, gw_c_headers_compile());
  char buf[64];
  unsetenv("GW_ROOT");
  EXPECT_STREQ("/var/socks", gw_path(buf, sizeof buf, "/var/socks"));
  EXPECT_EQ("/etc/config.xml", gw::path("/etc/config.xml"));
  setenv("GW_ROOT", "/tmp/gw1/", 1);
  EXPECT_STREQ("/tmp/gw1/var/socks", gw_path(buf, sizeof buf, "/var/socks"));
  EXPECT_EQ("/tmp/gw1/etc", gw::path("/etc"));
  EXPECT_EQ(nullptr, gw_path(buf, sizeof buf, "var/socks"));  // not absolute
  EXPECT_EQ(nullptr, gw_path(buf, 12, "/var/socks"));        // does not fit
  unsetenv("GW_ROOT");
}

TEST(BigEndian, RoundTripAndByteOrder) {
  unsigned char b[8];
  gw_put_be32(b, 0x41A71E51u);
  EXPECT_EQ(0x41, b[0]);
  EXPECT_EQ(0x51, b[3]);
  EXPECT_EQ(0x41A71E51u, gw_get_be32(b));
  gw_put_be16(b, 0xBEEF);
  EXPECT_EQ(0xBE, b[0]);
  EXPECT_EQ(0xBEEF, gw_get_be16(b));
  gw_put_be64(b, 0x0102030405060708ull);
  EXPECT_EQ(1, b[0]);
  EXPECT_EQ(8, b[7]);
  EXPECT_EQ(0x0102030405060708ull, gw_get_be64(b));
}

TEST(ShellQuote, QuotesEveryByte) {
  struct { const char *in, *out; } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"a b;rm -rf /", "'a b;rm -rf /'"},
      {"it's", "'it'\\''s'"},
      {"$(x)`y`\n", "'$(x)`y`\n'"},
  };
  for (auto &c : cases) {
    char buf[64];
    EXPECT_STREQ(c.out, gw_shell_quote(c.in, buf, sizeof buf)) << c.in;
    EXPECT_EQ(c.out, gw::shell_quote(c.in));
    size_t need = strlen(c.out) + 1;
    EXPECT_NE(nullptr, gw_shell_quote(c.in, buf, need));
    EXPECT_EQ(nullptr, gw_shell_quote(c.in, buf, need - 1));
  }
}

TEST(ShellQuote, SurvivesARealShell) {
  const char *hostile = "x'; touch /tmp/gw_pwned_$$; echo '";
  std::string cmd = "test \"$(printf %s " + gw::shell_quote(hostile) + ")\" = " +
                    gw::shell_quote(hostile);
  EXPECT_EQ(0, system(cmd.c_str()));
}

TEST(Validators, Ipv4) {
  struct { const char *s; int ok; unsigned long v; } cases[] = {
      {"192.168.1.1", 1, 0xC0A80101}, {"0.0.0.0", 1, 0}, {"255.255.255.255", 1, 0xFFFFFFFF},
      {"256.1.1.1", 0, 0},  {"1.2.3", 0, 0},         {"1.2.3.4.5", 0, 0},
      {"1.2.3.4 ", 0, 0},   {" 1.2.3.4", 0, 0},     {"1.2.3.4;ls", 0, 0},
      {"01.2.3.4", 0, 0},   {"1..3.4", 0, 0},       {"", 0, 0},
      {"1.2.3.-4", 0, 0},   {"1111.2.3.4", 0, 0},   {"1.2.3.4\n", 0, 0},
  };
  for (auto &c : cases) {
    unsigned long v = 0;
    EXPECT_EQ(c.ok, gw_valid_ipv4(c.s, &v)) << c.s;
    if (c.ok) { EXPECT_EQ(c.v, v) << c.s; }
  }
  EXPECT_EQ(0, gw_valid_ipv4(nullptr, nullptr));
}

TEST(Validators, Netmask) {
  struct { const char *s; int bits; } cases[] = {
      {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0}, {"255.255.128.0", 17},
      {"255.0.255.0", -1},   {"255.255.255", -1},     {"255.255.255.1", -1}, {"254.255.0.0", -1},
  };
  for (auto &c : cases) {
    int bits = -1;
    EXPECT_EQ(c.bits >= 0, gw_valid_netmask(c.s, &bits)) << c.s;
    if (c.bits >= 0) { EXPECT_EQ(c.bits, bits) << c.s; }
  }
}

TEST(Validators, MacIfnameInstanceDecimal) {
  EXPECT_TRUE(gw_valid_mac("00:1a:2B:3c:4D:5e"));
  for (const char *bad : {"00:1a:2b:3c:4d", "00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5g",
                          "00:1a:2b:3c:4d:5e ", "001a:2b:3c:4d:5e:", ""})
    EXPECT_FALSE(gw_valid_mac(bad)) << bad;

  for (const char *ok : {"eth0", "br0", "wl0.1", "ppp_0_8_35", "nas_0_8-35", "veth-lan1"})
    EXPECT_TRUE(gw_valid_ifname(ok)) << ok;
  for (const char *bad : {"", "-eth0", "eth0;ls", "eth 0", "a/b", "..", "abcdefghijklmnop", "$x"})
    EXPECT_FALSE(gw_valid_ifname(bad)) << bad;

  for (const char *ok : {"wan-0", "dnsmasq_dhcps-10", "igmpsnoop_bridge-0", "tr069-0", "x-2147483647"})
    EXPECT_TRUE(gw_valid_instance(ok)) << ok;
  for (const char *bad : {"wan", "wan-", "-0", "wan-01", "wan-0x", "Wan-0", "wan-0;ls",
                          "a-b-0", "0wan-1", "averyveryveryverylongmanagername-1"})
    EXPECT_FALSE(gw_valid_instance(bad)) << bad;

  unsigned long v = 0;
  EXPECT_TRUE(gw_valid_uint("42", 0, 100, &v));
  EXPECT_EQ(42u, v);
  for (const char *bad : {"", "-1", "+1", "1a", " 1", "101", "99999999999999999999999"})
    EXPECT_FALSE(gw_valid_uint(bad, 0, 100, nullptr)) << bad;
}

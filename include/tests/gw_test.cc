/*
 * Checks the shared helpers for device-root paths, big-endian fields, shell quoting, input
 * validation and HMAC-MD5. Most tests walk a table that pairs an input with its verdict and, when
 * it is accepted, the parsed value; the input is printed on failure. The Root test also calls the
 * C-compiled check and changes GW_ROOT for the whole process, so it clears it again at its end.
 * Two tests leave the process for an independent judge: one runs a shell, the other pipes its
 * cases through python3 by way of a temporary file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gw/be.h"
#include "gw/md5.h"
#include "gw/root.h"
#include "gw/shellarg.h"

// Defined in a C source, so it needs C linkage here; a mangled C++ name would not link.
extern "C" int gw_c_headers_compile(void);

TEST(Root, PrefixesAbsolutePaths) {
  ASSERT_EQ(1, gw_c_headers_compile());
  char buf[64];
  // A root inherited from the caller's environment would spoil the next two checks, which expect
  // paths back unchanged.
  unsetenv("GW_ROOT");
  EXPECT_STREQ("/var/socks", gw_path(buf, sizeof buf, "/var/socks"));
  EXPECT_EQ("/etc/config.xml", gw::path("/etc/config.xml"));
  // The root ends in a slash and the path begins with one; the results below must hold a single
  // slash at the join.
  setenv("GW_ROOT", "/tmp/gw1/", 1);
  EXPECT_STREQ("/tmp/gw1/var/socks", gw_path(buf, sizeof buf, "/var/socks"));
  EXPECT_EQ("/tmp/gw1/etc", gw::path("/etc"));
  EXPECT_EQ(nullptr, gw_path(buf, sizeof buf, "var/socks"));  // not absolute
  // The joined path takes 18 characters and a zero, 19 bytes. The bare path would fit in 12 (10 +
  // 1), so this refusal shows that the room is measured with the root included.
  EXPECT_EQ(nullptr, gw_path(buf, 12, "/var/socks"));        // does not fit
  unsetenv("GW_ROOT");
}

TEST(BigEndian, RoundTripAndByteOrder) {
  unsigned char b[8];
  // Four different bytes, so that a swapped order cannot pass: 0x41 must come first and 0x51 last.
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
  // A single quote cannot stand inside single quotes, so it closes the quoting, adds an escaped
  // quote and opens it again: the 4 characters of it's become 9. The other special characters stay
  // as they are.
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
    // The exact room, terminating zero included: it's needs 9 + 1 = 10 bytes, so 10 must succeed
    // and 9 must give NULL rather than a cut, unbalanced quotation.
    size_t need = strlen(c.out) + 1;
    EXPECT_NE(nullptr, gw_shell_quote(c.in, buf, need));
    EXPECT_EQ(nullptr, gw_shell_quote(c.in, buf, need - 1));
  }
}

TEST(ShellQuote, SurvivesARealShell) {
  // Starts with its own quote and semicolon, so plain wrapping in quotes would end early and run
  // the touch command.
  const char *hostile = "x'; touch /tmp/gw_pwned_$$; echo '";
  // The inner shell command prints the quoted text and test compares it with a second quoted copy;
  // the status is 0 only when both come through equal. Command substitution drops trailing
  // newlines, which this text does not have.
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
    // The parsed value is compared only after acceptance; these cases demand nothing of the output
    // after a refusal.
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
    // The left side is a bool, so the validator has to answer exactly 1 for a good mask; another
    // nonzero value would fail.
    EXPECT_EQ(c.bits >= 0, gw_valid_netmask(c.s, &bits)) << c.s;
    if (c.bits >= 0) { EXPECT_EQ(c.bits, bits) << c.s; }
  }
}

TEST(Validators, MacIfnameInstanceDecimal) {
  EXPECT_TRUE(gw_valid_mac("00:1a:2B:3c:4D:5e"));
  // The fifth text has the right 17 characters with its colons misplaced, so a check of length and
  // character set alone would let it through.
  for (const char *bad : {"00:1a:2b:3c:4d", "00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5g",
                          "00:1a:2b:3c:4d:5e ", "001a:2b:3c:4d:5e:", ""})
    EXPECT_FALSE(gw_valid_mac(bad)) << bad;

  for (const char *ok : {"eth0", "br0", "wl0.1", "ppp_0_8_35", "nas_0_8-35", "veth-lan1"})
    EXPECT_TRUE(gw_valid_ifname(ok)) << ok;
  // The 16-letter name is one too long for Linux, whose 16-byte interface name field includes the
  // zero.
  for (const char *bad : {"", "-eth0", "eth0;ls", "eth 0", "a/b", "..", "abcdefghijklmnop", "$x"})
    EXPECT_FALSE(gw_valid_ifname(bad)) << bad;

  for (const char *ok : {"wan-0", "dnsmasq_dhcps-10", "igmpsnoop_bridge-0", "tr069-0", "x-2147483647"})
    EXPECT_TRUE(gw_valid_instance(ok)) << ok;
  // The number after the hyphen has one spelling, so wan-01 is refused while wan-0 passes. The
  // last name has 34 characters, more than the 32-byte instance field of the process-controller
  // record holds.
  for (const char *bad : {"wan", "wan-", "-0", "wan-01", "wan-0x", "Wan-0", "wan-0;ls",
                          "a-b-0", "0wan-1", "averyveryveryverylongmanagername-1"})
    EXPECT_FALSE(gw_valid_instance(bad)) << bad;

  unsigned long v = 0;
  EXPECT_TRUE(gw_valid_uint("42", 0, 100, &v));
  EXPECT_EQ(42u, v);
  // 101 is just over the limit passed in. The 23-digit number exceeds 64 bits and must be refused,
  // not wrapped into the range.
  for (const char *bad : {"", "-1", "+1", "1a", " 1", "101", "99999999999999999999999"})
    EXPECT_FALSE(gw_valid_uint(bad, 0, 100, nullptr)) << bad;
}

TEST(Validators, PortAndPortRange) {
  struct { const char *s; int ok; } ports[] = {
      {"1", 1}, {"80", 1}, {"65535", 1}, {"0", 0}, {"65536", 0}, {"080", 0}, {"", 0},
      {" 80", 0}, {"80 ", 0}, {"8a", 0}, {"-1", 0}, {"a;b", 0}, {"\x7f", 0}, {"99999999999999999999", 0},
  };
  for (auto &c : ports) EXPECT_EQ(c.ok, gw_valid_port(c.s, nullptr)) << c.s;

  // Either separator is accepted and both ends may be equal. 100000:100001 is in order, so only
  // the port limit can refuse it; 2000:1000 has good ports in the wrong order.
  struct { const char *s; int ok; unsigned long lo, hi; } ranges[] = {
      {"1000:2000", 1, 1000, 2000}, {"1000-2000", 1, 1000, 2000}, {"80:80", 1, 80, 80},
      {"1:65535", 1, 1, 65535},     {"2000:1000", 0, 0, 0},       {"80", 0, 0, 0},
      {"80:", 0, 0, 0},             {":80", 0, 0, 0},             {"1:65536", 0, 0, 0},
      {"0-10", 0, 0, 0},            {"1:2:3", 0, 0, 0},           {"1 :2", 0, 0, 0},
      {"1:2 ", 0, 0, 0},            {"1-2;ls", 0, 0, 0},          {"a;b", 0, 0, 0},
      {"1-\x7f", 0, 0, 0},          {"100000:100001", 0, 0, 0}, {"010:20", 0, 0, 0},
  };
  for (auto &c : ranges) {
    unsigned long lo = 0, hi = 0;
    EXPECT_EQ(c.ok, gw_valid_port_range(c.s, &lo, &hi)) << c.s;
    if (c.ok) {
      EXPECT_EQ(c.lo, lo) << c.s;
      EXPECT_EQ(c.hi, hi) << c.s;
    }
  }
  EXPECT_EQ(0, gw_valid_port_range(nullptr, nullptr, nullptr));
}

TEST(Validators, AddressRange) {
  struct { const char *s; int ok; } cases[] = {
      {"192.168.1.10-192.168.1.20", 1}, {"10.0.0.1-10.0.0.1", 1}, {"0.0.0.0-255.255.255.255", 1},
      {"192.168.1.20-192.168.1.10", 0}, {"192.168.1.10", 0},      {"192.168.1.10-", 0},
      {"-192.168.1.10", 0},             {"1.2.3.4 -1.2.3.5", 0},  {"1.2.3.4-1.2.3.5 ", 0},
      {"1.2.3.4-1.2.3.256", 0},         {"1.2.3.4-1.2.3.5-1.2.3.6", 0}, {"a;b", 0},
      {"1.2.3.4-\x7f", 0},              {"1234.1.1.1-1.1.1.2", 0},
  };
  for (auto &c : cases) EXPECT_EQ(c.ok, gw_valid_addr_range(c.s, nullptr, nullptr)) << c.s;
  unsigned long a = 0, b = 0;
  // The last octet falls from 1 to 0, yet the range is valid: the ends are compared as whole
  // numbers, 0x0A000001 below 0x0A000100, not octet by octet.
  ASSERT_TRUE(gw_valid_addr_range("10.0.0.1-10.0.1.0", &a, &b));
  EXPECT_EQ(0x0A000001u, a);
  EXPECT_EQ(0x0A000100u, b);
}

TEST(Validators, HostName) {
  const std::string label63(63, 'a');
  std::string long_name;  // 4 x 63 + 3 dots = 255 characters
  for (int i = 0; i < 4; i++) long_name += (i ? "." : "") + label63;
  // Three labels with their dots take 192 characters, which leaves 61 for the last one. The table
  // accepts this name and refuses the 255-character one.
  const std::string name253 = long_name.substr(0, 253);  // ends in a full label
  // The inputs are std::string because some are built at run time. label63 + "a.com" starts with a
  // label of 64 characters, one over the limit that label63 + ".com" just meets.
  struct { std::string s; int ok; } cases[] = {
      {"router", 1}, {"acs.example.com", 1}, {"my-host-1.Example.NET", 1}, {"1.2.3.4", 1},
      {label63 + ".com", 1}, {name253, 1}, {"x", 1},
      {"", 0}, {"1.2.3.4 ", 0}, {" host", 0}, {"a;b", 0}, {"a b", 0}, {"\x7f", 0},
      {"host.", 0}, {".host", 0}, {"a..b", 0}, {"-host", 0}, {"host-", 0}, {"a.-b", 0},
      {"a-.b", 0}, {"under_score", 0}, {label63 + "a.com", 0}, {long_name, 0},
      {"host/x", 0}, {"host:80", 0}, {"h\xc3\xa9", 0}, {"$(id)", 0},
  };
  for (auto &c : cases) EXPECT_EQ(c.ok, gw_valid_hostname(c.s.c_str())) << c.s;
  EXPECT_EQ(0, gw_valid_hostname(nullptr));
}

TEST(Validators, HostNameOrAddress) {
  // A text ending in a label of digits is an address or nothing.
  struct { const char *s; int numeric, ok; } cases[] = {
      {"vpn.example.test", 0, 1}, {"192.0.2.7", 1, 1}, {"modem", 0, 1},       {"10.8.0.1x", 0, 1},
      {"999.1.1.1", 1, 0},        {"010.0.0.1", 1, 0}, {"host.123", 1, 0},    {"1.2.3", 1, 0},
      {"12", 1, 0},               {"a.", 0, 0},        {"", 0, 0},            {"a b.1", 1, 0},
  };
  for (auto &c : cases) {
    EXPECT_EQ(c.numeric, gw_numeric_tail(c.s)) << c.s;
    EXPECT_EQ(c.ok, gw_valid_host(c.s)) << c.s;
  }
  EXPECT_EQ(0, gw_valid_host(nullptr));
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted, while control bytes, tab and 0x7f are
// refused.
TEST(Validators, PrintableText) {
  // size is the field's: the text and its terminating zero.
  struct { const char *s; size_t size; int ok; } cases[] = {
      {"", 8, 1}, {"Home Wi-Fi", 32, 1}, {"a;b", 8, 1}, {"caf\xc3\xa9 ~!", 16, 1}, {"1.2.3.4 ", 9, 1},
      {"12345678", 9, 1}, {"123456789", 9, 0}, {"12345678", 8, 0}, {"", 0, 0}, {"\x7f", 8, 0}, {"a\tb", 8, 0},
      {"a\nb", 8, 0}, {"a\rb", 8, 0}, {"\x1b[0m", 8, 0}, {"\x1f", 8, 0},
  };
  for (auto &c : cases) EXPECT_EQ(c.ok, gw_valid_text(c.s, c.size)) << c.s;
  EXPECT_EQ(0, gw_valid_text(nullptr, 8));
  // With the largest possible size the scan has to end at the text's own zero, and adding the size
  // to the pointer would overflow.
  EXPECT_EQ(1, gw_valid_text("no bound", SIZE_MAX));

  // A full field without its zero at the very end of a heap block of its
  // size: refused, and nothing past the block is read (ASan would report).
  for (size_t size : {1, 17, 33, 65}) {
    std::unique_ptr<char[]> field(new char[size]);
    // Fills the whole block, so no zero is found inside the field until the last byte is set
    // below.
    std::memset(field.get(), 'x', size);
    EXPECT_EQ(0, gw_valid_text(field.get(), size)) << size;
    field[size - 1] = '\0';
    EXPECT_EQ(1, gw_valid_text(field.get(), size)) << size;
    field[0] = '\n';  // a control byte, or (size 1) the zero overwritten
    EXPECT_EQ(0, gw_valid_text(field.get(), size)) << size;
  }
}

TEST(Validators, DayList) {
  // Monday is bit 0 and Sunday bit 6, so Mon,Wed,Fri gives 1 + 4 + 16 = 21. The order of the days
  // is free, but a repeated day is refused.
  struct { const char *s; int ok; unsigned mask; } cases[] = {
      {"Mon", 1, 1}, {"Sun", 1, 64}, {"Mon,Wed,Fri", 1, 1 | 4 | 16},
      {"Mon,Tue,Wed,Thu,Fri,Sat,Sun", 1, 127}, {"Sat,Mon", 1, 32 | 1},
      {"", 0, 0}, {"mon", 0, 0}, {"Monday", 0, 0}, {"Mon,", 0, 0}, {",Mon", 0, 0}, {"Mon,,Tue", 0, 0},
      {"Mon, Tue", 0, 0}, {"Mon ", 0, 0}, {"Mon,Mon", 0, 0}, {"Mon;Tue", 0, 0}, {"a;b", 0, 0},
      {"1,2", 0, 0}, {"\x7f", 0, 0}, {"Mo", 0, 0},
  };
  for (auto &c : cases) {
    unsigned mask = 0;
    EXPECT_EQ(c.ok, gw_valid_day_list(c.s, &mask)) << c.s;
    if (c.ok) { EXPECT_EQ(c.mask, mask) << c.s; }
  }
}

TEST(Validators, ClockTime) {
  // The value is minutes since midnight: 23:59 is 23 * 60 + 59 = 1439. Both parts need two digits,
  // so 8:05 fails though its meaning is clear.
  struct { const char *s; int ok; unsigned minutes; } cases[] = {
      {"00:00", 1, 0}, {"23:59", 1, 1439}, {"08:05", 1, 485}, {"12:30", 1, 750},
      {"24:00", 0, 0}, {"12:60", 0, 0}, {"8:05", 0, 0}, {"08:5", 0, 0}, {"0805", 0, 0},
      {"08:05 ", 0, 0}, {" 08:05", 0, 0}, {"08.05", 0, 0}, {"-1:00", 0, 0}, {"a;b", 0, 0},
      {"\x7f", 0, 0}, {"", 0, 0}, {"08:05:00", 0, 0},
  };
  for (auto &c : cases) {
    unsigned m = 0;
    EXPECT_EQ(c.ok, gw_valid_hhmm(c.s, &m)) << c.s;
    if (c.ok) { EXPECT_EQ(c.minutes, m) << c.s; }
  }
}

TEST(Validators, Url) {
  // A port, when its colon is there, must be 1 to 65535; user information is refused, and a query
  // needs a path before it. A percent sign must be followed by two hex digits.
  struct { const char *s; int ok; } cases[] = {
      {"http://acs.example.com", 1},
      {"http://acs.example.com/", 1},
      {"https://10.0.0.1:7547/cwmp", 1},
      {"http://host:8080/a/b.cgi?x=1&y=%2F#top", 1},
      {"ftp://files.example.net/fw/image-1.2.bin", 1},
      {"http://h/p;a=b,c", 1},
      {"http://h/$(id)&x", 1}, // a valid URL, so it is quoted before a shell sees it
      {"tftp://1.2.3.4/cfg", 1},
      {"", 0},
      {"acs.example.com", 0},
      {"http:/host", 0},
      {"http://", 0},
      {"http:///path", 0},
      {"1http://host", 0},
      {"ht tp://host", 0},
      {"http://host:/", 0},
      {"http://host:0/", 0},
      {"http://host:65536/", 0},
      {"http://host:80x/", 0},
      {"http://user:pw@host/", 0},
      {"http://a;b/", 0},
      {"http://host/a b", 0},
      {"http://host/a\tb", 0},
      {"http://host/\x7f", 0},
      {"http://host/\n", 0},
      {"http://1.2.3.4 ", 0},
      {"http://host/%zz", 0},
      {"http://host/%4", 0},
      {"http://host/`id`", 0},
      {"http://host/a|b", 0},
      {"http://host/\"x\"", 0},
      {"http://host/caf\xc3\xa9", 0},
      {"http://host?x", 0},
      {"http://-host/", 0},
  };
  for (auto &c : cases) EXPECT_EQ(c.ok, gw_valid_url(c.s)) << c.s;
  EXPECT_EQ(0, gw_valid_url(nullptr));
}

namespace {

std::string Hex(const unsigned char *d, size_t n) {
  std::string out;
  // Two digits and the zero. Small bytes keep their leading 0, so a 16-byte digest gives 32
  // characters.
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02x", d[i]);
    out += two;
  }
  return out;
}

// Takes the key first, whereas hmac_md5 takes the text first. Lengths come from the strings, so
// zero bytes inside a key or text are hashed too.
std::string HmacHex(const std::string &key, const std::string &text) {
  unsigned char d[16];
  hmac_md5(reinterpret_cast<const unsigned char *>(text.data()), unsigned(text.size()),
           reinterpret_cast<const unsigned char *>(key.data()), unsigned(key.size()), d);
  return Hex(d, sizeof d);
}

}  // namespace

TEST(HmacMd5, KnownAnswers) {
  // The 80-byte keys exceed MD5's 64-byte block, so HMAC hashes them to 16 bytes first; the
  // shorter keys are padded instead.
  const struct {
    std::string key, text, digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"", "", "74e6f7298a9c2d168935f58c001bad88"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.digest, HmacHex(c.key, c.text)) << c.text;
}

// Keys and texts around the block size against Python's hmac module.
TEST(HmacMd5, MatchesPythonHmac) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A fixed seed, advanced by each call of the lambda below, makes a failing pair come back on the
  // next run.
  unsigned seed = 7;
  auto bytes = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += char(rand_r(&seed) & 0xff);
    return s;
  };
  // Key sizes surround the 64-byte block. Text sizes surround MD5's padding of at least 9 bytes:
  // 55 + 9 = 64 still fills a block exactly, 56 spills into another. The two loops give 7 * 7 = 49
  // pairs.
  for (size_t k : {0, 1, 14, 63, 64, 65, 200})
    for (size_t t : {0, 17, 55, 56, 64, 119, 1000}) pairs.emplace_back(bytes(k), bytes(t));
  // The script stands in double quotes on the shell's command line, so it uses only single quotes
  // itself. The comma keeps an empty key and text visible: their line is "," and splits into two
  // empty strings.
  std::string script =
      "import hmac,hashlib,sys\n"
      "for l in sys.stdin.read().split():\n"
      "  k,t=l.split(',')\n"
      "  print(hmac.new(bytes.fromhex(k),bytes.fromhex(t),hashlib.md5).hexdigest())\n";
  std::string in;
  for (const auto &p : pairs)
    in += Hex(reinterpret_cast<const unsigned char *>(p.first.data()), p.first.size()) + "," +
          Hex(reinterpret_cast<const unsigned char *>(p.second.data()), p.second.size()) + "\n";
  // A writable array, since mkstemp puts the real name over the X characters.
  char tmpl[] = "/tmp/gw_hmac_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ssize_t(in.size()), write(fd, in.data(), in.size()));
  close(fd);
  // popen opens one direction only, here the output, so the input comes from the file.
  std::string cmd = "/usr/bin/python3 -c \"" + script + "\" < " + tmpl;
  FILE *f = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, f);
  char line[64];
  // Declared outside the loop because the count is checked after it.
  size_t i = 0;
  for (; fgets(line, sizeof line, f) && i < pairs.size(); i++)
    EXPECT_EQ(std::string(line, 32), HmacHex(pairs[i].first, pairs[i].second)) << i;
  pclose(f);
  unlink(tmpl);
  // Without this the test would pass when python3 fails to start: no lines would arrive and
  // nothing would be compared.
  EXPECT_EQ(pairs.size(), i);
}

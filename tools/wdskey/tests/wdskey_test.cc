// wdskey driven as a program against the recording driver emulation: the
// calls and records it makes for CCMP, TKIP and NONE, the key against
// python's hashlib, refusals and driver failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "toolrun.h"
#include "wl_seam.h"

namespace {

const std::string kWdskey = std::string(GW_BIN_DIR) + "/wdskey";

// Bytes come out in memory order, two lowercase digits each, so 0x0a gives "0a". On a
// little-endian machine Int(1) is therefore "01000000".
std::string Hex(const void *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    unsigned char b = static_cast<const unsigned char *>(p)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}
std::string Int(int v) { return Hex(&v, sizeof v); }  // native order, as the driver takes it

// Derives the expected key outside the tool, so a mistake in wdskey cannot hide in both sides of
// the comparison. Salt and round count must stay equal to those in wdskey.cc. The result has 2 * n
// digits, or is empty if python3 prints nothing.
std::string Pbkdf2(const std::string &pass, int n) {
  auto r = RunProg({"python3", "-c",
                    "import hashlib,sys;print(hashlib.pbkdf2_hmac('sha1',sys.argv[1].encode(),"
                    "b'KOVRANE-PSK-LNK',1024,int(sys.argv[2])).hex())",
                    pass, std::to_string(n)});
  return r.out.substr(0, r.out.find('\n'));
}

// The key record the driver must get.
std::string KeyRecord(const std::string &keyhex, int len, int algo, const std::string &machex) {
  // Offsets are in bytes, two digits each: index at 0, length at 4, key at 8, padded with zeros to
  // 32 bytes and so ending at 40. keyhex must not exceed 64 digits, or the padding count wraps
  // around.
  std::string rec = Int(0) + Int(len) + keyhex + std::string(64 - keyhex.size(), '0');
  // Zeros run from 40 to 112, then the algorithm at 112 and the flags at 116.
  rec += std::string((112 - 40) * 2, '0') + Int(algo) + Int(0);
  // Zeros from 120 to 156, then the six address bytes and two of padding, which makes 164 in all.
  rec += std::string((156 - 120) * 2, '0') + machex + "0000";
  return rec;
}

class Wdskey : public ::testing::Test {
 protected:
  toolrun::TempDir root;
  std::vector<std::string> env;
  void SetUp() override {
    ASSERT_EQ(RunProg({"mkdir", "-p", root.path + "/var/log", root.path + "/var/run"}).status, 0);
    env = {"GW_ROOT=" + root.path};
  }
  std::string Log() { return ReadFile(root.path + "/var/log/wl_ioctl.log"); }
  std::string On(const std::string &ifn) {
    // The value set by 165 is the word read by 164 with bit 0 added, so 1 here means the get
    // answered 0 or 1.
    return ifn + " 133 get 4\n" + ifn + " 164 get 4\n" + ifn + " 165 set 4 " + Int(1) + "\n" +
           ifn + " 20 set 4 " + Int(1) + "\n" + ifn + " 22 set 4 " + Int(0) + "\n" + ifn +
           " 122 set 6 ffffffffffff\n";
  }
};

TEST_F(Wdskey, CcmpAndTkipKeysMatchHashlib) {
  // The first case asks for slot 3, yet KeyRecord expects index 0. In the last, "stray" and "-x"
  // are skipped without taking a value, and "Cfoo" counts as CCMP by its first letter.
  struct Case {
    std::vector<std::string> args;
    std::string pass, ifname, mac;
    bool tkip;
  } cases[] = {
      {{"-i", "wds0.2", "-c", "CCMP", "-k", "3", "-m", "00:12:bf:d0:b9:d0", "-p", "correct horse"},
       "correct horse", "wds0.2", "0012bfd0b9d0", false},
      {{"-c", "TKIP", "-m", "0012BFD0B9D0", "-p", std::string(63, 'z')},
       std::string(63, 'z'), "wds0.1", "0012bfd0b9d0", true},
      // Without -p the configured default passphrase is used.
      {{"-c", "CCMP"}, WDSKEY_DEFAULT_PASSPHRASE, "wds0.1", "ffffffffffff", false},
      {{"stray", "-x", "-c", "Cfoo", "-i", "wds1.1"}, WDSKEY_DEFAULT_PASSPHRASE, "wds1.1",
       "ffffffffffff", false},
  };
  for (const auto &c : cases) {
    unlink((root.path + "/var/log/wl_ioctl.log").c_str());
    std::vector<std::string> argv = {kWdskey};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProg(argv, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A shorter PBKDF2 output is a prefix of a longer one, so the 16-byte CCMP key is the first 32
    // digits of this one.
    std::string key32 = Pbkdf2(c.pass, 32);
    ASSERT_EQ(key32.size(), 64u);
    std::string key = c.tkip ? key32 : key32.substr(0, 32);
    // The whole log is compared, so an extra, missing or reordered call fails too.
    EXPECT_EQ(Log(), On(c.ifname) + c.ifname + " 45 set 164 " +
                         KeyRecord(key, c.tkip ? 32 : 16, c.tkip ? 2 : 4, c.mac) + "\n")
        << c.pass;
    // The passphrase is nowhere in the output or the record of calls.
    EXPECT_EQ((r.out + r.err + Log()).find(c.pass), std::string::npos);
  }
  struct stat st;
  ASSERT_EQ(stat((root.path + "/var/log/wl_ioctl.log").c_str(), &st), 0);
  // The log contains the key in hex, so group and others must have no access.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Wdskey, NoneClearsAndOtherCiphersTouchNothing) {
  auto r = RunProg({kWdskey, "-i", "wds0.1", "-c", "NONE", "-k", "0"}, env);
  EXPECT_EQ(r.status, 0);
  // Switching off reads nothing first, and no key record (45) follows.
  EXPECT_EQ(Log(), "wds0.1 165 set 4 " + Int(0) + "\nwds0.1 20 set 4 " + Int(1) +
                       "\nwds0.1 22 set 4 " + Int(255) + "\nwds0.1 122 set 6 000000000000\n");
  unlink((root.path + "/var/log/wl_ioctl.log").c_str());
  r = RunProg({kWdskey, "-c", "WEP", "-p", "whatever12"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Log(), "");
}

TEST_F(Wdskey, RefusalsReachNoDriver) {
  struct Case {
    std::vector<std::string> args;
    // main returns -1 on a refusal, which the parent sees as 255 because only the low eight bits
    // survive.
    int status;
    std::string out;
  } cases[] = {
      {{}, 0, ""},
      {{"-c", "CCMP", "-p", "1234567"}, 255, "Passphrase should have at least 8 at most 63 chars!\n"},
      {{"-p", std::string(64, 'a'), "-c", "CCMP"}, 255,
       "Passphrase should have at least 8 at most 63 chars!\n"},
      {{"-i", "wds0.1", "-p", "-"}, 255, "Passphrase should have at least 8 at most 63 chars!\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {kWdskey};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProg(argv, env);
    EXPECT_EQ(r.status, c.status);
    if (c.args.empty()) {
      EXPECT_EQ(r.out.rfind("Possible options are:\n\t-i <if>\t\tset interface (default: wds10)\n", 0), 0u);
      EXPECT_NE(r.out.find("-p XXXXXXXX\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    // Arguments are checked before the driver is opened, so even a valid option ahead of the bad
    // one leaves no call.
    EXPECT_EQ(Log(), "");
  }
}

TEST_F(Wdskey, DriverFailures) {
  // A failing get falls back to 0; a failing set ends the switching, and
  // the key is still written.
  WriteFile(root.path + "/var/run/wl_fail", "164 20\n");
  auto r = RunProg({kWdskey, "-c", "CCMP", "-p", "linkpass1"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Couldnt get wpa_auth from wireless driver, using default value = 0\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("BROADCOM: ioctl cmd=164 res=-1\n"), std::string::npos);
  EXPECT_NE(r.out.find("BROADCOM: ioctl cmd=20 res=-1\n"), std::string::npos);
  // perror prefixes its message with the interface name.
  EXPECT_NE(r.err.find("wds0.1: "), std::string::npos);
  std::string key = Pbkdf2("linkpass1", 16);
  // After 20 fails, 22 and 122 are not sent. The key record still follows because main does not
  // look at SetLinkSecurity's result.
  EXPECT_EQ(Log(), "wds0.1 133 get 4\nwds0.1 164 get 4\nwds0.1 165 set 4 " + Int(1) +
                       "\nwds0.1 20 set 4 " + Int(1) + "\nwds0.1 45 set 164 " +
                       KeyRecord(key, 16, 4, "ffffffffffff") + "\n");
}

}  // namespace

namespace {

// Without a device root a development build sees no driver: the call fails
// as the driver's would for a missing interface.
TEST(WdskeyDevice, DriverCallFailsWithoutTheInterface) {
  ASSERT_TRUE(toolrun::EnterOwnNetns());
  const char *saved = getenv("GW_ROOT");
  // Copied because unsetenv may invalidate the pointer from getenv; afterwards saved only tells
  // whether the variable was set.
  std::string keep = saved ? saved : "";
  unsetenv("GW_ROOT");
  const WlOps_s *ops = wl_ops();
  int h = ops->open();
  ASSERT_GE(h, 0);
  int on = 1;
  // Cleared so that ENODEV below can only come from this call.
  errno = 0;
  EXPECT_LT(ops->call(h, "wds9.9", 165, &on, sizeof on, 1), 0);
  EXPECT_EQ(errno, ENODEV);
  ops->close(h);
  if (saved) setenv("GW_ROOT", keep.c_str(), 1);
}

}  // namespace

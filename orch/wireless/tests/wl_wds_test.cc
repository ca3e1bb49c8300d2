// The WDS peer list of wlan.conf: links named by their position, the lines
// around them kept byte for byte, a missing file and a bad peer refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gw/testroot.h"
#include "wl_log_tap.h"
#include "orch.h"
#include "wl_wds.h"

namespace {

// This is a reference, so the clear() in RefusalsInstallNothing empties the tap's own text and
// each case there searches just what it logged itself.
std::string &g_log = wltest::TapLog();

// Tests put a wlan.conf into the root, call WlWDSConfigureInterface through Configure and compare
// the whole file, so a change to any neighbouring line fails as well.
class WlWds : public wltest::LogTapTest {
 protected:
  void SetUp() override {
    LogTapTest::SetUp();
    ASSERT_TRUE(root_.ok());
  }
  std::string Conf() {
    std::ifstream f(root_.path() + "/var/wlan.conf", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the code under test opens it. Earlier contents are replaced.
  void SetConf(const std::string &text) {
    std::ofstream(root_.path() + "/var/wlan.conf", std::ios::binary) << text;
  }
  // Configures a link for mac whose name came from instance number 7.
  int Configure(const char *mac, std::string *name) {
    WirelessWdsPrivate_s wds{};
    // The name set here is what a caller sees when the call leaves it alone, so "wds0.7" coming
    // back means no renaming took place.
    snprintf(wds.ifname, sizeof wds.ifname, "wds0.7");
    snprintf(wds.peer_mac, sizeof wds.peer_mac, "%s", mac);
    int r = WlWDSConfigureInterface(&wds);
    *name = wds.ifname;
    return r;
  }
  // A file that can't be opened reads as an empty string; Args() relies on this to report that no
  // run happened.
  std::string Slurp(const std::string &rel) {
    std::ifstream f(root_.path() + rel, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // GoogleTest builds a new fixture for each test, and MissingFileAndBadPeerWriteNothing counts on
  // /var/wlan.conf being absent at its start.
  gw::TestRoot root_{"wl_wds_test", {"/var/log", "/var/run", "/tmp", "/bin"}};

};

TEST_F(WlWds, PeersJoinOneLineAndNameTheLinks) {
  const std::string head = "wl0_ssid=home\n";
  SetConf(head);
  const char *macs[] = {"00:11:22:33:44:01", "00:11:22:33:44:02", "00:11:22:33:44:03", "00:11:22:33:44:04",
                        "00:11:22:33:44:05"};
  // The first four positions in the list rename the link to their number. The fifth peer is still
  // added to the line but keeps the wds0.7 it came with.
  const char *names[] = {"wds0.1", "wds0.2", "wds0.3", "wds0.4", "wds0.7"};
  // A space follows every address, the last included, so after one peer the line is
  // "wl0_wds=00:11:22:33:44:01 " and the next address can be appended directly. The timeout line
  // stays single, below it.
  std::string list = "wl0_wds=";
  for (int i = 0; i < 5; i++) {
    std::string name;
    ASSERT_EQ(Configure(macs[i], &name), 0);
    EXPECT_EQ(name, names[i]);
    list += std::string(macs[i]) + " ";
    EXPECT_EQ(Conf(), head + list + "\nwl0_wds_timeout=1\n");
  }
  // A link configured again keeps its place and name; the file stays as
  // it was.
  for (const char *again : {"00:11:22:33:44:02", "00:11:22:33:44:04"}) {
    std::string name;
    ASSERT_EQ(Configure(again, &name), 0);
    // Index 16 is the last character of a 17-character address, and the addresses above end in
    // their list position: "00:11:22:33:44:02" gives '2', hence wds0.2.
    EXPECT_EQ(name, std::string("wds0.") + again[16]);
    EXPECT_EQ(Conf(), head + list + "\nwl0_wds_timeout=1\n");
  }
}

TEST_F(WlWds, LinesAfterThePeerListSurvive) {
  // The tail has keys that begin much like wl0_wds, an empty line and no final newline, the places
  // where a line-by-line rewrite would show.
  const std::string tail = "wl0.1_ssid=guest\nwl0.1_key=a b;c\n\nlast line without newline";
  SetConf("a=1\nwl0_wds=00:11:22:33:44:01 \nwl0_wds_timeout=1\n" + tail);
  std::string name;
  ASSERT_EQ(Configure("0a:0b:0c:0d:0e:0f", &name), 0);
  EXPECT_EQ(name, "wds0.2");
  EXPECT_EQ(Conf(), "a=1\nwl0_wds=00:11:22:33:44:01 0a:0b:0c:0d:0e:0f \nwl0_wds_timeout=1\n" + tail);
  // The same peer in capitals is the same link.
  ASSERT_EQ(Configure("0A:0B:0C:0D:0E:0F", &name), 0);
  EXPECT_EQ(name, "wds0.2");
  // The list keeps the spelling stored first; the capitals are neither written over it nor added
  // as a third peer.
  EXPECT_EQ(Conf(), "a=1\nwl0_wds=00:11:22:33:44:01 0a:0b:0c:0d:0e:0f \nwl0_wds_timeout=1\n" + tail);
}

TEST_F(WlWds, MissingFileAndBadPeerWriteNothing) {
  std::string name;
  // This must come before SetConf, while the file doesn't exist yet.
  EXPECT_EQ(Configure("00:11:22:33:44:01", &name), 1);
  EXPECT_EQ(name, "wds0.7");
  EXPECT_NE(g_log.find("3:WlWDSConfigureInterface: Couldn't open file /var/wlan.conf\n"), std::string::npos);
  EXPECT_NE(g_log.find("7:Couldn't open file /var/wlan.conf\n"), std::string::npos);
  SetConf("a=1\n");
  // Only the first is short. The other three have the full 17 characters, so a length check alone
  // would pass them, and the newline in the third would split the wl0_wds line.
  for (const char *bad : {"00:11:22", "00:11:22:33:44:5g", "00:11:22:33:4\n:55", "00-11-22-33-44-55"}) {
    EXPECT_EQ(Configure(bad, &name), 1) << bad;
    EXPECT_EQ(Conf(), "a=1\n");
  }
}

// wdskey, here a stand-in first on PATH that records its arguments one a
// line and exits with $WDSKEY_EXIT.
class WlWdsKey : public WlWds {
 protected:
  void SetUp() override {
    WlWds::SetUp();
    std::string bin = root_.path() + "/bin";
    // printf runs once per argument, so an argument holding spaces stays on one line, and the
    // redirection truncates the file, leaving the latest run.
    std::ofstream(bin + "/wdskey") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$GW_ROOT/tmp/wdskey.args\"\n"
                                      "exit ${WDSKEY_EXIT:-0}\n";
    chmod((bin + "/wdskey").c_str(), 0755);
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    // TearDown needs the old value because PATH belongs to the whole process.
    path_ = getenv("PATH");
    setenv("PATH", (bin + ":" + path_).c_str(), 1);
    snprintf(wds_.ifname, sizeof wds_.ifname, "wds0.1");
    snprintf(wds_.peer_mac, sizeof wds_.peer_mac, "00:1A:2B:3C:4D:5E");
    snprintf(wds_.sec_mode, sizeof wds_.sec_mode, "wpa2");
    // Passed through a shell unquoted, this would split at the space and run "touch x"; the tests
    // look for a file x to detect that.
    snprintf(wds_.wpa.password, sizeof wds_.wpa.password, "pass word;touch x");
    inst_.name = name_;
    inst_.state = INST_RUNNING;
    inst_.private_data = &wds_;
  }
  void TearDown() override {
    setenv("PATH", path_.c_str(), 1);
    unsetenv("WDSKEY_EXIT");
    WlWds::TearDown();
  }
  // The arguments of the last run, one a line; empty when none ran.
  std::string Args() {
    std::string a = Slurp("/tmp/wdskey.args");
    // Removing the record makes each call report only runs since the previous one, which the loops
    // in RefusalsInstallNothing depend on.
    unlink((root_.path() + "/tmp/wdskey.args").c_str());
    return a;
  }
  std::string path_;
  char name_[16] = "wireless_wds-0";
  WirelessWdsPrivate_s wds_{};
  Instance_s inst_{};
};

TEST_F(WlWdsKey, KeyToolGetsAnArgumentVector) {
  ASSERT_EQ(WlWDSStartAuthDaemon(&inst_), 0);
  EXPECT_EQ(Args(), "-i\nwds0.1\n-c\nCCMP\n-k\n0\n-m\n00:1A:2B:3C:4D:5E\n-p\npass word;touch x\n");
  struct stat st;
  EXPECT_NE(stat("x", &st), 0);
  EXPECT_NE(stat((root_.path() + "/x").c_str(), &st), 0);
  EXPECT_EQ(Slurp("/var/exec_cmd.times").find("pass word"), std::string::npos);
  // Stopping runs the tool again on the same key index with cipher NONE, without peer or
  // passphrase.
  EXPECT_EQ(WlStopWDS_WPADaemon(&inst_), 0);
  EXPECT_EQ(Args(), "-i\nwds0.1\n-c\nNONE\n-k\n0\n");
}

TEST_F(WlWdsKey, RefusalsInstallNothing) {
  struct Case {
    const char *mode, *pass, *mac, *exit;
    int ret;
  };
  const Case cases[] = {
      {"wpa3", "password1", "00:1A:2B:3C:4D:5E", "0", 1},     // WlStartWDS_WPADaemon answers 3
      {"wpa", "", "00:1A:2B:3C:4D:5E", "0", 1},               // no passphrase yet
      {"wpa_both", "short", "00:1A:2B:3C:4D:5E", "0", 1},     // too short
      {"wpa", "password1", "00:1A:2B:3C:4D", "0", 1},         // bad peer
      {"wpa", "password1", "00:1A:2B:3C:4D:5E", "1", 1},      // wdskey failed: runs, answers 1
      {"wep", "password1", "00:1A:2B:3C:4D:5E", "0", 0},      // nothing to install
      {"off", "password1", "00:1A:2B:3C:4D:5E", "0", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.pass + "/" + c.mac + "/" + c.exit);
    snprintf(wds_.sec_mode, sizeof wds_.sec_mode, "%s", c.mode);
    snprintf(wds_.wpa.password, sizeof wds_.wpa.password, "%s", c.pass);
    snprintf(wds_.peer_mac, sizeof wds_.peer_mac, "%s", c.mac);
    setenv("WDSKEY_EXIT", c.exit, 1);
    g_log.clear();
    EXPECT_EQ(WlWDSStartAuthDaemon(&inst_), c.ret);
    // In this table the one case that gets as far as running wdskey is the one with exit "1", so
    // arguments are expected there and nowhere else.
    EXPECT_EQ(Args().empty(), std::string(c.exit) == "0");
    if (c.ret) {
      EXPECT_NE(g_log.find("3:wireless_wds-0: Discarding WlWDSStartAuthDaemon, failed to set Wpa over WDS\n"),
                std::string::npos);
    }
  }
  // 63 characters are the longest passphrase; 64 are refused before wdskey runs.
  for (size_t n : {63u, 64u}) {
    SCOPED_TRACE(n);
    snprintf(wds_.sec_mode, sizeof wds_.sec_mode, "wpa2");
    snprintf(wds_.wpa.password, sizeof wds_.wpa.password, "%s", std::string(n, 'p').c_str());
    snprintf(wds_.peer_mac, sizeof wds_.peer_mac, "00:1A:2B:3C:4D:5E");
    setenv("WDSKEY_EXIT", "0", 1);
    EXPECT_EQ(WlWDSStartAuthDaemon(&inst_), n == 63 ? 0 : 1);
    std::string args = Args();
    EXPECT_EQ(args.empty(), n == 64);
    if (n == 63) {
      // The newline after the 63 letters shows that the argument ends there and was not cut short.
      EXPECT_NE(args.find("-p\n" + std::string(63, 'p') + "\n"), std::string::npos) << args;
    }
  }
  snprintf(wds_.sec_mode, sizeof wds_.sec_mode, "wpa3");
  testing::internal::CaptureStdout();
  // Called directly, the function gives its own code 3; through WlWDSStartAuthDaemon the same mode
  // came back as 1 in the first case above.
  EXPECT_EQ(WlStartWDS_WPADaemon(&inst_), 3);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid Encryption for WDS links = wpa3, terminating\n");
  inst_.state = INST_STOPPING;
  EXPECT_EQ(WlWDSStartAuthDaemon(&inst_), 1);
}

// The real wdskey over the recording driver emulation: the key it installs
// for the peer is the one derived from the exact passphrase.
TEST_F(WlWdsKey, RealKeyToolGetsTheExactPassphrase) {
  // Built from the saved PATH, so the recording script's directory is no longer searched.
  setenv("PATH", (std::string(GW_BIN_DIR) + ":" + path_).c_str(), 1);
  ASSERT_EQ(WlStartWDS_WPADaemon(&inst_), 0);
  std::string key;
  // The expected key is computed independently in Python; 32 hex digits are the first 16 of the 32
  // derived bytes.
  if (FILE *p = popen("/usr/bin/python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1',"
                      "b'pass word;touch x',b'KOVRANE-PSK-LNK',1024,32).hex()[:32])\"",
                      "r")) {
    char buf[128] = "";
    if (fgets(buf, sizeof buf, p)) key.assign(buf, strcspn(buf, "\n"));
    pclose(p);
  }
  // If Python gave no output, key would be empty and the find below would match any record.
  ASSERT_EQ(key.size(), 32u);
  std::string log = Slurp("/var/log/wl_ioctl.log");
  size_t at = log.find("wds0.1 45 set 164 ");
  ASSERT_NE(at, std::string::npos) << log;
  // Cutting at the line end makes the key and the peer address prove themselves in the same
  // record.
  std::string rec = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(rec.find(key), std::string::npos) << rec;
  EXPECT_NE(rec.find("001a2b3c4d5e"), std::string::npos) << rec;
  struct stat st;
  EXPECT_NE(stat((root_.path() + "/x").c_str(), &st), 0);
}

}  // namespace

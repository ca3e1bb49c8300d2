// Flash storage library on an emulated device root: checksums against
// coreutils cksum, configuration area and ASD archive layouts, the store
// sequence and its recovery, the flash lock against util-linux flock, NAND
// bad blocks, partition look-up, board data and the flash tools.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "gw/be.h"
#include "gw/testtime.h"
#include "nvs.h"
#include "nvs_internal.h"
#include "testroot.h"

namespace {

uint32_t CoreutilsCksum(const std::string &file) {
  RunResult r = RunProg({"cksum", file});
  EXPECT_EQ(0, r.status);
  return (uint32_t)strtoul(r.out.c_str(), nullptr, 10);
}

class Nvs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string Part(int n) { return ReadFile(root_.path("/flash/mtd" + std::to_string(n) + ".img")); }
  TestRoot root_;
};

TEST_F(Nvs, CalcCksumMatchesCoreutils) {
  EXPECT_EQ(930766865u, CalcCksum("123456789", 9));
  EXPECT_EQ(4294967295u, CalcCksum("", 0));
  std::mt19937 rng(7);
  std::string file = root_.path("/tmp/ck");
  std::vector<size_t> sizes = {0, 1, 255, 256, 4095, 65535, 65536, 65537, 70000};
  sizes.push_back(rng() % 70001);
  sizes.push_back(rng() % 70001);
  for (size_t n : sizes) {
    std::string data(n, 0);
    for (auto &c : data) c = (char)rng();
    WriteFile(file, data);
    EXPECT_EQ(CoreutilsCksum(file), CalcCksum(data.data(), n)) << n << " bytes";
  }
}

TEST_F(Nvs, ConfigAreaLayoutAndLoad) {
  ASSERT_EQ(19, ConfigStoreBuffer("abc", 3));
  std::string img = Part(0).substr(0, 19);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(img.data());
  WriteFile(root_.path("/tmp/abc"), "abc");
  WriteFile(root_.path("/tmp/hdr"), img.substr(0, 12));
  EXPECT_EQ(0xBADC0DE0u, gw_get_be32(p));
  EXPECT_EQ(3u, gw_get_be32(p + 4));
  EXPECT_EQ(CoreutilsCksum(root_.path("/tmp/abc")), gw_get_be32(p + 8));
  EXPECT_EQ(CoreutilsCksum(root_.path("/tmp/hdr")), gw_get_be32(p + 12));
  EXPECT_EQ("abc", img.substr(16));
  std::string out = root_.path("/tmp/config.xml");
  ASSERT_EQ(0, ConfigLoad(out.c_str()));
  EXPECT_EQ("abc", ReadFile(out));
  EXPECT_NE(0, access(root_.path("/var/asd/config.bkp").c_str(), F_OK));

  // One bit of the stored body flipped: refused by its checksum, and no
  // file is written.
  std::string flipped = Part(0);
  flipped[17] ^= 0x08;
  WriteFile(root_.path("/flash/mtd0.img"), flipped);
  unlink(out.c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(13, ConfigLoad(out.c_str()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("CFG CRC Mismatch"));
  EXPECT_NE(0, access(out.c_str(), F_OK));

  // Erased area: the header no longer matches.
  ASSERT_EQ(16, ConfigErase());
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, ConfigLoad(out.c_str()));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("Header Mismatch! Couldnt find CFG in Flash 0"));

  // Files: empty stores 16 bytes, cannot be mapped; missing cannot be examined.
  EXPECT_EQ(16, ConfigStoreBuffer("", 0));
  std::string empty = root_.path("/tmp/empty");
  WriteFile(empty, "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(18, ConfigStore(empty.c_str()));
  EXPECT_EQ(17, ConfigStore(root_.path("/tmp/none").c_str()));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("-ConfigStore() called"));
  EXPECT_NE(std::string::npos, log.find("-ConfigStore() finished in "));
}

TEST_F(Nvs, InterruptedStoreIsRecoveredAtLoad) {
  ASSERT_EQ(19, ConfigStoreBuffer("old", 3));
  // The configuration write fails: the partition has gone from /proc/mtd.
  std::string mtd = ReadFile(root_.path("/proc/mtd"));
  std::string cut = mtd;
  cut.erase(cut.find("mtd0:"), cut.find('\n', cut.find("mtd0:")) + 1 - cut.find("mtd0:"));
  WriteFile(root_.path("/proc/mtd"), cut);
  EXPECT_EQ(-1, ConfigStoreBuffer("new!", 4));
  WriteFile(root_.path("/proc/mtd"), mtd);
  std::string out = root_.path("/tmp/c.xml");
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, ConfigLoad(out.c_str()));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("Restoring Config from ASD"));
  EXPECT_EQ("new!", ReadFile(out));
  // The backup left the archive again.
  unlink(root_.path("/var/asd/config.bkp").c_str());
  ASSERT_EQ(0, ASDLoad());
  EXPECT_NE(0, access(root_.path("/var/asd/config.bkp").c_str(), F_OK));
}

TEST_F(Nvs, AsdArchiveLayoutAndRoundTrip) {
  WriteFile(root_.path("/var/asd/a"), "x");
  WriteFile(root_.path("/var/asd/b"), "");
  mkdir(root_.path("/var/asd/d").c_str(), 0755);
  std::string longname(40, 'n');
  ASSERT_EQ(81, ASDStore());
  std::string img = Part(1);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(img.data());
  EXPECT_EQ(0xBADC0DE0u, gw_get_be32(p));
  EXPECT_EQ(81u, gw_get_be32(p + 4));
  EXPECT_EQ(2u, gw_get_be16(p + 10));
  EXPECT_EQ(CalcCksum(p + 20, 81), gw_get_be32(p + 12));
  EXPECT_EQ(CalcCksum(p, 16), gw_get_be32(p + 16));

  unlink(root_.path("/var/asd/a").c_str());
  unlink(root_.path("/var/asd/b").c_str());
  WriteFile(root_.path("/var/asd/" + longname), "long");
  ASSERT_EQ(0, ASDLoad());
  EXPECT_EQ("x", ReadFile(root_.path("/var/asd/a")));
  EXPECT_EQ(0, access(root_.path("/var/asd/b").c_str(), F_OK));

  ASSERT_EQ(3 * 40 + 1 + 4, ASDStore());
  unlink(root_.path("/var/asd/" + longname).c_str());
  ASSERT_EQ(0, ASDLoad());
  EXPECT_EQ("long", ReadFile(root_.path("/var/asd/" + longname.substr(0, 36))));
}

// Temporary files of an extraction that a crash left behind are never
// packed (they would eat the archive's room) and go at the next load.
TEST_F(Nvs, AsdLeavesExtractionLeftoversOut) {
  WriteFile(root_.path("/var/asd/a"), "x");
  WriteFile(root_.path("/var/asd/.asd.Ab3xYz"), std::string(65000, 't'));
  WriteFile(root_.path("/var/asd/.asd.mine"), "k");  // not such a name
  ASSERT_EQ(41 + 41, ASDStore());
  WriteFile(root_.path("/var/asd/.asd.Q1w2E3"), "left");
  ASSERT_EQ(0, ASDLoad());
  EXPECT_EQ(".asd.mine\na\n", RunProg({"ls", "-A", root_.path("/var/asd")}).out);
}

TEST_F(Nvs, AsdSkipsUnreadableFilesAndFailedExtractions) {
  // A sysfs file claims 4096 bytes but reads far fewer: it is left out
  // instead of being packed with undefined bytes.
  WriteFile(root_.path("/var/asd/a"), "x");
  const char *sysfile = "/sys/devices/system/cpu/online";
  if (access(sysfile, R_OK) == 0) {
    ASSERT_EQ(0, symlink(sysfile, root_.path("/var/asd/short").c_str()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(41, ASDStore());
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("read in AddFile unsuccessful"));
    unlink(root_.path("/var/asd/short").c_str());
  }
  // An entry that cannot be put in place (a directory holds its name) is
  // skipped without leaving a temporary file; the others are extracted.
  WriteFile(root_.path("/var/asd/b"), "y");
  ASSERT_EQ(82, ASDStore());
  unlink(root_.path("/var/asd/a").c_str());
  unlink(root_.path("/var/asd/b").c_str());
  ASSERT_EQ(0, mkdir(root_.path("/var/asd/a").c_str(), 0755));
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, ASDLoad());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ("y", ReadFile(root_.path("/var/asd/b")));
  RunResult ls = RunProg({"ls", "-A", root_.path("/var/asd")});
  EXPECT_EQ("a\nb\n", ls.out);

  // A write that fails (a file size limit, as on a full disk) keeps the
  // file that was there and leaves no temporary file; the others come out.
  WriteFile(root_.path("/var/asd/big"), std::string(8192, 'b'));
  ASSERT_EQ(41 + 40 + 8192, ASDStore());
  WriteFile(root_.path("/var/asd/big"), "old");
  WriteFile(root_.path("/var/asd/b"), "z");
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
  struct rlimit small = {4096, old.rlim_max};
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  testing::internal::CaptureStderr();
  int loaded = ASDLoad();
  testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(0, loaded);
  EXPECT_EQ("old", ReadFile(root_.path("/var/asd/big")));
  EXPECT_EQ("y", ReadFile(root_.path("/var/asd/b")));
  EXPECT_EQ("a\nb\nbig\n", RunProg({"ls", "-A", root_.path("/var/asd")}).out);
}

TEST_F(Nvs, AsdSizeLimit) {
  // 65515 bytes of entry data make 65535 with the header: stored.
  WriteFile(root_.path("/var/asd/big"), std::string(65515 - 40, 'z'));
  ASSERT_EQ(65515, ASDStore());
  std::string before = Part(1);
  WriteFile(root_.path("/var/asd/big"), std::string(65515 - 40 + 1, 'z'));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, ASDStore());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStdout().find("ASD data still too big, not saved."));
  EXPECT_TRUE(before == Part(1));

  // A store whose flash write fails reports it and the old archive still
  // loads.
  WriteFile(root_.path("/var/asd/big"), "new");
  WriteFile(root_.path("/flash/mtd1.img.fail"), "0\n");
  testing::internal::CaptureStderr();
  EXPECT_GT(0, ASDStore());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(before == Part(1));
  unlink(root_.path("/flash/mtd1.img.fail").c_str());
  unlink(root_.path("/var/asd/big").c_str());
  ASSERT_EQ(0, ASDLoad());
  EXPECT_EQ(65515u - 40, ReadFile(root_.path("/var/asd/big")).size());
}

// The room told for a configuration is exactly what a store keeps beside
// the other files of /var/asd; a backup left behind does not count, and a
// full archive leaves none.
TEST_F(Nvs, ConfigStoreRoomIsWhatAStoreKeeps) {
  EXPECT_EQ(65535 - 20 - 40 - 16, ConfigStoreRoom());
  WriteFile(root_.path("/var/asd/other"), std::string(1000, 'o'));
  WriteFile(root_.path("/var/asd/config.bkp"), std::string(3000, 'b'));
  const long room = ConfigStoreRoom();
  ASSERT_EQ(65535 - 20 - 40 - 16 - 1040, room);
  std::string config(room, 'c');
  testing::internal::CaptureStdout();
  EXPECT_EQ(16 + room, ConfigStoreBuffer(config.data(), (unsigned)room));
  config += 'c';
  EXPECT_EQ(-1, ConfigStoreBuffer(config.data(), (unsigned)config.size()));
  testing::internal::GetCapturedStdout();
  WriteFile(root_.path("/var/asd/other"), std::string(65535 - 20 - 40 - 16, 'o'));
  EXPECT_EQ(0, ConfigStoreRoom());
}

// Writes an archive of (name bytes, data) entries, optionally with a wrong
// data checksum.
void WriteArchive(const std::vector<std::pair<std::string, std::string>> &entries,
                  bool bad_cksum = false) {
  std::string data;
  for (const auto &e : entries) {
    char head[40] = {0};
    memcpy(head, e.first.data(), e.first.size() < 36 ? e.first.size() : 36);
    gw_put_be32(head + 36, (uint32_t)e.second.size());
    data.append(head, 40);
    data += e.second;
  }
  uint8_t h[20] = {0};
  gw_put_be32(h, 0xBADC0DE0u);
  gw_put_be32(h + 4, (uint32_t)data.size());
  gw_put_be16(h + 10, (uint16_t)entries.size());
  gw_put_be32(h + 12, CalcCksum(data.data(), data.size()) ^ (bad_cksum ? 1 : 0));
  gw_put_be32(h + 16, CalcCksum(h, 16));
  std::string img(reinterpret_cast<char *>(h), 20);
  img += data;
  ASSERT_EQ((int)img.size(), NVSASDWrite(img.data(), 0, (unsigned)img.size()));
}

TEST_F(Nvs, AsdLoadRefusesUnsafeNamesAndBadChecksums) {
  WriteArchive({{"../escape", "1"}, {"sub/x", "2"}, {"..", "3"}, {"ok", "4"}, {"a..b", "5"}});
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, ASDLoad());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("4", ReadFile(root_.path("/var/asd/ok")));
  EXPECT_EQ("5", ReadFile(root_.path("/var/asd/a..b")));
  EXPECT_NE(0, access(root_.path("/var/escape").c_str(), F_OK));
  EXPECT_NE(0, access(root_.path("/var/asd/sub").c_str(), F_OK));

  unlink(root_.path("/var/asd/ok").c_str());
  WriteArchive({{"ok", "4"}}, true);
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, ASDLoad());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("ASD CSum Mismatch"));
  EXPECT_NE(0, access(root_.path("/var/asd/ok").c_str(), F_OK));

  // An entry running past the data fails the extraction.
  WriteArchive({{"ok", "4"}});
  std::string img = Part(1);
  uint8_t h[20];
  memcpy(h, img.data(), 20);
  gw_put_be16(h + 10, 2);
  gw_put_be32(h + 16, CalcCksum(h, 16));
  ASSERT_EQ(20, NVSASDWrite(h, 0, 20));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, ASDLoad());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Length error"));
}

TEST_F(Nvs, StoreWaitsForFlockHolder) {
  std::string lock = root_.path("/var/run/flash.lock");
  std::string held = root_.path("/var/run/held"), done = root_.path("/var/run/done");
  WriteFile(lock, "");
  // The holder marks when it holds the lock and, half a second later, that
  // it is about to let go; on a loaded machine both may take their time.
  pid_t pid;
  const char *argv[] = {"flock", lock.c_str(), "sh", "-c", ": >\"$1\"; sleep 0.5; : >\"$2\"", "sh",
                        held.c_str(), done.c_str(), nullptr};
  ASSERT_EQ(0, posix_spawnp(&pid, "flock", nullptr, nullptr, const_cast<char **>(argv), environ));
  ASSERT_TRUE(gw::WaitUntil([&] { return access(held.c_str(), F_OK) == 0; }, 10000, 2));
  ASSERT_EQ(19, ConfigStoreBuffer("abc", 3));
  // The store could only finish after the holder let go.
  EXPECT_EQ(0, access(done.c_str(), F_OK));
  int st;
  EXPECT_EQ(pid, waitpid(pid, &st, 0));
}

TEST_F(Nvs, PartitionLookup) {
  char path[MTD_PATH_LEN];
  ASSERT_EQ(0, MtdName2DevicePath("Config", path));
  EXPECT_STREQ("/dev/mtdblock0", path);
  // A device that cannot be opened gives the lock back: a second reader
  // (the same process, another lock descriptor) is not blocked.
  unlink(root_.path("/dev/mtdblock0").c_str());
  char buf[4];
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, NVSConfigRead(buf, 0, 4));
  EXPECT_EQ(-1, NVSConfigRead(buf, 0, 4));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("MtdRead():"));
  std::string mtd = root_.path("/proc/mtd");
  WriteFile(mtd, "dev:    size   erasesize  name\n"
                 "mtd4: 00020000 00010000 \"BootloaderConfig\"\n"
                 "mtd7: 00040000 00010000 \"Config\"\n");
  ASSERT_EQ(0, MtdName2DevicePath("Config", path));
  EXPECT_STREQ("/dev/mtdblock7", path);
  struct Case {
    const char *text;
    int result;
  } cases[] = {
      {"mtd11: 00010000 00010000 \"ASD\"\n", -6},
      {"mtd1 00010000 00010000 \"ASD\"\n", -4},
      {"xxx1: 00010000 00010000 \"ASD\"\n", -3},
      {"mtd: 00010000 00010000 \"ASD\"\n", -5},
      {"mtd1: 00010000 00010000 \"ASDX\"\n", -2},
  };
  for (const auto &c : cases) {
    WriteFile(mtd, std::string("dev:    size   erasesize  name\n") + c.text);
    EXPECT_EQ(c.result, MtdName2DevicePath("ASD", path)) << c.text;
  }
}

TEST_F(Nvs, BoardDataAndFlashType) {
  char *v = BSDGet("PRODUCT_ID");
  EXPECT_STREQ("Qor8163", v);
  free(v);
  testing::internal::CaptureStderr();
  v = BSDGet("NO_SUCH_VAR");
  EXPECT_STREQ("", v);
  free(v);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("getenv(NO_SUCH_VAR); failed"));
  EXPECT_EQ(0, GetBootFlashType());
  struct stat st;
  ASSERT_EQ(0, stat(root_.path("/dev/bootenv").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A name too long for the request record is refused, not cut to another.
  std::string name(511, 'N');
  ASSERT_EQ(0, RunProg({Bin("env_test"), NVSEnvAccessCode(), "setenv", name, "v"}, root_.env())
                   .status);
  v = BSDGet(name.c_str());
  EXPECT_STREQ("v", v);
  free(v);
  testing::internal::CaptureStderr();
  v = BSDGet((name + "X").c_str());
  EXPECT_STREQ("", v);
  free(v);
  testing::internal::GetCapturedStderr();

  // Without the boot environment the type is unknown: reads go on, writes
  // are refused rather than guessed.
  nvs_flash_type_forget();
  rename(root_.path("/dev/bootenv").c_str(), root_.path("/dev/bootenv.off").c_str());
  char buf[16];
  testing::internal::CaptureStderr();
  EXPECT_EQ(16, NVSConfigRead(buf, 0, 16));
  EXPECT_EQ(-1, ConfigErase());
  testing::internal::GetCapturedStderr();
  rename(root_.path("/dev/bootenv.off").c_str(), root_.path("/dev/bootenv").c_str());
  EXPECT_EQ(16, ConfigErase());
}

TEST_F(Nvs, DeviceNodeCopyReachesSameFlash) {
  ASSERT_EQ(0, MtdCopyDeviceNodes());
  EXPECT_EQ(-1, MtdCopyDeviceNodes());
  char *v = envgetenv("SERIAL_NUMBER");
  ASSERT_TRUE(v);
  EXPECT_STREQ("QM8163000001", v);
  free(v);
  std::string pre = ReadFile(root_.path("/var/dev/mtd3")).substr(0, 4);
  ASSERT_EQ(4, NVSFlashAllWrite("ABCD", 0, 4));
  EXPECT_EQ("ABCD", ReadFile(root_.path("/var/dev/mtdblock3")).substr(0, 4));
  EXPECT_NE(pre, "ABCD");
}

TEST_F(Nvs, FlashDumpRoundTrip) {
  std::string file = root_.path("/tmp/dump");
  ASSERT_EQ(10, NVSFlashAllWrite("0123456789", 70000, 10));
  testing::internal::CaptureStdout();
  int dumped = NVSFlashDump(file.c_str(), 131072);
  std::string said = testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, dumped);
  EXPECT_NE(std::string::npos, said.find("read 65536 of FlashSize: 131072"));
  std::string dump = ReadFile(file);
  ASSERT_EQ(131072u, dump.size());
  EXPECT_EQ("0123456789", dump.substr(70000, 10));
  dump.replace(100, 3, "xyz");
  WriteFile(file, dump);
  testing::internal::CaptureStdout();
  int undumped = NVSFlashUnDump(file.c_str(), 131072);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, undumped);
  EXPECT_EQ("xyz", Part(3).substr(100, 3));
}

TEST_F(Nvs, FlashToolAndEnvTool) {
  ASSERT_EQ(19, ConfigStoreBuffer("abc", 3));
  WriteFile(root_.path("/var/asd/leases"), "lease");
  auto env = root_.env();
  EXPECT_EQ(0, RunProg({Bin("nvs"), "-o", "write", "-t", "asd"}, env).status);
  EXPECT_EQ(0, RunProg({Bin("nvs"), "-o", "erase", "-t", "cfg", "-r", "yes"}, env).status);
  EXPECT_EQ(std::string(16, '\0'), Part(0).substr(0, 16));
  unlink(root_.path("/var/asd/leases").c_str());
  ASSERT_EQ(0, ASDLoad());
  EXPECT_EQ("lease", ReadFile(root_.path("/var/asd/leases")));
  EXPECT_EQ(0, RunProg({Bin("nvs"), "-o", "erase", "-t", "asd"}, env).status);
  EXPECT_EQ(std::string(20, '\0'), Part(1).substr(0, 20));
  EXPECT_EQ(2, RunProg({Bin("nvs"), "-o", "format"}, env).status);

  const std::string code = NVSEnvAccessCode();
  EXPECT_EQ(14u, code.size());
  EXPECT_EQ(2, RunProg({Bin("env_test"), "wrong-code-xyz", "saveenv"}, env).status);
  EXPECT_EQ(0, RunProg({Bin("env_test"), code, "setenv", "bootdelay", "3"}, env).status);
  EXPECT_EQ(0, RunProg({Bin("env_test"), code, "setenv", "PRODUCT_CLASS", "a", "b"}, env).status);
  EXPECT_EQ(0, RunProg({Bin("env_test"), code, "saveenv"}, env).status);
  // Saved to flash: a fresh driver state reads it back from the slots.
  WriteFile(root_.path("/flash/bootenv.mem"), "");
  RunResult r = RunProg({Bin("env_test"), code, "get", "PRODUCT_CLASS"}, env);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("a b\n", r.out);
  EXPECT_EQ("3\n", RunProg({Bin("env_test"), code, "get", "bootdelay"}, env).out);
  EXPECT_EQ(1, RunProg({Bin("env_test"), code, "get", "missing"}, env).status);

  // Only letters, digits and '_' make a name that is stored.
  for (const char *name : {"a;touch M", "$(x)", "a b", "tab\tname", "nl\n", "caf\xc3\xa9", "a=b",
                           "-x", "", "a\x01"}) {
    RunResult set = RunProg({Bin("env_test"), code, "setenv", name, "v"}, env);
    EXPECT_EQ(2, set.status) << name;
    EXPECT_NE(std::string::npos, set.err.find("refused variable name")) << name;
  }
  EXPECT_EQ(0, RunProg({Bin("env_test"), code, "saveenv"}, env).status);
  WriteFile(root_.path("/flash/bootenv.mem"), "");
  RunResult all = RunProg({"strings", root_.path("/flash/mtd2.img")});
  EXPECT_EQ(std::string::npos, all.out.find("touch")) << all.out;
  EXPECT_EQ(std::string::npos, all.out.find("$(x)")) << all.out;
  EXPECT_EQ(0, RunProg({Bin("env_test"), code, "setenv", "Boot_Delay2", "1"}, env).status);
}

class NandNvs : public ::testing::Test {
 protected:
  NandNvs() : root_("nand") {}
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string Image() { return ReadFile(root_.path("/flash/mtd0.img")); }
  TestRoot root_;
};

const size_t kBlock = 131072;

TEST_F(NandNvs, DataPastBadBlockLandsInNextBlockAndReadsBack) {
  char path[MTD_PATH_LEN];
  ASSERT_EQ(0, MtdName2DevicePath("Config", path));
  EXPECT_STREQ("/dev/mtd0", path);
  // Small-page NAND, so that a configuration spans several erase blocks.
  const size_t es = 16384;
  WriteFile(root_.path("/flash/geometry"), "nand 16384 512 16\n");
  WriteFile(root_.path("/flash/mtd0.img.bad"), "0x4000\n");
  std::string cfg(es + 5000, 0);
  std::mt19937 rng(3);
  for (auto &c : cfg) c = (char)('a' + rng() % 26);
  testing::internal::CaptureStderr();
  int stored = ConfigStoreBuffer(cfg.data(), (unsigned)cfg.size());
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ((int)cfg.size() + 16, stored);
  EXPECT_NE(std::string::npos, said.find("Bad block at 4000 from 4000 will be skipped"));
  std::string img = Image();
  EXPECT_EQ(std::string(es, '\xFF'), img.substr(es, es));  // the bad block is untouched
  EXPECT_EQ(cfg.substr(es - 16, 5016), img.substr(2 * es, 5016));
  EXPECT_EQ(std::string(100, '\xFF'), img.substr(2 * es + 5016, 100));  // last page padded
  std::string out = root_.path("/tmp/cfg");
  ASSERT_EQ(0, ConfigLoad(out.c_str()));
  EXPECT_TRUE(cfg == ReadFile(out));
}

TEST_F(NandNvs, UnalignedWriteKeepsTheRestOfItsBlock) {
  ASSERT_EQ(19, ConfigStoreBuffer("abc", 3));
  std::string data(100, 'Q');
  ASSERT_EQ(100, NVSConfigWrite(data.data(), 20, 100));
  std::string img = Image();
  EXPECT_EQ("abc", img.substr(16, 3));
  EXPECT_EQ(data, img.substr(20, 100));
  char back[100];
  ASSERT_EQ(100, NVSConfigRead(back, 20, 100));
  EXPECT_EQ(data, std::string(back, 100));
}

TEST_F(NandNvs, FailingBlockIsRetiredAndSkipped) {
  WriteFile(root_.path("/flash/mtd0.img.fail"), "0\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(19, ConfigStoreBuffer("abc", 3));
  testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, ReadFile(root_.path("/flash/mtd0.img.bad")).find("0x0"));
  EXPECT_EQ("abc", Image().substr(kBlock + 16, 3));
  std::string out = root_.path("/tmp/cfg");
  ASSERT_EQ(0, ConfigLoad(out.c_str()));
  EXPECT_EQ("abc", ReadFile(out));
}

TEST_F(NandNvs, UnknownGeometryIsRefused) {
  WriteFile(root_.path("/flash/geometry"), "nand 262144 4096 128\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, ConfigErase());
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("Unknown flash (not normal NAND)"));
}

}  // namespace

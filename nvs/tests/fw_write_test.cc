// The firmware writer on an emulated device root (NOR and NAND): sections
// land in their areas, the boot variables switch only after every section,
// unsound images and areas too small leave flash untouched, NAND bad blocks
// never spill into the next area, a second upgrade works, and install
// scripts reach env_test as argument vectors.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bootenv_ioctl.h"
#include "flash_dev.h"
#include "fwimage.h"
#include "gtest/gtest.h"
#include "gw/be.h"
#include "nvs.h"
#include "testroot.h"

namespace {

// Areas of scripts/mkroot: first byte and size.
struct Area {
  uint32_t addr, size;
};
const Area kUboot{0x0, 0x20000}, kConfig{0x20000, 0x20000}, kBsd{0x40000, 0x20000},
    kAsd{0x60000, 0x20000},
    kKernel{0x80000, 0x100000}, kKernel2{0x180000, 0x100000}, kRootfs{0x280000, 0x580000};

std::string Rand(std::mt19937 &rng, size_t n) {
  std::string s(n, 0);
  for (auto &c : s) c = (char)rng();
  return s;
}

std::string Image(const std::vector<std::pair<uint32_t, std::string>> &secs) {
  std::string hdr(FW_HEADER_LEN, 0), body;
  gw_put_be32(&hdr[0], FW_IMAGE_MAGIC);
  for (int i = 0; i < FW_SLOTS; i++) gw_put_be32(&hdr[8 + 16 * i], FW_SLOT_EMPTY);
  for (const auto &s : secs) {
    char *p = &hdr[8 + 16 * s.first];
    gw_put_be32(p, s.first);
    gw_put_be32(p + 4, body.size());
    gw_put_be32(p + 8, s.second.size());
    gw_put_be32(p + 12, fw_crc32(0, s.second.data(), s.second.size()));
    body += s.second;
  }
  return hdr + body;
}

// Runs the writer with its chatter captured.
int Upgrade(const std::string &img, std::string *said = nullptr) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  int r = NVSFWUpgrade(img.data(), img.size());
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  if (said) *said = out + err;
  return r;
}

class FwWrite : public ::testing::TestWithParam<const char *> {
 protected:
  FwWrite() : root_(GetParam()) {}
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string Flash() { return ReadFile(root_.path("/flash/mtd3.img")); }
  std::string At(const Area &a, size_t n) { return ReadFileAt(root_.path("/flash/mtd3.img"), a.addr, n); }
  std::string Var(const char *name) {
    char *v = BSDGet(name);
    std::string s = v;
    free(v);
    return s;
  }
  void SetVar(const std::string &name, const std::string &value) {
    RunResult r = RunProg({Bin("env_test"), NVSEnvAccessCode(), "setenv", name, value},
                          root_.env());
    ASSERT_EQ(0, r.status) << r.err;
  }
  bool nand() const { return std::string(GetParam()) == "nand"; }
  TestRoot root_;
};

TEST_P(FwWrite, SectionsLandAndKernelsAlternate) {
  std::mt19937 rng(1);
  std::string kernel = Rand(rng, 300000), rootfs = Rand(rng, 1064), bsd = Rand(rng, 4000),
              cfg = Rand(rng, 3000), boot = Rand(rng, 70000), asd = Rand(rng, 999);
  std::string img =
      Image({{0, boot}, {1, rootfs}, {2, kernel}, {3, cfg}, {4, asd}, {5, bsd}, {8, "r1"}});
  std::string said;
  ASSERT_EQ(0, Upgrade(img, &said)) << said;
  EXPECT_EQ(kernel, At(kKernel2, kernel.size()));
  EXPECT_EQ(rootfs.substr(64), At(kRootfs, 1000));
  EXPECT_EQ(bsd, At(kBsd, bsd.size()));
  EXPECT_EQ(asd, At(kAsd, asd.size()));
  EXPECT_EQ(cfg, At(kConfig, cfg.size()));
  EXPECT_EQ(boot, At(kUboot, boot.size()));
  EXPECT_EQ(std::string(1000, '\xff'), At(kKernel, 1000));  // the other kernel area untouched
  EXPECT_EQ("0x000493E0", Var("f_kernel2_size"));
  EXPECT_EQ("", Var("f_kernel_size"));
  EXPECT_EQ("1", Var("f_image_num"));
  EXPECT_EQ("success", Var("boot_flag"));
  // The rootfs goes last of all sections, the variables after it.
  EXPECT_LT(said.find("section: kernel2 written"), said.find("section: rootfs written"));

  // A second upgrade in the same boot: the device copies exist already.
  std::string kernel2 = Rand(rng, 5000);
  ASSERT_EQ(0, Upgrade(Image({{2, kernel2}}), &said)) << said;
  EXPECT_EQ(kernel2, At(kKernel, kernel2.size()));
  EXPECT_EQ(kernel, At(kKernel2, kernel.size()));
  EXPECT_EQ("0x00001388", Var("f_kernel_size"));
  EXPECT_EQ("0", Var("f_image_num"));

  // Only the reserved types: nothing written, success.
  std::string before = Flash();
  ASSERT_EQ(0, Upgrade(Image({{8, "a"}, {9, "b"}})));
  EXPECT_TRUE(before == Flash());
}

TEST_P(FwWrite, UnsoundImagesChangeNothing) {
  std::mt19937 rng(2);
  const std::string kernel = Rand(rng, 20000);
  std::string good = Image({{2, kernel}, {1, Rand(rng, 9000)}});
  const size_t slot1 = 8 + 16 * 1;
  struct Case {
    const char *what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"one section's crc", FW_HEADER_LEN + 20000 + 5, 0},  // a data byte, changed below
      {"rootfs past the end", slot1 + 8, 9001},
      {"offset wrapping around", slot1 + 4, 0xFFFFFFFFu},
      {"magic", 0, 0x41A71E50},
  };
  const std::string flash = Flash(), env = ReadFile(root_.path("/flash/mtd2.img"));
  for (const auto &c : cases) {
    std::string bad = good;
    if (c.at >= FW_HEADER_LEN)
      bad[c.at] ^= 0x40;
    else
      gw_put_be32(&bad[c.at], c.value);
    EXPECT_EQ(-1, Upgrade(bad)) << c.what;
    EXPECT_TRUE(flash == Flash()) << c.what;
    EXPECT_EQ(env, ReadFile(root_.path("/flash/mtd2.img"))) << c.what;
    EXPECT_EQ("", Var("boot_flag")) << c.what;
  }
  EXPECT_EQ(-1, Upgrade(good.substr(0, 100)));
  EXPECT_TRUE(flash == Flash());

  // A slot naming another type is an unused slot: the rest is written.
  std::string other = good;
  gw_put_be32(&other[slot1], 3);
  ASSERT_EQ(0, Upgrade(other));
  EXPECT_EQ(kernel, At(kKernel2, kernel.size()));
  EXPECT_TRUE(flash.substr(kRootfs.addr) == Flash().substr(kRootfs.addr));
}

TEST_P(FwWrite, AreaTooSmallAndVariablesLast) {
  std::mt19937 rng(3);
  // f_rootfs 0x280000..0x7FFFFF holds 0x580000 bytes; one more is refused.
  std::string fits = Rand(rng, 0x580000 + 64);
  std::string over = fits + "x";
  const std::string flash = Flash();
  EXPECT_EQ(-2, Upgrade(Image({{1, over}})));
  EXPECT_TRUE(flash == Flash());

  // The kernel is written first, but the failing rootfs keeps the boot
  // loader on the old kernel.
  std::string kernel = Rand(rng, 4000);
  EXPECT_EQ(-2, Upgrade(Image({{2, kernel}, {1, over}})));
  EXPECT_EQ(kernel, At(kKernel2, kernel.size()));
  EXPECT_EQ("", Var("f_image_num"));
  EXPECT_EQ("", Var("f_kernel2_size"));
  EXPECT_EQ("", Var("boot_flag"));

  ASSERT_EQ(0, Upgrade(Image({{2, kernel}, {1, fits}})));
  EXPECT_EQ(fits.substr(64), At(kRootfs, fits.size() - 64));
  EXPECT_EQ("1", Var("f_image_num"));
}

TEST_P(FwWrite, BootVariableThatCannotBeSetFails) {
  // Fill the environment until no variable fits any more.
  int fd = flash_dev_open("/dev/bootenv", O_RDWR);
  ASSERT_GE(fd, 0);
  for (size_t len : {400u, 40u, 4u}) {
    for (int i = 0;; i++) {
      EnvIoctl_s rec = {};
      snprintf(rec.name, sizeof rec.name, "fill%zu_%d", len, i);
      memset(rec.value, 'v', len);
      if (flash_dev_ioctl(fd, ENV_SETENV, &rec) != 0) break;
    }
  }
  flash_dev_close(fd);
  std::string said;
  EXPECT_EQ(-2, Upgrade(Image({{2, "a kernel"}}), &said));
  EXPECT_NE(std::string::npos, said.find("envsetenv() failed")) << said;
  EXPECT_EQ("", Var("boot_flag"));
}

TEST_P(FwWrite, InstallScriptsReachEnvTestAsArguments) {
  // env_test is found through PATH: a recorder in front of the real one.
  std::string fake = root_.path("/tmp/fakebin"), log = root_.path("/tmp/argv.log");
  mkdir(fake.c_str(), 0755);
  WriteFile(fake + "/env_test", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> \"" + log +
                                    "\"; done\necho >> \"" + log + "\"\nexec \"" +
                                    Bin("env_test") + "\" \"$@\"\n");
  chmod((fake + "/env_test").c_str(), 0755);
  std::string old_path = getenv("PATH");
  setenv("PATH", (fake + ":" + old_path).c_str(), 1);

  auto mkscript = [&](const std::string &name, const std::string &text) {
    std::string src = root_.path("/tmp/" + name + ".txt"), out = root_.path("/tmp/" + name);
    WriteFile(src, text);
    RunResult r = RunProg({"mkimage", "-A", "mips", "-O", "linux", "-T", "script", "-C", "none",
                           "-n", name, "-d", src, out});
    EXPECT_EQ(0, r.status) << r.err;
    return ReadFile(out);
  };
  std::string pre = mkscript("pre", "setenv bootdelay 3\nx\nsetenv msg \"a b; c\"\nsaveenv\n");
  std::string post = mkscript("post", "setenv semi x\\;y\nsetenv a b; reboot\nsetenv late 1\n");
  std::string said;
  ASSERT_EQ(0, Upgrade(Image({{6, pre}, {2, "kernel"}, {7, post}}), &said)) << said;
  std::string code = NVSEnvAccessCode();
  EXPECT_EQ("[" + code + "][setenv][bootdelay][3]\n[" + code + "][setenv][msg][a b; c]\n[" + code +
                "][saveenv]\n[" + code + "][setenv][semi][x;y]\n",
            ReadFile(log));
  EXPECT_EQ("3", Var("bootdelay"));
  EXPECT_EQ("a b; c", Var("msg"));
  EXPECT_EQ("", Var("late"));  // the refused line stopped the script
  EXPECT_NE(std::string::npos, said.find("execution of \"setenv a b; reboot\" failed"));
  EXPECT_EQ(std::string::npos, said.find(code)) << "the access code is never printed";

  // Lines outside the two accepted forms never reach env_test.
  unlink(log.c_str());
  testing::internal::CaptureStderr();
  for (const char *line : {"reboot", "setenv a$(id) 1", "setenv a \"b\" c\"", "run x; saveenv",
                           "setenv a `reboot`;", "saveenv now", "setenv  a b"})
    EXPECT_EQ(-11, RunEnvScriptLine(line)) << line;
  testing::internal::GetCapturedStderr();
  EXPECT_EQ("", ReadFile(log));

  // Script images that fail their checks run nothing.
  std::string bad = pre;
  bad[70] ^= 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(-4, RunInstallScript((const uint8_t *)bad.data(), bad.size()));
  std::string badhead = pre;
  badhead[40] ^= 1;  // inside the image name
  EXPECT_EQ(-3, RunInstallScript((const uint8_t *)badhead.data(), badhead.size()));
  EXPECT_EQ(-4, RunInstallScript((const uint8_t *)pre.data(), pre.size() - 1));
  EXPECT_EQ(-1, RunInstallScript((const uint8_t *)pre.data(), 63));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ("", ReadFile(log));

  // The access code is a setting: env_test and the writer both follow it.
  WriteFile(root_.path("/etc/env_access_code"), "Other-Code-123\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, RunEnvScriptLine("setenv bootdelay 5"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ("[Other-Code-123][setenv][bootdelay][5]\n", ReadFile(log));
  EXPECT_EQ("5", Var("bootdelay"));
  EXPECT_EQ(2, RunProg({Bin("env_test"), code, "saveenv"}, root_.env()).status);
  WriteFile(root_.path("/etc/env_access_code"), "short\n");
  EXPECT_EQ(2, RunProg({Bin("env_test"), code, "saveenv"}, root_.env()).status);
  EXPECT_EQ(2, RunProg({Bin("env_test"), "short", "saveenv"}, root_.env()).status);
  setenv("PATH", old_path.c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Flash, FwWrite, ::testing::Values("nor", "nand"));

// NAND bad blocks inside an area: skipped while the data fits, refused when
// they leave too little room, and a block that fails while written never
// pushes data into the next area.
TEST(FwWriteNand, BadBlocksStayInsideTheArea) {
  TestRoot root("nand");
  ASSERT_TRUE(root.ok());
  const uint32_t es = 0x20000;
  std::mt19937 rng(4);
  std::string seven = Rand(rng, 7 * es - 100);  // kernel2 holds eight blocks
  std::string bad = root.path("/flash/mtd3.img.bad"), fail = root.path("/flash/mtd3.img.fail");
  auto flash = [&] { return ReadFile(root.path("/flash/mtd3.img")); };

  WriteFile(bad, "0x1A0000\n");  // the second block of kernel2
  ASSERT_EQ(0, Upgrade(Image({{2, seven}})));
  std::string f = flash();
  EXPECT_EQ(seven.substr(0, es), f.substr(kKernel2.addr, es));
  EXPECT_EQ(seven.substr(es), f.substr(kKernel2.addr + 2 * es, seven.size() - es));
  EXPECT_EQ(std::string(100, '\xff'), f.substr(kKernel2.addr + 8 * es - 100, 100));

  // Two bad blocks: seven blocks of data no longer fit (f_image_num is 1
  // now, so the kernel goes to "kernel"; mark two of its blocks).
  WriteFile(bad, "0x80000\n0x120000\n");
  f = flash();
  EXPECT_EQ(-2, Upgrade(Image({{2, seven}})));
  EXPECT_TRUE(f == flash());

  // A block that fails when written (and erased) is found only while
  // writing: the write ends there and the next area stays as it was.
  WriteFile(bad, "");
  WriteFile(fail, "0x100000\n");
  std::string eight = Rand(rng, 8 * es - 10);
  std::string said;
  EXPECT_EQ(-2, Upgrade(Image({{2, eight}}), &said));
  EXPECT_NE(std::string::npos, said.find("Data was only partially written")) << said;
  EXPECT_TRUE(f.substr(kKernel2.addr) == flash().substr(kKernel2.addr));
  char *v = BSDGet("f_image_num");
  EXPECT_STREQ("1", v);
  free(v);
  // The failed block is marked, so every reader maps around it as the
  // writer did.
  EXPECT_EQ("0x100000\n", ReadFile(bad));
}

// A NOR kernel write that fails (here only once the block device flushes
// it) fails the upgrade: the boot variables keep the old kernel.
TEST(FwWriteNor, FailedWriteKeepsBootVariables) {
  TestRoot root("nor");
  ASSERT_TRUE(root.ok());
  WriteFile(root.path("/flash/mtd3.img.fail"), "0x190000\n");  // inside kernel2
  std::mt19937 rng(5);
  std::string said;
  EXPECT_EQ(-2, Upgrade(Image({{2, Rand(rng, 0x20000)}}), &said)) << said;
  for (const char *name : {"f_image_num", "f_kernel2_size", "boot_flag"}) {
    char *v = BSDGet(name);
    EXPECT_STREQ("", v) << name;
    free(v);
  }
}

}  // namespace

// Power failing at any point of a configuration save, an archive store, the
// repair of an interrupted save and a boot-environment save, on NOR and NAND:
// after the restart the last good configuration and boot variables read
// back, and a cut archive is refused whole.
#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bootenv_core.h"
#include "bootenv_ioctl.h"
#include "flash_dev.h"
#include "gtest/gtest.h"
#include "nvs.h"
#include "testroot.h"

namespace {

std::string Text(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto &c : s) c = (char)('a' + rng() % 26);
  return s;
}

// Runs f with the library's chatter captured (and dropped).
template <typename F>
auto Quiet(F f) -> decltype(f()) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = f();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return r;
}

class PowerCut : public ::testing::TestWithParam<const char *> {
 protected:
  PowerCut() : root_(std::string(GetParam()).substr(0, std::string(GetParam()).find('-'))), cuts_(root_) {}
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  // The stored configuration, or its load code in angle brackets.
  std::string Load() {
    std::string out = root_.path("/tmp/cfg.out");
    unlink(out.c_str());
    int r = Quiet([&] { return ConfigLoad(out.c_str()); });
    return r == 0 ? ReadFile(out) : "<" + std::to_string(r) + ">";
  }
  std::vector<std::string> AsdFiles() {
    RunResult ls = RunProg({"ls", "-A", root_.path("/var/asd")});
    std::vector<std::string> v;
    std::string name;
    for (char c : ls.out) {
      if (c != '\n') {
        name += c;
        continue;
      }
      v.push_back(name);
      name.clear();
    }
    return v;
  }
  TestRoot root_;
  PowerCuts cuts_;
};

using ConfigCut = PowerCut;

TEST_P(ConfigCut, SaveKeepsLastGoodConfiguration) {
  const std::string old_cfg = Text(1, 3000), new_cfg = Text(2, 5000);
  WriteFile(root_.path("/var/asd/leases"), "lease");
  ASSERT_EQ((int)old_cfg.size() + 16, Quiet([&] { return ConfigStoreBuffer(old_cfg.data(), 3000); }));
  cuts_.Keep();
  auto save = [&] { return ConfigStoreBuffer(new_cfg.data(), (unsigned)new_cfg.size()); };
  auto changes = cuts_.Trace([&] { EXPECT_EQ((int)new_cfg.size() + 16, Quiet(save)); });
  // The backup goes into the archive, then the area is written, then the
  // archive is written again without the backup.
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ("mtd1.img", changes.front().image);
  EXPECT_EQ("mtd1.img", changes.back().image);
  for (uint64_t at : cuts_.Points(changes)) {
    cuts_.Restore();
    cuts_.Cut(at);
    EXPECT_GT(0, Quiet(save)) << "cut at " << at;
    cuts_.Reboot();
    std::string got = Load();
    EXPECT_TRUE(got == old_cfg || got == new_cfg) << "cut at " << at << ": " << got.substr(0, 20);
    EXPECT_TRUE(got == Load()) << "cut at " << at;  // the repair holds
  }
}

// Another program's store of the archive never reaches the configuration
// area; a cut archive is refused whole, so no file of it replaces the one
// in place, and nothing half-written is left behind.
TEST_P(ConfigCut, ArchiveStoreIsAllOrNothing) {
  ASSERT_EQ(19, Quiet([] { return ConfigStoreBuffer("cfg", 3); }));
  WriteFile(root_.path("/var/asd/a"), "a1");
  WriteFile(root_.path("/var/asd/b"), "b1");
  ASSERT_LT(0, Quiet(ASDStore));
  WriteFile(root_.path("/var/asd/a"), Text(3, 3000));
  WriteFile(root_.path("/var/asd/c"), "c2");
  cuts_.Keep();
  auto changes = cuts_.Trace([&] { EXPECT_LT(0, Quiet(ASDStore)); });
  ASSERT_FALSE(changes.empty());
  for (const FlashChange &c : changes) EXPECT_EQ("mtd1.img", c.image);
  for (uint64_t at : cuts_.Points(changes)) {
    cuts_.Restore();
    cuts_.Cut(at);
    EXPECT_GT(0, Quiet(ASDStore)) << "cut at " << at;
    cuts_.Reboot();
    WriteFile(root_.path("/var/asd/a"), "in place");
    if (Quiet(ASDLoad) == 0) {
      // Only a whole archive loads: the old one or the new one.
      std::string a = ReadFile(root_.path("/var/asd/a"));
      bool fresh = a == Text(3, 3000);
      EXPECT_TRUE(fresh || a == "a1") << "cut at " << at;
      EXPECT_EQ("b1", ReadFile(root_.path("/var/asd/b"))) << "cut at " << at;
      EXPECT_EQ(fresh ? "c2" : "", ReadFile(root_.path("/var/asd/c"))) << "cut at " << at;
    } else {
      EXPECT_EQ((std::vector<std::string>{"a"}), AsdFiles()) << "cut at " << at;
      EXPECT_EQ("in place", ReadFile(root_.path("/var/asd/a"))) << "cut at " << at;
    }
    unlink(root_.path("/var/asd/a").c_str());
    EXPECT_EQ("cfg", Load()) << "cut at " << at;
  }
}

// A save cut after its backup reached the archive is repaired at the next
// load; a cut during that repair leaves the backup to repair it again.
TEST_P(ConfigCut, RepairOfInterruptedSave) {
  ASSERT_EQ(19, Quiet([] { return ConfigStoreBuffer("old", 3); }));
  // The area cannot be found: the save stops after archiving its backup.
  const std::string mtd = ReadFile(root_.path("/proc/mtd"));
  std::string hidden = mtd;
  hidden.replace(hidden.find("\"Config\""), 8, "\"Hidden\"");
  WriteFile(root_.path("/proc/mtd"), hidden);
  const std::string new_cfg = Text(4, 4000);
  EXPECT_GT(0, Quiet([&] { return ConfigStoreBuffer(new_cfg.data(), (unsigned)new_cfg.size()); }));
  WriteFile(root_.path("/proc/mtd"), mtd);
  cuts_.Reboot();
  cuts_.Keep();
  auto changes = cuts_.Trace([&] { EXPECT_EQ(new_cfg, Load()); });
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ("mtd0.img", changes.front().image);
  for (uint64_t at : cuts_.Points(changes)) {
    cuts_.Restore();
    cuts_.Cut(at);
    Load();
    cuts_.Reboot();
    EXPECT_TRUE(new_cfg == Load()) << "cut at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Flash, ConfigCut, ::testing::Values("nor", "nand"));

using EnvCut = PowerCut;

std::string Var(const char *name) {
  char *v = BSDGet(name);
  std::string s = v;
  free(v);
  return s;
}

// ENV_SETENV of each pair, then ENV_SAVEENV, as env_test does it.
void SetAndSave(const std::vector<std::pair<std::string, std::string>> &vars) {
  int fd = flash_dev_open("/dev/bootenv", O_RDWR);
  ASSERT_GE(fd, 0);
  for (const auto &v : vars) {
    EnvIoctl_s rec = {};
    snprintf(rec.name, sizeof rec.name, "%s", v.first.c_str());
    snprintf(rec.value, sizeof rec.value, "%s", v.second.c_str());
    EXPECT_EQ(0, flash_dev_ioctl(fd, ENV_SETENV, &rec));
  }
  flash_dev_ioctl(fd, ENV_SAVEENV, nullptr);
  flash_dev_close(fd);
}

TEST_P(EnvCut, SaveKeepsLastGoodBootVariables) {
  const std::string env = root_.path("/flash/mtd2.img");
  const uint64_t es = std::string(GetParam()) == "nor" ? 65536 : 131072;
  if (std::string(GetParam()) == "nand-bad0") {
    // The first block of the environment's partition is bad: written anew,
    // the two copies go to two different good blocks.
    WriteFile(env + ".bad", "0x0\n");
    RunResult r = RunProg({Bin("mkbootenv"), root_.path("/flash/bootenv.txt")}, root_.env());
    ASSERT_EQ(0, r.status) << r.err;
    std::string img = ReadFile(env);
    long rev1 = -1, rev2 = -1;
    EXPECT_TRUE(bootenv_slot_check((const uint8_t *)&img[es], BOOTENV_SIZE_DEFAULT, &rev1));
    EXPECT_TRUE(bootenv_slot_check((const uint8_t *)&img[2 * es], BOOTENV_SIZE_DEFAULT, &rev2));
    EXPECT_EQ(1, rev2 - rev1);
  }
  SetAndSave({{"A", "old"}});
  cuts_.Reboot();
  ASSERT_EQ("old", Var("A"));
  cuts_.Keep();
  const std::vector<std::pair<std::string, std::string>> change = {{"A", "new"}, {"B", "new too"}};
  auto changes = cuts_.Trace([&] { SetAndSave(change); });
  // Two saves, each erasing and writing one copy.
  ASSERT_GE(changes.size(), 4u);
  for (uint64_t at : cuts_.Points(changes)) {
    cuts_.Restore();
    cuts_.Cut(at);
    Quiet([&] {
      SetAndSave(change);
      return 0;
    });
    cuts_.Reboot();
    std::string a = Quiet([] { return Var("A"); });
    EXPECT_TRUE(a == "old" || a == "new") << "cut at " << at << ": " << a;
    EXPECT_EQ(a == "new" ? "new too" : "", Quiet([] { return Var("B"); })) << "cut at " << at;
    EXPECT_EQ("Qor8163", Quiet([] { return Var("PRODUCT_ID"); })) << "cut at " << at;
    EXPECT_EQ("QM8163000001", Quiet([] { return Var("SERIAL_NUMBER"); })) << "cut at " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(Flash, EnvCut, ::testing::Values("nor", "nand", "nand-bad0"));

}  // namespace

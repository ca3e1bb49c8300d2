// wipegate against an emulated device root: the factory_defaults cases,
// a missing variable and a failing erase.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "nvs.h"
#include "testroot.h"

namespace {

std::string Code() { return NVSEnvAccessCode(); }

// A device root whose boot environment holds these NAME=VALUE lines.
std::unique_ptr<TestRoot> RootWith(const std::string &lines) {
  char tmpl[] = "/tmp/wipegate_env.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  WriteFile(tmpl, lines);
  auto root = std::make_unique<TestRoot>("nor", tmpl);
  unlink(tmpl);
  return root;
}

struct Case {
  const char *value;  // nullptr: the variable is missing
  int status;
  const char *says;
  bool erased;
  const char *after;  // factory_defaults afterwards ("" missing)
};

TEST(Wipegate, FactoryDefaultsCases) {
  const Case cases[] = {
      {"1", 0, "wipegate: config needs to be reset", true, "0"},
      {"01", 0, "wipegate: config needs to be reset", true, "0"},
      {"0", 0, "wipegate: config reset is not necessary", false, "0"},
      {"2", 0, "wipegate: config reset is not necessary", false, "2"},
      {nullptr, 255, "wipegate: ioctl(ENV_GETENV) failed", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    std::string envfile = "PRODUCT_ID=Qor8163\n";
    if (c.value) envfile += std::string("factory_defaults=") + c.value + "\n";
    auto made = RootWith(envfile);
    TestRoot &root = *made;
    ASSERT_TRUE(root.ok());
    ASSERT_EQ(19, ConfigStoreBuffer("abc", 3));
    std::string before = ReadFile(root.path("/flash/mtd0.img"));

    RunResult r = RunProg({Bin("wipegate")}, root.env());
    EXPECT_EQ(c.status, r.status);
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
    std::string after = ReadFile(root.path("/flash/mtd0.img"));
    if (c.erased)
      EXPECT_EQ(std::string(16, '\0'), after.substr(0, 16));
    else
      EXPECT_TRUE(before == after);
    // Read back through a fresh driver state, i.e. from the saved slots.
    WriteFile(root.path("/flash/bootenv.mem"), "");
    RunResult g = RunProg({Bin("env_test"), Code(), "get", "factory_defaults"}, root.env());
    EXPECT_EQ(c.after[0] ? std::string(c.after) + "\n" : "", g.out);
  }
}

TEST(Wipegate, FailedEraseKeepsTheRequest) {
  auto made = RootWith("factory_defaults=1\n");
  TestRoot &root = *made;
  ASSERT_TRUE(root.ok());
  // The configuration partition cannot be written.
  WriteFile(root.path("/flash/mtd0.img.fail"), "0\n");
  RunResult r = RunProg({Bin("wipegate")}, root.env());
  EXPECT_EQ(255, r.status);
  WriteFile(root.path("/flash/bootenv.mem"), "");
  EXPECT_EQ("1\n", RunProg({Bin("env_test"), Code(), "get", "factory_defaults"}, root.env()).out);
  // The next boot, with working flash, does the reset.
  unlink(root.path("/flash/mtd0.img.fail").c_str());
  EXPECT_EQ(0, RunProg({Bin("wipegate")}, root.env()).status);
  EXPECT_EQ("0\n", RunProg({Bin("env_test"), Code(), "get", "factory_defaults"}, root.env()).out);
}

// A save cut after its backup reached the archive: the reset must not be
// undone by the next start writing that backup back. Other archived files
// stay.
TEST(Wipegate, InterruptedSaveLeavesNothingToRestore) {
  auto made = RootWith("factory_defaults=1\n");
  TestRoot &root = *made;
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(19, ConfigStoreBuffer("old", 3));
  WriteFile(root.path("/var/asd/leases"), "lease");
  // The area cannot be written: the backup stays in the archive.
  WriteFile(root.path("/flash/mtd0.img.fail"), "0\n");
  testing::internal::CaptureStderr();
  EXPECT_GT(0, ConfigStoreBuffer("new", 3));
  testing::internal::GetCapturedStderr();
  unlink(root.path("/flash/mtd0.img.fail").c_str());
  RunProg({"rm", "-f", root.path("/var/asd/config.bkp"), root.path("/var/asd/leases")});

  RunResult r = RunProg({Bin("wipegate")}, root.env());
  EXPECT_EQ(0, r.status) << r.out;
  testing::internal::CaptureStdout();
  EXPECT_NE(0, ConfigLoad(root.path("/tmp/cfg.out").c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ("", ReadFile(root.path("/tmp/cfg.out")));
  EXPECT_EQ("lease", ReadFile(root.path("/var/asd/leases")));
}

}  // namespace

// imagesync on an emulated flash: boot variables through the emulated boot
// environment (checked with env_test), the copy on the whole-flash image.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "fwimage.h"
#include "imagesync.h"
#include "nvs.h"
#include "testroot.h"

namespace {

const unsigned long kSector = 65536;
const unsigned long kArea1 = 0x100000, kArea2 = 0x300000;  // FlashAll offsets

void NoDetach() {}
void NoWait(unsigned) {}
const ImagesyncOps_s kQuick = {NoDetach, NoWait};

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + seed * 17 + i / 4099) & 0xff);
  return s;
}

class Flash {
 public:
  // vars: extra boot-environment lines; the areas are 2 MiB each.
  explicit Flash(const std::string &vars, const char *type = "nor") {
    char t[] = "/tmp/imgsyncenvXXXXXX";
    int fd = mkstemp(t);
    close(fd);
    envfile_ = t;
    WriteFile(envfile_,
              "PRODUCT_ID=Qor8163\nf_kernel_addr=0xB8100000\nf_kernel_end=0xB82FFFFF\n"
              "f_kernel2_addr=0x00300000\nf_kernel2_end=0x004FFFFF\n" +
                  vars);
    root_ = std::make_unique<TestRoot>(type, envfile_);
  }
  ~Flash() { unlink(envfile_.c_str()); }
  bool ok() const { return root_->ok(); }
  std::string image() const { return root_->path("/flash/mtd3.img"); }
  std::string path(const std::string &abs) const { return root_->path(abs); }
  void Put(unsigned long off, const std::string &data) {
    std::fstream f(image(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((std::streamoff)off);
    f.write(data.data(), (std::streamsize)data.size());
  }
  std::string Get(unsigned long off, size_t n) const { return ReadFileAt(image(), off, n); }
  std::string Var(const std::string &name) const {
    RunResult r = RunProg({Bin("env_test"), NVSEnvAccessCode(), "get", name}, root_->env());
    std::string v = r.out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return r.status == 0 ? v : "<unset>";
  }
  void Drop(const std::string &name) {
    RunProg({Bin("env_test"), NVSEnvAccessCode(), "setenv", name}, root_->env());
    RunProg({Bin("env_test"), NVSEnvAccessCode(), "saveenv"}, root_->env());
  }
  void SetVar(const std::string &name, const std::string &value) {
    RunProg({Bin("env_test"), NVSEnvAccessCode(), "setenv", name, value}, root_->env());
    RunProg({Bin("env_test"), NVSEnvAccessCode(), "saveenv"}, root_->env());
  }

 private:
  std::string envfile_;
  std::unique_ptr<TestRoot> root_;
};

struct SyncRun {
  int status;
  std::string out, err;
};

SyncRun Sync() {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int r = imagesync_run(&kQuick);
  fflush(stdout);
  fflush(stderr);
  SyncRun run{r, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return run;
}

}  // namespace

// Direction by f_image_num bit 0, the length in whole sectors, and the size
// variable written only after a copy.
TEST(Imagesync, CopiesTheNewerAreaOverTheOlder) {
  struct Case {
    const char *vars;
    unsigned long from, to;
    size_t len;
    const char *size_var, *size_text;
  } cases[] = {
      {"f_kernel_size=0x00020010\nf_kernel2_size=0x00010000\n", kArea1, kArea2, 0x20010,
       "f_kernel2_size", "0x00020010"},
      {"f_image_num=1\nf_kernel_size=0x10\nf_kernel2_size=0x00010001\n", kArea2, kArea1, 0x10001,
       "f_kernel_size", "0x00010001"},
      {"f_image_num=2\nf_kernel_size=30000\nf_kernel2_size=0x1\n", kArea1, kArea2, 0x30000,
       "f_kernel2_size", "30000"},
  };
  for (const Case &c : cases) {
    Flash flash(c.vars);
    ASSERT_TRUE(flash.ok());
    size_t whole = (c.len + kSector - 1) / kSector * kSector;
    const std::string newer = Pattern(whole + kSector, 1), older = Pattern(whole + kSector, 2);
    flash.Put(c.from, newer);
    flash.Put(c.to, older);

    SyncRun r = Sync();
    EXPECT_EQ(r.status, 0) << c.vars << r.out << r.err;
    // A missing f_image_num is reported and counts as 0.
    bool numbered = strstr(c.vars, "f_image_num") != nullptr;
    EXPECT_EQ(r.out, std::string("imagesync : boot success confirmed\nimagesync : fw copy start\n") +
                         (numbered ? "" : "imagesync: ioctl(ENV_GETENV) failed\n"));
    EXPECT_NE(r.err.find("compare failed, copy the firmware..\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(whole / kSector) + " blocks\n"), std::string::npos) << r.err;
    // Whole sectors copied, the sector after them untouched.
    EXPECT_TRUE(flash.Get(c.to, whole) == newer.substr(0, whole)) << c.vars;
    EXPECT_TRUE(flash.Get(c.to + whole, kSector) == older.substr(whole, kSector)) << c.vars;
    EXPECT_EQ(flash.Var(c.size_var), c.size_text);
    EXPECT_EQ(flash.Var("boot_flag"), "success");

    // Once more: identical, and nothing is written. Bytes past the length,
    // even inside its last sector, are not compared.
    flash.SetVar(c.size_var, "0x5");
    const std::string past(1, (char)~newer[c.len]);
    flash.Put(c.to + c.len, past);
    r = Sync();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("firmware's are identical, no need to copy.\n"), std::string::npos) << r.err;
    EXPECT_EQ(flash.Var(c.size_var), "0x5");
    EXPECT_EQ(flash.Get(c.to + c.len, 1), past);
  }
}

// Refusals leave the flash as it was and end with 255 from the program.
TEST(Imagesync, RefusesUnalignedAndOversizedCopies) {
  struct Case {
    const char *vars, *message;
  } cases[] = {
      {"f_kernel_size=0x20000\nf_kernel2_addr=0x00300100\n", "dst_addr is not at sector boundary\n"},
      {"f_kernel_size=0x20000\nf_kernel_addr=0xB8108000\n", "src_addr is not at sector boundary\n"},
      // One byte more than the 2 MiB destination area holds.
      {"f_kernel_size=0x00200001\n", "is beyond the destination area"},
      // No end variable: bounded by the flash itself.
      {"f_image_num=1\nf_kernel2_size=0x00700001\n", "is beyond the destination area"},
      {"f_kernel_size=zz\n", ""},
      {"f_kernel2_size=0x10000\n", "ioctl(ENV_GETENV) failed"},  // f_kernel_size missing
  };
  for (const Case &c : cases) {
    Flash flash(c.vars);
    ASSERT_TRUE(flash.ok());
    flash.Drop("f_kernel_end");
    flash.Put(kArea1, Pattern(0x30000, 1));
    const std::string before = ReadFile(flash.image());
    SyncRun r = Sync();
    EXPECT_EQ(r.status, -1) << c.vars;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.vars << r.out << r.err;
    EXPECT_NE(r.out.find("copy_firmware() failed\n"), std::string::npos);
    EXPECT_TRUE(ReadFile(flash.image()) == before) << c.vars;
    EXPECT_EQ(flash.Var("boot_flag"), "success");  // confirmed before the copy
  }
}

// An area that begins inside the other, or lies past the flash, is refused
// before anything is written: both images and the size variables stay as
// they were. Sectors 0x10-0x1F hold 1..16.
TEST(Imagesync, RefusesOverlappingOrOutsideAreas) {
  struct Case {
    const char *type, *vars, *message;
  } cases[] = {
      // The copy would write 0x180000 on before reading it (no f_kernel2_end).
      {"nor", "f_kernel_addr=0x00100000\nf_kernel_end=0x002FFFFF\nf_kernel2_addr=0x00180000\n"
              "f_kernel_size=0x00100000\n",
       "overlap"},
      {"nor", "f_image_num=1\nf_kernel2_addr=0x00180000\nf_kernel2_size=0x00100000\n", "overlap"},
      {"nor", "f_kernel2_addr=0x00100000\nf_kernel_size=0x10000\n", "overlap"},
      // On NAND the bad-block mapping may reach the area's end, so areas
      // that overlap are refused even for a short image.
      {"nand", "f_kernel2_addr=0x00280000\nf_kernel_size=0x10000\n", "overlap"},
      {"nor", "f_kernel2_addr=0x07F00000\nf_kernel_size=0x10000\n", "is beyond the destination area"},
  };
  for (const Case &c : cases) {
    Flash flash(c.vars, c.type);
    ASSERT_TRUE(flash.ok());
    flash.Drop("f_kernel2_end");
    for (unsigned i = 0; i < 16; i++) flash.Put(kArea1 + i * kSector, std::string(kSector, char(i + 1)));
    const std::string before = ReadFile(flash.image());
    const std::string size1 = flash.Var("f_kernel_size"), size2 = flash.Var("f_kernel2_size");
    SyncRun r = Sync();
    EXPECT_EQ(r.status, -1) << c.vars << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.vars << r.err;
    EXPECT_EQ(r.err.find("compare"), std::string::npos) << c.vars << r.err;
    EXPECT_NE(r.out.find("copy_firmware() failed\n"), std::string::npos) << c.vars << r.out;
    for (unsigned i = 0; i < 16; i++)
      EXPECT_TRUE(flash.Get(kArea1 + i * kSector, kSector) == std::string(kSector, char(i + 1)))
          << c.vars << " sector " << i;
    EXPECT_TRUE(ReadFile(flash.image()) == before) << c.vars;
    EXPECT_EQ(flash.Var("f_kernel_size"), size1) << c.vars;
    EXPECT_EQ(flash.Var("f_kernel2_size"), size2) << c.vars;
  }
}

// Without the boot environment nothing is confirmed and nothing copied.
TEST(Imagesync, NoBootEnvironmentDevice) {
  Flash flash("f_kernel_size=0x10000\n");
  ASSERT_TRUE(flash.ok());
  flash.Put(kArea1, Pattern(0x10000, 1));
  const std::string before = ReadFile(flash.image());
  ASSERT_EQ(unlink(flash.path("/dev/bootenv").c_str()), 0);
  SyncRun r = Sync();
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "imagesync : boot success confirmed\nimagesync : cannot open env device\n"
                   "imagesync : setsaveenv(boot_flag) failed\n");
  EXPECT_TRUE(ReadFile(flash.image()) == before);
}

// On NAND the firmware writer lays an area out around its bad blocks; the
// copy reads the source and writes the destination through the same
// mapping, so both hold the image as the writer meant it.
TEST(Imagesync, NandCopyFollowsTheBadBlockMapping) {
  const unsigned long es = 0x20000;
  Flash flash("f_image_num=1\n", "nand");
  ASSERT_TRUE(flash.ok());
  // The source's second block and the destination's first are bad.
  WriteFile(flash.path("/flash/mtd3.img.bad"), "0x120000\n0x300000\n");
  const std::string kernel = Pattern(3 * es + 5000, 7);
  FwImage_s *img = nullptr;
  FwImageBuffer_s *sec = nullptr;
  ASSERT_EQ(0, fw_image_init(&img, FW_IMAGE_MAGIC, 1));
  ASSERT_EQ(0, fw_image_buffer_init_from_data(&sec, FW_TYPE_KERNEL, (const uint8_t *)kernel.data(),
                                              (uint32_t)kernel.size()));
  ASSERT_EQ(1, fw_image_add_buffer(img, sec));
  const std::string file = flash.path("/tmp/fw.img");
  ASSERT_EQ(0, fw_image_write_file(img, file.c_str()));
  fw_image_uninit(img);
  const std::string bytes = ReadFile(file);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int written = NVSFWUpgrade(bytes.data(), bytes.size());
  testing::internal::GetCapturedStdout();
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(0, written) << said;
  ASSERT_EQ(flash.Var("f_image_num"), "0");  // "kernel" holds the newest image
  ASSERT_EQ(flash.Get(kArea1, es), kernel.substr(0, es));
  ASSERT_TRUE(flash.Get(kArea1 + 2 * es, kernel.size() - es) == kernel.substr(es));

  SyncRun r = Sync();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("compare failed, copy the firmware..\n"), std::string::npos) << r.err;
  EXPECT_EQ(flash.Get(kArea2, es), std::string(es, '\xff'));  // the bad block is left alone
  EXPECT_TRUE(flash.Get(kArea2 + es, kernel.size()) == kernel);
  EXPECT_EQ(flash.Var("f_kernel2_size"), flash.Var("f_kernel_size"));
  r = Sync();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("firmware's are identical, no need to copy.\n"), std::string::npos) << r.err;
}

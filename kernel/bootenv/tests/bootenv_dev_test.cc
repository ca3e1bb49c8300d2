// /dev/bootenv as programs reach it: every ioctl record, with the literal
// request numbers, must give what the core gives on the same flash; plus the
// device's own checks, exports, load failures and a leak-free unload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bootenv_core.h"
#include "bootenv_dev.h"
#include "kl_chardev.h"
#include "kl_fault.h"
#include "kl_log.h"
#include "kl_mem.h"
#include "kl_mtd.h"
#include "kl_proc.h"
#include "ramflash.h"

namespace {

constexpr long kEnvSize = 1024;
constexpr uint32_t kErase = 65536;

class BootenvDev : public ::testing::Test {
 protected:
  void SetUp() override {
    kl_fault_clear();
    kl_log_clear();
    kl_mtd_sim_add("CFE", kErase, kErase);
    part_ = kl_mtd_sim_add(BOOTENV_PARTITION, 4 * kErase, kErase);
    ASSERT_NE(part_, nullptr);
    auto s0 = SlotImage({"PRODUCT_ID=GW100", "MAC_ETH_0=00:11:22:33:44:55", "env_revision=7"},
                        kEnvSize);
    auto s1 = SlotImage({"PRODUCT_ID=GW200", "SERIAL_NUMBER=S1", "env_revision=9"}, kEnvSize);
    memcpy(kl_mtd_sim_data(part_), s0.data(), s0.size());
    memcpy(kl_mtd_sim_data(part_) + kErase, s1.data(), s1.size());
    ram_.mem.assign(kl_mtd_sim_data(part_), kl_mtd_sim_data(part_) + 4 * kErase);
    env_size = kEnvSize;
    env_offset = 0;
    ASSERT_EQ(init_env_char(), 0);
    host_ = ram_.Host();
    ASSERT_EQ(bootenv_core_load(&ref_, &host_, kEnvSize, 0), 0);
  }
  void TearDown() override {
    bootenv_core_unload(&ref_);
    cleanup_env_char();
    env_size = BOOTENV_SIZE_DEFAULT;
    kl_mtd_sim_clear();
    EXPECT_EQ(kl_mem_live(), 0);
    EXPECT_EQ(kl_proc_live(), 0);
    EXPECT_EQ(kl_chardev_live(), 0);
  }
  long dev(unsigned cmd, EnvIoctl_s *rec) { return kl_dev_ioctl(BOOTENV_NAME, cmd, (unsigned long)rec); }
  kl_mtd_info *part_ = nullptr;
  // The reference: the core alone over a plain copy of the same flash.
  RamFlash ram_{0, kErase};
  bootenv_host host_{};
  bootenv_core ref_{};
};

EnvIoctl_s record(const std::string &name, const std::string &value) {
  EnvIoctl_s r;
  memset(&r, 0x5A, sizeof(r));  // the caller's bytes after the NULs come back as sent
  memcpy(r.name, name.c_str(), std::min(name.size() + 1, sizeof(r.name)));
  memcpy(r.value, value.c_str(), std::min(value.size() + 1, sizeof(r.value)));
  return r;
}

TEST_F(BootenvDev, RecordsGiveWhatTheCoreGives) {
  struct Step {
    unsigned cmd;
    std::string name, value;
    bool with_record;
    long want;
  };
  const std::string unterminated(600, 'N');
  const Step steps[] = {
      {0xC4004501u, "PRODUCT_ID", "", true, 0},  // ENV_GETENV: slot with revision 9
      {0xC4004501u, "MAC_ETH_0", "", true, -14},   // only in the older slot: missing
      {0x44004502u, "WPS_PIN_0", "12345670", true, 0},
      {0xC4004501u, "WPS_PIN_0", "", true, 0},
      {0x44004502u, "SERIAL_NUMBER", "", true, 0},  // empty value deletes
      {0xC4004501u, "SERIAL_NUMBER", "", true, -14},
      {0x44004502u, "BIG", std::string(511, 'v'), true, 0},
      {0x44004502u, "BIG2", std::string(511, 'w'), true, -14},  // does not fit in 1 KiB
      {0x20004504u, "", "", false, 0},                         // ENV_SAVEENV: both slots
      {0x20004506u, "", "", false, 0},                         // ENV_UNINIT
      {0xC4004501u, "WPS_PIN_0", "", true, 0},                 // read back from flash
      {0xC4004501u, "env_revision", "", true, 0},
      {0x44004503u, "boot_flag", "1", true, 0},  // ENV_SETSAVEENV
      {0x20004505u, "", "", false, 0},           // ENV_REINIT
      {0xC4004501u, unterminated, "", true, -14},  // name without its NUL
      {0x44004502u, "X", unterminated, true, -14}, // value without its NUL
      {0x44004502u, "A=B", "1", true, -14},
      {0x20004599u, "", "", false, -14},  // unknown request
      {0xC4004501u, "boot_flag", "", true, 0},
  };
  int i = 0;
  for (const auto &s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << i++ << " " << std::hex << s.cmd);
    EnvIoctl_s a = record(s.name, s.value), b = a;
    if (s.name.size() >= 512) memset(a.name, 'N', sizeof(a.name)), memset(b.name, 'N', sizeof(b.name));
    if (s.value.size() >= 512) memset(a.value, 'V', sizeof(a.value)), memset(b.value, 'V', sizeof(b.value));
    long rd = dev(s.cmd, &a);
    long rc = bootenv_core_ioctl(&ref_, s.cmd, s.with_record ? &b : nullptr);
    EXPECT_EQ(rd, rc);
    EXPECT_EQ(rd, s.want);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
  }
  EXPECT_EQ(memcmp(kl_mtd_sim_data(part_), ram_.mem.data(), ram_.mem.size()), 0);
  EnvIoctl_s g = record("PRODUCT_ID", "");
  ASSERT_EQ(dev(0xC4004501u, &g), 0);
  EXPECT_STREQ(g.value, "GW200");
  EXPECT_EQ(uint8_t(g.value[6]), 0x5A);
  g = record("env_revision", "");
  ASSERT_EQ(dev(0xC4004501u, &g), 0);
  EXPECT_STREQ(g.value, "13");  // 9, then two saves per request, twice
  EXPECT_EQ(kl_mtd_refs(), 1);  // the selected partition only
}

TEST_F(BootenvDev, UserMemoryAndExports) {
  EnvIoctl_s r = record("PRODUCT_ID", "");
  EXPECT_EQ(dev(0xC4004501u, nullptr), -14);
  kl_user_fault(reinterpret_cast<char *>(&r) + 1000, 1);
  EXPECT_EQ(dev(0xC4004501u, &r), -14);  // the record's last bytes fault
  kl_user_fault_clear();
  EXPECT_EQ(dev(0x20004504u, nullptr), 0);  // no argument to check
  EXPECT_EQ(kl_dev_open(BOOTENV_NAME), 0);

  char *v = env_var_getenv("PRODUCT_ID");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "GW200");
  kl_kfree(v);
  EXPECT_EQ(env_var_getenv("NOPE"), nullptr);
  EXPECT_EQ(env_var_setenv("FCC_REG", "1"), 0);
  EXPECT_EQ(env_var_setenv("HUGE", std::string(1100, 'h').c_str()), 1);
  v = env_var_getenv("FCC_REG");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "1");
  kl_kfree(v);

  // The module makes the directory itself: the kernel has no /proc/env.
  EXPECT_EQ(kl_proc_mode("/proc/env"), 0555);
  char *text = kl_proc_read("/proc/env/env");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST(BootenvLoad, FailuresAndBlankFlash) {
  kl_log_clear();
  // Sizes are checked at load: the buffer is sized from them once.
  for (long bad : {0L, 70000L}) {
    env_size = bad;
    EXPECT_EQ(init_env_char(), -KL_EINVAL);
  }
  env_size = BOOTENV_SIZE_DEFAULT;
  env_offset = -1;
  EXPECT_EQ(init_env_char(), -KL_EINVAL);
  env_offset = 0;
  EXPECT_EQ(kl_mem_live(), 0);

  const kl_fops none{nullptr, nullptr};
  ASSERT_EQ(kl_register_chrdev(BOOTENV_MAJOR, "other", &none), 0);
  EXPECT_EQ(init_env_char(), -11);
  EXPECT_GE(kl_log_find("<5>Can't allocate major number 247 for Environment Device.\n"), 0);
  kl_unregister_chrdev(BOOTENV_MAJOR, "other");

  kl_fault_arm("class_create", 1, 1);
  EXPECT_EQ(init_env_char(), -12);
  EXPECT_GE(kl_log_find("<3>Error creating env class.\n"), 0);
  EXPECT_EQ(kl_chardev_live(), 0);

  // No partition: the load succeeds, every request that needs it fails.
  ASSERT_EQ(init_env_char(), 0);
  EnvIoctl_s r = record("PRODUCT_ID", "x");
  EXPECT_EQ(kl_dev_ioctl(BOOTENV_NAME, 0xC4004501u, (unsigned long)&r), -14);
  EXPECT_EQ(kl_dev_ioctl(BOOTENV_NAME, 0x44004502u, (unsigned long)&r), -14);
  EXPECT_EQ(kl_dev_ioctl(BOOTENV_NAME, 0x20004504u, 0), -14);
  EXPECT_EQ(kl_dev_ioctl(BOOTENV_NAME, 0x20004505u, 0), 0);
  EXPECT_EQ(kl_dev_ioctl(BOOTENV_NAME, 0x20004506u, 0), 0);
  EXPECT_EQ(env_var_getenv("PRODUCT_ID"), nullptr);
  EXPECT_EQ(env_var_setenv("A", "1"), -1);
  cleanup_env_char();
  EXPECT_EQ(kl_mem_live(), 0);
  EXPECT_EQ(kl_chardev_live(), 0);
  EXPECT_EQ(kl_proc_live(), 0);

  // No room for /proc/env/env: the directory goes again, the load succeeds.
  kl_fault_arm("proc_create", 2, 1);
  ASSERT_EQ(init_env_char(), 0);
  EXPECT_EQ(kl_proc_live(), 0);
  cleanup_env_char();
  EXPECT_EQ(kl_mem_live(), 0);
}

}  // namespace

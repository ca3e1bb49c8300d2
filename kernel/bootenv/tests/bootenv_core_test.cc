// Boot-environment core over an in-memory flash: slot choice, save, CRC,
// repair, refused sets, bad and failing blocks, device requests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootenv_core.h"
#include "gtest/gtest.h"
#include "ramflash.h"

namespace {

const long kSize = BOOTENV_SIZE_DEFAULT;

uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

std::vector<uint8_t> Slot(const std::vector<std::string> &entries, bool good_crc = true) {
  return SlotImage(entries, kSize, good_crc);
}

class Core : public ::testing::Test {
 protected:
  void Make(size_t flash_size, uint32_t es) {
    flash_ = std::make_unique<RamFlash>(flash_size, es);
    flash_->index = 3;
    host_ = flash_->Host();
    ASSERT_EQ(0, bootenv_core_load(&c_, &host_, kSize, 0));
  }
  void SetUp() override { Make(4 * 65536, 65536); }
  void TearDown() override { bootenv_core_unload(&c_); }
  void Put(long slot, const std::vector<uint8_t> &img) {
    uint64_t span = flash_->es > 65536 ? flash_->es : 65536;
    memcpy(&flash_->mem[slot * span], img.data(), img.size());
  }
  const uint8_t *SlotAt(long slot) {
    uint64_t span = flash_->es > 65536 ? flash_->es : 65536;
    return &flash_->mem[slot * span];
  }
  long Rev(long slot) {
    long rev = -1;
    return bootenv_slot_check(SlotAt(slot), kSize, &rev) ? rev : -1;
  }
  std::string Get(const char *name) {
    EnvIoctl_s rec{};
    snprintf(rec.name, sizeof rec.name, "%s", name);
    if (bootenv_core_ioctl(&c_, ENV_GETENV, &rec) != 0) return "<missing>";
    return rec.value;
  }
  int Set(const char *name, const std::string &value) {
    EnvIoctl_s rec{};
    snprintf(rec.name, sizeof rec.name, "%s", name);
    snprintf(rec.value, sizeof rec.value, "%s", value.c_str());
    return bootenv_core_ioctl(&c_, ENV_SETENV, &rec);
  }
  int Save() { return bootenv_core_ioctl(&c_, ENV_SAVEENV, nullptr); }

  std::unique_ptr<RamFlash> flash_;
  bootenv_host host_{};
  bootenv_core c_{};
};

TEST_F(Core, HigherRevisionWinsAndSavesAlternate) {
  Put(0, Slot({"env_revision=7", "A=old"}));
  Put(1, Slot({"env_revision=9", "A=new"}));
  EXPECT_EQ("new", Get("A"));
  EXPECT_EQ(1, c_.env_idx);
  EXPECT_NE(std::string::npos,
            flash_->log.find("<5>ENV: MTD device (dev:mtd3, name:BootloaderConfig, "
                             "size:0x00040000) selected.\n"));
  EXPECT_NE(std::string::npos, flash_->log.find("ENV idx: 1, rev: 9\n"));
  ASSERT_EQ(0, Save());
  EXPECT_EQ(10, Rev(0));
  EXPECT_EQ(11, Rev(1));
  EXPECT_EQ(1, c_.env_idx);
  EXPECT_EQ("new", Get("A"));
}

TEST_F(Core, TiesAndMissingRevisionsPickSlotZero) {
  Put(0, Slot({"A=zero"}));
  Put(1, Slot({"A=one"}));
  EXPECT_EQ("zero", Get("A"));
  ASSERT_EQ(0, bootenv_core_saveenv(&c_));
  EXPECT_EQ(1, Rev(1));  // the first save writes revision 1 into slot 1
  bootenv_core_unload(&c_);
  ASSERT_EQ(0, bootenv_core_load(&c_, &host_, kSize, 0));
  Put(0, Slot({"env_revision=4", "A=zero"}));
  Put(1, Slot({"env_revision=4", "A=one"}));
  EXPECT_EQ("zero", Get("A"));
}

TEST_F(Core, SlotCrcIsZlibCrc32OfDataArea) {
  Put(0, Slot({"env_revision=1", "PRODUCT_ID=Qor8163"}));
  ASSERT_EQ(0, Set("SERIAL_NUMBER", "QM1"));
  ASSERT_EQ(0, Save());
  for (long slot = 0; slot < 2; slot++) {
    char path[] = "/tmp/bootenv_slot.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kSize - 4, write(fd, SlotAt(slot) + 4, kSize - 4));
    close(fd);
    std::string outp = std::string(path) + ".out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char *argv[] = {"python3", "-c",
                          "import sys,zlib;print(zlib.crc32(open(sys.argv[1],'rb').read()))",
                          path, nullptr};
    pid_t pid;
    ASSERT_EQ(0, posix_spawnp(&pid, "python3", &fa, nullptr, const_cast<char **>(argv), environ));
    posix_spawn_file_actions_destroy(&fa);
    int st;
    waitpid(pid, &st, 0);
    FILE *f = fopen(outp.c_str(), "r");
    unsigned long crc = 0;
    ASSERT_TRUE(f);
    ASSERT_EQ(1, fscanf(f, "%lu", &crc));
    fclose(f);
    unlink(path);
    unlink(outp.c_str());
    EXPECT_EQ(crc, be32(SlotAt(slot))) << "slot " << slot;
  }
}

TEST_F(Core, BadCrcSlotIsRepairedByNextSave) {
  Put(0, Slot({"env_revision=3", "A=good"}));
  Put(1, Slot({"env_revision=8", "A=broken"}, false));
  EXPECT_EQ("good", Get("A"));
  EXPECT_EQ(-1, Rev(1));
  ASSERT_EQ(0, bootenv_core_saveenv(&c_));
  EXPECT_EQ(4, Rev(1));
}

TEST_F(Core, BothSlotsBadRefuseEverythingButReinitUninit) {
  Put(0, Slot({"A=1"}, false));
  Put(1, Slot({"A=2"}, false));
  EXPECT_EQ("<missing>", Get("A"));
  EXPECT_EQ(-BOOTENV_EFAULT, Set("A", "3"));
  EXPECT_EQ(-BOOTENV_EFAULT, Save());
  EXPECT_EQ(0, bootenv_core_ioctl(&c_, ENV_REINIT, nullptr));
  EXPECT_EQ(0, bootenv_core_ioctl(&c_, ENV_UNINIT, nullptr));
  EXPECT_EQ(-BOOTENV_EFAULT, bootenv_core_ioctl(&c_, 0x20004599u, nullptr));
}

TEST_F(Core, SetMovesToEndDeletesDuplicatesAndEmptyDeletes) {
  Put(0, Slot({"A=1", "B=2", "A=3", "noequals", "C=4"}));
  ASSERT_EQ(0, Set("A", "5"));
  const char *area = reinterpret_cast<const char *>(c_.buf) + 4;
  EXPECT_STREQ("B=2", area);
  std::string order;
  for (const char *p = area; *p; p += strlen(p) + 1) order += std::string(p) + ";";
  EXPECT_EQ("B=2;noequals;C=4;A=5;", order);
  ASSERT_EQ(0, Set("B", ""));
  EXPECT_EQ("<missing>", Get("B"));
  EXPECT_EQ(-BOOTENV_EFAULT, Set("X=Y", "1"));  // a name never holds '='
}

TEST_F(Core, FailedSetKeepsOldValueAndRoomForRevision) {
  Put(0, Slot({"env_revision=1", "A=old"}));
  ASSERT_EQ("old", Get("A"));
  // Area after the set: entries minus the old A, the new entry and its
  // end marker, plus room for a longer revision entry.
  size_t used = 4 + strlen("env_revision=1") + 1;
  size_t reserve = sizeof("env_revision") + 20 + 1 - (strlen("env_revision=1") + 1);
  size_t fits = (size_t)kSize - used - reserve - strlen("A") - 3;
  std::string big(fits + 1, 'x');
  EXPECT_EQ(1, bootenv_core_setenv(&c_, "A", big.c_str()));
  EXPECT_EQ("old", Get("A"));
  big.pop_back();
  EXPECT_EQ(0, bootenv_core_setenv(&c_, "A", big.c_str()));
  ASSERT_EQ(0, bootenv_core_saveenv(&c_));
  long rev;
  ASSERT_TRUE(bootenv_slot_check(SlotAt(1), kSize, &rev));
  EXPECT_EQ(2, rev);
}

TEST_F(Core, SaveWithoutRoomForRevisionWritesNothing) {
  // Filled by someone else to the last byte: no room for the revision.
  std::string fill(kSize - 4 - 4 - 2, 'y');
  Put(0, Slot({"A=" + fill}));
  ASSERT_EQ(0, bootenv_core_init(&c_));
  std::vector<uint8_t> before = flash_->mem;
  EXPECT_EQ(-BOOTENV_EFAULT, Save());
  EXPECT_TRUE(before == flash_->mem);
}

TEST_F(Core, RecordsWithoutTerminatorAreRefused) {
  Put(0, Slot({"A=1"}));
  EnvIoctl_s rec;
  memset(&rec, 'n', sizeof rec);
  EXPECT_EQ(-BOOTENV_EFAULT, bootenv_core_ioctl(&c_, ENV_GETENV, &rec));
  memset(&rec, 0, sizeof rec);
  strcpy(rec.name, "A");
  memset(rec.value, 'v', sizeof rec.value);
  EXPECT_EQ(-BOOTENV_EFAULT, bootenv_core_ioctl(&c_, ENV_SETENV, &rec));
  EXPECT_EQ("1", Get("A"));
  // A missing name leaves the caller's record as sent.
  memset(&rec, 0, sizeof rec);
  strcpy(rec.name, "NOPE");
  strcpy(rec.value, "keep");
  EXPECT_EQ(-BOOTENV_EFAULT, bootenv_core_ioctl(&c_, ENV_GETENV, &rec));
  EXPECT_STREQ("keep", rec.value);
}

TEST(CoreLoad, SizeParametersCheckedAtLoad) {
  bootenv_host h{nullptr, nullptr, nullptr, malloc, free, nullptr};
  bootenv_core c;
  EXPECT_EQ(-1, bootenv_core_load(&c, &h, 65537, 0));
  EXPECT_EQ(-1, bootenv_core_load(&c, &h, 8, 0));
  EXPECT_EQ(-1, bootenv_core_load(&c, &h, 4096, -1));
  EXPECT_EQ(0, bootenv_core_load(&c, &h, 4096, 0));
}

TEST_F(Core, LargeEraseBlocksKeepSlotsApart) {
  TearDown();
  Make(4 * 131072, 131072);
  Put(0, Slot({"env_revision=1", "A=1"}));
  ASSERT_EQ(0, Save());
  EXPECT_EQ(2, Rev(1));  // slot 1 starts one erase block on, at 128 KiB
  EXPECT_EQ(3, Rev(0));
  EXPECT_EQ("1", Get("A"));
}

TEST_F(Core, BadAndFailingBlocksAreSkippedAndMarked) {
  TearDown();
  Make(12 * 16384, 16384);  // a slot spans four erase blocks
  Put(0, Slot({"env_revision=1", "A=1"}));
  ASSERT_EQ("1", Get("A"));
  // Slot 1 (at 64 KiB): its second block fails to erase now.
  flash_->fail_erase.insert(65536 + 16384);
  ASSERT_EQ(0, bootenv_core_saveenv(&c_));
  EXPECT_TRUE(flash_->bad.count(65536 + 16384));
  EXPECT_NE(std::string::npos, flash_->log.find("bad block at"));
  // Reading skips the marked block the same way.
  bootenv_core_unload(&c_);
  ASSERT_EQ(0, bootenv_core_load(&c_, &host_, kSize, 0));
  EXPECT_EQ("1", Get("A"));
  EXPECT_EQ(1, c_.env_idx);
  EXPECT_EQ(2, c_.env_revision);
  // When a failing block cannot be marked the save fails.
  flash_->can_mark = false;
  flash_->fail_write.insert(0);
  EXPECT_EQ(-1, bootenv_core_saveenv(&c_));
}

// Slot offsets count good blocks only: with the first block bad the two
// copies sit in the next two good blocks, never together in one.
TEST_F(Core, BadFirstBlockKeepsCopiesInTwoBlocks) {
  TearDown();
  Make(4 * 131072, 131072);
  flash_->bad.insert(0);
  ASSERT_EQ(0, bootenv_core_format(&c_));
  ASSERT_EQ(0, bootenv_core_setenv(&c_, "A", "1"));
  ASSERT_EQ(0, Save());
  long rev1 = -1, rev2 = -1;
  ASSERT_TRUE(bootenv_slot_check(&flash_->mem[131072], kSize, &rev1));
  ASSERT_TRUE(bootenv_slot_check(&flash_->mem[2 * 131072], kSize, &rev2));
  EXPECT_EQ(1, rev1);
  EXPECT_EQ(2, rev2);
  // A new load reads them back there.
  bootenv_core_unload(&c_);
  ASSERT_EQ(0, bootenv_core_load(&c_, &host_, kSize, 0));
  EXPECT_EQ("1", Get("A"));
  EXPECT_EQ(1, c_.env_idx);
}

// The block of the slot being written fails while the current copy sits in
// the next block: once that block is marked, the current copy holds the
// slot being written, so the save goes to the other slot; the current copy
// is never erased meanwhile.
TEST_F(Core, FailingBlockBeforeCurrentCopyNeverReachesIt) {
  TearDown();
  Make(4 * 131072, 131072);
  Put(0, Slot({"env_revision=3", "A=0"}));
  Put(1, Slot({"env_revision=4", "A=1"}));
  ASSERT_EQ("1", Get("A"));
  ASSERT_EQ(0, Set("A", "2"));
  const std::vector<uint8_t> current(SlotAt(1), SlotAt(1) + kSize);
  flash_->fail_erase.insert(0);
  ASSERT_EQ(0, bootenv_core_saveenv(&c_));
  EXPECT_TRUE(flash_->bad.count(0));
  EXPECT_TRUE(std::equal(current.begin(), current.end(), SlotAt(1)));
  EXPECT_EQ(5, Rev(2));
  bootenv_core_unload(&c_);
  ASSERT_EQ(0, bootenv_core_load(&c_, &host_, kSize, 0));
  EXPECT_EQ("2", Get("A"));

  // Slots of several blocks: marking would move the current copy across
  // two slots, so the block stays unmarked and the save fails.
  TearDown();
  Make(12 * 16384, 16384);
  Put(0, Slot({"env_revision=3", "A=0"}));
  Put(1, Slot({"env_revision=4", "A=1"}));
  ASSERT_EQ(0, Set("A", "2"));
  flash_->fail_erase.insert(0);
  EXPECT_EQ(-1, bootenv_core_saveenv(&c_));
  EXPECT_TRUE(flash_->bad.empty());
  bootenv_core_unload(&c_);
  ASSERT_EQ(0, bootenv_core_load(&c_, &host_, kSize, 0));
  EXPECT_EQ("1", Get("A"));
}

// A copy whose block cannot be read is passed over, not read from the next
// block (which holds the other copy).
TEST_F(Core, UnreadableCopyIsPassedOver) {
  TearDown();
  Make(4 * 131072, 131072);
  Put(0, Slot({"env_revision=3", "A=0"}));
  Put(1, Slot({"env_revision=2", "A=1"}));
  flash_->fail_read.insert(0);
  EXPECT_EQ("1", Get("A"));
  EXPECT_EQ(1, c_.env_idx);
}

}  // namespace

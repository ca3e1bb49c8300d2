// Product id and name from the board data of an emulated device root.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "boardinfo.h"
#include "gtest/gtest.h"
#include "testroot.h"

namespace {

// mkstemp both picks the unique name and creates the file. Its descriptor is closed at once
// because WriteFile works by name. The caller has to unlink the file.
std::string EnvFile(const std::string &text) {
  char tmpl[] = "/tmp/boardinfo_env.XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  WriteFile(tmpl, text);
  return tmpl;
}

TEST(BoardInfo, IdAndNameFromBoardData) {
  std::string env = EnvFile("PRODUCT_ID=Qor8163\nPRODUCT_NAME=" + std::string(40, 'N') + "\n");
  TestRoot root("nor", env);
  // Removed before the assertion, so a failed setup leaves no temporary file behind.
  unlink(env.c_str());
  ASSERT_TRUE(root.ok());
  char id[BSD_PRODUCT_ID_LEN], name[BSD_PRODUCT_NAME_LEN];
  EXPECT_EQ(0, BSDProductIdGet(id));
  EXPECT_STREQ("Qor8163", id);
  EXPECT_EQ(0, BSDProductNameGet(name));
  EXPECT_EQ(std::string(31, 'N'), name);  // cut to the caller's 32 bytes
}

TEST(BoardInfo, MissingBoardDataGivesEmptyIdAndDefaultName) {
  std::string env = EnvFile("SERIAL_NUMBER=1\n");
  TestRoot root("nor", env);
  unlink(env.c_str());
  ASSERT_TRUE(root.ok());
  // The id starts as "junk" so that the empty result proves the getter wrote to the buffer.
  char id[BSD_PRODUCT_ID_LEN] = "junk", name[BSD_PRODUCT_NAME_LEN];
  // Whatever the lookups print to stderr is captured and dropped, not checked.
  testing::internal::CaptureStderr();
  BSDProductIdGet(id);
  BSDProductNameGet(name);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ("", id);
  EXPECT_STREQ(BSD_PRODUCT_NAME_DEFAULT, name);
}

}  // namespace

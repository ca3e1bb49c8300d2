// Under a device root a restart is only recorded, once per call.
#include <errno.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/reboot.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "reboot_seam.h"

namespace {
int RemoveOne(const char *p, const struct stat *, int, struct FTW *) { return remove(p); }
}  // namespace

TEST(RebootSeam, RecordsEachRequestUnderTheRoot) {
  char tmpl[] = "/tmp/rebootseamXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  ASSERT_EQ(mkdir((root + "/var").c_str(), 0755), 0);
  setenv("GW_ROOT", root.c_str(), 1);
  // No /var/run yet: the request fails rather than restart anything.
  EXPECT_EQ(gw_reboot(RB_AUTOBOOT), -1);
  ASSERT_EQ(mkdir((root + "/var/run").c_str(), 0755), 0);
  EXPECT_EQ(gw_reboot(RB_AUTOBOOT), 0);
  EXPECT_EQ(gw_reboot(RB_AUTOBOOT), 0);
  std::ifstream in(root + REBOOT_REQUESTS_FILE);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "reboot 0x01234567\nreboot 0x01234567\n");
  unsetenv("GW_ROOT");
#ifndef GW_DEVICE
  // A development build without a device root refuses: the host stays up.
  errno = 0;
  EXPECT_EQ(gw_reboot(RB_AUTOBOOT), -1);
  EXPECT_EQ(errno, EPERM);
#endif
  EXPECT_EQ(nftw(root.c_str(), RemoveOne, 8, FTW_DEPTH | FTW_PHYS), 0);
}

// devcall against the real orch: a generic set reaches the saved
// configuration, save goes out before the apply, filtered reads, instance
// lists and the life cycle of an instance, and orch's request lock makes
// every call fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gw/testtime.h"
#include "orch_fixture.h"

namespace {

std::string Devcall(const OrchRoot &root, const std::string &script, const std::string &wrap = "") {
  std::string path = root.Root() + "/tmp/devcall.script";
  std::ofstream(path) << script;
  return ShellOutput(wrap + "'" + DEVCALL_BIN + "' '" + path + "' 2>&1");
}

TEST(DeviceLayerInOrch, SetSaveApplyAndReads) {
  OrchRoot root;
  ASSERT_TRUE(root.Made());
  ASSERT_TRUE(root.Start(ORCH_BIN));
  std::string trace = root.Root() + "/tmp/strace.out";
  std::string out = Devcall(root,
                            "int dev_ktp_request_uint#get#logger-0#settings.count set 77\n"
                            "@end_session\n",
                            "strace -f -qq -o '" + trace + "' -e trace=sendto -s 256 ");
  EXPECT_NE(out.find("dev_ktp_request_uint#get#logger-0#settings.count = 0"), std::string::npos) << out;
  EXPECT_NE(out.find("save = 0"), std::string::npos) << out;
  EXPECT_EQ(ShellOutput("xmllint --xpath 'string(/config/logger/logger-0/settings/count)' '" + root.Root() +
                        "/var/config.xml'"),
            "77\n");
  std::string sent = root.Read("/tmp/strace.out");
  size_t save = sent.find("cfgmgr-0:save"), apply = sent.find("logger-0:apply");
  ASSERT_NE(save, std::string::npos) << sent;
  ASSERT_NE(apply, std::string::npos) << sent;
  EXPECT_LT(save, apply);

  out = Devcall(root,
                "int dev_ktp_request_int#get#logger-0#count#filter#settings.count get\n"
                "inst x\n@enum logger\n@enum no_such_class\n");
  EXPECT_NE(out.find("dev_ktp_request_int#get#logger-0#count#filter#settings.count = 0 value = 77 "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("count = 1 list = 0 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("count = 0 list = -1\n"), std::string::npos) << out;

  // The life cycle of an instance behind an object: created from the
  // defaults, committed, saved and started in one chain; stopped and
  // deleted in another.
  out = Devcall(root, "@create wan\n@commit wan-1\n@enum wan\n");
  EXPECT_NE(out.find("create = 1 name = wan-1\ncommit = 0\ncount = 2 list = 0 1 2\n"), std::string::npos) << out;
  EXPECT_EQ(ShellOutput("xmllint --xpath 'string(/config/wan/wan-1/settings/linktype)' '" + root.Root() +
                        "/var/config.xml'"),
            "bridge\n");
  out = Devcall(root, "@delete wan-1\n@enum wan\n");
  EXPECT_NE(out.find("delete = 0\ncount = 1 list = 0 1\n"), std::string::npos) << out;
  root.Stop();
}

TEST(DeviceLayerInOrch, LockedOrchRefusesEveryCall) {
  OrchRoot root;
  ASSERT_TRUE(root.Made());
  ASSERT_TRUE(root.Start(ORCH_BIN));
  Client cli("cli");
  ASSERT_EQ(cli.Request({C("msgmgr-0:lock", std::to_string(gw::Scaled(60000)))}).status, 0);
  std::string out = Devcall(root, "text dev_ktp_request_char#get#logger-0#count#filter#settings.count get\n"
                                  "cmd dev_ktp_send_cmd cfgmgr-0 save\n");
  EXPECT_NE(out.find("RespStatus = 1"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_ktp_request_char#get#logger-0#count#filter#settings.count = -1"), std::string::npos) << out;
  EXPECT_NE(out.find("dev_ktp_send_cmd = -1"), std::string::npos) << out;
  // Once the holder lets go, calls succeed again.
  ASSERT_EQ(cli.Request({C("msgmgr-0:unlock")}).status, 0);
  out = Devcall(root, "text dev_ktp_request_char#get#logger-0#count#filter#settings.count get\n");
  EXPECT_NE(out.find("= 0 value = \"100\""), std::string::npos) << out;
  root.Stop();
}

}  // namespace

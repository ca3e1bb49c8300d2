// cfgmgr over orch's socket: default flag, save to file and flash,
// transactions, change notifications and attribute commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.h"
#include "gw/be.h"
#include "config_fixture.h"

namespace {

uint32_t be32(const std::string &s, size_t at) { return gw_get_be32(s.data() + at); }


bool xmllint_ok(const ConfigRoot &r, const std::string &rel) {
  return std::system(("xmllint --noout '" + r.Root() + rel + "' 2>/dev/null").c_str()) == 0;
}

// The "Config" image holds exactly the file behind a valid header whose
// data checksum is what cksum(1) computes for the file.
void ExpectFlashHolds(const ConfigRoot &r, const std::string &file) {
  std::string img = r.Flash();
  ASSERT_GE(img.size(), 16u + file.size());
  EXPECT_EQ(0xBADC0DE0u, be32(img, 0));
  EXPECT_EQ(file.size(), be32(img, 4));
  EXPECT_EQ(file, img.substr(16, file.size()));
  r.Write("/tmp/flashdata", file);
  unsigned long sum = 0;
  std::sscanf(ShellOutput("cksum '" + r.Root() + "/tmp/flashdata'").c_str(), "%lu", &sum);
  EXPECT_EQ(sum, be32(img, 8));
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.Start(ORCH_CFGPROBE_BIN)); }
  ConfigRoot &root_ = SharedConfigRoot();  // before the client, whose socket is in the root
  Client c_{"cfgclient"};
};

TEST_F(Config, DefaultUntilSavedThenFileAndFlashAgree) {
  EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault"), Q("cfgmgr-0:version")})),
            (Lines_t{"cfgmgr-0:isdefault=true", "cfgmgr-0:version=1.1"}));
  EXPECT_EQ(1, c_.Request({Q("cfgmgr-0:nosuch")}).status);
  ASSERT_EQ(0, c_.Request({Begin("cfgtest-0"), S("cfgtest-0:settings/name", "a&b<\"c'>"), Commit("cfgtest-0"),
                          End("cfgtest-0"), Save()})
                   .status);
  EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault")})), Lines_t{"cfgmgr-0:isdefault=false"});
  EXPECT_TRUE(xmllint_ok(root_, "/var/config.xml"));
  ExpectFlashHolds(root_, root_.Read("/var/config.xml"));

  // The next start loads the stored copy, not the factory file.
  root_.Stop();
  ASSERT_TRUE(root_.Start(ORCH_CFGPROBE_BIN));
  EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault"), Begin("cfgtest-0"), G("cfgtest-0:settings/name")})),
            (Lines_t{"cfgmgr-0:isdefault=false", "cfgtest-0:settings/name=a&b<\"c'>"}));

  // Factory defaults erase the stored copy; the next start is from the
  // factory file again.
  ASSERT_EQ(0, c_.Request({C("cfgmgr-0:factory_default")}).status);
  EXPECT_EQ(std::string(16, '\0'), root_.Flash().substr(0, 16));
  EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault")})), Lines_t{"cfgmgr-0:isdefault=false"});
  root_.Stop();
  EXPECT_NE(std::string::npos, root_.Out().find("Restoring Factory Default Settings ..."));
  ASSERT_TRUE(root_.Start(ORCH_CFGPROBE_BIN));
  EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault"), Begin("cfgtest-0"), G("cfgtest-0:settings/name")})),
            (Lines_t{"cfgmgr-0:isdefault=true", "cfgtest-0:settings/name=first"}));
}

// One bit of the stored body flipped, the document still well formed: the
// load refuses it by its checksum, writes no configuration file, and the
// start falls back to the factory file.
TEST_F(Config, CorruptedStoredBodyFallsBackToFactory) {
  ASSERT_EQ(0, c_.Request({Begin("cfgtest-0"), S("cfgtest-0:settings/name", "saved"), Commit("cfgtest-0"),
                           End("cfgtest-0"), Save()})
                   .status);
  root_.Stop();
  std::string img = root_.Flash();
  size_t at = img.find(">saved<");
  ASSERT_NE(std::string::npos, at);
  img[at + 1] ^= 0x01;  // "raved"
  root_.Write("/flash/mtd0.img", img);
  const std::string file = root_.Root() + "/var/config.xml";
  unlink(file.c_str());
  ASSERT_TRUE(root_.Start(ORCH_CFGPROBE_BIN));
  EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault"), Begin("cfgtest-0"), G("cfgtest-0:settings/name")})),
            (Lines_t{"cfgmgr-0:isdefault=true", "cfgtest-0:settings/name=first"}));
  EXPECT_NE(0, access(file.c_str(), F_OK));
}

TEST_F(Config, TransactionCodes) {
  struct {
    std::vector<Item> items;
    int status;
    Lines_t answer;
  } cases[] = {
      {{G("cfgtest-0:settings/name")}, 5, {}},
      {{Begin("cfgtest-0"), G("cfgtest-0:settings/name"), End("cfgtest-0")}, 0, {"cfgtest-0:settings/name=first"}},
      {{Begin("cfgtest-0"), S("cfgtest-0:settings/name", "second"), Commit("cfgtest-0"), End("cfgtest-0")}, 0, {}},
      {{Begin("cfgtest-0"), G("cfgtest-0:settings/name"), End("cfgtest-0")}, 0, {"cfgtest-0:settings/name=second"}},
      {{Commit("cfgtest-0")}, 2, {}},
      {{End("cfgtest-0")}, 0, {}},
      {{Begin("nosuch-0")}, 1, {}},
      {{Begin("cfgtest-7")}, 1, {}},
      {{Commit("cfgtest-7")}, 1, {}},
      {{End("cfgtest-7")}, 1, {}},
      // A key that is not in the configuration is refused and not created.
      {{Begin("cfgtest-0"), S("cfgtest-0:settings/none", "x")}, 2, {}},
      {{Begin("cfgtest-0"), G("cfgtest-0:settings/none")}, 2, {}},
      // Uncommitted changes are gone after end_transaction.
      {{Begin("cfgtest-0"), S("cfgtest-0:settings/name", "lost"), End("cfgtest-0")}, 0, {}},
      {{Begin("cfgtest-0"), G("cfgtest-0:settings/name"), End("cfgtest-0")}, 0, {"cfgtest-0:settings/name=second"}},
      {{C("cfgmgr-0:nosuch")}, 2, {"refusal=unknown command"}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    Answer a = c_.Request(cases[i].items);
    EXPECT_EQ(cases[i].status, a.status) << "case " << i;
    EXPECT_EQ(cases[i].answer, Lines(a)) << "case " << i;
  }
}

// Watched leaves (noti other than "0") changed by a commit are reported in
// tree order; tr069-client's commits and unchanged values are not, and a
// leaf without text given an empty one is unchanged.
TEST_F(Config, CommitNotifiesWatchedLeaves) {
  ASSERT_EQ(0, c_.Request({Begin("cfgtest-0"), S("cfgtest-0:settings/enabled", "0"),
                           S("cfgtest-0:settings/name", "quiet"), S("cfgtest-0:settings/plain", "unwatched"),
                           S("cfgtest-0:settings/blank", ""),
                           S("cfgtest-0:settings/rules/rule/port", "8080"), Commit("cfgtest-0"), End("cfgtest-0")})
                   .status);
  EXPECT_EQ(Seen(c_, 2), (Lines_t{"settings cfgtest-0 settings/enabled from cfgmgr-0",
                                  "settings cfgtest-0 settings/rules/rule/port from cfgmgr-0"}));

  // Committing the same values again reports nothing.
  ASSERT_EQ(0, c_.Request({Begin("cfgtest-0"), Commit("cfgtest-0"), Commit("cfgtest-0"), End("cfgtest-0")}).status);
  EXPECT_TRUE(Seen(c_, 0).empty());

  Client tr("tr069-client");
  ASSERT_EQ(0, tr.Request({Begin("cfgtest-0"), S("cfgtest-0:settings/enabled", "1"), Commit("cfgtest-0"),
                           End("cfgtest-0")})
                   .status);
  EXPECT_TRUE(Seen(c_, 0).empty());
  EXPECT_EQ(Lines(c_.Request({Begin("cfgtest-0"), G("cfgtest-0:settings/enabled"), End("cfgtest-0")})),
            Lines_t{"cfgtest-0:settings/enabled=1"});
}

TEST_F(Config, AttributesReachFileWithoutCommittingPendingChanges) {
  struct {
    const char *cmd, *value;
    int status;
  } codes[] = {
      {"add_attribute", "", 1},
      {"add_attribute", "nosuch-0 settings/plain noti=1", 2},
      {"add_attribute", "cfgtest-0 settings/plain", 1},
      {"add_attribute", "cfgtest-0 settings/none noti=1", 4},
      {"add_attribute", "cfgtest-0 settings/plain noti", 1},
      {"add_attribute", "cfgtest-0 settings/plain a<b=1", 1},
      {"del_attribute", "nosuch-0 settings/plain noti", 2},
      {"del_attribute", "cfgtest-0 settings/plain", 1},
      {"del_attribute", "cfgtest-0 settings/none noti", 4},
      {"del_attribute", "cfgtest-0 settings/plain noti", 5},
  };
  for (const auto &c : codes)
    EXPECT_EQ(c.status, c_.Request({C(std::string("cfgmgr-0:") + c.cmd, c.value)}).status) << c.cmd << " " << c.value;

  // Another requester has a change pending while the attribute is added.
  Client agent("tr069-client");
  ASSERT_EQ(0, c_.Request({Begin("cfgtest-0"), S("cfgtest-0:settings/name", "pending")}).status);
  ASSERT_EQ(0, agent.Request({C("cfgmgr-0:add_attribute", "cfgtest-0 settings/plain noti=1"), Save()}).status);
  std::string file = root_.Read("/var/config.xml");
  EXPECT_NE(std::string::npos, file.find("<plain noti=\"1\">p</plain>")) << file;
  EXPECT_NE(std::string::npos, file.find(">first</name>")) << file;
  EXPECT_TRUE(xmllint_ok(root_, "/var/config.xml"));

  // The open copy got the attribute too: its commit keeps it and reports.
  ASSERT_EQ(0, c_.Request({S("cfgtest-0:settings/plain", "q"), Commit("cfgtest-0"), End("cfgtest-0"), Save()}).status);
  file = root_.Read("/var/config.xml");
  EXPECT_NE(std::string::npos, file.find("<plain noti=\"1\">q</plain>")) << file;
  EXPECT_NE(std::string::npos, file.find(">pending</name>")) << file;
  EXPECT_EQ(Seen(c_, 1), Lines_t{"settings cfgtest-0 settings/plain from cfgmgr-0"});

  ASSERT_EQ(0, c_.Request({C("cfgmgr-0:del_attribute", "cfgtest-0 settings/plain noti"), Save()}).status);
  file = root_.Read("/var/config.xml");
  EXPECT_NE(std::string::npos, file.find("<plain>q</plain>")) << file;
  // An attribute name alone removes it everywhere: from every instance and
  // from their open copies, which later commits write back.
  ASSERT_EQ(0, c_.Request({C("devmgr-0:create_inst", "cfgtest"), Commit("cfgtest-1"),
                           C("cfgmgr-0:del_attribute", "noti"), Commit("cfgtest-1"), Save()})
                   .status);
  file = root_.Read("/var/config.xml");
  EXPECT_EQ(std::string::npos, file.find("noti=")) << file;
  EXPECT_NE(std::string::npos, file.find("<rule id=\"1\">")) << file;
  EXPECT_NE(std::string::npos, file.find("<cfgtest-1>")) << file;
}

// A store that fails is answered as a failure, the flash keeps the previous
// configuration, and no backup copy is left in /var/asd, where it would go
// into every later archive of the small files.
TEST_F(Config, FailedStoreIsReported) {
  auto expect_failed_save = [&](const std::string &why) {
    EXPECT_NE(0, c_.Request({Save()}).status) << why;
    EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault")})), Lines_t{"cfgmgr-0:isdefault=true"}) << why;
    EXPECT_EQ(std::string(16, '\xff'), root_.Flash().substr(0, 16)) << why;
    EXPECT_NE(0, access((root_.Root() + "/var/asd/config.bkp").c_str(), F_OK)) << why;
  };
  // A configuration whose backup copy no longer fits the archive beside a
  // file that came into /var/asd after its commit.
  ASSERT_EQ(0, c_.Request({Begin("cfgtest-0"), S("cfgtest-0:settings/plain", std::string(30000, 'x')),
                           Commit("cfgtest-0"), End("cfgtest-0")})
                   .status);
  root_.Write("/var/asd/grown", std::string(40000, 'g'));
  expect_failed_save("archive too big");
  unlink((root_.Root() + "/var/asd/grown").c_str());

  // Without the "ASD" partition the store cannot keep its backup copy.
  std::string mtd = root_.Read("/proc/mtd");
  size_t asd = mtd.find("\"ASD\"");
  ASSERT_NE(std::string::npos, asd);
  mtd.replace(asd, 5, "\"XYZ\"");
  root_.Write("/proc/mtd", mtd);
  expect_failed_save("no archive partition");
}

// Every save archives the whole file in the ASD area beside the other files
// of /var/asd (under 64 KiB together): a commit that would make the file
// larger than that is refused and stores nothing; one of the largest size
// that fits is saved. A commit that does not make an oversized file larger
// still goes through.
TEST_F(Config, CommitThatNoSaveCouldKeepIsRefused) {
  ASSERT_EQ(0, c_.Request({Save()}).status);
  const long saved = static_cast<long>(root_.Read("/var/config.xml").size());
  const long others = std::stol(ShellOutput("find '" + root_.Root() + "/var/asd' -maxdepth 1 -type f ! -name "
                                            "config.bkp -printf '%s\\n' | awk '{n += 40 + $1} END {print n + 0}'"));
  const long room = 65535 - 20 - 40 - 16 - others;
  // The saved file holds "first", "info" and "p"; a datagram carries less
  // than 32 KiB.
  auto set_plain = [&](long length) {
    c_.Request({Begin("cfgtest-0"), S("cfgtest-0:settings/name", std::string(30000, 'n'))});
    c_.Request({S("cfgtest-0:log/level", std::string(30000, 'l'))});
    return c_.Request({S("cfgtest-0:settings/plain", std::string(length, 'x')), Commit("cfgtest-0"),
                       End("cfgtest-0")});
  };
  const long fits = 1 + room - saved - (30000 - 5) - (30000 - 4);
  Answer refused = set_plain(fits + 1);
  EXPECT_EQ(22, refused.status);
  EXPECT_EQ(Lines(refused), Lines_t{"refusal=the configuration would be too large to save"});
  ASSERT_EQ(0, set_plain(fits).status);
  ASSERT_EQ(0, c_.Request({Save()}).status);
  EXPECT_EQ(room, static_cast<long>(root_.Read("/var/config.xml").size()));
  ExpectFlashHolds(root_, root_.Read("/var/config.xml"));

  // An attribute (as SetParameterAttributes adds) is judged the same way,
  // with a transaction open or not: at the cap, every one answered 0 is
  // saved. Ten bytes are made free; ' a="123"' takes 8 of them.
  auto attribute = [&](const std::string &assignment, bool open) {
    std::vector<Item> items;
    if (open) items.push_back(Begin("cfgtest-0"));
    items.push_back(C("cfgmgr-0:add_attribute", "cfgtest-0 settings/plain " + assignment));
    if (open) items.push_back(End("cfgtest-0"));
    return c_.Request(items);
  };
  Answer too_large = attribute("a=1", false);
  EXPECT_EQ(22, too_large.status);
  EXPECT_EQ(Lines(too_large), Lines_t{"refusal=the configuration would be too large to save"});
  EXPECT_EQ(22, attribute("a=1", true).status);
  ASSERT_EQ(0, set_plain(fits - 10).status);
  const struct {
    const char *assignment;
    bool open;
    int status;
  } attributes[] = {{"a=123", false, 0}, {"b=1", true, 22}, {"a=12345", true, 0}, {"a=123456", false, 22},
                    {"a=54321", false, 0}};
  for (const auto &a : attributes) {
    SCOPED_TRACE(a.assignment);
    EXPECT_EQ(a.status, attribute(a.assignment, a.open).status);
    ASSERT_EQ(0, c_.Request({Save()}).status);
  }
  std::string file = root_.Read("/var/config.xml");
  EXPECT_EQ(room, static_cast<long>(file.size()));
  EXPECT_NE(std::string::npos, file.find(" a=\"54321\">")) << file.substr(0, 400);
  // A commit that does not make it larger is saved too.
  ASSERT_EQ(0, set_plain(fits - 10).status);
  ASSERT_EQ(0, c_.Request({Save()}).status);
  ExpectFlashHolds(root_, root_.Read("/var/config.xml"));
  ASSERT_EQ(0, c_.Request({C("cfgmgr-0:del_attribute", "cfgtest-0 settings/plain a")}).status);

  // Another file takes room in /var/asd: the file is too large now, and a
  // commit may only make it smaller.
  root_.Write("/var/asd/grown", std::string(100, 'g'));
  EXPECT_EQ(22, set_plain(fits + 1).status);
  EXPECT_EQ(0, set_plain(fits - 10).status);
  EXPECT_EQ(22, set_plain(fits - 9).status);
  unlink((root_.Root() + "/var/asd/grown").c_str());
}

// A store that answers one of its small positive codes after the file was
// written (file not examined, opened or mapped; no memory) has failed too:
// "save" answers failure, the running configuration stays as it was and
// is still the unsaved factory one, and the flash keeps what it held.
TEST_F(Config, StoreCodesAreNoSuccess) {
  ASSERT_EQ(0, c_.Request({Begin("cfgtest-0"), S("cfgtest-0:settings/name", "changed"), Commit("cfgtest-0"),
                           End("cfgtest-0")})
                   .status);
  const std::string flash = root_.Flash();
  for (int code : {3, 14, 17, 18, -1}) {
    root_.Write("/flash/config.store.fail", std::to_string(code) + "\n");
    EXPECT_NE(0, c_.Request({Save()}).status) << code;
    EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault"), Begin("cfgtest-0"), G("cfgtest-0:settings/name"),
                                End("cfgtest-0")})),
              (Lines_t{"cfgmgr-0:isdefault=true", "cfgtest-0:settings/name=changed"}))
        << code;
    EXPECT_TRUE(flash == root_.Flash()) << code;
  }
  unlink((root_.Root() + "/flash/config.store.fail").c_str());
  ASSERT_EQ(0, c_.Request({Save()}).status);
  EXPECT_EQ(Lines(c_.Request({Q("cfgmgr-0:isdefault")})), Lines_t{"cfgmgr-0:isdefault=false"});
  ExpectFlashHolds(root_, root_.Read("/var/config.xml"));
}

TEST(ConfigDisk, FullDiskKeepsFileAndFlash) {
  ConfigRoot &root = SharedConfigRoot();
  Client c("cfgclient");
  // orch may write 50000 bytes per file: enough for the first save, not for
  // a configuration that has grown past it.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = {50000, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  bool started = root.Start(ORCH_CFGPROBE_BIN);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(started);
  ASSERT_EQ(0, c.Request({Save()}).status);
  const std::string saved = root.Read("/var/config.xml");

  for (const char *key : {"cfgtest-0:settings/plain", "cfgtest-0:settings/name"})
    ASSERT_EQ(0, c.Request({Begin("cfgtest-0"), S(key, std::string(30000, 'x')), Commit("cfgtest-0"),
                            End("cfgtest-0")})
                     .status);
  EXPECT_NE(0, c.Request({Save()}).status);
  EXPECT_EQ(saved, root.Read("/var/config.xml"));
  EXPECT_EQ("", ShellOutput("ls '" + root.Root() + "/var' | grep -v '^config.xml$' | grep config"));
  ExpectFlashHolds(root, saved);

  root.Stop();
  ASSERT_TRUE(root.Start(ORCH_CFGPROBE_BIN));
  EXPECT_EQ(Lines(c.Request({Q("cfgmgr-0:isdefault"), Begin("cfgtest-0"), G("cfgtest-0:settings/plain")})),
            (Lines_t{"cfgmgr-0:isdefault=false", "cfgtest-0:settings/plain=p"}));
}

// A factory file that does not parse still gives a running daemon with an
// empty configuration.
TEST(ConfigStart, UnreadableFactoryFileGivesEmptyConfiguration) {
  ConfigRoot &root = SharedConfigRoot("<config><cfgtest>");
  ASSERT_TRUE(root.Start(ORCH_CFGPROBE_BIN));
  Client c("cfgclient");
  EXPECT_EQ(Lines(c.Request({Q("cfgmgr-0:isdefault")})), Lines_t{"cfgmgr-0:isdefault=true"});
  EXPECT_EQ(Lines(c.Request({Q("devmgr-0:num_inst", "cfgtest")})), Lines_t{"devmgr-0:num_inst=0"});
  // No element for the manager: a created instance cannot be added.
  EXPECT_EQ(3, c.Request({C("devmgr-0:create_inst", "cfgtest"), Commit("cfgtest-0")}).status);
}

// The factory files the device root is made with start the real orch.
TEST(ConfigStart, ShippedFactoryFiles) {
  OrchRoot &root = SharedFactoryRoot();
  ASSERT_TRUE(root.Made());
  for (const char *f : {"/etc/config.xml", "/etc/defaults.xml"})
    EXPECT_EQ(0, std::system(("xmllint --noout '" + root.Root() + f + "'").c_str())) << f;
  ASSERT_TRUE(root.Start(ORCH_BIN));
  Client c("cfgclient");
  EXPECT_EQ(Lines(c.Request({Q("cfgmgr-0:isdefault")})), Lines_t{"cfgmgr-0:isdefault=true"});
  ASSERT_EQ(0, c.Request({Save()}).status);
  EXPECT_EQ(0, std::system(("xmllint --noout '" + root.Root() + "/var/config.xml'").c_str()));
}

// The configuration API in process: copies, sub-paths and codes.
TEST(ConfigApi, CopiesAndCodes) {
  ASSERT_TRUE(SharedConfigRoot().Made());
  ConfigResetForTests();
  EXPECT_EQ(1, ParseConfig("/etc/missing.xml"));
  EXPECT_EQ(nullptr, ConfigGetRoot());
  ASSERT_EQ(0, ParseConfig("/etc/config.xml"));

  struct {
    const char *instance, *sub, *want;  // name of the copied node, or null
  } reads[] = {
      {"cfgtest-0", "settings", "settings"}, {"cfgtest-0", "settings/rules/rule", "rule"},
      {"cfgtest-0", "", "cfgtest-0"},        {"cfgtest-0", nullptr, "cfgtest-0"},
      {"cfgtest-0", " settings", "cfgtest-0"}, {"cfgtest-0", "nosuch", nullptr},
      {"cfgtest-1", "", nullptr},            {"cfgtest", "", nullptr},
      {"nosuch-0", "", nullptr},             {"cfgtest-0/settings", "", nullptr},
  };
  for (const auto &r : reads) {
    TreeNode_s *copy = ConfigReadInstance(r.instance, r.sub);
    if (r.want) {
      ASSERT_NE(nullptr, copy) << r.instance << " " << (r.sub ? r.sub : "(null)");
      EXPECT_STREQ(r.want, copy->name);
      EXPECT_EQ(nullptr, copy->parent);
    } else {
      EXPECT_EQ(nullptr, copy) << r.instance << " " << (r.sub ? r.sub : "(null)");
    }
    ConfigFree(copy);
  }
  TreeNode_s *child = ConfigReadChildWithIndex("config", 1);
  ASSERT_NE(nullptr, child);
  EXPECT_STREQ("long_probe_manager", child->name);
  ConfigFree(child);

  TreeNode_s *node = ConfigReadInstance("cfgtest-0", "");
  ASSERT_EQ(0, TreeSetKeyContent(node->child, "settings/name", "updated"));
  EXPECT_EQ(1, ConfigAddInstance("cfgtest", node));
  EXPECT_EQ(2, ConfigAddInstance("nosuch-0", node));
  EXPECT_EQ(1, ConfigUpdateInstance(nullptr, node));
  EXPECT_EQ(2, ConfigUpdateInstance("cfgtest", node));
  EXPECT_EQ(3, ConfigUpdateInstance("cfgtest-5", node));
  EXPECT_EQ(0, ConfigUpdateInstance("cfgtest-0", node));
  // The running tree holds a copy: later edits of node do not reach it.
  TreeSetKeyContent(node->child, "settings/name", "later");
  EXPECT_STREQ("updated", TreeGetKeyContent(ConfigGetRoot(), "config/cfgtest/cfgtest-0/settings/name"));
  TreeSetNodeName(node, "cfgtest-3");
  EXPECT_EQ(0, ConfigAddInstance("cfgtest-3", node));
  ConfigFree(node);
  EXPECT_NE(nullptr, TreeFindNode(ConfigGetRoot(), "config/cfgtest/cfgtest-3"));
  EXPECT_EQ(1, ConfigDeleteInstance("cfgtest"));
  EXPECT_EQ(2, ConfigDeleteInstance("cfgtest-5"));
  EXPECT_EQ(0, ConfigDeleteInstance("cfgtest-0"));
  EXPECT_EQ(2, ConfigDeleteInstance("cfgtest-0"));
  ConfigResetForTests();
}

}  // namespace

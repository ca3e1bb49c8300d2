// Backup, restore and merge: the commands of cfgmgr-0 on a running orch with
// emulated flash, checked against cksum and xmllint; the rules walk and the
// root checks in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <nvs.h>

#include "backup.h"
#include "config_fixture.h"
#include "gw/be.h"

namespace {

const char kRunning[] = "/var/running.xml"; // the path orch is started with

// The elements of the core managers, which every stored configuration holds.
#define CORE_ELEMENTS                                                                      \
  "  <core/><devmgr/><cfgmgr/><tmrmgr/><msgmgr/><event/>\n"                                \
  "  <logger><logger-0><log><level>info</level></log><settings><count>20</count></settings>" \
  "</logger-0></logger>\n"

// The device's configuration: its own MAC and a version on the root.
const char kDeviceConfig[] =
    "<?xml version=\"1.0\"?>\n"
    "<config e_version=\"1\">\n" CORE_ELEMENTS
    "  <cfgtest>\n"
    "    <cfgtest-0>\n"
    "      <settings><name>dev</name><mac>00:11:22:33:44:55</mac></settings>\n"
    "    </cfgtest-0>\n"
    "  </cfgtest>\n"
    "</config>\n";

const char kRules[] =
    "<?xml version=\"1.0\"?>\n"
    "<config e_version=\"1\"><cfgtest><cfgtest-0><settings>"
    "<mac update=\"extract\">00:00:00:00:00:00</mac><serial update=\"extract\">unset</serial>"
    "</settings></cfgtest-0></cfgtest></config>\n";


// The checksum that the cksum tool prints for the bytes.
uint32_t ToolCksum(const std::string &root, const std::string &bytes) {
  std::string file = root + "/tmp/cksum.in";
  std::ofstream(file, std::ios::binary) << bytes;
  return static_cast<uint32_t>(std::strtoul(ShellOutput("cksum < '" + file + "'").c_str(), nullptr, 10));
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A backup file of body made by this build's own writer (GW_ROOT is set).
std::string MakeBackup(ConfigRoot &root, const std::string &body) {
  root.Write("/tmp/body.xml", body);
  EXPECT_EQ(backup_config_file("/tmp/body.xml", "/tmp/made.bin"), 0);
  return root.Read("/tmp/made.bin");
}

// A cfgmgr-0 command: the value of its one answer item ("?" otherwise).
std::string Command(Client &c, const std::string &key, const std::string &value = "", int *status = nullptr) {
  Answer a = c.Request({C("cfgmgr-0:" + key, value)});
  EXPECT_TRUE(a.got) << key;
  if (status) *status = a.status;
  return a.items.size() == 1 ? a.items[0].second : "?";
}

// File type and permission bits, without following a link.
unsigned Mode(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & (S_IFMT | 07777)) : 0;
}

// Re-seals a header after an edit.
std::string Seal(std::string file) {
  uint8_t *d = reinterpret_cast<uint8_t *>(&file[0]);
  gw_put_be32(d + 48, CalcCksum(d, 48));
  return file;
}

class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.Made());
    root_.Write("/etc/extract.xml", kRules);
    // orch started with the running configuration's path as its argument.
    std::string wrapper = root_.Root() + "/bin/orch-running";
    std::ofstream(wrapper) << "#!/bin/sh\nexec '" ORCH_BIN "' " << kRunning << "\n";
    chmod(wrapper.c_str(), 0755);
    ASSERT_TRUE(root_.Start(wrapper.c_str()));
    wrapper_ = wrapper;
  }
  std::string Cmd(const std::string &key, const std::string &value = "", int *status = nullptr) {
    return Command(client_, key, value, status);
  }
  std::string Stored() { // the body in the flash configuration area
    std::string img = root_.Flash();
    if (img.size() < 16 || gw_get_be32(img.data()) != CFG_MAGIC) return "";
    return img.substr(16, gw_get_be32(img.data() + 4));
  }
  ConfigRoot &root_ = SharedConfigRoot(kDeviceConfig, kTestDefaults);  // before the client
  Client client_{"backuptest"};
  std::string wrapper_;
};

TEST_F(Backup, BackupFileOfTheRunningConfiguration) {
  // A decoy at the default path: the backup must take the running file.
  root_.Write("/var/config.xml", "<decoy/>\n");
  int status = -1;
  EXPECT_EQ(Cmd("backup_file", "", &status), "17"); // not saved yet
  EXPECT_EQ(status, 0);
  EXPECT_EQ(root_.Read("/var/tmp/config.bin"), "");

  EXPECT_EQ(Cmd("save"), "?");
  std::string running = root_.Read(kRunning);
  ASSERT_NE(running.find("00:11:22:33:44:55"), std::string::npos);
  EXPECT_EQ(Cmd("backup_file"), "0");
  std::string file = root_.Read("/var/tmp/config.bin");
  ASSERT_EQ(file.size(), 52 + running.size());
  const uint8_t *d = reinterpret_cast<const uint8_t *>(file.data());
  EXPECT_EQ(file.substr(0, 4), "CBKV");
  EXPECT_EQ(gw_get_be32(d + 4), 1u);
  EXPECT_EQ(file.substr(8, 16), std::string("Qor8163") + std::string(9, '\0'));
  EXPECT_EQ(file.substr(24, 16), std::string("1.0.0.11") + std::string(8, '\0'));
  EXPECT_LE(std::labs(static_cast<long>(gw_get_be32(d + 40)) - static_cast<long>(std::time(nullptr))), 60);
  EXPECT_EQ(gw_get_be32(d + 44), ToolCksum(root_.Root(), file.substr(52)));
  EXPECT_EQ(gw_get_be32(d + 48), ToolCksum(root_.Root(), file.substr(0, 48)));
  EXPECT_EQ(file.substr(52), running);

  // An empty file: the header alone, with the checksum of no bytes.
  std::string empty = MakeBackup(root_, "");
  ASSERT_EQ(empty.size(), 52u);
  EXPECT_EQ(gw_get_be32(reinterpret_cast<const uint8_t *>(empty.data()) + 44), ToolCksum(root_.Root(), ""));
}

TEST_F(Backup, RestoreAcceptsOnlyIntactFilesFromItsFolders) {
  const std::string body =
      "<?xml version=\"1.0\"?>\n<config e_version=\"1\">" CORE_ELEMENTS "<restored>yes</restored></config>\n";
  const std::string good = MakeBackup(root_, body);
  // Well-formed, sealed, but nothing orch could run on or save again.
  const std::string foo = MakeBackup(root_, "<foo/>\n");
  const std::string bare = MakeBackup(root_, "<config e_version=\"1\"><restored>yes</restored></config>\n");
  std::string no_logger = body;
  no_logger.erase(no_logger.find("<logger>"), no_logger.find("</logger>") + 9 - no_logger.find("<logger>"));
  const std::string without_logger = MakeBackup(root_, no_logger);
  std::string named = body;
  const std::string accented = MakeBackup(root_, named.replace(named.find("restored>yes</restored"), 22,
                                                               "caf\xc3\xa9>yes</caf\xc3\xa9"));
  named = body;
  const std::string digit =
      MakeBackup(root_, named.replace(named.find("restored>yes</restored"), 22, "1abc>yes</1abc"));
  std::string flipped = good;
  flipped[60] ^= 0x01;
  std::string model = good;
  model[8] = 'X';
  std::string magic = good;
  magic[0] = 'X';
  std::string fw = good;
  fw[30] = '9'; // not re-sealed
  const std::string not_xml = MakeBackup(root_, "<config><open></config>\n");
  mkdir((root_.Root() + "/var/tmp/dir.bin").c_str(), 0755);
  mkdir((root_.Root() + "/etc/tr069").c_str(), 0755);
  mkdir((root_.Root() + "/etc/tr069/download").c_str(), 0755);
  root_.Write("/var/outside.bin", good);
  symlink((root_.Root() + "/var/outside.bin").c_str(), (root_.Root() + "/var/tmp/link.bin").c_str());
  symlink((root_.Root() + "/var").c_str(), (root_.Root() + "/var/tmp/up").c_str());

  struct {
    const char *path;
    std::string content; // written first when not empty
    bool restores;
  } cases[] = {
      {"/var/tmp/flipped.bin", flipped, false},
      {"/var/tmp/short.bin", good.substr(0, 40), false},
      {"/var/tmp/header_only.bin", good.substr(0, 52), false},
      {"/var/tmp/model.bin", Seal(model), false},
      {"/var/tmp/firmware.bin", fw, false},
      {"/var/tmp/not_xml.bin", not_xml, false},
      {"/var/tmp/foo.bin", foo, false},
      {"/var/tmp/bare.bin", bare, false},
      {"/var/tmp/no_logger.bin", without_logger, false},
      {"/var/tmp/accented.bin", accented, false},
      {"/var/tmp/digit.bin", digit, false},
      {"/var/outside.bin", "", false},
      {"/var/tmp/../outside.bin", "", false},
      {"/var/tmp/link.bin", "", false},
      {"/var/tmp/up/outside.bin", "", false},
      {"/var/tmp/dir.bin", "", false},
      {"/var/tmp/missing.bin", "", false},
      {"/var/tmp/", "", false},
      {"var/tmp/good.bin", "", false},
      {"/var/tmp/magic.bin", Seal(magic), true},
      {"/etc/tr069/download/good.bin", good, true},
  };
  Answer fresh = client_.Request({Q("cfgmgr-0:isdefault")});
  ASSERT_EQ(fresh.items.size(), 1u);
  EXPECT_EQ(fresh.items[0].second, "true"); // started from the factory file
  std::string before = root_.Flash();
  for (const auto &c : cases) {
    if (!c.content.empty()) root_.Write(c.path, c.content);
    for (const char *key : {"restore_config", "restore_extracted_config"}) {
      int status = 0;
      std::string answer = Cmd(key, c.path, &status);
      EXPECT_EQ(answer, c.restores ? "0" : "-1") << key << " " << c.path;
      EXPECT_EQ(status, c.restores ? 0 : -1) << key << " " << c.path;
      if (!c.restores) {
        EXPECT_TRUE(root_.Flash() == before) << key << " " << c.path;
      }
    }
  }
  // The last restore was the merging one: its file went to flash.
  std::string merged = root_.Read("/var/config_m.xml");
  EXPECT_NE(merged.find("<restored>yes</restored>"), std::string::npos) << merged;
  EXPECT_EQ(Stored(), merged);
  EXPECT_EQ(restore_config_file("/var/tmp/magic.bin"), static_cast<int>(body.size() + 16));
  EXPECT_EQ(Stored(), body);
  Answer a = client_.Request({Q("cfgmgr-0:isdefault")});
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].second, "false");
}

TEST_F(Backup, ExtractedBackupAndRestoreKeepTheDevicesOwnNodes) {
  EXPECT_EQ(Cmd("save"), "?");
  EXPECT_EQ(Cmd("backup_extracted_file"), "0");
  std::string file = root_.Read("/var/tmp/config.bin");
  ASSERT_GT(file.size(), 52u);
  std::string body = file.substr(52);
  EXPECT_EQ(body.find("<mac"), std::string::npos) << body;
  EXPECT_NE(body.find("<name>dev</name>"), std::string::npos);
  EXPECT_EQ(Count(body, "e_version"), 1u) << body;
  root_.Write("/tmp/reduced.xml", body);
  EXPECT_EQ(std::system(("xmllint --noout '" + root_.Root() + "/tmp/reduced.xml'").c_str()), 0);

  // A full backup of another gateway with its own MAC, and this device's
  // reduced one: either way the device keeps its MAC, once.
  std::string foreign = kDeviceConfig;
  foreign.replace(foreign.find("00:11:22:33:44:55"), 17, "AA:BB:CC:DD:EE:FF");
  foreign.replace(foreign.find("<name>dev"), 9, "<name>other");
  root_.Write("/var/tmp/foreign.bin", MakeBackup(root_, foreign));
  const std::string merged = root_.Root() + "/var/config_m.xml";
  for (const char *path : {"/var/tmp/foreign.bin", "/var/tmp/config.bin"}) {
    unlink(merged.c_str());
    int status = -1;
    EXPECT_EQ(Cmd("restore_extracted_config", path, &status), "0") << path;
    EXPECT_EQ(status, 0);
    std::string m = root_.Read("/var/config_m.xml");
    EXPECT_EQ(std::system(("xmllint --noout '" + merged + "'").c_str()), 0) << m;
    EXPECT_EQ(Count(m, "<mac"), 1u) << m;
    EXPECT_EQ(Count(m, "00:11:22:33:44:55"), 1u) << m;
    EXPECT_EQ(m.find("AA:BB:CC"), std::string::npos) << m;
    // The merged configuration carries the rules' version, once.
    EXPECT_EQ(Count(m, "e_version"), 1u) << m;
    EXPECT_EQ(Count(m, "<config e_version=\"1\">"), 1u) << m;
    // The device has no serial: the rules' placeholder stands in.
    EXPECT_EQ(Count(m, "<serial update=\"extract\">unset</serial>"), 1u) << m;
    EXPECT_EQ(Stored(), m);
  }
  EXPECT_NE(Stored().find("<name>dev</name>"), std::string::npos);

  // A backup of another configuration version is refused.
  std::string v2 = foreign;
  v2.replace(v2.find("e_version=\"1\""), 13, "e_version=\"2\"");
  root_.Write("/var/tmp/v2.bin", MakeBackup(root_, v2));
  std::string before = root_.Flash();
  EXPECT_EQ(Cmd("restore_extracted_config", "/var/tmp/v2.bin"), "-1");
  EXPECT_EQ(root_.Flash(), before);

  // Without rules the reduced backup is the whole file, and the merging
  // restore stores the backup's tree unchanged (foreign MAC and version kept).
  unlink((root_.Root() + "/etc/extract.xml").c_str());
  EXPECT_EQ(Cmd("backup_extracted_file"), "0");
  EXPECT_EQ(root_.Read("/var/tmp/config.bin").substr(52), root_.Read(kRunning));
  EXPECT_EQ(Cmd("restore_extracted_config", "/var/tmp/foreign.bin"), "0");
  std::string m = Stored();
  EXPECT_EQ(m, root_.Read("/var/config_m.xml"));
  for (const char *kept : {"<config e_version=\"1\">", "<name>other</name>", "<mac>AA:BB:CC:DD:EE:FF</mac>"})
    EXPECT_EQ(Count(m, kept), 1u) << kept << "\n" << m;
  EXPECT_EQ(m.find("serial"), std::string::npos) << m;
}

// Backups go to /var/tmp, which everyone may write: a link planted at a
// backup's name is replaced, never written through. The configuration, its
// copies and the small files of /var/asd hold secrets: owner only.
TEST_F(Backup, FilesAreTheOwnersAndNoLinkIsFollowed) {
  const std::string r = root_.Root();
  const std::string victim = r + "/etc/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(symlink(victim.c_str(), (r + "/var/tmp/config.bin").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), (r + "/var/tmp/config.xml.bin").c_str()), 0);
  std::ofstream(r + "/var/asd/wifi.key") << "secret";
  EXPECT_EQ(Cmd("save"), "?"); // also archives /var/asd
  EXPECT_EQ(Cmd("backup_file"), "0");
  EXPECT_EQ(root_.Read("/var/tmp/config.bin").substr(52), root_.Read(kRunning));
  EXPECT_EQ(Cmd("backup_extracted_file"), "0");
  EXPECT_EQ(Cmd("restore_extracted_config", "/var/tmp/config.bin"), "0");
  EXPECT_EQ(root_.Read("/etc/victim"), "keep");
  for (const char *f : {"/var/tmp/config.bin", "/var/tmp/config.xml.bin", kRunning, "/var/config_m.xml"})
    EXPECT_EQ(Mode(r + f), S_IFREG | 0600u) << f;
  EXPECT_EQ(ShellOutput("ls -A '" + r + "/var/tmp'"), "config.bin\nconfig.xml.bin\n");

  // A store whose area write fails keeps its backup copy in /var/asd.
  root_.Write("/flash/mtd0.img.fail", "0\n");
  int status = 0;
  Cmd("save", "", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(Mode(r + "/var/asd/config.bkp"), S_IFREG | 0600u);
  unlink((r + "/flash/mtd0.img.fail").c_str());

  // At the next start the configuration file and the files of the archive
  // are written again, owner only even where an older file stood.
  root_.Stop();
  chmod((r + kRunning).c_str(), 0644);
  unlink((r + "/var/asd/wifi.key").c_str());
  ASSERT_TRUE(root_.Start(wrapper_.c_str()));
  EXPECT_EQ(root_.Read("/var/asd/wifi.key"), "secret");
  EXPECT_EQ(Mode(r + "/var/asd/wifi.key"), S_IFREG | 0600u);
  EXPECT_EQ(Mode(r + kRunning), S_IFREG | 0600u);
}

// A relative configuration path (orch alt.xml) is one file for the save and
// for both backups.
TEST(BackupPath, RelativeConfigurationFile) {
  ConfigRoot &root = SharedConfigRoot(kDeviceConfig, kTestDefaults);
  ASSERT_TRUE(root.Made());
  const std::string dir = root.Root() + "/tmp/cwd";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // orch runs in the fixture's box, whose keeper sets its working folder:
  // a wrapper changes into the folder before it starts orch.
  const std::string wrapper = root.Root() + "/bin/orch-cwd";
  std::ofstream(wrapper) << "#!/bin/sh\ncd '" << dir << "' && exec '" ORCH_BIN "' alt.xml\n";
  chmod(wrapper.c_str(), 0755);
  ASSERT_TRUE(root.Start(wrapper.c_str()));
  Client c("backuppath");
  ASSERT_EQ(c.Request({Save()}).status, 0);
  const std::string saved = root.Read("/tmp/cwd/alt.xml");
  ASSERT_NE(saved.find("00:11:22:33:44:55"), std::string::npos);
  EXPECT_EQ(Command(c, "backup_file"), "0");
  EXPECT_EQ(root.Read("/var/tmp/config.bin").substr(52), saved);
  EXPECT_EQ(Command(c, "backup_extracted_file"), "0");
  EXPECT_EQ(root.Read("/var/tmp/config.bin").substr(52), root.Read("/var/tmp/config.xml.bin"));
  EXPECT_NE(root.Read("/var/tmp/config.xml.bin").find("<name>dev</name>"), std::string::npos);
}

// The shipped factory files: a backup of the factory configuration restores
// through the merge, and so does a backup of the merged configuration after
// the next start.
TEST(BackupShipped, FactoryConfigurationRestoresAgainAndAgain) {
  OrchRoot &root = SharedFactoryRoot();
  ASSERT_TRUE(root.Made());
  ASSERT_TRUE(root.Start(ORCH_BIN));
  Client c("backupshipped");
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(c.Request({Save()}).status, 0) << round;
    EXPECT_EQ(Command(c, "backup_file"), "0") << round;
    EXPECT_EQ(Command(c, "restore_extracted_config", "/var/tmp/config.bin"), "0") << round;
    const std::string merged = root.Read("/var/config_m.xml");
    EXPECT_EQ(Count(merged, "e_version=\"1\""), 1u) << merged;
    root.Stop();
    ASSERT_TRUE(root.Start(ORCH_BIN)) << round;
    EXPECT_EQ(Lines(c.Request({Q("cfgmgr-0:isdefault")})), Lines_t{"cfgmgr-0:isdefault=false"}) << round;
    EXPECT_EQ(root.Read("/var/config.xml"), merged) << round;
  }
}

// A file from elsewhere (here the factory file) restored over a device that
// an ACS manages: after the restart from flash the device still has its
// ACS address and credentials, and the file's other settings.
TEST(BackupShipped, RestoredFileKeepsTheAcsSettings) {
  OrchRoot &root = SharedFactoryRoot();
  ASSERT_TRUE(root.Made());
  ASSERT_TRUE(root.Start(ORCH_BIN));
  Client c("backupacs");
  const std::pair<const char *, const char *> acs[] = {{"ACSURL", "http://acs.example.test:7547/acs"},
                                                       {"ACSUSERNAME", "cpe-user"},
                                                       {"ACSPASSWORD", "cpe-secret"},
                                                       {"CONNECTIONREQUESTUSERNAME", "cr-user"},
                                                       {"CONNECTIONREQUESTPASSWORD", "cr-secret"},
                                                       {"PERIODICINFORMINTERVAL", "300"}};
  std::vector<Item> set = {C("cfgmgr-0:begin_transaction", "tr069-0")};
  for (auto &kv : acs) set.push_back({UIKEY_SET, std::string("tr069-0:") + kv.first, kv.second});
  set.push_back(C("cfgmgr-0:commit", "tr069-0"));
  set.push_back(C("cfgmgr-0:end_transaction", "tr069-0"));
  ASSERT_EQ(c.Request(set).status, 0);
  ASSERT_EQ(c.Request({Save()}).status, 0);
  ASSERT_EQ(backup_config_file("/etc/config.xml", "/var/tmp/factory.bin"), 0);
  EXPECT_EQ(Command(c, "restore_extracted_config", "/var/tmp/factory.bin"), "0");
  root.Stop();
  ASSERT_TRUE(root.Start(ORCH_BIN));
  std::vector<Item> get = {C("cfgmgr-0:begin_transaction", "tr069-0")};
  for (auto &kv : acs) get.push_back({UIKEY_GET, std::string("tr069-0:") + kv.first, ""});
  get.push_back(C("cfgmgr-0:end_transaction", "tr069-0"));
  Answer a = c.Request(get);
  ASSERT_EQ(a.status, 0);
  const size_t n = sizeof acs / sizeof acs[0];
  ASSERT_EQ(a.items.size(), n);  // one answer per get, in order
  for (size_t i = 0; i + 1 < n; i++) EXPECT_EQ(a.items[i].second, acs[i].second) << acs[i].first;
  EXPECT_EQ(a.items[n - 1].second, "86400");  // the file's
  std::string stored = root.Read("/var/config.xml");
  EXPECT_EQ(stored.find("update=\"extract\""), std::string::npos) << stored;
}

// --- the rules walk and the root checks, in-process ---------------------------

struct Doc {
  XMLParser_s *p = XMLCreateParser();
  explicit Doc(const std::string &text) { EXPECT_EQ(XMLParseBuf(p, text.c_str()), XML_OK) << text; }
  ~Doc() { XMLDeleteParser(p); }
  TreeNode_s *root() const { return p->root; }
};

TEST(BackupRules, VersionsCompareAsDottedNumbers) {
  struct {
    const char *rules, *backup;
    int accepted;
  } cases[] = {{"2.5", "2", 1},   {"2.1", "2.1", 1}, {"1.10", "1.10", 1}, {"1.1.0", "1.1", 1},
               {"21", "2", 0},    {"1.10", "1.1", 0}, {"3", "2", 0},       {"2", "2.0", 0},
               {"2", "", 0},      {"2.x", "2", 0},   {"2", "02x", 0},      {"1.", "1", 0}};
  for (const auto &c : cases) {
    Doc rules(std::string("<config e_version=\"") + c.rules + "\"/>");
    Doc backup(std::string("<config e_version=\"") + c.backup + "\"/>");
    EXPECT_EQ(compare_config_versions(rules.root(), backup.root()) == 0, c.accepted != 0)
        << c.rules << " / " << c.backup;
  }
  Doc other("<cfg e_version=\"2\"/>"), rules("<config e_version=\"2\"/>"), none("<config/>");
  EXPECT_NE(compare_config_versions(rules.root(), other.root()), 0);
  EXPECT_NE(compare_config_versions(rules.root(), none.root()), 0);

  // Setting the version twice leaves one attribute with the rules' value.
  Doc config("<config e_version=\"0.9\"><a/></config>");
  EXPECT_EQ(add_config_version(rules.root(), config.root()), 0);
  EXPECT_EQ(add_config_version(rules.root(), config.root()), 0);
  int attrs = 0;
  for (TreeAttr_s *a = config.root()->attr; a; a = a->next) attrs++;
  EXPECT_EQ(attrs, 1);
  EXPECT_STREQ(TreeGetAttrValue(config.root(), "e_version"), "2");
  EXPECT_EQ(add_config_version(none.root(), config.root()), -1);
  EXPECT_EQ(remove_config_version(config.root(), none.root()), 0);
  EXPECT_EQ(TreeFindAttr(config.root(), "e_version"), nullptr);
  EXPECT_EQ(remove_config_version(config.root(), none.root()), -1);
}

TEST(BackupRules, NodesMatchByNameAndId) {
  Doc d("<r><a/><a id=\"1\"/><a id=\"1\"/><a id=\"2\"/><b id=\"1\"/><a id=\"\"/></r>");
  std::vector<TreeNode_s *> n;
  for (TreeNode_s *c = d.root()->child; c; c = c->next) n.push_back(c);
  EXPECT_EQ(compare_nodes(n[1], n[2]), 0);
  EXPECT_NE(compare_nodes(n[0], n[1]), 0); // only one has an id
  EXPECT_NE(compare_nodes(n[1], n[3]), 0);
  EXPECT_NE(compare_nodes(n[1], n[4]), 0);
  EXPECT_NE(compare_nodes(n[5], n[1]), 0);
  EXPECT_EQ(compare_nodes(n[0], n[0]), 0);
  EXPECT_NE(compare_nodes(nullptr, n[0]), 0);
}

TEST(BackupRules, WalkRemovesMarkedNodesAndRefusesDeepRules) {
  Doc rules("<config e_version=\"1\"><m><m-0><s><x update=\"extract\"/><y/></s></m-0>"
            "<m-1><s><x update=\"extracted\"/></s></m-1></m><n><k update=\"extract\"/></n></config>");
  Doc config("<config><m><m-0><s><x>1</x><y>2</y></s></m-0><m-1><s><x>3</x></s></m-1></m>"
             "<n><k>4</k><k>5</k></n></config>");
  NodeStack_s *stack = NodeStackCreate(BACKUP_STACK_SIZE);
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(visit_nodes(rules.root(), config.root(), extract_nodes, stack, add_config_version), 0);
  EXPECT_EQ(stack->count, 0);
  EXPECT_EQ(TreeFindNode(config.root(), "config/m/m-0/s/x"), nullptr);
  EXPECT_NE(TreeFindNode(config.root(), "config/m/m-0/s/y"), nullptr);
  EXPECT_EQ(TreeFindNode(config.root(), "config/m/m-1/s/x"), nullptr);
  EXPECT_STREQ(TreeGetKeyContent(config.root(), "config/n/k"), "5"); // the first one only

  std::string deep = "<config e_version=\"1\">", end = "</config>";
  for (int i = 0; i < 15; i++) {
    deep += "<d>";
    end = "</d>" + end;
  }
  Doc too_deep(deep + end);
  EXPECT_EQ(visit_nodes(too_deep.root(), config.root(), extract_nodes, stack, nullptr), -1);
  EXPECT_EQ(visit_nodes(nullptr, config.root(), extract_nodes, stack, nullptr), -1);
  NodeStackFree(stack);
}

} // namespace

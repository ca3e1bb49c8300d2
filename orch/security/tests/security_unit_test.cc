// The security manager's shared routines on their own: the splitter, the
// interface check, the command chain of an application rule and the
// schedule node; the URL match's control file under a device root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "security.h"
#include "security_internal.h"
#include "weburl_seam.h"
#include "xmltree.h"

namespace {

// Checks the return values of the shared security routines on small fixed inputs, without a
// running manager. Split works on a copy because Tokenize writes into the buffer, and presets the
// count to 99 so that a count left unset would show. It frees the pointer array alone, as the
// tokens lie inside the copy. The AppDbTree tests each parse the same rule document afresh, so one
// may change its tree without affecting the other. The last test runs under a temporary root and
// has to put back the process name it overwrites.
std::vector<std::string> Split(const std::string &text, char sep, std::string *after = nullptr) {
  std::string buf = text;
  uint32_t n = 99;
  char **out = nullptr;
  Tokenize(buf.data(), sep, &n, &out);
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < n; i++) tokens.push_back(out[i]);
  std::free(out);
  if (after) *after = std::string(buf.data(), buf.size());
  return tokens;
}

using Tokens = std::vector<std::string>;

// The table pins the treatment of repeated separators: the character right after a separator
// belongs to the next token even if it is a separator itself. In "a,,,b" the first comma ends "a",
// the second becomes the token "," and the third ends it, leaving "b". A separator at the very end
// adds no empty token, while an empty text still gives one.
TEST(SecurityCommon, Tokenize) {
  const struct {
    const char *text;
    Tokens want;
  } cases[] = {
      {"a,b", {"a", "b"}},
      {"abc", {"abc"}},
      {"", {""}},
      {",a", {"", "a"}},
      {"1,2,", {"1", "2"}},
      {"a,,b", {"a", ",b"}},
      {",,", {"", ","}},
      {",", {""}},
      {"a,,,b", {"a", ",", "b"}},
  };
  for (const auto &c : cases) EXPECT_EQ(Split(c.text, ','), c.want) << c.text;
  std::string after;
  Split("x,y,z", ',', &after);
  // The explicit length 5 is needed because the expected text holds NUL bytes where the separators
  // stood.
  EXPECT_EQ(after, std::string("x\0y\0z", 5));
  // A tokenized text keeps every pointer inside it.
  EXPECT_EQ(Split("10.0.0.1-10.0.0.9", '-'), (Tokens{"10.0.0.1", "10.0.0.9"}));
}

// The result tells which argument is at fault: 1 for a null, 2 for a first interface without an
// address, 3 for a second one without a device. The steps change one field at a time, so their
// order matters.
TEST(SecurityCommon, CheckIfsAndStrcmp) {
  SecurityIface_s all{}, lan{}, wan{};
  std::strcpy(all.name, "ALL");
  std::strcpy(lan.name, "lan-0");
  std::strcpy(lan.dev, "br0");
  std::strcpy(wan.name, "wan-0");
  std::strcpy(wan.dev, "d0");
  std::strcpy(wan.ip, "10.0.0.2");
  // The name "ALL" passes although this record has neither device nor address.
  EXPECT_EQ(CheckIfs(&all, &all), 0);
  EXPECT_EQ(CheckIfs(nullptr, &all), 1);
  EXPECT_EQ(CheckIfs(&lan, &wan), 2);  // a device but no address
  std::strcpy(lan.ip, "192.168.1.1");
  EXPECT_EQ(CheckIfs(&lan, &wan), 0);
  wan.dev[0] = '\0';
  EXPECT_EQ(CheckIfs(&lan, &wan), 3);
  EXPECT_EQ(safe_strcmp(nullptr, nullptr), 0);
  EXPECT_EQ(safe_strcmp(nullptr, "a"), -1);
  EXPECT_EQ(safe_strcmp("a", nullptr), 1);
  EXPECT_EQ(safe_strcmp("a", "a"), 0);
  EXPECT_EQ(ChainInstall(nullptr, "no-such-group"), 1);
}

// Both ends of a range must lie in 1 to 65535 and the low end may equal the high one, so "3:3"
// passes and "9:3" fails. An empty item fails the whole list, wherever it stands.
TEST(SecurityCommon, PortLists) {
  const struct {
    const char *text;
    bool ok;
  } cases[] = {
      {"1", true},        {"65535", true},      {"1:65535", true},  {"3:3", true},     {"80,1:65535", true},
      {"0", false},       {"65536", false},     {"5:70000", false}, {"9:3", false},    {"0:5", false},
      {"5:0", false},     {"1:65536", false},   {"5-9", false},     {"80,", false},    {",80", false},
      {"", false},        {"80,,81", false},    {"1:2:3", false},
  };
  for (const auto &c : cases) EXPECT_EQ(security::ValidPortList(c.text), c.ok) << c.text;
}

class AppDbTree : public ::testing::Test {
 protected:
  void SetUp() override {
    parser_ = XMLCreateParser();
    ASSERT_EQ(XMLParseBuf(parser_,
                          "<app_db>"
                          "<rule id=\"1\"><tcp><port_number><lan>80</lan><wan>8080</wan></port_number>"
                          "<port_range><lan>100:110</lan><wan>200:210</wan></port_range></tcp>"
                          "<icmp><type>8</type></icmp></rule>"
                          "<rule id=\"2\"/>"
                          "<rule id=\"3\"><udp/></rule>"
                          "<rule id=\"4\"><udp><colour>red</colour></udp></rule>"
                          "</app_db>"),
              0);
  }
  // Runs even when the parse assertion in SetUp fails, so the parser is released then too.
  void TearDown() override { XMLDeleteParser(parser_); }
  XMLParser_s *parser_ = nullptr;
};

TEST_F(AppDbTree, CommandChains) {
  AppDbCommand_s *chain = get_appdb_rule_by_id(parser_->root, "1");
  ASSERT_NE(chain, nullptr);
  // Reverse document order: icmp first.
  EXPECT_STREQ(chain->protocol, "icmp");
  EXPECT_STREQ(chain->icmp_type, "8");
  ASSERT_NE(chain->next, nullptr);
  EXPECT_STREQ(chain->next->protocol, "tcp");
  // The single port and the range of one protocol node are joined into one list: 80 and 100:110
  // give "80,100:110".
  EXPECT_STREQ(chain->next->lan_ports, "80,100:110");
  EXPECT_STREQ(chain->next->wan_ports, "8080,200:210");
  EXPECT_EQ(chain->next->next, nullptr);
  free_appdb_cmds(chain);
  EXPECT_EQ(get_appdb_rule_by_id(parser_->root, "2"), nullptr);  // no child
  EXPECT_EQ(get_appdb_rule_by_id(parser_->root, "3"), nullptr);  // empty protocol node
  EXPECT_EQ(get_appdb_rule_by_id(parser_->root, "4"), nullptr);  // no valid data
  EXPECT_EQ(get_appdb_rule_by_id(parser_->root, "9"), nullptr);
}

TEST_F(AppDbTree, Schedule) {
  TreeNode_s *rule = parser_->root->child;
  EXPECT_EQ(CreateSchedule(rule, "days", "Mon,Tue"), 0);
  // Setting the same key again replaces the value instead of adding to it, hence "Wed" alone
  // below.
  EXPECT_EQ(CreateSchedule(rule, "days", "Wed"), 0);
  EXPECT_EQ(CreateSchedule(rule, "start_time", "08:00"), 0);
  EXPECT_STREQ(TreeGetKeyContent(rule->child, "schedule/days"), "Wed");
  EXPECT_STREQ(TreeGetKeyContent(rule->child, "schedule/start_time"), "08:00");
}

// Opens the file anew on each call, so the text is what the file holds at that moment. A file that
// cannot be opened gives an empty string.
std::string Slurp(const std::string &file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Under a root the control file is emulated, unless the root's file is on
// procfs: then it is the real module's and each write goes straight to it
// (here /proc/self/comm stands for the module's file).
TEST(WeburlSeam, RootFileOnProcfsIsWrittenThrough) {
  char tmpl[] = "/tmp/weburlseamXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl, file = root + "/proc/net/netfilter/ipt_weburl";
  // The root has to be set before the load, and it stays set until after the unload.
  ASSERT_EQ(setenv("GW_ROOT", tmpl, 1), 0);
  ASSERT_EQ(weburl_seam_load(), 0);
  const char add[] = "url add a.example";
  // The size leaves out the terminating NUL, and the write reports the bytes it took, as a write
  // to a real file would.
  EXPECT_EQ(weburl_seam_write(add, sizeof add - 1), static_cast<long>(sizeof add - 1));
  EXPECT_EQ(Slurp(file), "URL Match List:\n\ta.example\n");

  const std::string comm = Slurp("/proc/self/comm");
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/comm", file.c_str()), 0);
  // Linux keeps at most 15 characters of a process name. This command has 9, so it can be read
  // back whole, with the newline procfs adds.
  const char cmd[] = "url add b";
  EXPECT_EQ(weburl_seam_write(cmd, sizeof cmd - 1), static_cast<long>(sizeof cmd - 1));
  EXPECT_EQ(Slurp("/proc/self/comm"), "url add b\n");
  struct stat st;
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  EXPECT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the emulation replaced the procfs file";
  std::ofstream("/proc/self/comm") << comm.substr(0, comm.find('\n'));

  EXPECT_EQ(weburl_seam_unload(), 0);
  unsetenv("GW_ROOT");
  // rmdir removes empty directories only, so the deepest goes first and the empty suffix, the root
  // itself, last.
  for (const char *d : {"/proc/net/netfilter", "/proc/net", "/proc", ""}) rmdir((root + d).c_str());
}

}  // namespace

// chanpick driven as a program: channel weights from standard input and
// from the iwlist stand-in, the DFS/FCC/window rules from a real emulated
// boot environment, the graph file and the chosen channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>

#include "chanpick_scan.h"
#include "toolrun.h"


namespace {

const std::string kChanpick = std::string(GW_BIN_DIR) + "/chanpick";

// One graph row. mark is the character just before " chan ": '*' on the chosen channel, 'x' on one
// that may not be chosen. weight is the number after "w[", noise the one after "(+".
struct Line {
  char mark;
  unsigned count, weight, noise;
};

// Graph lines by channel: " M chan CCC (NN) w[WWWWWW(+NNN)] ||...".
std::map<int, Line> Graph(const std::string &text) {
  std::map<int, Line> g;
  for (const auto &l : toolrun::Lines(text)) {
    size_t at = l.find(" chan ");
    if (at == std::string::npos || at == 0) continue;
    int ch;
    Line v;
    v.mark = l[at - 1];
    // All four numbers must convert, so a line that merely contains " chan " is dropped. %u skips
    // the padding blanks, as in "w[  3000(+". A channel printed twice keeps its last row.
    if (sscanf(l.c_str() + at, " chan %d (%u) w[%u(+%u)]", &ch, &v.count, &v.weight, &v.noise) == 4)
      g[ch] = v;
  }
  return g;
}

std::set<int> Allowed(const std::map<int, Line> &g) {
  std::set<int> s;
  for (const auto &[ch, l] : g)
    if (l.mark != 'x') s.insert(ch);
  return s;
}

class Chanpick : public ::testing::Test {
 protected:
  toolrun::TempDir tmp;
  std::string root;
  std::vector<std::string> env;

  void SetUp() override { toolrun::BuildFirstOnPath(); }

  // A device root; with boot variables it is a full emulated root made by
  // mkroot (whose random source is mkroot's own), else just the random
  // source (so the boot environment is absent).
  void MakeRoot(const std::string &bootvars = "", const std::string &name = "root") {
    root = tmp.path + "/" + name;
    if (!bootvars.empty()) {
      WriteFile(tmp.path + "/env", bootvars);
      auto r = RunProg({std::string(GW_SOURCE_DIR) + "/scripts/mkroot", root, tmp.path + "/env"},
                       {"GW_BIN=" + std::string(GW_BIN_DIR)});
      ASSERT_EQ(r.status, 0) << r.err;
    } else {
      ASSERT_EQ(RunProg({"mkdir", "-p", root + "/dev", root + "/tmp"}).status, 0);
      ASSERT_EQ(symlink("/dev/urandom", (root + "/dev/urandom").c_str()), 0);
    }
    env = {"GW_ROOT=" + root, "IWLIST_LOG=" + tmp.path + "/iwlist.log"};
  }
};

TEST_F(Chanpick, WeightsFromStandardInputOn24) {
  MakeRoot();
  auto r = RunProg({kChanpick, "-b", "-v", "-p"}, env, "6 6 x 6\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto g = Graph(r.err);
  ASSERT_EQ(g.size(), 11u) << r.err;
  // Index 0 is padding. One use of channel 6 adds 1000 there and 800, 500, 200, 100 and 0 at
  // distances 1 to 5; three uses triple that, so channel 4, two away, gets 3 x 500 = 1500. The "x"
  // in the input counts for nothing.
  const unsigned want[12] = {0, 0, 300, 600, 1500, 2400, 3000, 2400, 1500, 600, 300, 0};
  for (int ch = 1; ch <= 11; ch++) EXPECT_EQ(g[ch].weight, want[ch]) << ch;
  EXPECT_EQ(g[6].count, 3u);
  int chosen = std::stoi(r.out);
  // Channels 1 and 11 both weigh 0, so the test accepts either and then requires that the winner's
  // noise is not the larger; a tie passes.
  ASSERT_TRUE(chosen == 1 || chosen == 11) << r.out;
  EXPECT_EQ(g[chosen].mark, '*');
  EXPECT_LE(g[chosen].noise, g[chosen == 1 ? 11 : 1].noise);
  // Highlight before the chosen line, colour reset after every line.
  EXPECT_NE(r.err.find("\033[37;1m *"), std::string::npos);
  EXPECT_NE(r.err.find("o\033[0m\n\033[0m"), std::string::npos);
  // 3000 * 4 / 1000 = 12 marks: 4 bright green, 4 dim green, 4 yellow.
  EXPECT_NE(r.err.find(std::string("w[  3000(+") ), std::string::npos);
  std::string bar = "||";
  for (int k = 0; k < 12; k++) bar += std::string(k < 4 ? "\033[32;1m" : k < 8 ? "\033[32;2m" : "\033[33;1m") + "=";
  EXPECT_NE(r.err.find(bar + "o\033[0m\n"), std::string::npos);
}

TEST_F(Chanpick, FiveGhzDefaultsWithoutBootEnvironment) {
  MakeRoot();
  auto r = RunProg({kChanpick, "-a", "-s", "-p"}, env, "36 36 40 40 44");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("dfs_mode=2 fcc_reg=0\n"), std::string::npos);
  auto g = Graph(r.out);
  EXPECT_EQ(Allowed(g), (std::set<int>{36, 44}));
  // Each use of 40 adds 500 to both neighbours: 36 gets 2 x 1000 + 2 x 500, 44 gets 1000 + 2 x
  // 500. Of the two allowed channels 44 is the lighter, so it wins.
  EXPECT_EQ(g[36].weight, 3000u);
  EXPECT_EQ(g[44].weight, 2000u);
  EXPECT_EQ(g[44].mark, '*');
  // "-s" prints no separate channel line: the graph ends the output.
  EXPECT_EQ(r.out.substr(r.out.size() - 10), "o\033[0m\n\033[0m");
}

TEST_F(Chanpick, BootVariablesFilterTheFiveGhzBand) {
  // DFS_MODE=1 leaves channels from 52 to 132, and FCC_REG=1 then takes away those from 100 up;
  // DFS_MODE=0 with FCC_REG=1 leaves 36, 44, 149 and 157. With -1, a window of 3 from 44 allows 44
  // and 52, while a start of 45 matches no channel and leaves nothing to choose.
  struct Case {
    std::string vars;
    std::string header;
    std::set<int> allowed;
  } cases[] = {
      {"DFS_MODE=1\nFCC_REG=0\n", "dfs_mode=1 fcc_reg=0\n", {52, 60, 100, 108, 132}},
      {"DFS_MODE=1\nFCC_REG=1\n", "dfs_mode=1 fcc_reg=1\n", {52, 60}},
      {"DFS_MODE=0\nFCC_REG=1\n", "dfs_mode=0 fcc_reg=1\n", {36, 44, 149, 157}},
      {"DFS_MODE=-1\nFCC_REG=0\ncca_start_chan=44\ncca_chan_count=3\n",
       "cca_start_chan=44 cca_chan_count=3\ndfs_mode=-1 fcc_reg=0\n", {44, 52}},
      {"DFS_MODE=-1\ncca_start_chan=45\ncca_chan_count=3\n", "", {}},
  };
  int n = 0;
  for (const auto &c : cases) {
    MakeRoot(c.vars, "root" + std::to_string(n++));
    auto r = RunProg({kChanpick, "-a", "-v", "-p"}, env, "36 149 149");
    EXPECT_NE(r.err.find(c.header), std::string::npos) << c.vars << r.err;
    auto g = Graph(r.err);
    // Excluded channels are still drawn, marked 'x', so the row count stays 22 even when none is
    // allowed.
    EXPECT_EQ(g.size(), 22u);
    EXPECT_EQ(Allowed(g), c.allowed) << c.vars;
    if (c.allowed.empty()) {
      EXPECT_EQ(r.out, "0\n");
      EXPECT_NE(r.status, 0);
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(g[std::stoi(r.out)].mark, '*');
    }
  }
}

TEST_F(Chanpick, FortyMhzPairsShareWeightAndNoise) {
  MakeRoot();
  auto r = RunProg({kChanpick, "-a", "-s", "-p", "-w"}, env, "36 36 44");
  ASSERT_EQ(r.status, 0) << r.err;
  auto g = Graph(r.out);
  EXPECT_EQ(g[36].weight, g[40].weight);
  EXPECT_EQ(g[36].noise, g[40].noise);
  EXPECT_EQ(g[36].weight, 2000u + 1500u);  // 36: 2 x 1000; 40: 2 x 500 + 500
  // The 'x' keeps the upper half of the pair from being chosen by itself.
  EXPECT_EQ(g[40].mark, 'x');
}

TEST_F(Chanpick, ScanThroughIwlistIntoGraphFile) {
  MakeRoot();
  // A link planted where the graph goes must not be followed.
  std::string victim = tmp.path + "/victim";
  WriteFile(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), (root + "/tmp/chanpick.out").c_str()), 0);
  auto r = RunProg({kChanpick, "-b", "-f", "/tmp/chanpick.out"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(victim), "keep");
  struct stat st;
  // lstat does not follow links, so a regular file here means the planted link itself was
  // replaced; stat would follow a surviving link to the victim and pass as well.
  ASSERT_EQ(lstat((root + "/tmp/chanpick.out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  auto g = Graph(ReadFile(root + "/tmp/chanpick.out"));
  EXPECT_EQ(g[6].count, 2u);
  EXPECT_EQ(g[1].count, 1u);
  EXPECT_EQ(g[6].weight, 2000u + 0u);
  // Channel 1 is one away and gives 800; each of the two uses of 6 is four away and gives 100.
  EXPECT_EQ(g[2].weight, 800u + 100u * 2);
  EXPECT_EQ(r.out, "11\n");  // 11 is the only channel of weight 0
  EXPECT_EQ(ReadFile(tmp.path + "/iwlist.log"), "wl0 scanning\n");

  // 5 GHz scans passively; a channel known to neither band is warned about.
  WriteFile(tmp.path + "/scan", "Cell 01\n  Frequency:2.472 GHz (Channel 13)\n"
                                         "\"Frequency=5.22 GHz (Channel 44)\"\r\n");
  env.push_back("IWLIST_FIXTURE=" + tmp.path + "/scan");
  r = RunProg({kChanpick, "-a", "-s"}, env);
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("warning! channel 13 not found!\n"), std::string::npos);
  EXPECT_EQ(Graph(r.out)[44].count, 1u);
  // The log grows across runs, so the first scan's line is still there.
  EXPECT_EQ(ReadFile(tmp.path + "/iwlist.log"), "wl0 scanning\nwl0 scanning passive\n");
}

TEST_F(Chanpick, UsageAndMissingRandomSource) {
  MakeRoot();
  for (auto args : {std::vector<std::string>{kChanpick}, {kChanpick, "-b"}, {kChanpick, "-b", "-f"}}) {
    auto r = RunProg(args, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: chanpick [-a|-b] [-v|-s|-f <filename>] [-p] [-w]\n", 0), 0u);
  }
  auto r = RunProg({kChanpick, "-b", "-f", "/nodir/graph"}, env);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Cannot open /nodir/graph!\n");
  // Removes only the link in the device root; the host's own /dev/urandom stays.
  unlink((root + "/dev/urandom").c_str());
  r = RunProg({kChanpick, "-b", "-s", "-p"}, env, "1");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "cannot open urandom!\n");
}

TEST(ChanpickScan, LineTable) {
  // The ESSID line is split at its first ':', so its key is ESSID and the Frequency inside the
  // value does not count. "(Channel x)" is found but has no number to read. Keys are compared with
  // case, so "frequency" fails.
  struct Case {
    const char *line;
    int ok, channel;
  } cases[] = {
      {"                    Frequency:2.437 GHz (Channel 6)\n", 1, 6},
      {"\t\"Frequency = 5.5 GHz (Channel 100)\"\r\n", 1, 100},
      {"Frequency=2.412 GHz (Channel 1)", 1, 1},
      {"Frequency:2.412 GHz", 0, 0},
      {"frequency:2.412 GHz (Channel 1)", 0, 0},
      {"ESSID:\"Frequency:2.4 (Channel 3)\"", 0, 0},
      {"Frequency:(Channel x)", 0, 0},
      {"no separator here", 0, 0},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    int ch = 0;
    EXPECT_EQ(chanpick_scan_line(c.line, strlen(c.line), &ch), c.ok) << c.line;
    // On a failed line chanpick_scan_line leaves the channel as it was, so there is a value to
    // compare only after a success.
    if (c.ok) {
      EXPECT_EQ(ch, c.channel) << c.line;
    }
  }
}

}  // namespace

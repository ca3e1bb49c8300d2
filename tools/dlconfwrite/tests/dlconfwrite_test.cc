// dlconfwrite against real files under a temporary device root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "toolrun.h"

namespace {

struct Root {
  toolrun::TempDir tmp;
  // Initialised from tmp, so tmp must stay declared first.
  std::string dir = tmp.path;
  Root() {
    mkdir((dir + "/var").c_str(), 0755);
    mkdir((dir + "/var/asd").c_str(), 0755);
  }
  RunResult Run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {Bin("dlconfwrite")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProg(argv, {"GW_ROOT=" + dir});
  }
};

std::string Record(size_t n) {
  std::string r;
  // 7 is odd, so the byte values (3, 10, 17 and so on) repeat only after 256 bytes, and a shifted
  // or partly overwritten record shows up.
  for (size_t i = 0; i < n; i++) r += char(i * 7 + 3);
  return r;
}

}  // namespace

TEST(Dlconfwrite, WritesTheWordBigEndianAndKeepsTheRecord) {
  struct Case {
    std::string before, arg, word;
  };
  const std::string download = Record(1656);
  // Explicit lengths keep the NUL bytes that a plain literal would lose. "abc" reads as 0,
  // "+258xyz" stops at the x and gives 0x0102, 16909060 is 0x01020304, and 99999999999 is held at
  // 0x7FFFFFFF.
  const Case cases[] = {
      {std::string("\0\0\0\0", 4) + download, "1", std::string("\0\0\0\1", 4)},
      {"", "2", std::string("\0\0\0\2", 4)},  // empty file: just the word
      {std::string("\0\0\0\1", 4) + download, "abc", std::string("\0\0\0\0", 4)},
      {std::string("\0\0\0\0", 4) + download, "-2", "\xff\xff\xff\xfe"},
      {std::string("\0\0\0\0", 4) + download, "+258xyz", std::string("\0\0\1\2", 4)},
      {"ab", "16909060", "\x01\x02\x03\x04"},
      {"", "99999999999", "\x7f\xff\xff\xff"},
  };
  for (const Case &c : cases) {
    Root root;
    std::string file = root.dir + "/var/asd/dl.conf";
    WriteFile(file, c.before);
    RunResult r = root.Run({"/var/asd/dl.conf", c.arg});
    EXPECT_EQ(r.status, 0) << c.arg;
    EXPECT_EQ(r.out, "Write Download parameters into dl configure file\n");
    std::string after = ReadFile(file);
    // Bytes from offset 4 on must survive. A shorter file, such as "ab", is overlaid and grows to
    // the 4-byte word.
    std::string expect = c.word + (c.before.size() > 4 ? c.before.substr(4) : "");
    EXPECT_EQ(after, expect) << c.arg;
  }
}

TEST(Dlconfwrite, RefusesMissingFileAndArguments) {
  Root root;
  RunResult r = root.Run({"/var/asd/dl.conf", "1"});
  // main returns -1, of which the exit status keeps the low 8 bits: 255.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Can't open or create dl configure file\n");
  struct stat st;
  EXPECT_NE(stat((root.dir + "/var/asd/dl.conf").c_str(), &st), 0);  // not created
  r = root.Run({"/var/asd/dl.conf"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "program usage\n dlconfwrite  filename parameter\n");
}

// The DSL line. In-process: the chip layer over the emulated driver (status
// blocks built by python's struct at the driver's offsets), the standards
// conversions and the statistics scan. From outside: orch-probe runs in a
// namespace box made for its device root, the probe drives the poll and
// records what "dsl-0" sends, requests read its keys, and the xdslctl
// stand-in answers the statistics pipelines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bcm6318_dsl.h"
#include "bcmadsl.h"
#include "dsl_orch.h"
#include "dsl_stats.h"
#include "gw/testroot.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "orch_fixture.h"
#include "orch_trace.h"

namespace {

// A file that is missing or can't be opened gives an empty string, so a test that compares a log
// or a block sees a mismatch instead of a crash.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Statistics blocks from python's struct, one file each (one python run).
bool MakeBlocks(const std::vector<std::pair<std::string, std::string>> &blocks) {
  // Each block becomes a file name and its fields, and " -- " separates one block from the next.
  // The fields go to the shell unquoted on purpose: the blanks split "training=5 modulation=5"
  // into separate arguments. A path with a blank in it would be split the same way.
  std::string cmd = "python3 " GW_SOURCE_DIR "/orch/wan/tests/dsl_block.py";
  for (size_t i = 0; i < blocks.size(); i++) cmd += (i ? " -- " : " ") + blocks[i].first + " " + blocks[i].second;
  return std::system(cmd.c_str()) == 0;
}

// A block file loaded into the emulated driver.
bool LoadBlock(const std::string &file) {
  // The size is checked first, so an absent or cut-off file fails here and the emulated driver
  // keeps the block it had.
  std::string block = ReadFile(file);
  return block.size() == ADSL_STATS_SIZE && DslEmuSetBlock(block.data(), block.size()) == 0;
}

// Runs the chip layer in the test's own process. The device root is a member, so it exists before
// SetUp creates the emulated driver, and each test gets a new root and a new driver.
class Chip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(DslEmuCreate(), 0);
  }
  // The record is cleared before the read, so a field the chip layer doesn't fill compares as zero
  // or empty text. A failed read marks the test as failed but still returns the cleared record.
  DslLineRecord_s Status() {
    DslLineRecord_s line;
    std::memset(&line, 0, sizeof line);
    EXPECT_EQ(GetDSLStatus(&line, 0), 0);
    return line;
  }
  gw::TestRoot root_{"dsl_chip", {"/dev", "/var/log", "/etc/adsl"}};
};

TEST_F(Chip, ModulationOptions) {
  // Bits 0 to 6 of the mask pick the letters d, l, t, 2, e, p, m in that order; bit 7 has none. So
  // 0xA1, bits 0, 5 and 7, gives "dp". Mask 0 gives no option text at all, while 0x80 is not zero
  // and gives "--mod" with an empty letter list, hence the two blanks.
  const std::pair<uint8_t, const char *> cases[] = {
      {0x7F, "--mod dlt2epm --bitswap on --sra off --lpair i"},
      {0x00, ""},
      {0x80, "--mod  --bitswap on --sra off --lpair i"},
      {0xA1, "--mod dp --bitswap on --sra off --lpair i"},
  };
  for (auto &c : cases) {
    char buf[64];
    CreateModulationString(buf, sizeof buf, c.first);
    EXPECT_STREQ(buf, c.second) << int(c.first);
  }
}

TEST_F(Chip, StatusFromDriverBlocks) {
  struct Case {
    const char *fields;
    std::vector<std::string> want;  // mode+annex, channel, trellis, line status, training
  };
  // The rows cover the choices in the decoding. With trellis2, bit 0 is the downstream side: 3 is
  // both on, 1 is "U:OFF /D:ON". The third row sets trellis instead and gets a single "ON". A
  // defect of 1 or 32 has its own text, but 3, with two bits set, and 0 read as "Unknown", as do
  // training 9 and modulation 7.
  const Case cases[] = {
      {"training=5 modulation=5 annexm=1 latency=0 trellis2=3 defect=1",
       {"ADSL2+ AnnexM EU-32", "Interleave", "U:ON /D:ON", "No Defect", "Showtime"}},
      {"training=5 modulation=5 annexm=15 latency=1 trellis2=1 defect=3",
       {"ADSL2+ AnnexM EU-88", "Fast", "U:OFF /D:ON", "Unknown", "Showtime"}},
      {"training=2 modulation=0 annexm=16 trellis=1 defect=32",
       {"G.DMT", "Interleave", "ON", "Loss Of Margin", "G.992 Started"}},
      {"training=9 modulation=7 trellis2=0 defect=0",
       {"Unknown", "Interleave", "U:OFF /D:OFF", "Unknown", "Unknown"}},
  };
  // The values are picked for their edges: -5 tenths has a whole part of 0 and so loses its sign,
  // 21999999 would round up to 22000 but must be cut to 21999, and us_rate is given beside us_bpf
  // to show which of them wins.
  const char *figures =
      "training=5 modulation=4 ds_snr=-5 ds_attn=125 us_pwr=-17 ds_pwr=190 us_snr=110 us_attn=301 "
      "ds_attainable=21999999 us_attainable=1200500 ds_bpf=100 us_bpf=100 rate_flag=128 us_rate=1100 transport=4";
  const char *annex_m = "modulation=5 annexm=2 transport=2";
  std::vector<std::pair<std::string, std::string>> blocks;
  // The file name takes the list's size before the push, so case i is in file "b" + i and at
  // blocks[i]. The loop below relies on that match; the two named blocks must come after the
  // cases.
  for (const Case &c : cases) blocks.push_back({root_.path() + "/b" + std::to_string(blocks.size()), c.fields});
  blocks.push_back({root_.path() + "/figures", figures});
  blocks.push_back({root_.path() + "/annexm", annex_m});
  ASSERT_TRUE(MakeBlocks(blocks));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    SCOPED_TRACE(cases[i].fields);
    ASSERT_TRUE(LoadBlock(blocks[i].first));
    DslLineRecord_s l = Status();
    const std::vector<std::string> &want = cases[i].want;
    // Mode and annex are joined so that one text checks both. "G.DMT" in the third row also proves
    // that the annex text is empty there.
    EXPECT_EQ(std::string(l.status.mode) + l.status.annex, want[0]);
    EXPECT_EQ(l.status.channel, want[1]);
    EXPECT_EQ(l.status.trellis, want[2]);
    EXPECT_EQ(l.status.line_status, want[3]);
    EXPECT_EQ(l.status.training, want[4]);
  }
  // Figures in tenths, attainable rates in bit/s, the current-rate fallback.
  ASSERT_TRUE(LoadBlock(root_.path() + "/figures"));
  DslLineRecord_s l = Status();
  // -5 tenths splits into whole 0 and tenths 5, which alone would read as +0.5. ds_snr_signed
  // keeps the -5, so code that prints the margin must take the sign from it.
  EXPECT_EQ(l.status.ds_snr, 0);
  EXPECT_EQ(l.status.ds_snr_tenths, 5);
  EXPECT_EQ(l.ds_snr_signed, -5);
  // -17 tenths is cut toward zero, giving -1 and 7. Rounding down would give -2.
  EXPECT_EQ(l.status.us_pwr, -1);
  EXPECT_EQ(l.status.us_pwr_tenths, 7);
  EXPECT_EQ(l.status.ds_attn, 12);
  EXPECT_EQ(l.status.ds_attn_tenths, 5);
  EXPECT_EQ(l.status.ds_attainable, 21999);
  EXPECT_EQ(l.status.us_attainable, 1200);
  // The downstream rate comes from ds_bpf=100 under rate_flag 128. The same 100 with flag 0 gives
  // 3168 below, so the flag changes the factor. The upstream side has us_rate=1100 and keeps it,
  // although us_bpf is set too.
  EXPECT_EQ(l.status.ds_rate, 3426);
  EXPECT_EQ(l.status.us_rate, 1100);
  EXPECT_EQ(l.status.atm, 1u);
  EXPECT_EQ(DslCurrentRate(0, 100, 0), 3168);
  EXPECT_EQ(DslCurrentRate(0, 0, 0x80), 0);
  // GetUsedStandard takes no block and answers for the one the driver holds now, so each call has
  // to follow its own LoadBlock. Modulation 4 gives the G.992.3 text here; modulation 5 with
  // annexm=2 gives the G.992.5 Annex M text below.
  char used[64] = "";
  ASSERT_EQ(GetUsedStandard(used, sizeof used), 0);
  EXPECT_STREQ(used, "G.992.3_Annex_A");
  ASSERT_TRUE(LoadBlock(root_.path() + "/annexm"));
  EXPECT_EQ(Status().status.atm, 0u);
  ASSERT_EQ(GetUsedStandard(used, sizeof used), 0);
  EXPECT_STREQ(used, "G.992.5_Annex_M");
}

TEST_F(Chip, LineStatesVersionAndAFailingDriver) {
  // Pairs of the driver's link code and the state it must become: 1 is up, 0 is down, 2 is
  // training. Only code 0 is up; 2, 3, 4 and 8 are training. The other codes, including -1, fall
  // back to down, so an unexpected code can't report a working line.
  const std::pair<int, int> states[] = {{0, 1}, {1, 0}, {2, 2}, {3, 2}, {4, 2}, {5, 0},
                                        {6, 0}, {7, 0}, {8, 2}, {9, 0}, {-1, 0}};
  for (auto &s : states) {
    ASSERT_EQ(DslEmuSet("link", std::to_string(s.first).c_str()), 0);
    EXPECT_EQ(GetDSLState(0), s.second) << s.first;
  }
  // The handle stays open for good, but not in the programs orch starts.
  int fd = OpenDevice();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  char text[64] = "";
  // The last argument is the annex. It matters only for the fixed text used when the driver gives
  // no version: 1 ends in "AnnexB", 0 in "AnnexA". With an answer from the driver, its own text is
  // passed on.
  GetDataPumpVersion(text, sizeof text, 0);
  EXPECT_STREQ(text, "A2pD035j.d24k");
  ASSERT_EQ(DslEmuSet("version", ""), 0);  // the driver leaves the status
  GetDataPumpVersion(text, sizeof text, 1);
  EXPECT_STREQ(text, "B2pD032c AnnexB");
  GetHALVersion(text, sizeof text);
  EXPECT_STREQ(text, "1.0");
  // A failed read leaves the status as it was.
  DslLineRecord_s l = Status();
  ASSERT_EQ(DslEmuSet("read_status", "1"), 0);
  // The margin is changed along with the failure, so a read that copied the block before it
  // checked the status would show 9 instead of the old 6 below.
  ASSERT_EQ(DslEmuSet("ds_snr", "99"), 0);
  uint32_t len = ADSL_STATS_SIZE;
  std::vector<unsigned char> block(ADSL_STATS_SIZE);
  EXPECT_EQ(GetObjectValue(0, nullptr, 0, block.data(), &len), -1);
  EXPECT_EQ(GetDSLStatus(&l, 0), -1);
  EXPECT_EQ(l.status.ds_snr, 6);
  // The device gone: down, a failed read, the fixed version text.
  ASSERT_EQ(DslEmuRemove(), 0);
  EXPECT_EQ(GetDSLState(0), 0);
  EXPECT_EQ(GetDSLStatus(&l, 0), -1);  // the open handle's requests fail
  GetDataPumpVersion(text, sizeof text, 0);
  EXPECT_STREQ(text, "A2pD032c AnnexA");
}

TEST_F(Chip, StartAndConfigureCommands) {
  std::string path = std::string(GW_BIN_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  std::string link = root_.path() + "/var/adsl_phy.lnk";
  // The chip layer prints its trace on stdout, so the capture has to start before the first
  // command and end before the trace is searched.
  testing::internal::CaptureStdout();
  InitializeDevice(0x00, 1);  // annex B: no link
  struct stat st;
  // lstat looks at the link itself. stat would follow it, and a link whose target is absent would
  // pass for no link.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  ConfigureDevice(0x80, 0);  // never a link
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  InitializeDevice(0x7F, 0);
  InitializeDevice(0x01, 0);  // the link exists: said, and the line started
  std::string trace = testing::internal::GetCapturedStdout();
  // readlink writes no terminator. The zeroed buffer and the length one short of its size leave
  // room for one.
  char target[4096] = "";
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), root_.path() + "/etc/adsl/adsl_phy_ANNEXA.bin");
  // The log holds one line for each of the four calls above, in order. It shows the arguments
  // after the shell split them, so mask 0x80 leaves a single blank after "--mod". The order also
  // proves that the last call still started the line although its link was already there.
  EXPECT_EQ(ReadFile(root_.path() + "/var/log/xdslctl.log"),
            "xdslctl start --up\n"
            "xdslctl configure --mod --bitswap on --sra off --lpair i\n"
            "xdslctl start --up --mod dlt2epm --bitswap on --sra off --lpair i\n"
            "xdslctl start --up --mod d --bitswap on --sra off --lpair i\n");
  // The trace shows the command lines as run: the blank of an empty option
  // text, "--mod " without letters.
  for (const char *line : {": xdslctl start --up  <<--- bcm6318_dsl[158]\n",
                           ": xdslctl configure --mod  --bitswap on --sra off --lpair i <<--- bcm6318_dsl[174]\n",
                           "Couldn't create symbolic link: /var/adsl_phy.lnk"})
    EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
}

TEST(Standards, MaskRecordAndJson) {
  XdslConfig_s config;
  // 0x45 is bits 0, 2 and 6, which are g_dmt, t1_413 and annexM. The entries stand in bit order,
  // so entries[6] belongs to bit 6, and CalculateHexValues must turn the record back into the same
  // mask.
  ASSERT_EQ(GetXDSLConfiguration(0x45, &config), 0);
  EXPECT_EQ(config.count, 7u);
  EXPECT_STREQ(config.entries[6].json_key, "annexM");
  EXPECT_STREQ(config.entries[3].text, "ADSL2");
  uint8_t mask = 0;
  ASSERT_EQ(CalculateHexValues(&config, &mask), 0);
  EXPECT_EQ(mask, 0x45);
  char json[1024];
  ASSERT_EQ(CreateJSONStringFromXDSLConfig(&config, json, sizeof json), 0);
  EXPECT_STREQ(json,
               "{\"g_dmt\":{\"text\":\"G.Dmt\",\"enabled\":true},\"g_lite\":{\"text\":\"G.lite\",\"enabled\":false},"
               "\"t1_413\":{\"text\":\"T1.413\",\"enabled\":true},\"adsl2\":{\"text\":\"ADSL2\",\"enabled\":false},"
               "\"annexL\":{\"text\":\"AnnexL\",\"enabled\":false},\"adsl2plus\":{\"text\":\"ADSL2+\",\"enabled\":false},"
               "\"annexM\":{\"text\":\"AnnexM\",\"enabled\":true}}");
  // Each edit changes only the members it names. From 0x45, the second row sets bit 3 for adsl2
  // (0x4D) and clears bit 0, because 256 counts as off, which leaves 0x4C; the unknown member is
  // passed over. A text value, a member without "enabled" and a root that is not an object change
  // nothing and are not errors.
  const std::pair<const char *, int> edits[] = {
      {"{\"annexM\":{\"enabled\":false}}", 0x05},
      {"{\"adsl2\":{\"enabled\":1},\"g_dmt\":{\"enabled\":256},\"other\":{\"enabled\":true}}", 0x4C},
      {"{\"g_lite\":{\"enabled\":\"yes\"},\"t1_413\":{}}", 0x45},
      {"[]", 0x45},
  };
  for (auto &e : edits) {
    // Each row starts from 0x45 again, so no result depends on the row before it.
    ASSERT_EQ(CreateXDSLConfigFromJSONString(e.first, 0x45, &config), 0) << e.first;
    CalculateHexValues(&config, &mask);
    EXPECT_EQ(mask, e.second) << e.first;
  }
  // The two failures have codes of their own: -3 for text that doesn't parse, -1 for a null
  // record. An empty object is valid JSON, so the second call can fail only on the pointer.
  EXPECT_EQ(CreateXDSLConfigFromJSONString("{\"annexM\":", 0x45, &config), -3);
  EXPECT_EQ(CreateXDSLConfigFromJSONString("{}", 0x45, nullptr), -1);
  // The text is read as hex with or without the prefix, and only the low byte is kept. "127" is
  // therefore 0x127 cut to 0x27, not decimal 127, and "0x1FF" becomes 0xFF. Here -1 means the text
  // must be refused: it has no hex digit to read.
  const std::pair<const char *, int> masks[] = {{"0x7F", 0x7F}, {"127", 0x27}, {"7f", 0x7F}, {"0X3f", 0x3F},
                                                {"0x1FF", 0xFF}, {"", -1},      {"0x", -1},  {"zz", -1}};
  for (auto &m : masks) {
    // No row expects 0xAA, so a parse that reports success without storing a mask is caught.
    uint8_t v = 0xAA;
    EXPECT_EQ(DslParseMask(m.first, &v), m.second >= 0) << m.first;
    if (m.second >= 0) {
      EXPECT_EQ(v, m.second) << m.first;
    }
  }
}

// The values a statistics name answers over a text.
std::vector<std::string> Values(const char *name, const std::string &text) {
  std::vector<std::string> out;
  // A memory stream of length zero is not portable, so empty text reads /dev/null instead. The
  // cast is only for fmemopen's signature; the stream is opened for reading and doesn't write to
  // the text.
  FILE *in = text.empty() ? std::fopen("/dev/null", "r") : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  EXPECT_NE(in, nullptr);
  if (!in) return out;
  // The lambda captures nothing, so it can be passed as a plain function pointer, and the list
  // travels through ctx. Each value is copied into a string at once and needn't outlive the call.
  DslStatAnswerFrom(name, in, [](const char *v, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(v); },
                    &out);
  std::fclose(in);
  return out;
}

TEST(Statistics, ScanAndNormalise) {
  size_t n = 0;
  while (DslStatName(n)) n++;
  // Pins the size of the name table. The loop stops at the first index without a name, so adding
  // or removing a statistic has to change this number too.
  EXPECT_EQ(n, 74u);
  using V = std::vector<std::string>;
  // One line of the report serves two names: the first column is downstream, 6.2 giving "62", and
  // the second is upstream, 11.0 giving "110".
  const std::string snrm = "SNRM(dB):        6.2             11.0\n";
  EXPECT_EQ(Values("DownstreamNoiseMargin", snrm), V{"62"});
  EXPECT_EQ(Values("UpstreamNoiseMargin", snrm), V{"110"});
  EXPECT_EQ(Values("ACTPSDds", "Attn(dB):\t 12.5\t\t 30.1\n"), V{"0"});
  EXPECT_EQ(Values("LoopUpstreamAttenuation", "Attn(dB):\t 12.5\t\t 30.1\n"), V{"301"});
  EXPECT_EQ(Values("DataPath", "Channel:\tINTR, Upstream rate = 1 Kbps, Downstream rate = 2 Kbps\n"), V{"Interleaved"});
  EXPECT_EQ(Values("DataPath", "Bearer:\t0, Upstream rate = 1 Kbps, Downstream rate = 2 Kbps\n"), V{"None"});
  // Both lines fit the rate's format, and each match is an answer of its own, in the order of the
  // text. A name can therefore answer more than once.
  EXPECT_EQ(Values("DownstreamCurrRate",
                   "Bearer:\t0, Upstream rate = 1 Kbps, Downstream rate = 2 Kbps\n"
                   "Channel:\tFAST, Upstream rate = 3 Kbps, Downstream rate = 4 Kbps\n"),
            (V{"2", "4"}));
  // Up to four of the line's values become one answer joined by commas. The dot is taken out of
  // each number by itself, and "N/A" goes through as it is. Upstream takes the first four of the
  // eight stored words.
  EXPECT_EQ(Values("LineUpstreamAttenuation", "  Line Attenuation(dB): 12.5 30.1 45.0 N/A 1 2 3 4\n"),
            V{"125,301,450,N/A"});
  // More words on the line than the format stores: the last four of the eight.
  EXPECT_EQ(Values("LineDownstreamAttenuation",
                   "  Line Attenuation(dB): 1.1 2.2 3.3 4.4 5.5 6.6 7.7 8.8 9.9 10.0 11.1 12.2\n"),
            V{"55,66,77,88"});
  // A format that stores more words than the field table holds fills the
  // table and stops; a heap table makes a write past it visible.
  {
    std::string line = "a b c d e f g h i j k\n";
    FILE *in = fmemopen(&line[0], line.size(), "r");
    ASSERT_NE(in, nullptr);
    auto *fields = new char[DSL_STAT_FIELDS][DSL_STAT_FIELD_SIZE];
    // The line has eleven words and the format asks for ten, but the count returned is the table's
    // size. The last field is "h", the eighth word, so the scan stopped at the end of the table
    // and not at the end of the line.
    EXPECT_EQ(DslStatScan(in, "%s %s %s %s %s %s %s %s %s %s", fields), DSL_STAT_FIELDS);
    EXPECT_STREQ(fields[0], "a");
    EXPECT_STREQ(fields[DSL_STAT_FIELDS - 1], "h");
    delete[] fields;
    std::fclose(in);
  }
  EXPECT_EQ(Values("ModulationType", "Mode:\t\t\tADSL2+\n"), V{"ADSL_2plus"});
  EXPECT_EQ(Values("LineActualDslStandard", "Mode:\t\t\tVDSL2\n"), V{"VDSL"});
  EXPECT_EQ(Values("LinkStatus", "Status: Training\n"), V{"Initializing"});
  EXPECT_EQ(Values("LInit", "Last initialization procedure status:\t7\n"), V{"1"});
  EXPECT_EQ(Values("ShowtimeLOF", "Cell Delin:\t\t12\n"), V{"0"});
  // A per-tone line loses its tone number, and its two columns are joined by a comma. Each tone is
  // a separate answer.
  EXPECT_EQ(Values("HLINpsds", "   0\t\t0.1\t-0.2\n   1\t\t0.3\t0.4\n"), (V{"0.1,-0.2", "0.3,0.4"}));
  // The per-tone lists out of one run for several forms: each from its own
  // table, tone 0 and the 512 lines after it, as its pipeline would.
  std::string run = "xdslctl info --SNR\nTone number      SNR\n   0\t\t1.5\n   1\t\t2.5\n"
                    "xdslctl info --Bits\n";
  // Writes tones 0 to 513, one more than a list may hold, so that the limit is tested and not just
  // the end of the table.
  for (int t = 0; t <= 513; t++) run += "   " + std::to_string(t) + "\t\t" + std::to_string(t % 7) + "\n";
  // The last table ends without a newline, and its only value must still be found. Its command
  // line also has to end the Bits table before it.
  run += "xdslctl info --QLN\n   0\t\t-3.0";
  auto tones = [&run](const char *name, uint32_t rc) {
    std::vector<std::string> out;
    EXPECT_EQ(DslStatToneAnswersFrom(run.data(), run.size(), name,
                                     [](const char *v, void *ctx) { static_cast<V *>(ctx)->push_back(v); }, &out),
              rc)
        << name;
    return out;
  };
  // Two values and no more: the next command line in the run ends the SNR table, so none of the
  // Bits values get into this list.
  EXPECT_EQ(tones("SNRpsds", 0), (V{"1.5", "2.5"}));
  EXPECT_EQ(tones("QLNpsds", 0), V{"-3.0"});
  V bits = tones("BITSpsds", 0);
  // 514 tones went in and 513 come out, so tone 513 is dropped. The last value kept is that of
  // tone 512, and 512 % 7 is 1.
  ASSERT_EQ(bits.size(), 513u);
  EXPECT_EQ(bits[512], std::to_string(512 % 7));
  // Two reasons for the same refusal: HLOGpsds has no table in this run, and LinkStatus is not a
  // per-tone name. The code lets a caller tell "not from this run" from an empty list.
  EXPECT_TRUE(tones("HLOGpsds", DSL_STAT_NOT_MINE).empty());
  EXPECT_TRUE(tones("LinkStatus", DSL_STAT_NOT_MINE).empty());
  // A scan that finds nothing still gives one answer, "0", whether the input is empty or just has
  // no matching line.
  EXPECT_EQ(Values("SNRpsds", ""), V{"0"});
  EXPECT_EQ(Values("LinkStatus", "Other: x\n"), V{"0"});
  std::string longword = "Status: " + std::string(100, 'x') + "\n";
  // A status word that isn't recognised reads as "Initializing". The word of 100 letters also
  // checks that a long word can't run past its field.
  EXPECT_EQ(Values("LinkStatus", longword), V{"Initializing"});
  // The dB-to-tenths rule.
  const std::pair<const char *, const char *> tenths[] = {{"12.3", "123"}, {"12.34", "123"}, {"-1.5", "-15"},
                                                          {"12.", "12"},   {"0.0", "0"},     {"0.5", "05"},
                                                          {"-0.0", "-00"}, {"N/A", "N/A"},   {"7", "7"}};
  for (auto &t : tenths) {
    char field[DSL_STAT_FIELD_SIZE];
    // The rule works in place, so it needs a writable copy of the expected size and not the
    // literal.
    std::snprintf(field, sizeof field, "%s", t.first);
    DslStatExceptionsDo("DownstreamPower", field);
    EXPECT_STREQ(field, t.second) << t.first;
  }
}

// --- the manager from outside ---

Item G(const std::string &k) { return {UIKEY_GET, k, ""}; }
Item S(const std::string &k, const std::string &v) { return {UIKEY_SET, k, v}; }

using orchtest::Hex;

// Each case has a gateway of its own, so it passes alone and in any order.
class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = new OrchRoot();
    ASSERT_TRUE(root_->Made());
    // The factory's logger and dsl-0 alone: the layers above the line
    // would spend seconds of the loop on each transition.
    std::string factory = root_->Read("/etc/config.xml"), kept;
    // Copies each element from its opening tag to the end of its closing tag, and leaves out an
    // element that lacks either tag. The kept parts then replace the whole configuration.
    for (const char *element : {"logger", "dsl"}) {
      std::string open = std::string("<") + element + ">", close = std::string("</") + element + ">";
      size_t from = factory.find(open), to = factory.find(close);
      if (from != std::string::npos && to != std::string::npos) kept += factory.substr(from, to + close.size() - from);
    }
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete before orch starts and reads it.
    std::ofstream(root_->Root() + "/etc/config.xml") << "<?xml version=\"1.0\"?>\n<config>" << kept << "</config>\n";
    // Down until the probe listens; the factory's dsl-0 starts the line.
    setenv("GW_ROOT", root_->Root().c_str(), 1);
    // Link code 1 is down. If the line were up already, the first EVT_DSL_UP could be sent before
    // the probe has subscribed, and PollTransitions would miss it.
    DslEmuSet("link", "1");
    DslEmuSet("training", "0");
    ready_ = root_->Start(ORCH_PROBE_BIN);
    client_ = new Client("cli");
    for (const char *e : {"EVT_DSL_UP", "EVT_DSL_DOWN", "EVT_DSL_TRAINING", "EVT_DSLSTATS_CHANGE"})
      client_->Request({C("probe-0:subscribe", std::string("type=") + e + " from=dsl-0")});
    ASSERT_TRUE(ready_);
  }
  void TearDown() override {
    // The client goes first, while the orch it is connected to is still there.
    delete client_;
    delete root_;
    client_ = nullptr;
    root_ = nullptr;
  }

  Answer Req(const std::vector<Item> &items) { return client_->Request(items, gw::Scaled(5000)); }
  std::string Query(const std::string &key) {
    Answer a = Req({Q("dsl-0:" + key)});
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  std::vector<std::pair<std::string, std::string>> Items(const std::string &key) { return Req({Q("dsl-0:" + key)}).items; }
  // Items of one transaction on dsl-0.
  Answer Tx(std::vector<Item> items, bool commit) {
    // The items go between begin and end in one request. Without the commit the transaction ends
    // with its changes dropped, which is how Get reads and how a test can see whether a set is
    // accepted.
    std::vector<Item> all{C("cfgmgr-0:begin_transaction", "dsl-0")};
    all.insert(all.end(), items.begin(), items.end());
    if (commit) all.push_back(C("cfgmgr-0:commit", "dsl-0"));
    all.push_back(C("cfgmgr-0:end_transaction", "dsl-0"));
    Answer a = Req(all);
    // A refused item stops the request before its own end item, so the transaction would stay open
    // and get in the way of the next one. The caller still receives the first answer.
    if (a.status != 0) Req({C("cfgmgr-0:end_transaction", "dsl-0")});  // the items stopped before it
    return a;
  }
  std::string Get(const std::string &key) {
    Answer a = Tx({G("dsl-0:" + key)}, false);
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  }
  // Forgets what the probe recorded.
  void Clear() { ASSERT_EQ(Req({C("probe-0:clear")}).status, 0); }
  // Sends the probe's events (words) and waits until they and what they
  // caused are handled: a marker of the lowest priority reaches the probe.
  std::vector<std::string> Events(const std::vector<std::string> &sends) {
    for (auto &s : sends) EXPECT_EQ(Req({C("probe-0:send", s)}).status, 0) << s;
    // The counter is shared by the whole class and never goes back, so no two markers have the
    // same name and an old one can't end a later wait.
    std::string mark = "mark-" + std::to_string(marks_++);
    Req({C("probe-0:send", "type=EVT_ROUTE_ENTRY prio=0 from=" + mark + " to=probe-0")});
    std::vector<std::string> got;
    gw::WaitUntil(
        [&] {
          // Each query returns everything recorded so far, so the list is built anew at every try.
          // Adding to it would repeat the events.
          got.clear();
          bool seen = false;
          for (auto &kv : Req({Q("probe-0:events")}).items) {
            if (kv.second.find("generator=" + mark) != std::string::npos) seen = true;
            else if (kv.second.find("generator=mark-") == std::string::npos) got.push_back(kv.second);
          }
          return seen;
        },
        5000, 20);
    return got;
  }
  // One poll of dsl-0 after the emulated line was changed.
  std::vector<std::string> Poll(const std::vector<std::pair<const char *, const char *>> &set) {
    // The recording is emptied before the line is changed, so the result holds only what this poll
    // caused. An empty result then means the poll sent nothing.
    Clear();
    for (auto &kv : set) EXPECT_EQ(DslEmuSet(kv.first, kv.second), 0) << kv.first;
    // The timer's event is sent by hand, so a poll happens when the test wants it and not when the
    // real timer expires.
    return Events({"type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=dsl-0 data=02000000"});
  }
  static std::string Rec(const char *type, const char *dest, const std::string &hex) {
    // Two hex digits make one byte, so the size is half the text's length. An empty destination
    // leaves "destination= ", which is how an event sent to all subscribers is recorded.
    return std::string("type=") + type + " generator=dsl-0 destination=" + dest +
           " size=" + std::to_string(hex.size() / 2) + " data=" + hex;
  }
  static std::string Type(const std::string &rec) { return rec.substr(5, rec.find(' ') - 5); }
  static size_t Size(const std::string &rec) {
    size_t at = rec.find(" size=");
    return at == std::string::npos ? 0 : std::stoul(rec.substr(at + 6));
  }

  static OrchRoot *root_;
  static Client *client_;
  static bool ready_;
  static int marks_;
};
OrchRoot *Line::root_ = nullptr;
Client *Line::client_ = nullptr;
bool Line::ready_ = false;
int Line::marks_ = 0;

TEST_F(Line, StartsTheLineOnce) {
  // The whole log is compared, not searched, so a second start or an extra configure while orch
  // comes up would fail the test.
  EXPECT_EQ(ReadFile(root_->Root() + "/var/log/xdslctl.log"),
            "xdslctl start --up --mod dlt2epm --bitswap on --sra off --lpair i\n");
  EXPECT_NE(root_->Out().find(": xdslctl start --up --mod dlt2epm --bitswap on --sra off --lpair i <<--- bcm6318_dsl[158]"),
            std::string::npos)
      << root_->Out();
  char target[4096] = "";
  ASSERT_GT(readlink((root_->Root() + "/var/adsl_phy.lnk").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), root_->Root() + "/etc/adsl/adsl_phy_ANNEXA.bin");
  EXPECT_EQ(Query("upTime"), "DSL is Down");
  EXPECT_EQ(Query("upNumber"), "0");
}

TEST_F(Line, PollTransitions) {
  std::vector<std::string> ev = Poll({{"link", "0"}, {"training", "5"}});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Type(ev[0]), "EVT_DSL_UP");
  EXPECT_EQ(Size(ev[0]), 232u);
  EXPECT_NE(ev[0].find("generator=dsl-0 destination= "), std::string::npos) << ev[0];
  EXPECT_EQ(Query("upNumber"), "1");
  EXPECT_NE(Query("upTime"), "DSL is Down");
  // Directed answers while up.
  Clear();
  ev = Events({"type=EVT_QUERY_DSL_LINK to=dsl-0", "type=EVT_QUERY_DSL_STATS to=dsl-0"});
  ASSERT_EQ(ev.size(), 2u);
  // The two queries differ in their answer: the link query gets EVT_DSL_UP without data, the
  // statistics query gets it with the full status record. Both go to probe-0 alone.
  EXPECT_EQ(ev[0], Rec("EVT_DSL_UP", "probe-0", ""));
  EXPECT_EQ(Type(ev[1]), "EVT_DSL_UP");
  EXPECT_EQ(Size(ev[1]), 232u);
  // A tenth alone changes nothing; 6.9 to 7.0 dB is a change of bit 9.
  EXPECT_TRUE(Poll({{"ds_snr", "61"}}).empty());
  EXPECT_TRUE(Poll({{"ds_snr", "64"}}).empty());
  EXPECT_TRUE(Poll({{"ds_snr", "69"}}).empty());
  ev = Poll({{"ds_snr", "70"}});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Type(ev[0]), "EVT_DSLSTATS_CHANGE");
  uint32_t mask = DSL_CHANGE_DS_SNR;
  // The mask is compared as the hex of its bytes in memory, as the event carries it, so the test
  // doesn't depend on byte order.
  EXPECT_NE(ev[0].find("data=" + Hex(&mask, 4)), std::string::npos) << ev[0];
  // Two figures changed between polls give one event with both bits, not two events. This is also
  // the last change before the line drops, and the record at the end of the test must still carry
  // it.
  ev = Poll({{"us_rate", "900"}, {"us_attn", "290"}});
  ASSERT_EQ(ev.size(), 1u);
  mask = DSL_CHANGE_US_RATE | DSL_CHANGE_US_ATTN;
  EXPECT_NE(ev[0].find("data=" + Hex(&mask, 4)), std::string::npos) << ev[0];
  // Up to training: down, then training; queries while training.
  ev = Poll({{"link", "2"}, {"training", "2"}});
  // The order is part of the check: subscribers hear that the line went down before they hear that
  // it trains.
  EXPECT_EQ(ev, (std::vector<std::string>{Rec("EVT_DSL_DOWN", "", ""), Rec("EVT_DSL_TRAINING", "", "")}));
  EXPECT_EQ(Query("upTime"), "DSL is Down");
  EXPECT_EQ(Query("upDuration"), "DSL is Down");
  // While the line trains, only the training text is live. The driver still holds values for mode
  // and channel, but they must not be shown as if they described a working line.
  EXPECT_EQ(Items("status"), (std::vector<std::pair<std::string, std::string>>{
                                 {"dsl-0:status.training_stat", "G.992 Started"},
                                 {"dsl-0:status.mode", "N/A"},
                                 {"dsl-0:status.channel", "N/A"},
                                 {"dsl-0:status.trellis", "N/A"},
                                 {"dsl-0:status.line_stat", "Unknown"}}));
  EXPECT_EQ(Query("physLinkStatus"), "Initializing");
  EXPECT_EQ(Query("dslLinkStatus"), "Initializing");
  for (auto &kv : Items("downlink")) EXPECT_EQ(kv.second, "N/A") << kv.first;
  EXPECT_EQ(Query("LinkEncapsulationUsed"), "N/A");
  Clear();
  ev = Events({"type=EVT_QUERY_DSL_LINK to=dsl-0", "type=EVT_QUERY_DSL_STATS to=dsl-0"});
  // Two queries, one answer: a training line answers the link query as down, and the statistics
  // query gets no event.
  EXPECT_EQ(ev, std::vector<std::string>{Rec("EVT_DSL_DOWN", "probe-0", "")});
  EXPECT_TRUE(Poll({}).empty());
  // Training to down, codes that read as down, and up again.
  EXPECT_EQ(Poll({{"link", "1"}}), std::vector<std::string>{Rec("EVT_DSL_DOWN", "", "")});
  // The line is down already, so codes that also mean down are not a transition and must not send
  // EVT_DSL_DOWN again.
  for (const char *code : {"5", "6", "7", "9"}) EXPECT_TRUE(Poll({{"link", code}}).empty()) << code;
  ev = Poll({{"link", "0"}, {"training", "5"}});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(Type(ev[0]), "EVT_DSL_UP");
  EXPECT_EQ(Query("upNumber"), "2");
  // The status record the events carry: the last change mask, the figures.
  std::string hex = ev[0].substr(ev[0].find("data=") + 5);
  // Two digits per byte. The length has to be asserted before the loop below, which reads a pair
  // of digits for each byte of the record.
  ASSERT_EQ(hex.size(), 2u * DSL_STATUS_SIZE);
  DslStatus_s st;
  for (size_t i = 0; i < sizeof st; i++) reinterpret_cast<unsigned char *>(&st)[i] = std::stoul(hex.substr(2 * i, 2), nullptr, 16);
  // The mask is from the change before the line went down. It survives the down and up again, so a
  // receiver of EVT_DSL_UP must not take it for a change made just now.
  EXPECT_EQ(st.change_mask, uint32_t(DSL_CHANGE_US_RATE | DSL_CHANGE_US_ATTN));
  EXPECT_STREQ(st.training, "Showtime");
  EXPECT_STREQ(st.mode, "ADSL2+");
  EXPECT_EQ(st.ds_snr, 7);
  EXPECT_EQ(st.us_rate, 900);
  EXPECT_EQ(st.atm, 1u);
}

TEST_F(Line, StatusKeys) {
  // The line in showtime first.
  std::vector<std::string> up = Poll({{"link", "0"}, {"training", "5"}});
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(Type(up[0]), "EVT_DSL_UP");
  // No poll follows these settings, so the values expected below show that a status key reads the
  // driver when it is asked and doesn't answer from the last poll.
  ASSERT_EQ(DslEmuSet("ds_snr", "-5"), 0);
  ASSERT_EQ(DslEmuSet("annexm", "1"), 0);
  EXPECT_EQ(Items("status"), (std::vector<std::pair<std::string, std::string>>{
                                 {"dsl-0:status.training_stat", "Showtime"},
                                 {"dsl-0:status.mode", "ADSL2+ AnnexM EU-32"},
                                 {"dsl-0:status.channel", "Interleave"},
                                 {"dsl-0:status.trellis", "U:ON /D:ON"},
                                 {"dsl-0:status.line_stat", "No Defect"}}));
  EXPECT_EQ(Items("downlink"), (std::vector<std::pair<std::string, std::string>>{{"dsl-0:downlink.snr", "-0.5"},
                                                                                 {"dsl-0:downlink.attn", "12.5"},
                                                                                 {"dsl-0:downlink.pwr", "19.0"},
                                                                                 {"dsl-0:downlink.maxrate", "21000"},
                                                                                 {"dsl-0:downlink.rate", "17000"}}));
  // The item comes back as "Mode" and not under the key that was asked, so a reader must not look
  // for its own key in the answer.
  EXPECT_EQ(Items("LinkEncapsulationUsed"),
            (std::vector<std::pair<std::string, std::string>>{{"dsl-0:Mode", "G.992.3_Annex_K_ATM"}}));
  ASSERT_EQ(DslEmuSet("transport", "2"), 0);
  ASSERT_EQ(DslEmuSet("modulation", "0"), 0);
  EXPECT_EQ(Items("LinkEncapsulationRequested"), (std::vector<std::pair<std::string, std::string>>{{"dsl-0:Mode", "PTM"}}));
  EXPECT_EQ(Query("physLinkStatus"), "Up");
  EXPECT_EQ(Query("dslLinkStatus"), "Up");
  EXPECT_EQ(Items("LinkEncapsulationSupported"),
            (std::vector<std::pair<std::string, std::string>>{{"dsl-0:SupportedModes", "G.992.3_Annex_K_ATM, G.992.3_Annex_K_PTM"}}));
  EXPECT_EQ(Query("halVersion"), "1.0");
  EXPECT_EQ(Items("datapumpVersion"),
            (std::vector<std::pair<std::string, std::string>>{{"dsl-0:datapumpVersion.AnnexA", "A2pD035j.d24k"}}));
  EXPECT_EQ(Query("annexes"), "A");
  Answer a = Req({Q("dsl-0:nonsense")});
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(Req({C("dsl-0:set_debug")}).status, 0);
  EXPECT_EQ(Req({C("dsl-0:reboot")}).status, 1);
  EXPECT_EQ(Get("StandardUsed"), "G.992.1_Annex_A");
  EXPECT_EQ(Get("StandardsSupported"),
            "G.992.1_Annex_A,G.992.2,T1.413,G.992.3_Annex_A,G.992.4,G.992.3_Annex_L,G.992.5_Annex_A,G.992.5_Annex_M");
  DslEmuCreate();
}

// The JSON texts as python reads them, one line each: the members in order,
// each with "text" then "enabled" (one python run).
std::vector<std::string> PythonView(const std::vector<std::string> &texts) {
  std::string dir = std::string(getenv("GW_ROOT")) + "/tmp/";
  std::string args;
  for (size_t i = 0; i < texts.size(); i++) {
    std::string file = dir + "xdsl" + std::to_string(i) + ".json";
    std::ofstream(file) << texts[i];
    args += " " + file;
  }
  // Python prints a member only if its keys are exactly "text" then "enabled", so a wrong order
  // shows as a missing word. The texts go through files because their quotes would need escaping
  // in a shell command.
  std::string out = ShellOutput(
      "python3 -c 'import json,sys\nfor a in sys.argv[1:]:\n d=json.load(open(a))\n"
      " print(\" \".join(k+\"=\"+str(v[\"enabled\"]) for k,v in d.items() if list(v)==[\"text\",\"enabled\"]))'" +
      args);
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  return lines;
}

TEST_F(Line, StandardsConfiguration) {
  std::vector<std::string> views;  // xdsl_config along the way
  std::string json = Get("xdsl_config");
  EXPECT_EQ(json.find(' '), std::string::npos) << json;
  views.push_back(json);
  EXPECT_EQ(Get("modulation"), "0x7F");
  EXPECT_EQ(Get("annex"), "a");
  // A change waits for the commit, then for "apply".
  ASSERT_EQ(Tx({S("dsl-0:xdsl_config", "{\"annexM\":{\"enabled\":false}}")}, true).status, 0);
  EXPECT_EQ(Get("modulation"), "0x3F");
  // After the commit, "modulation" already gives the stored 0x3F, which is 0x7F without bit 6.
  // This view still shows annexM as on, because "xdsl_config" follows the running setting until
  // "apply".
  views.push_back(Get("xdsl_config"));
  ASSERT_EQ(Req({C("dsl-0:apply")}).status, 0);
  views.push_back(Get("xdsl_config"));
  // Bad JSON; a stored "127" is mask 0x27 both ways.
  EXPECT_EQ(Tx({S("dsl-0:xdsl_config", "{\"annexM\":")}, true).status, 1);
  ASSERT_EQ(Tx({S("dsl-0:modulation", "127")}, true).status, 0);
  ASSERT_EQ(Req({C("dsl-0:apply")}).status, 0);
  // 0x27 is bits 0, 1, 2 and 5: g_dmt, g_lite, t1_413 and adsl2plus. Decimal 127 would have turned
  // all seven on.
  views.push_back(Get("xdsl_config"));
  EXPECT_EQ(PythonView(views),
            (std::vector<std::string>{
                "g_dmt=True g_lite=True t1_413=True adsl2=True annexL=True adsl2plus=True annexM=True",
                "g_dmt=True g_lite=True t1_413=True adsl2=True annexL=True adsl2plus=True annexM=True",
                "g_dmt=True g_lite=True t1_413=True adsl2=True annexL=True adsl2plus=True annexM=False",
                "g_dmt=True g_lite=True t1_413=True adsl2=False annexL=False adsl2plus=True annexM=False"}));
  // An edit that names no member keeps the mask, and the stored value then reads as "0x27" in the
  // usual form.
  ASSERT_EQ(Tx({S("dsl-0:xdsl_config", "{}")}, true).status, 0);
  EXPECT_EQ(Get("modulation"), "0x27");
  EXPECT_EQ(Tx({S("dsl-0:LinkEncapsulationRequested", "ATM")}, false).status, 0);
  EXPECT_EQ(Tx({S("dsl-0:make_assia_enable", "1")}, false).status, 1);
  std::string log = ReadFile(root_->Root() + "/var/log/xdslctl.log");
  // One configure for each of the first two applies: 0x3F gives "dlt2ep" and 0x27 gives "dltp".
  // They stand on neighbouring lines, so the refused JSON between them ran no command.
  EXPECT_NE(log.find("xdslctl configure --mod dlt2ep --bitswap on --sra off --lpair i\n"
                     "xdslctl configure --mod dltp --bitswap on --sra off --lpair i\n"),
            std::string::npos)
      << log;
  // The annex to B and apply: no second start.
  ASSERT_EQ(Tx({S("dsl-0:modulation", "0x7F"), S("dsl-0:annex", "b")}, true).status, 0);
  ASSERT_EQ(Req({C("dsl-0:apply")}).status, 0);
  EXPECT_EQ(Get("annex"), "b");
  log = ReadFile(root_->Root() + "/var/log/xdslctl.log");
  // The first and the last "xdslctl start" are at the same place, so the log holds just the one
  // from start-up.
  EXPECT_EQ(log.find("xdslctl start"), log.rfind("xdslctl start")) << log;
}

// A fixture of an xdslctl info form under the device root.
void Fixture(const std::string &form, const std::string &body) {
  std::string dir = std::string(getenv("GW_ROOT")) + "/var/xdslctl";
  // The result is ignored because a second fixture in the same test finds the directory already
  // made.
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/info" + form) << "---\n" << body;
}

TEST_F(Line, StatisticsByName) {
  Fixture("--linediag", "SNRM(dB):        6.2             11.0\n");
  EXPECT_EQ(Query("DownstreamNoiseMargin"), "62");
  EXPECT_EQ(Query("UpstreamNoiseMargin"), "110");
  // The stand-in's own reports.
  EXPECT_EQ(Query("ACTPSDds"), "0");
  EXPECT_EQ(Query("DataPath"), "Interleaved");
  EXPECT_EQ(Query("LineUpstreamAttenuation"), "125,301,450,N/A");
  EXPECT_EQ(Query("ModulationType"), "ADSL_2plus");
  EXPECT_EQ(Query("DownstreamCurrRate"), "17000");
  EXPECT_EQ(Query("LinkStatus"), "Up");
  EXPECT_EQ(Query("LineEncoding"), "DMT");
  EXPECT_EQ(Query("CRCErrors"), "40");
  EXPECT_EQ(Query("ShowtimeFECErrors"), "36");
  EXPECT_EQ(Query("CurrentDayCodingViolationsus"), "5");
  EXPECT_EQ(Query("DownstreamPower"), "190");
  Answer a = Req({Q("dsl-0:HLINpsds")});
  EXPECT_EQ(a.status, 0);
  // Tone 0 and the 512 after it, the same limit as in the scan over plain text.
  ASSERT_EQ(a.items.size(), 513u);
  EXPECT_EQ(a.items[0], (std::pair<std::string, std::string>{"dsl-0:HLINpsds", "0.0000,-0.0000"}));
  EXPECT_EQ(a.items[100].second, "0.6836,-0.3418");
  // The six lists of one read come from one run of the tool.
  for (const char *key : {"HLOGpsds", "BITSpsds", "SNRpsds", "QLNpsds", "GAINSpsds"}) {
    auto items = Items(key);
    ASSERT_EQ(items.size(), 513u) << key;
    EXPECT_EQ(items[0].first, std::string("dsl-0:") + key);
  }
  EXPECT_EQ(Items("SNRpsds")[100].second, "43.7500");
  EXPECT_EQ(Items("BITSpsds")[100].second, "13");
  std::string calls = ReadFile(root_->Root() + "/var/log/xdslctl.log");
  // Counts the log lines that name at least one of the six forms. The break is needed because a
  // single run names all of them and would otherwise count as six.
  size_t runs = 0;
  std::istringstream lines(calls);
  for (std::string l; std::getline(lines, l);)
    for (const char *form : {"--HlinS", "--Hlog", "--Bits", "--SNR", "--QLN", "--gain"})
      if (l.find(form) != std::string::npos) {
        runs++;
        break;
      }
  EXPECT_EQ(runs, 1u) << calls;
  EXPECT_NE(calls.find("xdslctl info --HlinS --Hlog --Bits --SNR --QLN --gain\n"), std::string::npos) << calls;
  // A changed table shows once the short window has passed.
  Fixture("--SNR", "");
  // The lists come from a run that is kept for a short time, so the first reads may still give the
  // old table. The test retries until the emptied table shows as the single answer "0".
  EXPECT_TRUE(gw::WaitUntil(
      [&] { return Items("SNRpsds") == std::vector<std::pair<std::string, std::string>>{{"dsl-0:SNRpsds", "0"}}; },
      10000, 200));
  // Names are matched with their exact case; the lower-case form is an unknown key.
  EXPECT_EQ(Req({Q("dsl-0:downstreamnoisemargin")}).status, 1);
}

// Without the driver: messages at each poll, the line down, orch serving.
TEST_F(Line, WithoutTheDriver) {
  // SetUp started orch with a driver in place. It is stopped before the driver is removed, so the
  // new start has to cope without one from its first query.
  root_->Stop();
  ASSERT_EQ(DslEmuRemove(), 0);
  ASSERT_TRUE(root_->Start(ORCH_PROBE_BIN));
  EXPECT_EQ(Items("datapumpVersion"),
            (std::vector<std::pair<std::string, std::string>>{{"dsl-0:datapumpVersion.AnnexA", "A2pD032c AnnexA"}}));
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(Req({C("probe-0:send", "type=EVT_TIMER_EXPIRED from=tmrmgr-0 to=dsl-0 data=02000000")}).status, 0);
  const std::string msg = "\nOpenDevice-526: cannot open /dev/bcmadsl0 !!!\n";
  EXPECT_TRUE(gw::WaitUntil(
      [&] {
        std::string err = root_->Err();
        size_t n = 0;
        for (size_t at = err.find(msg); at != std::string::npos; at = err.find(msg, at + 1)) n++;
        // The version query gives one message and the two polls give two each, so 1 + 2 * 2 = 5.
        // The test asks for at least that many, because any further read of the device adds
        // another.
        return n >= 5;  // the version query, then two reads at each poll
      },
      5000, 20))
      << root_->Err();
  EXPECT_EQ(Query("upNumber"), "0");
  EXPECT_EQ(Query("LinkEncapsulationUsed"), "N/A");
  // A request to a different manager shows that the failing reads didn't stop the rest of orch.
  EXPECT_EQ(Req({Q("devmgr-0:orch_list")}).status, 0);
}

}  // namespace

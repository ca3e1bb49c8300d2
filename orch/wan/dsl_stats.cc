// DSL statistics by TR-098 parameter name over the output of xdslctl.
#include "dsl_stats.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "exec.h"
#include "orch.h"
#include "request.h"

namespace {

// One statistics name: the pipeline and scan format of its source, the
// fields it takes (first, count; joined with commas) and its failure code.
struct Stat {
  const char *name;
  const char *pipeline;
  const char *format;
  // Counted from 1 over the values the format stores, so a "%*s" in the format takes no number. In
  // the rate formats the leading "%*s" is skipped, which makes the upstream rate value 2 and the
  // downstream rate value 3. first + count - 1 must not pass DSL_STAT_FIELDS, the number of fields
  // DslStatScan can fill.
  int first;
  int count;
  // Returned by DslStatQueryAsk when the shell cannot be started. A pipeline that runs but prints
  // nothing is no failure: it answers "0".
  uint32_t code;
};

// opt must be a string literal, since the command is joined at compile time. The grep drops the
// heading of the tool's output: it starts at the line for tone 0 and keeps up to 512 lines after
// it.
#define TONES(opt) "xdslctl info " opt " | grep '^   0' -A512"
#define STATS(grep) "xdslctl info --stats | " grep
const char kToneFmt[] = "   %s          %s";

// How a format begins decides how many lines it can take. After "Status: %s" the newline is left
// unread, so the next scan compares 'S' with it, stores nothing and the reading stops after one
// value. Formats that begin with a space or a conversion (the tone lists, the rates, DataPath, "
// Line Attenuation") skip that newline and can give one value per line.
const Stat kStats[] = {
    {"HLINpsds", TONES("--HlinS"), "  %s          %s   %s", 2, 2, 1},
    {"HLOGpsds", TONES("--Hlog"), kToneFmt, 2, 1, 2},
    {"ModulationType", "xdslctl info --show | grep ^Mode", "Mode:                   %s", 1, 1, 3},
    {"LineActualDslStandard", "xdslctl info --show | grep ^Mode", "Mode:                   %s", 1, 1, 42},
    {"BITSpsds", TONES("--Bits"), kToneFmt, 2, 1, 5},
    {"DownstreamNoiseMargin", "xdslctl info --linediag | grep ^SNRM", "SNRM(dB):        %s             %s", 1, 1, 7},
    {"UpstreamNoiseMargin", "xdslctl info --linediag | grep ^SNRM", "SNRM(dB):        %s             %s", 2, 1, 15},
    {"SNRpsds", TONES("--SNR"), kToneFmt, 2, 1, 8},
    {"ACTATPds", "xdslctl info --linediag | grep ^TxPwr", "TxPwr(dBm):      %s            %s", 1, 1, 10},
    {"ACTATPus", "xdslctl info --linediag | grep ^TxPwr", "TxPwr(dBm):      %s            %s", 2, 1, 11},
    {"ACTPSDds", "xdslctl info --show | grep ^Attn", "Attn(dB):        %s             %s", 2, 1, 12},
    {"UpstreamAttenuation", "xdslctl info --show | grep ^Attn", "Attn(dB):        %s             %s", 2, 1, 18},
    {"DownstreamAttenuation", "xdslctl info --show | grep ^Attn", "Attn(dB):        %s             %s", 1, 1, 19},
    {"ACTPSDus", "xdslctl info --show | grep ^Attn", "Attn(dB):        %s             %s", 2, 1, 20},
    {"LoopDownstreamAttenuation", "xdslctl info --show | grep ^Attn", "Attn(dB):        %s             %s", 1, 1, 25},
    {"LoopUpstreamAttenuation", "xdslctl info --show | grep ^Attn", "Attn(dB):        %s             %s", 2, 1, 26},
    {"UpstreamCurrRate", "xdslctl info | grep \"^Bearer\\|^Channel\"",
     "%*s %s Upstream rate = %s Kbps, Downstream rate = %s Kbps", 2, 1, 13},
    {"DownstreamCurrRate", "xdslctl info | grep \"^Bearer\\|^Channel\"",
     "%*s %s Upstream rate = %s Kbps, Downstream rate = %s Kbps", 3, 1, 14},
    {"DataPath", "xdslctl info | grep '^[C|B]'", "%s %s Upstream rate = %s Kbps, Downstream rate = %s Kbps", 2, 1, 21},
    {"LinkStatus", "xdslctl info | grep ^Status", "Status: %s", 1, 1, 22},
    {"CurrentDayCodingViolationsds", STATS("grep 'Latest 1 day time' -A2 | grep ^CRC"),
     "CRC:            %s               %s", 1, 1, 23},
    {"CurrentDayCodingViolationsus", STATS("grep 'Latest 1 day time' -A2 | grep ^CRC"),
     "CRC:            %s               %s", 2, 1, 24},
    {"LOF", STATS("grep 'Total time' -A7 | grep ^LOF"), "LOF:            %s               %s", 1, 1, 27},
    {"QLNpsds", TONES("--QLN"), kToneFmt, 2, 1, 28},
    {"DownstreamMaxRate", "xdslctl info | grep ^Max", "Max:    Upstream rate = %s Kbps, Downstream rate = %s Kbps", 2, 1,
     30},
    {"MinImpulsNoiseProtectionus", "xdslctl info --show | grep 'INP:'", "INP:            %s            %s", 2, 1, 33},
    {"MinImpulsNoiseProtectionds", "xdslctl info --show | grep 'INP:'", "INP:            %s            %s", 1, 1, 48},
    {"CurrentDayFECus", STATS("grep 'Latest 1 day time' -A1 | grep ^FEC"), "FEC:            %s               %s", 2, 1,
     40},
    {"CurrentDayFECds", STATS("grep 'Latest 1 day time' -A1 | grep ^FEC"), "FEC:            %s               %s", 1, 1,
     47},
    {"MaxDelayus", "xdslctl  info --show | grep ^delay", "delay:          %s               %s", 2, 1, 41},
    {"MaxDelayds", "xdslctl  info --show | grep ^delay", "delay:          %s               %s", 1, 1, 49},
    {"HECErrors", STATS("grep HEC"), "HEC:\t\t%s\t%s", 1, 1, 50},
    {"ATUCHECErrors", STATS("grep HEC"), "HEC:\t\t%s\t%s", 2, 1, 51},
    {"ShowtimeHECErrors", STATS("grep HEC"), "HEC:\t\t%s\t%s", 1, 1, 74},
    {"ShowtimeATUCHECErrors", STATS("grep HEC"), "HEC:\t\t%s\t%s", 2, 1, 75},
    {"CRCErrors", STATS("grep 'Total time' -A2 | grep ^CRC"), "CRC:\t\t%s\t%s", 1, 1, 52},
    {"ATUCCRCErrors", STATS("grep 'Total time' -A2 | grep ^CRC"), "CRC:\t\t%s\t%s", 2, 1, 53},
    {"ErroredSecs", STATS("grep 'Total time' -A3 | grep ES"), "ES:\t\t%s\t%s", 1, 1, 54},
    {"ATUCErroredSecs", STATS("grep 'Total time' -A3 | grep ES"), "ES:\t\t%s\t%s", 2, 1, 55},
    {"LossOfFraming", STATS("grep 'Total time' -A7 | grep LOF"), "LOF:\t\t%s\t%s", 1, 1, 56},
    {"ReceiveBlocks", STATS("grep 'Total Cells'"), "Total Cells:\t\t%s\t%s", 1, 1, 58},
    {"TransmitBlocks", STATS("grep 'Total Cells'"), "Total Cells:\t\t%s\t%s", 2, 1, 59},
    {"ShowtimeReceiveBlocks", STATS("grep 'Total Cells'"), "Total Cells:\t\t%s\t%s", 1, 1, 86},
    {"ShowtimeTransmitBlocks", STATS("grep 'Total Cells'"), "Total Cells:\t\t%s\t%s", 2, 1, 87},
    {"SeverelyErroredSecs", STATS("grep 'Total time' -A4 | grep SES"), "SES:\t\t%s\t%s", 1, 1, 57},
    {"ATUCSeverelyErroredSecs", STATS("grep 'Total time' -A4 | grep SES"), "SES:\t\t%s\t%s", 2, 1, 88},
    {"GAINSpsds", TONES("--gain"), "  %s          %s", 2, 1, 60},
    {"CellDelin", STATS("grep 'Cell Delin'"), "Cell Delin:     %s", 1, 1, 61},
    {"ShowtimeLOF", STATS("grep 'Cell Delin'"), "Cell Delin:     %s", 1, 1, 84},
    {"FECErrors", STATS("grep 'Total time' -A7 | grep ^FEC"), "FEC:            %s               %s", 1, 1, 62},
    {"ATUCFECErrors", STATS("grep 'Total time' -A7 | grep ^FEC"), "FEC:            %s               %s", 2, 1, 92},
    {"LineEncoding", "xdslctl  info --show | grep ^Line", "Line Encoding:          %s", 1, 1, 63},
    {"UpstreamPower", "xdslctl info --show | grep ^Pwr", "Pwr(dBm):          %s            %s", 2, 1, 64},
    {"DownstreamPower", "xdslctl info --show | grep ^Pwr", "Pwr(dBm):        %s            %s", 1, 1, 65},
    {"LineUpstreamAttenuation", "xdslctl info --pbParams | grep 'Line Attenuation'",
     "  Line Attenuation(dB): %s %s %s %s %s %s %s %s", 1, 4, 66},
    {"LineDownstreamAttenuation", "xdslctl info --pbParams | grep 'Line Attenuation'",
     "  Line Attenuation(dB): %s %s %s %s %s %s %s %s", 5, 4, 67},
    {"SignalUpstreamAttenuation", "xdslctl info --pbParams | grep 'Signal Attenuation'",
     "Signal Attenuation(dB): %s %s %s %s %s %s %s %s", 1, 4, 68},
    {"SignalDownstreamAttenuation", "xdslctl info --pbParams | grep 'Signal Attenuation'",
     "Signal Attenuation(dB): %s %s %s %s %s %s %s %s", 5, 4, 69},
    {"ShowtimeCRCErrors", STATS("grep 'Since Link time' -A2 | grep ^CRC"), "CRC:\t\t%s\t%s", 1, 1, 70},
    {"ShowtimeATUCCRCErrors", STATS("grep 'Since Link time' -A2 | grep ^CRC"), "CRC:\t\t%s\t%s", 2, 1, 71},
    {"ShowtimeFECErrors", STATS("grep 'Since Link time' -A7 | grep ^FEC"), "FEC:            %s               %s", 1, 1,
     72},
    {"ShowtimeATUCFECErrors", STATS("grep 'Since Link time' -A7 | grep ^FEC"), "FEC:            %s               %s", 2,
     1, 73},
    {"ShowtimeErroredSecs", STATS("grep 'Since Link time' -A3 | grep ES"), "ES:\t\t%s\t%s", 1, 1, 76},
    {"ShowtimeATUCErroredSecs", STATS("grep 'Since Link time' -A3 | grep ES"), "ES:\t\t%s\t%s", 2, 1, 77},
    {"ShowtimeSeverelyErroredSecs", STATS("grep 'Since Link time' -A4 | grep SES"), "SES:\t\t%s\t%s", 1, 1, 78},
    {"ShowtimeATUCSeverelyErroredSecs", STATS("grep 'Since Link time' -A4 | grep SES"), "SES:\t\t%s\t%s", 2, 1, 79},
    {"ShowtimeCellDelin", STATS("grep 'Showtime Cell Delin'"), "Showtime Cell Delin:     %s", 1, 1, 80},
    {"ShowtimeInitErrors", STATS("grep 'ShowtimeInitErrors'"), "ShowtimeInitErrors:     %s", 1, 1, 81},
    {"ShowtimeInitTimeouts", STATS("grep 'ShowtimeInitTimeouts'"), "ShowtimeInitTimeouts:     %s", 1, 1, 82},
    {"ShowtimeLInit", "xdslctl info --state | grep 'Last initialization'", "Last initialization procedure status:   %s", 1,
     1, 83},
    {"LInit", "xdslctl info --state | grep 'Last initialization'", "Last initialization procedure status:   %s", 1, 1,
     91},
    {"ShowtimeLossOfFraming", STATS("grep 'Since Link time' -A7 | grep LOF"), "LOF:\t\t%s\t%s", 1, 1, 85},
    {"InitErrors", STATS("grep 'TotalInitErrors'"), "TotalInitErrors:     %s", 1, 1, 89},
    {"InitTimeouts", STATS("grep 'TotalInitTimeouts'"), "TotalInitTimeouts:     %s", 1, 1, 90},
};
#undef TONES
#undef STATS

// Exact, case-sensitive match over the table. name must not be null; the entry points that take a
// name from outside test it first.
const Stat *Find(const char *name) {
  for (const Stat &s : kStats)
    if (!std::strcmp(s.name, name)) return &s;
  return nullptr;
}

bool OneOf(const char *name, std::initializer_list<const char *> set) {
  for (const char *s : set)
    if (!std::strcmp(name, s)) return true;
  return false;
}

// field must be a whole DSL_STAT_FIELD_SIZE array, because the size is assumed and not passed;
// longer text is cut. text must not point into field, as snprintf does not allow overlapping
// buffers.
void Put(char *field, const char *text) { std::snprintf(field, DSL_STAT_FIELD_SIZE, "%s", text); }

// A value in dB with one decimal as an integer text in tenths.
void Tenths(char *field) {
  // Works in place by closing the gap of the point: "12.5" is cut to "12", the 5 is written over
  // the point and the text ends after it, giving "125". Further decimals are dropped, so "12.53"
  // gives "125" too. A text without a point is left as it is.
  char *dot = std::strchr(field, '.');
  if (!dot) return;
  char after = dot[1];
  *dot = '\0';
  // The text is already cut at the point here, so the comparison sees only the whole part, and
  // returning at once leaves "0.0" as "0" rather than "00".
  if (!std::strcmp(field, "0") && after == '0') return;  // "0"
  dot[0] = after;
  if (after) dot[1] = '\0';
}

// Per scanned value: one response item, or nothing more.
struct Collector {
  // Borrowed pointers: the collector lives on the stack of DslStatQueryAsk and is used only while
  // DslStatAnswerFrom runs there.
  Instance_s *inst;
  UIKeyList_s *response;
  const char *key;
};

// Has the callback shape DslStatAnswerFrom expects; ctx must be a Collector. Several values of one
// name become several items under the same key.
void AddItem(const char *value, void *ctx) {
  auto *c = static_cast<Collector *>(ctx);
  QueryAddToResponse(c->inst->name, c->response, c->key, value);
}

// The per-tone lists. A whole-tree read asks for all six one after the
// other, and each run costs far more than the rest of a value: one shell
// runs the six lists' own pipelines in turn, each output closed by a line
// of ours, and the lists stay for a short window. The tool is run exactly
// as each pipeline runs it, on the device and under a device root alike.
const char *const kToneNames[] = {"HLINpsds", "HLOGpsds", "BITSpsds", "SNRpsds", "QLNpsds", "GAINSpsds"};
const size_t kToneCount = sizeof kToneNames / sizeof kToneNames[0];
const long kToneWindowMs = 2000;

// Filled by ReadTones and read by DslStatQueryAsk. valid says that a run took place, have[i] that
// list i arrived complete in it; a run that was cut can leave some lists present and others not.
struct ToneCache {
  bool valid = false;
  struct timespec at = {0, 0};
  bool have[kToneCount] = {};
  std::vector<std::string> values[kToneCount];
};
ToneCache g_tones;

// The monotonic clock keeps the window right when the time of day is set. The nanosecond part may
// be negative and still adds up: from 1.9 s to 3.1 s is 2 * 1000 - 800 = 1200 ms.
long ElapsedMs(const struct timespec &since) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_nsec - since.tv_nsec) / 1000000L;
}

int ToneIndex(const char *name) {
  for (size_t i = 0; i < kToneCount; i++)
    if (!std::strcmp(kToneNames[i], name)) return static_cast<int>(i);
  return -1;
}

// "<pipeline>; echo <end>; ..." over the six lists in order.
const std::string &ToneCommand() {
  // Built once, on first use. The ";" before echo, rather than "&&", prints the end line even when
  // a list's grep finds nothing, so the count of end lines stays in step with kToneNames.
  static const std::string command = [] {
    std::string c;
    for (const char *name : kToneNames) c += std::string(Find(name)->pipeline) + "; echo '" DSL_TONE_END "'; ";
    return c;
  }();
  return command;
}

void AddToList(const char *value, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(value); }

// The one shell run for all six lists; false when it cannot start.
bool ReadTones() {
  // The hold spans popen to pclose, which waits for the shell itself, and each way out of the
  // function must release it.
  ChildReaperHold();
  FILE *pipe = popen(ToneCommand().c_str(), "r");
  if (!pipe) {
    ChildReaperRelease();
    return false;
  }
  std::string out;
  char buf[4096];
  // Reads to the end of the output before pclose; closing earlier could break the pipe under the
  // commands still writing and lose the later lists.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  ChildReaperRelease();
  for (size_t i = 0; i < kToneCount; i++) {
    // Cleared first because AddToList only appends; otherwise the tones of the previous run would
    // stay in front of the new ones.
    g_tones.values[i].clear();
    g_tones.have[i] =
        DslStatToneAnswersFrom(out.data(), out.size(), kToneNames[i], AddToList, &g_tones.values[i]) == 0;
  }
  // Set even when some lists are missing, so a cut run is not repeated for each of them within the
  // window; those lists fall back to their own pipelines.
  g_tones.valid = true;
  // Taken after the run, so the time the tool needs does not use up the window.
  clock_gettime(CLOCK_MONOTONIC, &g_tones.at);
  return true;
}

}  // namespace

// Rewrites one scanned field in place from the tool's wording to the value served; names not
// listed here keep their text. Apply it once per scanned field: a second pass over LinkStatus
// would turn "Up" into "Initializing", because "Up" is none of the words it knows.
extern "C" void DslStatExceptionsDo(const char *name, char *field) {
  if (!name || !field) return;
  if (OneOf(name, {"ModulationType", "LineActualDslStandard"})) {
    // A mode that is not in the table passes through unchanged.
    static const char *const kModes[][2] = {
        {"G.DMT", "ADSL_G.dmt"},   {"T1.413", "ADSL_ANSI_T1.413"}, {"G.lite", "ADSL_G.lite"},
        {"AnnexI", "ADSL_AnnexI"}, {"ADSL2", "ADSL_G.dmt.bis"},    {"ADSL2+", "ADSL_2plus"},
        {"RE-ADSL2", "ADSL_re-adsl"}, {"VDSL2", "VDSL"},          {"Unknown", "Unknown"}};
    for (auto &m : kModes)
      if (!std::strcmp(field, m[0])) return Put(field, m[1]);
  } else if (!std::strcmp(name, "DataPath")) {
    // The scan takes a word up to the next space, so the comma is part of it. Any other second
    // word, such as the number on a "Bearer" line, gives "None".
    Put(field, !std::strcmp(field, "INTR,") ? "Interleaved" : !std::strcmp(field, "FAST,") ? "Fast" : "None");
  } else if (!std::strcmp(name, "LinkStatus")) {
    Put(field, !std::strcmp(field, "Showtime") ? "Up"
               : !std::strcmp(field, "Idle")   ? "Down"
               : !std::strcmp(field, "Unknown") ? "Unavailable"
                                                : "Initializing");
  } else if (OneOf(name, {"ShowtimeLInit", "LInit"})) {
    Put(field, !std::strcmp(field, "0") ? "0" : "1");
  } else if (OneOf(name, {"ACTPSDds", "ACTPSDus", "LOF", "ShowtimeLOF", "ShowtimeHECErrors", "ShowtimeATUCHECErrors"})) {
    // Whatever was scanned, these names answer "0".
    Put(field, "0");
  } else if (OneOf(name, {"ACTATPds", "ACTATPus", "UpstreamNoiseMargin", "DownstreamNoiseMargin", "UpstreamAttenuation",
                          "DownstreamAttenuation", "UpstreamPower", "DownstreamPower", "LoopDownstreamAttenuation",
                          "LoopUpstreamAttenuation", "LineUpstreamAttenuation", "LineDownstreamAttenuation",
                          "SignalUpstreamAttenuation", "SignalDownstreamAttenuation"})) {
    Tenths(field);
  }
}

// The arguments after name are char pointers to DSL_STAT_FIELD_SIZE fields, and the list must end
// with a null pointer, which stops the loop.
extern "C" void DslStatExceptions(const char *name, ...) {
  va_list ap;
  va_start(ap, name);
  while (char *field = va_arg(ap, char *)) DslStatExceptionsDo(name, field);
  va_end(ap);
}

// A small fscanf that knows only whitespace, literal characters, "%s" and "%*s", and limits each
// word to the field size. Returns the number of fields stored, 0 when the text differs from the
// format before the first one, or -1 when the input ends before it. Fields beyond the returned
// count are not touched.
extern "C" int DslStatScan(FILE *in, const char *format, char fields[][DSL_STAT_FIELD_SIZE]) {
  int stored = 0;
  for (const char *f = format; *f; f++) {
    unsigned char fc = static_cast<unsigned char>(*f);
    // Whitespace in the format matches any run of whitespace, newlines included, or none at all.
    // The column widths in the table's formats therefore need not agree with the tool's padding.
    if (std::isspace(fc)) {
      int c;
      while ((c = std::getc(in)) != EOF && std::isspace(c)) {
      }
      if (c != EOF) std::ungetc(c, in);
      continue;
    }
    if (fc == '%' && (f[1] == 's' || (f[1] == '*' && f[2] == 's'))) {
      bool keep = f[1] == 's';
      // Leaves f on the 's'; the loop's own step then moves past the conversion.
      f += keep ? 1 : 2;
      int c;
      while ((c = std::getc(in)) != EOF && std::isspace(c)) {
      }
      if (c == EOF) return stored ? stored : -1;
      char word[DSL_STAT_FIELD_SIZE];
      size_t n = 0;
      // A word too long for a field is still read to its end and only its storage is cut, so the
      // remainder is not taken for the next field.
      for (; c != EOF && !std::isspace(c); c = std::getc(in))
        if (n < sizeof word - 1) word[n++] = static_cast<char>(c);
      if (c != EOF) std::ungetc(c, in);
      word[n] = '\0';
      if (keep) {
        if (stored == DSL_STAT_FIELDS) return stored;
        std::memcpy(fields[stored++], word, n + 1);
      }
      continue;
    }
    int c = std::getc(in);
    if (c == EOF) return stored ? stored : -1;
    // The character that differs is put back, so the next scan starts at it.
    if (c != fc) {
      std::ungetc(c, in);
      return stored;
    }
  }
  return stored;
}

// Lets a caller walk the names from index 0 until null.
extern "C" const char *DslStatName(size_t index) {
  return index < sizeof kStats / sizeof kStats[0] ? kStats[index].name : nullptr;
}

extern "C" uint32_t DslStatAnswerFrom(const char *name, FILE *in, void (*add)(const char *, void *), void *ctx) {
  const Stat *s = name ? Find(name) : nullptr;
  if (!s) return DSL_STAT_NOT_MINE;
  char fields[DSL_STAT_FIELDS][DSL_STAT_FIELD_SIZE];
  char value[DSL_STAT_VALUE_SIZE];
  std::memset(fields, 0, sizeof fields);
  std::memset(value, 0, sizeof value);
  // Both 0 (the text does not fit the format) and -1 (end of input) end the loop, so lines after
  // the first misfit are not read.
  while (DslStatScan(in, s->format, fields) > 0) {
    std::string joined;
    for (int i = 0; i < s->count; i++) {
      // For LineDownstreamAttenuation, first 5 and count 4 pick fields[4] to fields[7]; "10.1 11.2
      // 12.3 13.4" there becomes "101,112,123,134" after the conversion to tenths.
      char *field = fields[s->first - 1 + i];
      DslStatExceptionsDo(s->name, field);
      if (i) joined += ',';
      joined += field;
    }
    std::snprintf(value, sizeof value, "%s", joined.c_str());
    add(value, ctx);
  }
  // value is still empty when nothing was scanned, so a source without output gives one "0"
  // instead of no answer.
  if (value[0] == '\0') add("0", ctx);
  return 0;
}

extern "C" uint32_t DslStatToneAnswersFrom(const char *output, size_t length, const char *name,
                                           void (*add)(const char *, void *), void *ctx) {
  // The tone index is also the number of end lines that come before the list: for BITSpsds it is
  // 2, so its text runs from after the second end line up to the third.
  int tone = name ? ToneIndex(name) : -1;
  if (tone < 0 || !output) return DSL_STAT_NOT_MINE;
  // The list's output lies between the end lines of the list before it and
  // of its own; a run cut before its own end line gives none.
  const std::string end_line = DSL_TONE_END;
  size_t from = 0;
  int ends = 0;
  for (size_t at = 0; at < length;) {
    // A last line without its newline is not looked at, so an end line that arrived only in part
    // does not close a list.
    const char *nl = static_cast<const char *>(std::memchr(output + at, '\n', length - at));
    if (!nl) break;
    size_t next = static_cast<size_t>(nl - output) + 1;
    if (static_cast<size_t>(nl - output) - at == end_line.size() &&
        std::memcmp(output + at, end_line.data(), end_line.size()) == 0) {
      if (ends == tone) {
        std::string part(output + from, at - from);
        // An empty list reads from /dev/null because fmemopen may refuse a size of 0;
        // DslStatAnswerFrom then answers "0" for it. part owns the memory behind the stream and
        // must outlive the fclose.
        FILE *in = part.empty() ? std::fopen("/dev/null", "r") : fmemopen(&part[0], part.size(), "r");
        if (!in) return DSL_STAT_NOT_MINE;
        uint32_t rc = DslStatAnswerFrom(name, in, add, ctx);
        std::fclose(in);
        return rc;
      }
      ends++;
      from = next;
    }
    at = next;
  }
  return DSL_STAT_NOT_MINE;
}

// Returns 0 once the answers are in response, DSL_STAT_NOT_MINE for a name not in the table, or
// the name's own code when no shell could be started.
extern "C" uint32_t DslStatQueryAsk(Instance_s *inst, UIKeyList_s *response, const char *key, const char *) {
  const Stat *s = key ? Find(key) : nullptr;
  if (!s) return DSL_STAT_NOT_MINE;
  int tone = ToneIndex(key);
  // Only a tone name can trigger the shared run, and only when there was none yet or the last one
  // ended 2000 ms ago or more. If that shell cannot start, the query fails here without trying the
  // single pipeline.
  if (tone >= 0 && (!g_tones.valid || ElapsedMs(g_tones.at) >= kToneWindowMs) && !ReadTones()) return s->code;
  if (tone >= 0 && g_tones.have[tone]) {
    for (const std::string &v : g_tones.values[tone]) QueryAddToResponse(inst->name, response, key, v.c_str());
    return 0;
  }
  // The shared run was cut short: the list's own pipeline.
  ChildReaperHold();
  FILE *pipe = popen(s->pipeline, "r");
  if (!pipe) {
    ChildReaperRelease();
    return s->code;
  }
  // The lines are parsed straight from the pipe, so the items must be collected before pclose ends
  // the stream.
  Collector c{inst, response, key};
  DslStatAnswerFrom(key, pipe, AddItem, &c);
  pclose(pipe);
  ChildReaperRelease();
  return 0;
}

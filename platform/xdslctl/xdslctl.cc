// Stand-in for the DSL line tool on a development machine.
//
//   xdslctl afelb [--time N] [--signal N]   front-end loopback
//   xdslctl info [FORM]                     line report on standard output;
//                                           FORM: --show --stats --linediag
//                                           --state --pbParams --SNR --HlinS
//                                           --Hlog --Bits --QLN --gain
//   xdslctl start|configure [OPTIONS]       starts or reconfigures the line
//
// Every call is logged to /var/log/xdslctl.log under the device root. A
// report comes from the first of: the fixture of its form under the device
// root (/var/xdslctl/info, /var/xdslctl/info--show, ...), the fixture named
// by $XDSLCTL_FIXTURE, the built-in report of the form (a line in showtime,
// ADSL2+, 513 tones per per-tone table). A fixture reads:
//
//   afelb-status: 0        exit status of the loopback
//   info-status: 0         exit status of the report
//   report-repeat: 1       times the report body is written
//   ---
//   <report body, to the end of the file, written as it is>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "gw/root.h"
#include "gw/shellarg.h"
#include "gw/hostsafe.h"

namespace {

struct Fixture {
  int afelb_status = 0;
  int info_status = 0;
  unsigned long repeat = 1;
  std::string report;
};

std::string tones(const char *form) {
  std::string out = std::string("xdslctl: ADSL driver and PHY status\nStatus: Showtime\n\n") +
                    "Tone number      " + (form + 2) + "\n";
  char line[64];
  for (int tone = 0; tone <= 512; tone++) {
    double v = tone < 32 ? 0.0 : 48.0 - (tone - 32) * 0.0625;
    if (!std::strcmp(form, "--HlinS"))
      std::snprintf(line, sizeof line, "   %d\t\t%.4f\t%.4f\n", tone, v / 64, -v / 128);
    else if (!std::strcmp(form, "--Bits"))
      std::snprintf(line, sizeof line, "   %d\t\t%d\n", tone, tone < 32 ? 0 : 2 + (tone * 7) % 13);
    else if (!std::strcmp(form, "--SNR") || !std::strcmp(form, "--gain"))
      std::snprintf(line, sizeof line, "   %d\t\t%.4f\n", tone, v);
    else
      std::snprintf(line, sizeof line, "   %d\t\t%.4f\n", tone, -v - 20.0);
    out += line;
  }
  return out;
}

const char kLine[] =
    "xdslctl: ADSL driver and PHY status\n"
    "Status: Showtime\n"
    "Retrain Reason:\t0\n"
    "Max:\tUpstream rate = 1200 Kbps, Downstream rate = 21000 Kbps\n"
    "Channel:\tINTR, Upstream rate = 1100 Kbps, Downstream rate = 17000 Kbps\n";

const char kCounters[] =
    "FEC:\t\t%d\t\t%d\n"
    "CRC:\t\t%d\t\t%d\n"
    "ES:\t\t%d\t\t%d\n"
    "SES:\t\t%d\t\t%d\n"
    "UAS:\t\t30\t\t30\n"
    "LOS:\t\t0\t\t0\n"
    "LOF:\t\t%d\t\t%d\n";

std::string counters(const char *title, int scale) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kCounters, 12 * scale, scale, 4 * scale, scale, 2 * scale, scale, scale, 0,
                scale / 2, 0);
  return std::string(title) + "\n" + buf;
}

// The built-in report of an info form (form "" for the plain report).
std::string default_report(const char *form) {
  std::string f = form;
  if (f.empty()) return kLine;
  if (f == "--show")
    return std::string(kLine) +
           "\nLink Power State:\tL0\n"
           "Mode:\t\t\tADSL2+\n"
           "TPS-TC:\t\t\tATM Mode\n"
           "Trellis:\t\tU:ON /D:ON\n"
           "Training Status:\tShowtime\n"
           "\t\tDown\t\tUp\n"
           "SNR (dB):\t 6.2\t\t 11.0\n"
           "Attn(dB):\t 12.5\t\t 30.1\n"
           "Pwr(dBm):\t 19.0\t\t 12.4\n"
           "Line Encoding:\t\tDMT\n"
           "INP:\t\t2.00\t\t0.00\n"
           "delay:\t\t8\t\t4\n";
  if (f == "--linediag") return "SNRM(dB):\t6.2\t\t11.0\nTxPwr(dBm):\t19.0\t\t12.4\n";
  if (f == "--state") return "Last initialization procedure status:\t0\n";
  if (f == "--pbParams")
    return "Number of bands: 1 1\n"
           "  Line Attenuation(dB): 12.5 30.1 45.0 N/A 12.3 24.0 36.5 N/A\n"
           "Signal Attenuation(dB): 12.0 29.8 44.5 N/A 12.1 23.8 36.2 N/A\n";
  if (f == "--stats")
    return std::string(kLine) + "\n" + counters("Total time = 1 days 2 hours 3 min 4 sec", 10) +
           counters("Latest 15 minutes time = 3 min 4 sec", 1) +
           counters("Latest 1 day time = 2 hours 3 min 4 sec", 5) +
           counters("Since Link time = 1 hours 2 min 3 sec", 3) +
           "HEC:\t\t3\t\t1\n"
           "Total Cells:\t\t1234567\t\t654321\n"
           "Cell Delin:\t\t0\n"
           "Showtime Cell Delin:\t\t0\n"
           "ShowtimeInitErrors:\t0\n"
           "ShowtimeInitTimeouts:\t0\n"
           "TotalInitErrors:\t2\n"
           "TotalInitTimeouts:\t1\n";
  return tones(form);
}

const char *const kForms[] = {"--show", "--stats", "--linediag", "--state", "--pbParams", "--SNR",
                              "--HlinS", "--Hlog",  "--Bits",     "--QLN",   "--gain"};

bool parse_status(const std::string& v, int* out) {
  unsigned long n = 0;
  if (!gw_valid_uint(v.c_str(), 0, 255, &n)) return false;
  *out = static_cast<int>(n);
  return true;
}

bool load_fixture(const char* path, Fixture* fx) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "xdslctl: cannot read fixture %s\n", path);
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    if (line == "---") {
      fx->report = text.substr(pos);
      return true;
    }
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    std::string key = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    bool ok = false;
    if (key == "afelb-status") ok = parse_status(value, &fx->afelb_status);
    else if (key == "info-status") ok = parse_status(value, &fx->info_status);
    else if (key == "report-repeat") ok = gw_valid_uint(value.c_str(), 0, 1000000, &fx->repeat);
    if (!ok) {
      std::fprintf(stderr, "xdslctl: bad fixture line: %s\n", line.c_str());
      return false;
    }
  }
  return true;
}

void log_call(int argc, char** argv) {
  char path[4096];
  if (!gw_path(path, sizeof path, "/var/log/xdslctl.log")) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fputs("xdslctl", f);
  for (int i = 1; i < argc; i++) std::fprintf(f, " %s", argv[i]);
  std::fputc('\n', f);
  std::fclose(f);
}

int usage() {
  std::fprintf(stderr,
               "Usage: xdslctl afelb [--time <seconds>] [--signal <n>]\n"
               "       xdslctl info [--show|--stats|--linediag|--state|--pbParams|--SNR|--HlinS|--Hlog|--Bits|--QLN|--gain]\n"
               "       xdslctl start|configure [options]\n");
  return 1;
}

int afelb(int argc, char** argv, const Fixture& fx) {
  for (int i = 2; i < argc; i += 2) {
    bool known = !std::strcmp(argv[i], "--time") || !std::strcmp(argv[i], "--signal");
    if (!known || i + 1 >= argc || !gw_valid_uint(argv[i + 1], 0, 3600, nullptr)) return usage();
  }
  if (fx.afelb_status == 0) std::printf("AFE loopback test done\n");
  else std::fprintf(stderr, "AFE loopback test failed\n");
  return fx.afelb_status;
}

// The fixture of an info form: the device root's own, else $XDSLCTL_FIXTURE,
// else the built-in report. false when a fixture cannot be read.
bool info_fixture(const char *form, Fixture *fx) {
  char path[4096];
  std::string rel = std::string("/var/xdslctl/info") + form;
  if (gw_path(path, sizeof path, rel.c_str()) && access(path, F_OK) == 0) return load_fixture(path, fx);
  const char *fixture = std::getenv("XDSLCTL_FIXTURE");
  if (fixture && *fixture) return load_fixture(fixture, fx);
  fx->report = default_report(form);
  return true;
}

int info(int argc, char **argv) {
  const char *form = argc == 3 ? argv[2] : "";
  bool known = argc == 2;
  for (const char *f : kForms) known = known || (argc == 3 && !std::strcmp(form, f));
  if (!known) return usage();
  Fixture fx;
  if (!info_fixture(form, &fx)) return 2;
  for (unsigned long i = 0; i < fx.repeat; i++)
    std::fwrite(fx.report.data(), 1, fx.report.size(), stdout);
  return std::fflush(stdout) == 0 ? fx.info_status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  gw_require_root("xdslctl");
  log_call(argc, argv);
  if (argc < 2) return usage();
  if (!std::strcmp(argv[1], "info")) return info(argc, argv);
  if (!std::strcmp(argv[1], "start") || !std::strcmp(argv[1], "configure")) return 0;
  if (std::strcmp(argv[1], "afelb") != 0) return usage();
  Fixture fx;
  const char* fixture = std::getenv("XDSLCTL_FIXTURE");
  if (fixture && *fixture && !load_fixture(fixture, &fx)) return 2;
  return afelb(argc, argv, fx);
}

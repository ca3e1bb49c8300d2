// Stand-in for the DSL line tool on a development machine.
//
//   xdslctl afelb [--time N] [--signal N]   front-end loopback
//   xdslctl info --SNR                      SNR report on standard output
//
// Every call is logged to /var/log/xdslctl.log under the device root. The
// answers come from the fixture named by $XDSLCTL_FIXTURE:
//
//   afelb-status: 0        exit status of the loopback
//   info-status: 0         exit status of the report
//   report-repeat: 1       times the report body is written
//   ---
//   <report body, to the end of the file, written as it is>
//
// Without a fixture the loopback and the report succeed with a built-in
// report of 512 tones.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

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

std::string default_report() {
  std::string out =
      "xdslctl: ADSL driver and PHY status\n"
      "Status: Showtime\n"
      "Mode:\t\t\tADSL2+\n"
      "\nSNR per tone:\n"
      "Tone number      SNR\n";
  char line[64];
  for (int tone = 0; tone < 512; tone++) {
    double snr = tone < 32 ? 0.0 : 48.0 - (tone - 32) * 0.0625;
    std::snprintf(line, sizeof line, "   %d\t\t%.4f\n", tone, snr);
    out += line;
  }
  return out;
}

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
               "       xdslctl info --SNR\n");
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

int info(int argc, char** argv, const Fixture& fx) {
  if (argc != 3 || std::strcmp(argv[2], "--SNR") != 0) return usage();
  for (unsigned long i = 0; i < fx.repeat; i++)
    std::fwrite(fx.report.data(), 1, fx.report.size(), stdout);
  return std::fflush(stdout) == 0 ? fx.info_status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  gw_require_root("xdslctl");
  log_call(argc, argv);
  Fixture fx;
  const char* fixture = std::getenv("XDSLCTL_FIXTURE");
  if (fixture && *fixture) {
    if (!load_fixture(fixture, &fx)) return 2;
  } else {
    fx.report = default_report();
  }
  if (argc < 2) return usage();
  if (!std::strcmp(argv[1], "afelb")) return afelb(argc, argv, fx);
  if (!std::strcmp(argv[1], "info")) return info(argc, argv, fx);
  return usage();
}

// Stand-in iwlist: answers "iwlist IFACE scanning [passive]" with the
// fixture $IWLIST_FIXTURE names; else, once the emulated radio under
// $GW_ROOT has a state or neighbours (platform/wlradio: the "bss" records of
// wlradioctl; the switch "scan" makes the scan fail), with the radio's
// neighbours; else with scan.default beside this file. Appends its arguments to $IWLIST_LOG when
// that is set.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gw/hostsafe.h"
#include "wlradio.h"

namespace {

// One cell in iwlist's layout from a record "MAC CHANNEL RSSI SSID".
void PrintCell(int n, const std::string &mac, const std::string &rest) {
  int ch = 0, rssi = 0, used = 0;
  if (sscanf(rest.c_str(), "%d %d %n", &ch, &rssi, &used) < 2) return;
  std::string ssid = rest.substr(static_cast<size_t>(used)), quoted;
  for (char c : ssid) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  double ghz = ch == 14 ? 2.484 : ch < 14 ? 2.407 + 0.005 * ch : 5.0 + 0.005 * ch;
  int quality = rssi < -110 ? 0 : rssi > -40 ? 70 : rssi + 110;
  printf("          Cell %02d - Address: %s\n", n, mac.c_str());
  printf("                    ESSID:\"%s\"\n", quoted.c_str());
  printf("                    Mode:Master\n");
  printf("                    Frequency:%g GHz (Channel %d)\n", ghz, ch);
  printf("                    Quality=%d/70  Signal level=%d dBm  Noise level=-92 dBm\n", quality, rssi);
  printf("                    Encryption key:on\n");
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("iwlist");
  if (const char *log = getenv("IWLIST_LOG")) {
    if (FILE *l = fopen(log, "a")) {
      for (int i = 1; i < argc; i++) fprintf(l, "%s%s", i > 1 ? " " : "", argv[i]);
      fputc('\n', l);
      fclose(l);
    }
  }
  if (argc < 3 || strcmp(argv[2], "scanning") != 0) {
    fprintf(stderr, "Usage: iwlist [interface] scanning [essid NNN] [last]\n");
    return 255;
  }
  const char *name = getenv("IWLIST_FIXTURE");
  // The emulated radio answers once it has a state (its driver was loaded)
  // or neighbours: an empty air lists no cell, and its switch fails scans.
  struct stat st;
  bool radio = stat(wlradio::File("state").c_str(), &st) == 0 || !wlradio::Read("bss").empty();
  if ((!name || !*name) && radio) {
    if (wlradio::Fails("scan") || !wlradio::IfaceExists(argv[1])) {
      fprintf(stderr, "%s    Interface doesn't support scanning.\n\n", argv[1]);
      return 255;
    }
    printf("%-9s Scan completed :\n", argv[1]);
    int n = 0;
    for (const auto &bss : wlradio::List("bss")) PrintCell(++n, bss.first, bss.second);
    printf("\n");
    return 0;
  }
  if (!name || !*name) name = IWLIST_DEFAULT_FIXTURE;
  FILE *f = fopen(name, "rb");
  if (!f) {
    fprintf(stderr, "%s    Interface doesn't support scanning.\n\n", argv[1]);
    return 255;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
  fclose(f);
  return 0;
}

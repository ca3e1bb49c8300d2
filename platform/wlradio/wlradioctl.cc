// wlradioctl: the control tool of the emulated radio, for tests and the
// sandbox. Each call is logged to /var/log/wlradioctl.calls.
//   wlradioctl set KEY VALUE        a state value: chipid, spect (spectrum-
//                                   management mode), channel, ap_rssi
//                                   (the joined AP), micfail ("counters")
//   wlradioctl scan FILE            raw scan-results answer of command 51
//   wlradioctl bss MAC CHANNEL RSSI SSID   a neighbour BSS (iwlist)
//   wlradioctl sta MAC RSSI [FILE]  an associated station and its raw
//                                   sta_info answer
//   wlradioctl wds MAC RSSI         a WDS peer
//   wlradioctl chan CHANNEL VALUE   the per_chan_info answer of a channel
//   wlradioctl cfgupd MAC           a station asking for a configuration update
//   wlradioctl fail WORD...         failure switches (see wlradio.h)
//   wlradioctl clear                forgets neighbours, stations, peers,
//                                   channel answers and switches
//   wlradioctl show                 prints the state file
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "calllog.h"
#include "gw/hostsafe.h"
#include "gw/root.h"
#include "wlradio.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: wlradioctl set KEY VALUE | scan FILE | bss MAC CHANNEL RSSI SSID | sta MAC RSSI [FILE] |\n"
          "       wds MAC RSSI | chan CHANNEL VALUE | cfgupd MAC | fail WORD... | clear | show\n");
  return 2;
}

bool Append(const std::string &name, const std::string &line) {
  return wlradio::Write(name, wlradio::Read(name) + line + "\n");
}

bool Slurp(const char *path, std::string *out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream s;
  s << f.rdbuf();
  *out = s.str();
  return true;
}

bool Mac(const char *text, std::string *norm) {
  unsigned char m[6];
  if (!wlradio::ParseMac(text, m)) {
    fprintf(stderr, "wlradioctl: bad MAC address %s\n", text);
    return false;
  }
  *norm = wlradio::MacText(m);
  return true;
}

bool Number(const char *text) {
  char *end;
  strtol(text, &end, 0);
  if (*text && !*end) return true;
  fprintf(stderr, "wlradioctl: not a number: %s\n", text);
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("wlradioctl");
  gw_call_log("wlradioctl", argc, argv);
  if (argc < 2) return Usage();
  std::string cmd = argv[1], mac, raw;
  bool ok;
  if (cmd == "set" && argc == 4) {
    ok = !strchr(argv[2], '=') && !strchr(argv[2], '\n') && !strchr(argv[3], '\n') &&
         wlradio::Set(argv[2], argv[3]);
  } else if (cmd == "scan" && argc == 3) {
    ok = Slurp(argv[2], &raw) && wlradio::Write("scan.bin", raw);
  } else if (cmd == "bss" && argc == 6) {
    ok = Mac(argv[2], &mac) && Number(argv[3]) && Number(argv[4]) && !strchr(argv[5], '\n') &&
         Append("bss", mac + " " + argv[3] + " " + argv[4] + " " + argv[5]);
  } else if (cmd == "sta" && (argc == 4 || argc == 5)) {
    ok = Mac(argv[2], &mac) && Number(argv[3]) && Append("stations", mac + " " + argv[3]);
    if (ok && argc == 5) ok = Slurp(argv[4], &raw) && wlradio::Write("sta_" + mac + ".bin", raw);
  } else if (cmd == "wds" && argc == 4) {
    ok = Mac(argv[2], &mac) && Number(argv[3]) && Append("wds", mac + " " + argv[3]);
  } else if (cmd == "chan" && argc == 4) {
    ok = Number(argv[2]) && Number(argv[3]) && Append("chan", std::string(argv[2]) + " " + argv[3]);
  } else if (cmd == "cfgupd" && argc == 3) {
    ok = Mac(argv[2], &mac) && wlradio::Write("cfgupd", mac + "\n");
  } else if (cmd == "fail" && argc >= 3) {
    std::string words;
    for (int i = 2; i < argc; i++) words += std::string(argv[i]) + "\n";
    std::ofstream f(gw::path("/var/run/wl_fail"), std::ios::app);
    ok = static_cast<bool>(f << words);
  } else if (cmd == "clear" && argc == 2) {
    for (const char *f : {"scan.bin", "bss", "stations", "wds", "chan", "cfgupd"})
      unlink(wlradio::File(f).c_str());
    unlink(gw::path("/var/run/wl_fail").c_str());
    ok = true;
  } else if (cmd == "show" && argc == 2) {
    fputs(wlradio::Read("state").c_str(), stdout);
    ok = true;
  } else {
    return Usage();
  }
  return ok ? 0 : 1;
}

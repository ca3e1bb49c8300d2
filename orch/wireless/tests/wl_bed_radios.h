// For the wireless tests of the bed (scripts/kguest bed): two
// mac80211_hwsim radios, one moved into the box and one into a peer of it.
#ifndef WL_BED_RADIOS_H
#define WL_BED_RADIOS_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bed_check.h"
#include "gw/testtime.h"
#include "nsbox.h"
#include "gw/testkill.h"

namespace bed {

inline std::string Slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The radios' wiphys in this namespace and their network interfaces.
inline std::vector<std::pair<std::string, std::string>> Radios() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 64; ++i) {
    std::string phy = "phy" + std::to_string(i);
    std::string dir = "/sys/class/ieee80211/" + phy + "/device/net/";
    if (access(dir.c_str(), F_OK) != 0) continue;
    std::string name;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') name = e->d_name;
      closedir(d);
    }
    if (!name.empty()) out.emplace_back(phy, name);
  }
  return out;
}

// Loads the radios (those of an earlier test may be back from its box) and
// moves the first into the box, the second into peer; their interface
// names in *box_if and *peer_if. False when that failed.
inline bool TwoRadios(gw::NsBox &box, const std::string &peer, std::string *box_if, std::string *peer_if) {
  if (std::system("modprobe mac80211_hwsim radios=2") != 0) return false;
  std::vector<std::pair<std::string, std::string>> radios;
  if (!gw::WaitUntil([&] { return (radios = Radios()).size() >= 2; }, 10000, 100)) return false;
  *box_if = radios[0].second;
  *peer_if = radios[1].second;
  return std::system(("iw phy " + radios[0].first + " set netns " + std::to_string(box.Holder())).c_str()) == 0 &&
         std::system(("iw phy " + radios[1].first + " set netns " + std::to_string(box.Holder(peer))).c_str()) == 0;
}

// Debian's hostapd as the device's /sbin/hostapd: the file the driver layer
// wrote is given to it with the radio the bed has (nl80211, the hwsim
// interface, the channel the Broadcom driver sets itself) and its paths
// under the device root; everything else as the device gave it. extra:
// lines appended to the file (printf format, "\\n" ends each).
inline std::string HostapdWrapper(const std::string &root, const std::string &radio, const std::string &extra = "") {
  return ArgWrapper("",
                    "    /var/hostapd.conf.*)\n"
                    "      sed -e 's/^driver=broadcom$/driver=nl80211/' -e 's/^interface=wl0$/interface=" + radio +
                        "/' -e 's#=/var/#=" + root + "/var/#' " + root + "$a >" + root + "/tmp/hostapd.conf\n"
                        "      printf 'hw_mode=g\\nchannel=1\\n" + extra + "' >>" + root + "/tmp/hostapd.conf\n"
                        "      a=" + root + "/tmp/hostapd.conf ;;\n",
                    "exec /usr/sbin/hostapd \"$@\"");
}

// Two radios, the box's (*ap) and peer's (*sta), with Debian's hostapd as
// the root's /sbin/hostapd on the box's one.
inline bool HostapdRadios(gw::NsBox &box, const std::string &root, const std::string &peer, std::string *ap,
                          std::string *sta) {
  if (!TwoRadios(box, peer, ap, sta)) return false;
  std::string wrapper = root + "/sbin/hostapd";
  unlink(wrapper.c_str());
  Write(wrapper, HostapdWrapper(root, *ap), 0755);
  return true;
}

// Records of what ("start", "stop") for inst's hostapd in the process
// controller's journal under root.
inline size_t HostapdJournal(const std::string &root, const std::string &what,
                             const std::string &inst = "wireless_ap-0") {
  std::string log = Slurp(root + "/var/log/pc.log"), want = "\t" + what + "\t" + inst + "\thostapd\t";
  size_t n = 0;
  for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) n++;
  return n;
}

// Debian's wpa_supplicant on sta in peer, with one SSID and passphrase
// (files under root/tmp): true when it reaches COMPLETED within ms; its
// last status in *status.
inline bool Joins(gw::NsBox &box, const std::string &root, const std::string &peer, const std::string &sta,
                  const std::string &ssid, const std::string &pass, int ms, std::string *status) {
  const std::string tag = std::to_string(getpid()) + pass.substr(0, 3);
  const std::string conf = root + "/tmp/wpa-" + tag + ".conf", ctrl = root + "/tmp/wpa-" + tag;
  Write(conf, "ctrl_interface=" + ctrl + "\nnetwork={\n  ssid=\"" + ssid + "\"\n  key_mgmt=WPA-PSK\n  psk=\"" + pass +
                  "\"\n  scan_freq=2412\n}\n");
  gw::NsSpawn io;
  io.out = io.err = open((root + "/tmp/wpa-" + tag + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t p = box.Spawn({"/usr/sbin/wpa_supplicant", "-D", "nl80211", "-i", sta, "-c", conf}, io, peer);
  close(io.out);
  if (p <= 0) return false;
  bool done = gw::WaitUntil(
      [&] {
        *status = box.Run({"wpa_cli", "-p", ctrl, "-i", sta, "status"}, gw::Scaled(5000), peer).out;
        return status->find("wpa_state=COMPLETED") != std::string::npos;
      },
      ms, 200);
  gw::SignalChild(p, SIGTERM);
  waitpid(p, nullptr, 0);
  return done;
}

}  // namespace bed

#endif

// WDS links and station side of the Broadcom backend: the peer list of
// /var/wlan.conf, the link keys, the peers' and the joined access point's
// signal readings, and wpa_supplicant on the station interface.
#include "wl_wds.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gw/root.h"
#include "gw/shellarg.h"
#include "exec.h"
#include "log.h"
#include "orch.h"
#include "pcclient.h"
#include "wl_ap.h"
#include "wl_common.h"
#include "wl_seam.h"

namespace {

// Keeps the WDS peers of wl0 as one space-separated line of the configuration file and drives what
// depends on it. WlWDSConfigureInterface reads the whole file, lets WlWdsAddPeer edit the text in
// memory, writes it back by rename and returns the link name that follows from the peer's place.
// The key functions run wdskey on that name, so configuration has to come first. The signal
// functions ask the driver, not the file. On the station side, supplicant_running and
// sta_recover_count tie together the start, stop and exit handling of wpa_supplicant.
const char kConf[] = "/var/wlan.conf";
const char kPeerKey[] = "wl0_wds=";
const char kTimeoutKey[] = "wl0_wds_timeout=";
const char kTimeoutLine[] = "wl0_wds_timeout=1\n";

// Callers pass a line start below s.size(), as compare throws for a position beyond the end. A
// rest shorter than the prefix does not match.
bool StartsWith(const std::string &s, size_t at, const char *prefix) {
  return s.compare(at, strlen(prefix), prefix) == 0;
}

// Appends to out, so the caller hands in an empty string. O_NOFOLLOW refuses a symbolic link as
// the last path component.
bool ReadFile(const std::string &path, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  close(fd);
  // read ends with 0 at the end of the file and -1 on an error. After an error out may hold only
  // part of the file and must not be written back.
  return n == 0;
}

// Replaces the file through a temporary file beside it; owner-only, as the
// file holds keys.
bool ReplaceFile(const std::string &path, const std::string &text) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, so a full disk cannot put a truncated file in place.
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  // close stands first so that it runs even after a failed write; its own error stops the rename
  // too.
  ok = close(fd) == 0 && ok;
  // The rename swaps the file in one step: a reader sees the old text or the new one, not a
  // mixture.
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

// One RSSI request with the 12-byte record: value, peer address, padding.
bool PeerRssi(const char *ifname, const uint8_t mac[6], int32_t *rssi) {
  unsigned char rec[12] = {};
  // The address goes in at offset 4, and the reading comes back in the first four bytes of the
  // same record.
  memcpy(rec + 4, mac, 6);
  char name[16];
  snprintf(name, sizeof name, "%s", ifname);
  if (wl_ioctl(name, WLC_GET_RSSI, rec, sizeof rec) != 0) return false;
  memcpy(rssi, rec, 4);
  return true;
}

// Calls f(text) for each WDS peer of wl0, in order; false when the list
// request fails.
template <typename F>
bool ForEachWdsPeer(F f) {
  constexpr size_t kSize = 8192;
  unsigned char *list = static_cast<unsigned char *>(calloc(1, kSize));
  if (!list) {
    OrchLog(3, "Failed to allocate momory for mac_list\n");
    return false;
  }
  // The leading word goes in as 4 and is read again after the request as the number of addresses
  // behind it.
  uint32_t count = 4;
  memcpy(list, &count, 4);
  char wl0[] = "wl0";
  if (wl_ioctl(wl0, WLC_GET_WDSLIST, list, int(kSize)) != 0) {
    free(list);
    OrchLog(3, "Failed to get mac list via wl_ioctl\n");
    return false;
  }
  memcpy(&count, list, 4);
  const uint32_t room = (kSize - 4) / 6;  // 1364 addresses fit
  // The last address that fits starts at 4 + 6 * 1363 = 8182 and ends at 8187, inside the 8192
  // bytes; a larger count would read past the buffer.
  if (count > room) count = room;
  // The text lies in wl_ether_etoa's static buffer, so f has to use it before the next conversion.
  for (uint32_t i = 0; i < count; i++) f(wl_ether_etoa(list + 4 + 6 * i));
  free(list);
  return true;
}

// The place (from 0) of mac in a peer list, compared as the driver does,
// without regard to case; -1 when it is not listed.
int PeerPlace(const std::string &list, const char *mac) {
  int place = 0;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string::npos) end = list.size();
    // Two spaces in a row give an empty word, which takes no place; counting it would shift the
    // link names of the peers behind it.
    if (end > at) {
      std::string word = list.substr(at, end - at);
      if (strcasecmp(word.c_str(), mac) == 0) return place;
      place++;
    }
    at = end + 1;
  }
  return -1;
}

}  // namespace

// Returns conf with mac in the first wl0_wds line; other lines are copied as they are. ifname
// needs 16 bytes and stays untouched when the peer comes after the fourth. mac must be a checked
// 17-character address, because the free name is worked out from the line's length.
std::string WlWdsAddPeer(const std::string &conf, const char *mac, char *ifname) {
  std::string out;
  size_t at = 0;
  bool found = false;
  while (at < conf.size()) {
    size_t nl = conf.find('\n', at);
    size_t end = nl == std::string::npos ? conf.size() : nl + 1;
    if (!found && StartsWith(conf, at, kPeerKey)) {
      found = true;
      // A link configured again keeps its place: appended twice, its name
      // would move on to an interface the radio never made.
      const size_t from = at + strlen(kPeerKey), to = nl == std::string::npos ? end : nl;
      int place = PeerPlace(conf.substr(from, to - from), mac);
      if (place >= 0) {
        // Places count from 0 and names from 1, so the second peer, place 1, is wds0.2.
        if (place < 4) snprintf(ifname, 16, "wds0.%d", place + 1);
        return conf;
      }
      size_t len = end - at + (nl == std::string::npos ? 1 : 0);  // as if it ended with its newline
      static const char *const kNames[] = {"wds0.1", "wds0.2", "wds0.3", "wds0.4"};
      // A line has 8 characters of key, 18 for each peer with its space, and the newline. No peer
      // makes 9, one 27, two 45 and three 63, each just below its limit; four make 81, which
      // matches none, and ifname keeps its old value.
      static const size_t kBelow[] = {11, 28, 46, 64};
      for (int i = 0; i < 4; i++)
        if (len < kBelow[i]) {
          snprintf(ifname, 16, "%s", kNames[i]);
          break;
        }
      // The old newline is left out so that the new peer joins the same line; the space written
      // after each peer separates the two.
      out.append(conf, at, (nl == std::string::npos ? end : nl) - at);
      out += std::string(mac) + " \n" + kTimeoutLine;
      // The time-out line that followed is the one just written.
      if (end < conf.size() && StartsWith(conf, end, kTimeoutKey)) {
        // Moving end past the old time-out line keeps it out of the copy; otherwise each added
        // peer would leave another one behind.
        size_t tnl = conf.find('\n', end);
        end = tnl == std::string::npos ? conf.size() : tnl + 1;
      }
    } else {
      out.append(conf, at, end - at);
    }
    at = end;
  }
  // Without a peer line a new one is added at the end, and its single peer gets the first link
  // name.
  if (!found) {
    snprintf(ifname, 16, "wds0.1");
    out += std::string(kPeerKey) + mac + " \n" + kTimeoutLine;
  }
  return out;
}

extern "C" {

// Counts the restarts made by WlHandleSTADaemonExit; a successful start does not set it back
// there.
uint32_t sta_recover_count = 0;

int WlWDSCreateInterface(WirelessWdsPrivate_s * /*wds*/) {
  WL_TRACE_START();
  WL_TRACE_END(0);
  return 0;
}

int WlWDSConfigureInterface(WirelessWdsPrivate_s *wds) {
  WL_TRACE_START();
  // The peer comes from the ACS unchecked: only a MAC address goes into the file.
  if (!gw_valid_mac(wds->peer_mac)) {
    OrchLog(3, "%s: Invalid peer MAC address\n", "WlWDSConfigureInterface");
    WL_TRACE_END(1);
    return 1;
  }
  std::string path = gw::path(kConf), conf;
  if (!ReadFile(path, &conf)) {
    OrchLog(3, "%s: Couldn't open file %s\n", "WlWDSConfigureInterface", kConf);
    OrchLog(7, "Couldn't open file %s\n", kConf);
    WL_TRACE_END(1);
    return 1;
  }
  char name[16];
  // Starts from the caller's name, since WlWdsAddPeer may leave the buffer alone.
  snprintf(name, sizeof name, "%s", wds->ifname);
  if (!ReplaceFile(path, WlWdsAddPeer(conf, wds->peer_mac, name))) {
    OrchLog(3, "%s: Couldn't open file %s\n", "WlWDSConfigureInterface", kConf);
    WL_TRACE_END(1);
    return 1;
  }
  // The name is handed over only once the file is in place, so a failure leaves wds->ifname as it
  // was.
  snprintf(wds->ifname, sizeof wds->ifname, "%s", name);
  WL_TRACE_END(0);
  return 0;
}

// Returns the reading, or 1 on failure. The peer loops below accept only values under 0, which
// keeps a failed peer out of their result.
int WlGetRSSI(const char *ifname, const char *mac) {
  WL_TRACE_START();
  uint8_t ea[6];
  if (!wl_ether_atoe(mac, ea)) {
    OrchLog(3, "Failed to convert MAC address\n");
    WL_TRACE_END(1);
    return 1;
  }
  int32_t rssi = 0;
  if (!PeerRssi(ifname, ea, &rssi)) {
    OrchLog(3, "Failed to get RSSI via wl_ioctl\n");
    WL_TRACE_END(1);
    return 1;
  }
  WL_TRACE_END(rssi);
  return rssi;
}

// Returns the weakest reading: -60, a failed 1 and -72 give -72. With no peer or no negative
// reading it is 0, and 1 means the list request failed.
int WlGetMinWDSRSSI(void) {
  WL_TRACE_START();
  int min = 0;
  bool ok = ForEachWdsPeer([&](const char *text) {
    OrchLog(7, "Checking RSSI for %s\n", text);
    int r = WlGetRSSI("wl0", text);
    if (r < min) min = r;
  });
  int ret = ok ? min : 1;
  WL_TRACE_END(ret);
  return ret;
}

// Kind 1 gives the strongest WDS peer, kind 2 the reading of wifi0; any other kind, or a failed
// request, gives 1.
int WlGetMaxRSSI(int kind) {
  WL_TRACE_START();
  int ret = 1;
  if (kind == 1) {
    int max = 0;
    bool ok = ForEachWdsPeer([&](const char *text) {
      int r = WlGetRSSI("wl0", text);
      // 0 stands for no reading yet, as a plain maximum starting from 0 would never take a
      // negative value. Readings of -72 and then -60 leave -60.
      if (r < 0 && (max == 0 || r > max)) max = r;
    });
    ret = ok ? max : 1;
  } else if (kind == 2) {
    char wifi0[] = "wifi0";
    int32_t rssi = 0;
    ret = wl_ioctl(wifi0, WLC_GET_RSSI, &rssi, 4) == 0 ? rssi : 1;
  } else {
    OrchLog(3, "Undefined Interface type!\n");
  }
  WL_TRACE_END(ret);
  return ret;
}

// Here 1 is success and 0 failure, unlike WlGetRSSI. text needs 12 bytes, enough for -2147483648
// and its terminator, and is not written on failure.
int WlGetConnectedAPRssi(char *text) {
  WL_TRACE_START();
  char sta0[] = "sta0";
  int32_t rssi = 0;
  if (wl_ioctl(sta0, WLC_GET_RSSI, &rssi, 4) != 0) {
    OrchLog(3, "Failed to get rssi via wl_ioctl\n");
    WL_TRACE_END(0);
    return 0;
  }
  snprintf(text, 12, "%i", rssi);
  WL_TRACE_END(1);
  return 1;
}

int WlWDSStartAuthDaemon(struct Instance_s *inst) {
  WL_TRACE_START();
  const WirelessWdsPrivate_s *wds = static_cast<const WirelessWdsPrivate_s *>(inst->private_data);
  // An instance on its way down is turned away before any security setting is touched.
  if (inst->state == INST_STOPPING) {
    OrchLog(3, "%s: Discarding %s, Instance stopping\n", inst->name, "WlWDSStartAuthDaemon");
    WL_TRACE_END(1);
    return 1;
  }
  WlInstDisableSecurity();
  // Modes that do not begin with "wpa" need no key here and succeed. One such as "wpa3" passes
  // this test but is refused with 3 by WlStartWDS_WPADaemon, which becomes 1 below.
  if (strcmp(wds->sec_mode, "wep") == 0 || strncmp(wds->sec_mode, "wpa", 3) != 0) {
    WL_TRACE_END(0);
    return 0;
  }
  if (WlStartWDS_WPADaemon(inst) != 0) {
    OrchLog(3, "%s: Discarding %s, failed to set Wpa over WDS\n", inst->name, "WlWDSStartAuthDaemon");
    WL_TRACE_END(1);
    return 1;
  }
  WL_TRACE_END(0);
  return 0;
}

int WlStartWDS_WPADaemon(struct Instance_s *inst) {
  WL_TRACE_START();
  const WirelessWdsPrivate_s *wds = static_cast<const WirelessWdsPrivate_s *>(inst->private_data);
  const char *mode = wds->sec_mode;
  if (strcmp(mode, "wpa") != 0 && strcmp(mode, "wpa2") != 0 && strcmp(mode, "wpa_both") != 0) {
    printf("Invalid Encryption for WDS links = %s, terminating\n", mode);
    WL_TRACE_END(3);
    return 3;
  }
  // The peer and the passphrase come from the ACS: a peer that is not a
  // MAC address, or a passphrase wdskey would replace by its own, installs
  // nothing and keeps the link down.
  size_t plen = strnlen(wds->wpa.password, sizeof wds->wpa.password);
  // The length is measured within the field, so a password without a terminator is not read past
  // its end; exactly 8 and 63 characters are accepted.
  if (!gw_valid_mac(wds->peer_mac) || plen < 8 || plen > 63) {
    OrchLog(3, "%s: no key installed for %s: invalid peer or passphrase\n", "WlStartWDS_WPADaemon", wds->ifname);
    WL_TRACE_END(1);
    return 1;
  }
  // The index becomes a single character, 2 giving "2"; only 0 to 9 come out as digits.
  const std::string index(1, char('0' + (wds->wep.key_index & 0xff)));
  const std::string pass = ExecSecret(std::string(wds->wpa.password, plen));
  // The array holds bare pointers into index and pass, so both strings have to live until the
  // command returns.
  const char *const argv[] = {"wdskey", "-i", wds->ifname, "-c", "CCMP", "-k", index.c_str(), "-m", wds->peer_mac,
                              "-p", pass.c_str(), nullptr};
  int ret = ExecTimedArgv(__FILE__, __LINE__, argv) == 0 ? 0 : 1;
  WL_TRACE_END(ret);
  return ret;
}

int WlStopWDS_WPADaemon(struct Instance_s *inst) {
  WL_TRACE_START();
  const WirelessWdsPrivate_s *wds = static_cast<const WirelessWdsPrivate_s *>(inst->private_data);
  const std::string index(1, char('0' + (wds->wep.key_index & 0xff)));
  // Cipher NONE goes to the same interface and key index that the start used; the command's result
  // does not change the return value.
  const char *const argv[] = {"wdskey", "-i", wds->ifname, "-c", "NONE", "-k", index.c_str(), nullptr};
  ExecTimedArgv(__FILE__, __LINE__, argv);
  WL_TRACE_END(0);
  return 0;
}

int WlStartClientDaemon(struct Instance_s *core) {
  WL_TRACE_START();
  WL_TRACE_START();
  WirelessStaSettings_s *sta = &static_cast<WirelessCorePrivate_s *>(core->private_data)->sta;
  const std::string ifname(sta->ifname, strnlen(sta->ifname, sizeof sta->ifname));
  const std::string bridge(sta->bridge_name, strnlen(sta->bridge_name, sizeof sta->bridge_name));
  std::vector<std::string> args{"-i" + ifname, "-Dbroadcom"};
  if (!bridge.empty()) args.push_back("-b" + bridge);
  // The WPS argument goes along only for names beginning with wl0, the name WlStartWpsSupplicant
  // sets; a plain station start on another interface leaves it out.
  if (ifname.compare(0, 3, "wl0") == 0)
    args.emplace_back(sta->supplicant_wps_arg, strnlen(sta->supplicant_wps_arg, sizeof sta->supplicant_wps_arg));
  args.emplace_back("-c/var/wpa_supplicant.conf");
  args.emplace_back("-a");
  std::vector<const char *> argv;
  // Pointers are taken only after the last argument is added, since a growing vector moves its
  // strings and would leave earlier pointers dangling.
  for (const std::string &a : args) argv.push_back(a.c_str());
  ReportPattern_s pattern;
  memset(&pattern, 0, sizeof pattern);
  snprintf(pattern.key, sizeof pattern.key, "state");
  snprintf(pattern.expression, sizeof pattern.expression, "State: (.*)");
  PCStart(core->name, 5, "wpa_supplicant", "/sbin/wpa_supplicant", uint32_t(argv.size()), argv.data(), 1, &pattern);
  // From here on an exit counts as unexpected, and WlHandleSTADaemonExit will restart the process.
  sta->supplicant_running = 1;
  WL_TRACE_END(0);
  return 0;
}

int WlStopSTADaemon(struct Instance_s *core) {
  WL_TRACE_START();
  WL_TRACE_START();
  PCStop(core->name, "wpa_supplicant");
  // With the flag cleared, WlHandleSTADaemonExit leaves an exit that was asked for alone.
  static_cast<WirelessCorePrivate_s *>(core->private_data)->sta.supplicant_running = 0;
  WL_TRACE_END(0);
  return 0;
}

int WlHandleSTADaemonExit(struct Instance_s *core) {
  WL_TRACE_START();
  WL_TRACE_START();
  WirelessStaSettings_s *sta = &static_cast<WirelessCorePrivate_s *>(core->private_data)->sta;
  int ret = 0;
  // Acts only when the supplicant should be running and the station is enabled; any other exit
  // returns 0 without a restart.
  if (sta->supplicant_running && sta->enabled == 1) {
    sta->supplicant_running = 0;
    // Five exits are answered with a restart. The sixth finds the count at 5, sets it to 0 and
    // leaves the supplicant down; as the flag is already cleared, nothing more happens until the
    // next start.
    if (sta_recover_count == 5) {
      OrchLog(3, "There is a problem about wpa_supplicant! Recover limit exceeded!\n");
      sta_recover_count = 0;
    } else {
      sta_recover_count++;
      WlStopSTADaemon(core);
      ret = WlStartClientDaemon(core) != 0 ? 1 : 0;
    }
  }
  WL_TRACE_END(ret);
  return ret;
}

void WlQosConfigure(void) {}

int WlWDSSecurityConfig(void * /*unused*/) {
  WL_TRACE_START();
  WL_TRACE_END(0);
  return 0;
}

int WlSTACreateInterface(void * /*unused*/) {
  WL_TRACE_END(0);
  return 0;
}

int WlSTAConfigureInterface(void * /*unused*/) {
  WL_TRACE_END(0);
  return 0;
}

}  // extern "C"

// hostapd for the access points: its configuration file, which access
// points run it, its start and stop through the process controller, and the
// restart after an unexpected end.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gw/root.h"
#include "gw/shellarg.h"
#include "log.h"
#include "netlib.h"
#include "orch.h"
#include "pcclient.h"
#include "timer.h"
#include "wl_ap.h"
#include "wl_common.h"

namespace {

// The interface name is appended, so wl0 gives /var/hostapd.conf.wl0. The writer and the start
// call each build the path from this prefix and must keep agreeing on it.
const char kConfPrefix[] = "/var/hostapd.conf.";

bool StartsWith(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

WirelessApPrivate_s *Ap(Instance_s *inst) { return static_cast<WirelessApPrivate_s *>(inst->private_data); }

// hostapd's file holds keys and secrets: owner only, also when it was
// there before.
FILE *OpenConf(const std::string &path) {
  int fd = open(gw::path(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The mode given to open counts only when the file is created, so wider permissions left on an
  // older file are narrowed here, before a secret is written.
  if (fchmod(fd, 0600) != 0) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "w");
  // fdopen takes over the descriptor only when it succeeds; after a failure it still has to be
  // closed here.
  if (!f) close(fd);
  return f;
}

// One bad text rejects the whole record, including fields the current security mode would not
// write. The bridge must not be null here, so the caller passes "" in its place.
bool Printable(const WirelessApSettings_s &s, const char *bridge) {
  auto ok = [](const char *t, size_t size) { return gw_valid_text(t, size) != 0; };
  bool good = ok(s.ssid, sizeof s.ssid) && ok(s.sec_mode, sizeof s.sec_mode) && ok(bridge, 16) &&
              ok(s.uuid, sizeof s.uuid) && ok(s.wps_config_methods, sizeof s.wps_config_methods) &&
              ok(s.wpa.password, sizeof s.wpa.password) && ok(s.wpa.radius_addr, sizeof s.wpa.radius_addr) &&
              ok(s.wpa.radius_key, sizeof s.wpa.radius_key);
  for (const auto &k : s.wep.keys) good = good && ok(k, sizeof k);
  return good;
}

// 64 hexadecimal digits are the raw key; any other text goes as a
// passphrase, which hostapd checks itself.
bool RawKey(const char *p) { return strlen(p) == 64 && strspn(p, "0123456789abcdefABCDEF") == 64; }

}  // namespace

// ---- The Broadcom side: the file and the controller ----

void setup_radius_security(FILE *f, WirelessWpaSettings_s wpa) {
  // Stands in for the pre-shared key lines: the key management becomes WPA-EAP. The caller adds
  // the wpa, cipher and rekey lines, which both kinds of authentication share.
  fprintf(f, "ieee8021x=1\n");
  fprintf(f, "auth_server_addr=%s\n", wpa.radius_addr);
  fprintf(f, "auth_server_port=%u\n", wpa.radius_port);
  fprintf(f, "auth_server_shared_secret=%s\n", wpa.radius_key);
  fprintf(f, "wpa_key_mgmt=WPA-EAP\n");
  fprintf(f, "eap_reauth_period=%u\n", wpa.radius_reauth_period);
}

// Writes the part of hostapd's file that does not depend on the bridge. The result is 0 in every
// case; a failed write shows up later, when the caller checks the stream.
int setup_ap_wpa_security(const char *ifname, FILE *f, const char *ssid, const char *sec_mode,
                          const WirelessApSettings_s *s) {
  fprintf(f, "ctrl_interface=/var/run/hostapd\n");
  fprintf(f, "interface=%s\n", ifname);
  fprintf(f, "driver=broadcom\n");
  fprintf(f, "logger_syslog=0\n");
  fprintf(f, "logger_syslog_level=0\n");
  fprintf(f, "logger_stdout=0\n");
  fprintf(f, "logger_stdout_level=0\n");
  fprintf(f, "dump_file=/var/hostapd.dump.%s.0\n", ifname);
  fprintf(f, "ssid=%s\n", ssid);
  // The prefix takes in wpa, wpa2 and wpa_both, which share the key and rekey lines; the exact
  // names are told apart further down.
  if (StartsWith(sec_mode, "wpa")) {
    const WirelessWpaSettings_s &w = s->wpa;
    if (w.auth_type == 0) {
      fprintf(f, RawKey(w.password) ? "wpa_psk=%s\n" : "wpa_passphrase=%s\n", w.password);
      fprintf(f, "wpa_key_mgmt=WPA-PSK\n");
    } else {
      setup_radius_security(f, w);
    }
    // Values other than 1 count as off. The line is written only for the two modes that include
    // WPA2, since preauthentication belongs to RSN.
    int preauth = w.wpa2_rsn_preauth == 1 ? 1 : 0;
    // hostapd reads wpa as a bit field: 1 is WPA, 2 is WPA2, so wpa_both becomes 3 and offers both
    // ciphers.
    if (!strcmp(sec_mode, "wpa")) {
      fprintf(f, "wpa=1\n");
      fprintf(f, "wpa_pairwise=TKIP\n");
    } else if (!strcmp(sec_mode, "wpa2")) {
      fprintf(f, "wpa=2\n");
      fprintf(f, "wpa_pairwise=CCMP\n");
      fprintf(f, "rsn_preauth=%d\n", preauth);
    } else if (!strcmp(sec_mode, "wpa_both")) {
      fprintf(f, "wpa=3\n");
      fprintf(f, "wpa_pairwise=TKIP CCMP\n");
      fprintf(f, "rsn_preauth=%d\n", preauth);
    }
    fprintf(f, "wpa_group_rekey=%u\n", w.rekey_interval);
  } else if (StartsWith(sec_mode, "wep")) {
    uint32_t k = s->wep.key_index;
    // The setting counts keys from 1 and hostapd from 0: index 2 writes keys[1] as wep_key1 with
    // wep_default_key=1. An index outside 1 to 4 writes no key lines, which also keeps the array
    // access in range.
    if (k >= 1 && k <= 4) {
      uint32_t t = s->wep.key_type;
      // hostapd takes a quoted WEP key as text and an unquoted one as hexadecimal digits, so the
      // key type decides the quotes.
      fprintf(f, t == 1 || t == 3 ? "wep_key%i=\"%s\"\n" : "wep_key%i=%s\n", static_cast<int>(k - 1),
              s->wep.keys[k - 1]);
      // The key written is the one to send with.
      fprintf(f, "wep_default_key=%d\n", static_cast<int>(k - 1));
    }
  } else {
    fprintf(f, "wpa=0\n");
  }
  // Both conditions must hold: an interface whose MAC is locally administered gets wps_state=0
  // even when its settings enable WPS.
  if (WlIsMainAP(ifname) && s->wps_enabled) {
    fprintf(f, "eap_server=1\n");
    fprintf(f, "ap_setup_locked=%i\n", static_cast<int>(s->wps_setup_locked));
    fprintf(f, "uuid=%s\n", s->uuid);
    fprintf(f, "wps_pin_requests=/var/run/hostapd.pin-req\n");
    fprintf(f, "manufacturer=Quelmar Wireless Networks\n");
    fprintf(f, "device_type=6-0050F204-1\n");
    fprintf(f, "os_version=01020300\n");
    fprintf(f, "config_methods=%s\n", s->wps_config_methods);
  } else {
    fprintf(f, "wps_state=0\n");
  }
  return 0;
}

int generate_security_config_hostapd(const char *ifname, WirelessApSettings_s settings, const char *bridge) {
  // The check comes before the file is opened, because opening truncates it: a rejected setting
  // leaves the previous file as it was.
  if (!Printable(settings, bridge ? bridge : "")) {
    OrchLog(3, "A setting of %s holds a control character; hostapd's file not written\n", ifname);
    return -1;
  }
  FILE *f = OpenConf(kConfPrefix + std::string(ifname));
  if (!f) {
    printf("Fatal error on creating hostapd conf file!");
    fflush(stdout);
    return -1;
  }
  setup_ap_wpa_security(ifname, f, settings.ssid, settings.sec_mode, &settings);
  if (bridge && *bridge) {
    fprintf(f, "bridge=%s\n", bridge);
    fprintf(f, "upnp_iface=%s\n", bridge);
  }
  // The fprintf results are not looked at one by one; the stream remembers an error, and it is
  // asked once here. fclose stands left of the && so that it runs even after a failed flush.
  bool ok = fflush(f) == 0 && !ferror(f);
  ok = fclose(f) == 0 && ok;
  return ok ? 0 : -1;
}

int start_authenticator_hostapd(Instance_s *inst, const char *ifname) {
  std::string conf = kConfPrefix + std::string(ifname);
  const char *const argv[] = {conf.c_str()};
  // The instance name and "hostapd" are the same pair that the stop call passes, so they must
  // change together. The configuration path is the single argument.
  return static_cast<int>(PCStart(inst->name, 5, "hostapd", "/sbin/hostapd", 1, argv, 0, nullptr));
}

int stop_authenticator_hostapd(Instance_s *inst) { return static_cast<int>(PCStop(inst->name, "hostapd")); }

// ---- Vendor-neutral decisions ----

int WlIsMainAP(const char *ifname) {
  WL_TRACE_START();
  char mac[32];
  // Cleared first, so that a lookup that fills in nothing leaves an empty text, which fails the
  // conversion below and gives 0.
  memset(mac, 0, sizeof mac);
  NetlibGetIFaceMac(ifname, mac);
  // The first octet: its 0x02 bit marks a locally administered address.
  uint8_t first = 0;
  // A MAC starting 00 gives 1; one starting 02 has the bit set and gives 0, as does text that is
  // not hexadecimal.
  int ret = hexstr2bin(mac, &first, 1) == 0 && !(first & 0x02) ? 1 : 0;
  WL_TRACE_END(ret);
  return ret;
}

int WlStartAuthenticator(Instance_s *inst, const char *ifname) {
  WL_TRACE_START();
  WlInstDisableSecurity();
  int ret = start_authenticator_hostapd(inst, ifname) != 0 ? 2 : 0;
  WL_TRACE_END(ret);
  return ret;
}

int WlStopAuthenticator(Instance_s *inst) {
  WL_TRACE_START();
  int ret = stop_authenticator_hostapd(inst) != 0 ? 2 : 0;
  WL_TRACE_END(ret);
  return ret;
}

int WlGenerateSecurityConfig(const char *ifname, WirelessApPrivate_s *ap) {
  WL_TRACE_START();
  int ret = 0;
  const char *mode = ap->settings.sec_mode;
  // WEP keys go to /var/wlan.conf for each interface, but only wl0 goes on to get a hostapd file
  // as well. Other modes skip straight to that file.
  if (StartsWith(mode, "wep")) {
    WlInstSetWEPParams(ifname, ap->settings.wep);
    if (strcmp(ifname, "wl0") != 0) {
      WL_TRACE_END(0);
      return 0;
    }
  }
  if (generate_security_config_hostapd(ifname, ap->settings, ap->bridge_name) != 0) ret = 2;
  WL_TRACE_END(ret);
  return ret;
}

int WlAPStartAuthDaemonHostapd(Instance_s *inst) {
  WL_TRACE_START();
  WirelessApPrivate_s *ap = Ap(inst);
  const char *mode = ap->settings.sec_mode;
  bool main_if = !strcmp(ap->ifname, "wl0");
  bool wpa = StartsWith(mode, "wpa");
  int ret = 0;
  // The first matching case decides. 0 means started or not needed, 1 means stopping, already
  // running or failed. The configuration is written before the start request because hostapd is
  // given that file's path.
  if (inst->state == INST_STOPPING) {
    ret = 1;
  } else if (!strcmp(mode, "wep") && !main_if) {
    ret = 0;
  } else if (ap->authd_state == 1) {
    ret = 1;
  } else if (!(ap->settings.wps_enabled ? (main_if || wpa) : wpa)) {
    // With WPS on, wl0 gets the daemon in any mode and other interfaces only with WPA; with WPS
    // off, WPA alone decides. So an open wl0 runs hostapd only for WPS.
    ret = 0;
  } else if (WlGenerateSecurityConfig(ap->ifname, ap) != 0) {
    ret = 1;
  } else if (WlStartAuthenticator(inst, ap->ifname) != 0) {
    // The controller never got the request: the state stays, so the next
    // trigger tries again.
    ret = 1;
  } else {
    ap->authd_state = 1;
  }
  WL_TRACE_END(ret);
  return ret;
}

int WlAPStopAuthDaemon(Instance_s *inst) {
  WL_TRACE_START();
  WirelessApPrivate_s *ap = Ap(inst);
  int ret = 0;
  // State 2 marks a requested stop, and the exit handler restarts only from state 1. If the
  // request fails the state is left alone, so a later exit still counts as unexpected.
  if (WlStopAuthenticator(inst) != 0)
    ret = 1;
  else
    ap->authd_state = 2;
  WL_TRACE_END(ret);
  return ret;
}

int WlAPHandleAuthDaemonExitHostapd(Instance_s *inst) {
  WL_TRACE_START();
  WirelessApPrivate_s *ap = Ap(inst);
  int ret = 0;
  if (ap->if_state == WL_IF_UP && ap->authd_state == 1) {
    // Must precede the start call below, which returns 1 without starting anything while the state
    // is still 1.
    ap->authd_state = 0;
    // Counted per access point over the last window, sliding: another
    // AP's crashes, or ones a window old, leave this one its restarts, and
    // no moment lets more than the limit through within a window.
    int32_t now = static_cast<int32_t>(OrchUptime());
    uint32_t kept = 0;
    // Compacts the list in place: kept never passes i, so no unread entry is overwritten. With
    // three stamps of which the first has expired, the other two move to places 0 and 1 and kept
    // ends at 2.
    for (uint32_t i = 0; i < ap->authd_restarts && i < WL_HOSTAPD_RECOVER_LIMIT; i++)
      if (now - ap->authd_restart_at[i] < WL_HOSTAPD_RECOVER_WINDOW) ap->authd_restart_at[kept++] = ap->authd_restart_at[i];
    ap->authd_restarts = kept;
    // At the limit no stamp is added and no start is tried; the state stays 0, so a later start
    // request from elsewhere is not blocked by it.
    if (ap->authd_restarts == WL_HOSTAPD_RECOVER_LIMIT) {
      OrchLog(3, "There is a problem about Authenticator! Recover limit exceeded!\n");
      OrchLog(7, "There is a problem about Authenticator! Recover limit exceeded!\n");
      ret = 2;
    } else {
      // Recorded before the attempt, so a start that fails uses up one of the restarts too. The
      // count is below the limit here, which bounds the index.
      ap->authd_restart_at[ap->authd_restarts++] = now;
      if (WlAPStartAuthDaemonHostapd(inst) != 0) ret = 1;
    }
  }
  WL_TRACE_END(ret);
  return ret;
}

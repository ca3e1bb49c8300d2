// The per-BSS section of /var/wlan.conf, its WEP lines, the wlconf commands
// of an access point's interface and the MAC text conversions.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bcm_wl_common.h"
#include "exec.h"
#include "gw/shellarg.h"
#include "log.h"
#include "wl_ap.h"
#include "wl_common.h"

// Changed only when unit 0 is configured with a known tx_ant value; otherwise the last value
// stays.
int32_t tx_ant_num = 0;

namespace {

const char kConf[] = "/var/wlan.conf";

const char *CountryCode() {
  // A negative dfs_mode decides before fcc_reg is looked at.
  if (dfs_mode < 0) return "TRA";
  return fcc_reg ? "US" : "TR";
}

// Bit/s of a rate text: its leading digits in Mb/s, plus the tenth after a
// "." in the next-to-last place.
long RateBps(const char *rate) {
  // "54" gives 54000000; "5.5" gives 5000000 plus 5 * 100000, so 5500000. Text without leading
  // digits, such as "auto", gives 0. The caller narrows the result to int, which holds whole rates
  // up to 2147 Mb/s.
  long bps = atol(rate) * 1000000L;
  size_t n = strlen(rate);
  if (n >= 3 && rate[n - 2] == '.') bps += (rate[n - 1] - '0') * 100000L;
  return bps;
}

void Colour(const char *text) {
  printf("\033[32;2m%s\033[0m", text);
  // The text has no newline, so a line-buffered stdout would hold it back without the flush.
  fflush(stdout);
}

bool Text(const char *s, size_t size) { return gw_valid_text(s, size) != 0; }

bool WepValuesPrintable(const WirelessWepSettings_s &wep) {
  if (!Text(wep.auth_type, sizeof wep.auth_type)) return false;
  for (const auto &k : wep.keys)
    if (!Text(k, sizeof k)) return false;
  return true;
}

// Every value of the record that becomes part of a line of /var/wlan.conf
// or hostapd's file: a control byte would split or end a line.
bool ValuesPrintable(const WirelessApPrivate_s &ap) {
  // hostapd's values are checked here too, since configuring an interface ends by writing its
  // security: a bad password is caught before /var/wlan.conf gets a single line.
  const WirelessApSettings_s &s = ap.settings;
  if (!Text(s.ssid, sizeof s.ssid) || !Text(s.tx_rate, sizeof s.tx_rate) || !Text(s.sec_mode, sizeof s.sec_mode) ||
      !Text(ap.bridge_name, sizeof ap.bridge_name) || !Text(s.uuid, sizeof s.uuid) ||
      !Text(s.wps_config_methods, sizeof s.wps_config_methods) || !Text(s.wpa.password, sizeof s.wpa.password) ||
      !Text(s.wpa.radius_addr, sizeof s.wpa.radius_addr) || !Text(s.wpa.radius_key, sizeof s.wpa.radius_key) ||
      !WepValuesPrintable(s.wep))
    return false;
  for (const auto &m : s.acl_list)
    if (!Text(m, sizeof m)) return false;
  return true;
}

}  // namespace

int WlAPCreateInterface(WirelessApPrivate_s *) {
  WL_TRACE_START();
  WL_TRACE_END(0);
  return 0;
}

int print_acl_list_to_file(FILE *f, const WirelessApSettings_s *s) {
  // The list ends at its first empty entry, and entries behind a gap are not written. The
  // precision bounds the read to the entry's size, even if it has no terminator.
  for (int i = 0; i < WL_MAX_ACL && s->acl_list[i][0]; i++) fprintf(f, "%.*s ", (int)sizeof s->acl_list[i], s->acl_list[i]);
  return 0;
}

int WlAPConfigureInterface(WirelessApPrivate_s *ap) {
  WL_TRACE_START();
  char unit[16];
  WlGetAPIFPrefix(ap->ifname, unit);
  // Runs before the file is opened, so a rejected record adds no partial section.
  if (!ValuesPrintable(*ap)) {
    OrchLog(3, "%s: a setting of %s holds a control character; nothing written\n", "WlAPConfigureInterface",
            ap->ifname);
    WL_TRACE_END(1);
    return 1;
  }
  FILE *f = WlConfOpen();
  if (!f) {
    OrchLog(3, "%s: Couldn't open file %s\n", "WlAPConfigureInterface", kConf);
    WL_TRACE_END(1);
    return 1;
  }
  const WirelessApSettings_s &s = ap->settings;
  const char *u = unit;
  fprintf(f, "wl%s_nmcsidx=%d\n", u, WlGetMcsidxOfRate(s.tx_rate));
  fprintf(f, "wl%s_rate=%d\n", u, static_cast<int>(RateBps(s.tx_rate)));
  // Puts the buffered lines into the file before the external command runs.
  fflush(f);
  ExecTimedCommand(__FILE__, __LINE__, "wl sgi_tx -1");
  fprintf(f, "wl%s_bss_enabled=1\n", u);
  fprintf(f, "wl%s_ssid=%s\n", u, s.ssid);
  fprintf(f, "wl%s_closed=%s\n", u, s.ssid_hidden == 1 ? "1" : "0");
  fprintf(f, "wl%s_ap_isolate=%u\n", u, s.isolation);
  fprintf(f, "wl%s_mode=ap\n", u);
  fprintf(f, "wl%s_radio=1\n", u);
  // Only unit "0" gets the n physical type with the stream and antenna settings; every other unit
  // gets fixed values in their place.
  if (!strcmp(unit, "0")) {
    fprintf(f, "wl%s_phytype=n\n", u);
    if (!strcmp(mimo_cap, "1x1")) {
      fprintf(f, "wl%s_rxstreams=1\n", u);
      fprintf(f, "wl%s_txstreams=1\n", u);
      Colour("MIMO 1x1");
      WlDisable_mimo_2_rates();
    } else if (!strcmp(mimo_cap, "2x2")) {
      fprintf(f, "wl%s_rxstreams=3\n", u);
      fprintf(f, "wl%s_txstreams=3\n", u);
      Colour("MIMO 2x2");
    }
    static const struct {
      const char *txant;
      int chain, num;
    } kAnt[] = {{"auto", 3, 3}, {"1", 2, 1}, {"0", 1, 0}};
    // The antenna text picks the chain value and the number published in tx_ant_num: "1" writes
    // txchain and rxchain 2 and sets 1, "0" writes 1 and sets 0, "auto" gives 3 for both. Other
    // text writes no chain lines.
    for (const auto &a : kAnt) {
      if (strcmp(tx_ant, a.txant) != 0) continue;
      fprintf(f, "wl%s_txchain=%d\n", u, a.chain);
      fprintf(f, "wl%s_rxchain=%d\n", u, a.chain);
      tx_ant_num = a.num;
      char text[32];
      snprintf(text, sizeof text, "TX_ANT:%d", tx_ant_num);
      Colour(text);
    }
  } else {
    fprintf(f, "wl%s_phytype=b\n", u);
    fprintf(f, "wl%s_nmode=-1\n", u);
    fprintf(f, "wl%s_rxstreams=0\n", u);
    fprintf(f, "wl%s_txstreams=0\n", u);
  }
  static const char *const kFixed1[] = {
      "sta_retry_time=5", "frag=2346", "rts=2347", "dtim=3", "bcn=250", "antdiv=-1", "infra=1", "ampdu=auto",
      "amsdu=auto", "maxassoc=128", "bss_maxassoc=128",
  };
  // Each entry only lacks its prefix: "dtim=3" becomes wl0_dtim=3 for unit 0. The fixed lines are
  // split into two tables because the country code, chosen at run time, goes between them.
  for (const char *l : kFixed1) fprintf(f, "wl%s_%s\n", u, l);
  fprintf(f, "wl%s_country_code=%s\n", u, CountryCode());
  static const char *const kFixed2[] = {
      "auth_mode=none",
      "mrate=0",
      "rateset=default",
      "vlan_prio_mode=off",
      "frameburst=on",
      "plcphdr=long",
      "afterburner=off",
      "wme_bss_disable=0",
      "wme_sta_be=15 1023 3 0 0 off off",
      "wme_sta_bk=15 1023 7 0 0 off off",
      "wme_sta_vi=7 15 2 6016 3008 off off",
      "wme_sta_vo=3 7 2 3264 1504 off off",
      "wme_ap_be=15 63 3 0 0 off off",
      "wme_ap_bk=15 1023 7 0 0 off off",
      "wme_ap_vi=7 15 1 6016 3008 off off",
      "wme_ap_vo=3 7 1 3264 1504 off off",
      "wme_no_ack=off",
      "wme_apsd=on",
      "wme_txp_vo=7 3 4 2 0",
      "wme_txp_be=7 3 4 2 0",
      "wme_txp_bk=7 3 4 2 0",
      "wme_txp_vi=7 3 4 2 0",
      "wme=on",
      "version=4.200",
      "radarthrs=1 0x698 0x6c8 0x6a0 0x6d0 0x698 0x6c8 0x6a0 0x6d0",
  };
  for (const char *l : kFixed2) fprintf(f, "wl%s_%s\n", u, l);
  fprintf(f, "wl%s_dfs_preism=%i\n", u, 63);
  fprintf(f, "wl%s_dfs_postism=60\n", u);
  fprintf(f, "wl%s_ifname=wl%s\n", u, u);
  // Mode 1 admits the listed addresses and mode 2 refuses them. Any other mode still writes both
  // keys, with an empty list, so addresses left in the settings have no effect.
  if (s.acl_mode == 1 || s.acl_mode == 2) {
    fprintf(f, "wl%s_macmode=%s\n", u, s.acl_mode == 1 ? "allow" : "deny");
    fprintf(f, "wl%s_maclist=", u);
    print_acl_list_to_file(f, &s);
    fprintf(f, "\n");
  } else {
    fprintf(f, "wl%s_macmode=disabled\n", u);
    fprintf(f, "wl%s_maclist=\n", u);
  }
  fprintf(f, "wl%s_lazywds=0\n", u);
  // Closed before the security step, because in WEP mode that step opens the same file again for
  // its own lines; these must be written out first.
  fclose(f);
  int ret = WlGenerateSecurityConfig(ap->ifname, ap) != 0 ? 1 : 0;
  WL_TRACE_END(ret);
  return ret;
}

int WlInstSetWEPParams(const char *ifname, WirelessWepSettings_s wep) {
  // Checked again because starting the authenticator also leads here, without the full check made
  // when the interface is configured.
  if (!WepValuesPrintable(wep)) {
    OrchLog(3, "%s: a WEP setting of %s holds a control character; nothing written\n", "WlInstSetWEPParams",
            ifname);
    return 1;
  }
  FILE *f = WlConfOpen();
  if (!f) {
    OrchLog(3, "%s: Couldn't open file %s\n", "WlInstSetWEPParams", kConf);
    return 1;
  }
  char unit[16] = "";
  // The width leaves room for the terminator in the 16 bytes. A name that does not start with "wl"
  // leaves the unit empty.
  sscanf(ifname, "wl%15s", unit);
  const char *u = unit;
  fprintf(f, "wl%s_wep=%s\n", u, "enabled");
  fprintf(f, "wl%s_akm=\n", u);
  fprintf(f, "wl%s_wpa_psk=\n", u);
  fprintf(f, "wl%s_crypto=\n", u);
  fprintf(f, "wl%s_wpa_gtk_rekey=0\n", u);
  // Only the first 8 characters are compared, so any text starting with "restrict" selects SHARED
  // and all else OPEN.
  fprintf(f, "wl%s_auth=%s\n", u, strncmp(wep.auth_type, "restricted", 8) == 0 ? "SHARED" : "OPEN");
  fprintf(f, "wl%s_key=%u\n", u, wep.key_index);
  // Keys are numbered from 1 in this file, so wl0_key1 holds keys[0] and the index above goes out
  // unchanged, whereas hostapd's file needs it lowered by one.
  for (int i = 0; i < 4; i++) fprintf(f, "wl%s_key%d=%s\n", u, i + 1, wep.keys[i]);
  fclose(f);
  return 0;
}

// Does nothing; WlStartAuthenticator calls it before each start and ignores the result.
int WlInstDisableSecurity(void) { return 0; }

int WlAPGetIFaceUp(WirelessApPrivate_s *ap) {
  WL_TRACE_START();
  // The interface is brought up before it is started. The result is 0 whatever the commands
  // report, so callers cannot learn of a failure from it.
  ExecTimedCommand(__FILE__, __LINE__, "wlconf %s up", ap->ifname);
  ExecTimedCommand(__FILE__, __LINE__, "wlconf %s start", ap->ifname);
  WL_TRACE_END(0);
  return 0;
}

int WlAPGetIFaceDown(WirelessApPrivate_s *ap) {
  WL_TRACE_START();
  ExecTimedCommand(__FILE__, __LINE__, "wlconf %s down", ap->ifname);
  WL_TRACE_END(0);
  return 0;
}

int WlDestroyInterface(const char *ifname) {
  WL_TRACE_START();
  // The same command as WlAPGetIFaceDown, for callers that have only the name and no access point
  // record.
  ExecTimedCommand(__FILE__, __LINE__, "wlconf %s down", ifname);
  WL_TRACE_END(0);
  return 0;
}

// Returns 1 only when six fields were read. Any single character that is not a hexadecimal digit
// separates fields, and a field without digits counts as 0. "00:1A:2b" fills three bytes, leaves
// the rest zero and returns 0; text after the sixth field is ignored.
int wl_ether_atoe(const char *text, uint8_t *out) {
  memset(out, 0, 6);
  const char *p = text;
  int n = 0;
  for (;;) {
    unsigned v = 0;
    int d;
    while (isxdigit(static_cast<unsigned char>(*p))) {
      d = *p <= '9' ? *p - '0' : tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
      v = (v << 4) | static_cast<unsigned>(d);
      v &= 0xFFFFu;  // only the low byte is kept
      p++;
    }
    // A field with more than two digits keeps its last two: "1A2" stores 0xA2.
    out[n++] = static_cast<uint8_t>(v);
    // Tested before the step forward, so the pointer never moves past the terminator.
    if (n == 6 || *p == '\0') break;
    p++;
  }
  return n == 6 ? 1 : 0;
}

char *wl_ether_etoa(const uint8_t *addr) {
  // One buffer serves all calls: the next call overwrites the text, so a caller that needs two
  // addresses at once must copy the first. Its 18 bytes hold 17 characters and the terminator.
  static char text[18];
  snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
  return text;
}

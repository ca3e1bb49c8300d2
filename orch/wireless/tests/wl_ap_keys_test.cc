// The request keys of wireless_ap over the real socket: orch-probe in a box
// with the emulated radio, the wireless core and two access points, the
// stand-in process controller and hostapd; stations, counters and flags
// come from the emulated radio and are checked against `ip` and python.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wl_common.h"
#include "wl_wps.h"
#include "wl_gateway_suite.h"

namespace {

using wltest::Edit;
using Items = std::vector<std::pair<std::string, std::string>>;

// The tests drive a booted gateway through its request socket and compare the answers with files,
// logs and the emulated radio as seen from outside. Boot resets what an earlier run may have left
// and starts the configuration built by Config; tests of live state then wait in Wl0Up. Query and
// One read live state, Get and GetOne read settings. Settings change between Begin and End, and
// Commit comes before End where a later apply has to pick up the new values.
class WlApKeys : public wltest::GatewaySuite {
 protected:

  // wireless_ap-0 in wpa2 with a passphrase, wireless_ap-1 with one edit,
  // and the core.
  std::string Config(const std::string &ap1_from = "", const std::string &ap1_to = "") {
    std::string ap = gw().Factory("wireless_ap");
    // Cutting at the second access point's opening tag confines the mode and password edits to
    // wireless_ap-0 and the caller's edit to wireless_ap-1. Without that tag the second substr
    // throws std::out_of_range.
    size_t ap1 = ap.find("<wireless_ap-1>");
    std::string head = ap.substr(0, ap1), tail = ap.substr(ap1);
    head = Edit(head, "<mode></mode>", "<mode>wpa2</mode>");
    head = Edit(head, "<password></password>", "<password>s3cret-pass</password>");
    // With no ap1_from the second section stays as the factory has it.
    if (!ap1_from.empty()) tail = Edit(tail, ap1_from, ap1_to);
    return head + tail + gw().Factory("wireless_core");
  }
  bool Boot(const std::string &config, const std::map<std::string, std::string> &boot = {}) {
    std::map<std::string, std::string> vars = {{"calstate", ""},           {"DFS_MODE", "2"},
                                               {"FCC_REG", "0"},           {"WLAN_SEC_0", ""},
                                               {"WLAN_KEY_0", ""},         {"MAC_WLAN_0", "02:10:18:aa:bb:cc"}};
    // The caller's values replace the defaults: a test passing WLAN_SEC_0 as wpa2 overrides the
    // empty string above, and the other variables keep theirs.
    for (auto &kv : boot) vars[kv.first] = kv.second;
    // The two flag files go before the start, so that finding one later means it was made after
    // this point and is no leftover of an earlier test.
    Sh("wlradioctl clear; wlradioctl set chipid 0x14E4432C; rm -f \"$GW_ROOT\"/var/asd/wps_setup_lock "
       "\"$GW_ROOT\"/var/asd/wireless_configured");
    return gw().Boot(config, vars, {}, "EVT_IFACE_UP");
  }
  // The tests of live state, counters and restarts wait here after Boot; those that only read and
  // write settings do without it.
  bool Wl0Up() {
    return gw::WaitUntil([&] { return gw().Up("wl0"); }, 30000, 50);
  }
  // The line runs under sh inside the box, so $GW_ROOT and redirections in it are resolved by that
  // shell.
  gw::NsResult Run(const std::string &line) { return gw().box().Run({"sh", "-c", line}, gw::Scaled(60000)); }
  // The exit status is lost here; a step whose failure has to stop the test goes through Run
  // instead.
  std::string Sh(const std::string &line) { return Run(line).out; }

  Answer Query(const std::string &key, const std::string &value = "") { return gw().Req({Q(key, value)}); }
  // The first item with the key wins. The marker for an absent key keeps it apart from a key
  // answered with an empty value, which some tests expect.
  std::string Value(const Answer &a, const std::string &key) {
    for (auto &kv : a.items)
      if (kv.first == key) return kv.second;
    return "<none>";
  }
  // A failed request comes back as text such as <status 1>, so one comparison covers status and
  // value, and an expected empty string can't be met by a failure.
  std::string One(const std::string &key, const std::string &value = "") {
    Answer a = Query(key, value);
    return a.status == 0 ? Value(a, key) : "<status " + std::to_string(a.status) + ">";
  }
  int Begin(const std::string &inst) { return gw().Cmd("cfgmgr-0:begin_transaction", inst); }
  int End(const std::string &inst) { return gw().Cmd("cfgmgr-0:end_transaction", inst); }
  int Commit(const std::string &inst) { return gw().Cmd("cfgmgr-0:commit", inst); }
  // Only the status is returned. A test that needs the reason of a refusal sends the request
  // itself and reads the items of the answer.
  int Set(const std::string &key, const std::string &value) { return gw().Req({{UIKEY_SET, key, value}}).status; }
  Answer Get(const std::string &key) { return gw().Req({{UIKEY_GET, key, ""}}); }
  std::string GetOne(const std::string &key) {
    Answer a = Get(key);
    return a.status == 0 ? Value(a, key) : "<status " + std::to_string(a.status) + ">";
  }
  // A set committed in its own transaction: the status of the set.
  int Committed(const std::string &inst, const std::string &key, const std::string &value) {
    // Nothing is open yet when this fails, so there is no transaction to end. The -1 here and the
    // -2 for a failed commit tell these cases from a status of the set itself.
    if (Begin(inst) != 0) return -1;
    int status = Set(inst + ":" + key, value);
    if (status == 0 && Commit(inst) != 0) status = -2;
    // Reached after a refused set or a failed commit too, so the next Begin doesn't meet a
    // transaction left open by this one.
    End(inst);
    return status;
  }
  // Counts a log line as the sign of a radio restart. The total includes what was logged earlier,
  // so callers compare it with a count taken beforehand.
  size_t Restarts() { return gw().LogCount("Inst array cleared"); }
  bool Exists(const std::string &rel) { return access(gw().Path(rel).c_str(), F_OK) == 0; }

};

// Thirty stations are more than one answer holds, so the list has to be fetched in two parts.
TEST_F(WlApKeys, StationListPagesAndStationItems) {
  ASSERT_TRUE(Boot(Config()));
  ASSERT_TRUE(Wl0Up());
  std::string dir = gw().Path("/tmp/sta");
  // The script writes the station records and a list with one line per station, which the loop
  // feeds to the emulated radio. The list is redirected into the loop, not piped, so exit 1 ends
  // the whole shell and a failed wlradioctl shows in the status checked here.
  ASSERT_EQ(Run("mkdir -p \"$GW_ROOT\"/tmp/sta && /usr/bin/python3 " GW_TEST_DATA "/wl_records.py sta " + dir +
                " 30 && while read m r f; do wlradioctl sta $m $r $f || exit 1; done <" + dir + "/stations")
                .status,
            0);
  std::vector<std::string> macs;
  {
    // The addresses are kept in the order they were given to the radio, the order in which the
    // answers below are expected to number the stations.
    std::istringstream in(gw().Read("/tmp/sta/stations"));
    std::string m, r, f;
    while (in >> m >> r >> f) macs.push_back(m);
  }
  ASSERT_EQ(macs.size(), 30u);

  Answer a = Query("wireless_ap-0:sta_list", "0");
  ASSERT_EQ(a.status, 0);
  // A full page is 28 stations of nine items each plus the closing sta_requery, 253 items in all.
  // The value 1 in that last item says that more stations follow.
  ASSERT_EQ(a.items.size(), 28u * 9 + 1);
  EXPECT_EQ(a.items.back(), (std::pair<std::string, std::string>{"wireless_ap-0:sta_requery", "1"}));
  // Nine items per station, in order.
  Items first(a.items.begin(), a.items.begin() + 9);
  // The answer spells addresses in upper case, so the expected one is converted before comparing.
  std::string upper = macs[0];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(first, (Items{{"wireless_ap-0:station1.sta_mac", upper},
                          {"wireless_ap-0:station1.time", "100"},
                          {"wireless_ap-0:station1.rssi", "-40"},
                          {"wireless_ap-0:station1.strength", std::to_string(RssiToSignalStr(-40))},
                          {"wireless_ap-0:station1.rate", "54M"},
                          {"wireless_ap-0:station1.tx_bytes", "2000"},
                          {"wireless_ap-0:station1.rx_bytes", "5000"},
                          {"wireless_ap-0:station1.tx_packets", "1000"},
                          {"wireless_ap-0:station1.rx_packets", "70"}}));
  // Index 27 * 9 = 243 is the first item of the last station on the page.
  EXPECT_EQ(a.items[27 * 9].first, "wireless_ap-0:station28.sta_mac");

  // The argument is the number of stations to skip. Skipping 28 leaves two, so 2 * 9 + 1 = 19
  // items, and the numbering goes on at station29 instead of starting again.
  a = Query("wireless_ap-0:sta_list", "28");
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(a.items.size(), 2u * 9 + 1);
  EXPECT_EQ(a.items[0].first, "wireless_ap-0:station29.sta_mac");
  EXPECT_EQ(a.items[9].first, "wireless_ap-0:station30.sta_mac");
  EXPECT_EQ(a.items.back().second, "0");
  // Skipping more stations than there are is no error: the answer is just the closing item with 0.
  a = Query("wireless_ap-0:sta_list", "40");
  EXPECT_EQ(a.items, (Items{{"wireless_ap-0:sta_requery", "0"}}));

  // Even stations carry the authorized flag.
  EXPECT_EQ(One("wireless_ap-0:authstate", macs[0]), "1");
  // Stations count from 0 here: macs[0] has the flag and macs[1] has not.
  EXPECT_EQ(One("wireless_ap-0:authstate", macs[1]), "0");
  // Dropping the first character leaves 16 of 17. A malformed address is refused with status 1,
  // not answered with 0 like a station without the flag.
  EXPECT_EQ(Query("wireless_ap-0:authstate", macs[0].substr(1)).status, 1);
  EXPECT_TRUE(gw().LogHas("Invalid MAC argument for authstate query. Argument should be in this format: "
                          "00:11:22:33:44:55"));
}

TEST_F(WlApKeys, LiveStateCountersAndWpsQueries) {
  ASSERT_TRUE(Boot(Config()));
  ASSERT_TRUE(Wl0Up());
  // Only the first access point is enabled in this configuration, so the second one reports down
  // but still has its interface name.
  EXPECT_EQ(One("wireless_ap-0:state"), "WL_IF_UP");
  EXPECT_EQ(One("wireless_ap-1:state"), "WL_IF_DOWN");
  EXPECT_EQ(One("wireless_ap-0:ifname"), "wl0");
  EXPECT_EQ(One("wireless_ap-1:ifname"), "wl0.1");
  EXPECT_EQ(Query("wireless_ap-0:no_such_key").status, 1);
  EXPECT_TRUE(gw().LogHas("Query-wireless_ap-0: Invalid key no_such_key"));

  // The key gives the address in upper case with hyphens: tr maps a-f to A-F and the colon to the
  // hyphen, so 02:aa becomes 02-AA.
  std::string mac = Sh("cat /sys/class/net/wl0/address | tr a-f: A-F-");
  // Cuts the newline that cat passes on. For empty output find_last_not_of gives npos, npos + 1
  // wraps to 0, and the string just stays empty.
  mac.erase(mac.find_last_not_of('\n') + 1);
  EXPECT_EQ(One("wireless_ap-0:ap_mac"), mac);

  // Frames both ways across the air side of wl0.
  ASSERT_EQ(Run("ip link set wlair0 up; /usr/bin/python3 -c \"\nimport socket\nfor i in ('wl0', 'wlair0'):\n"
                "  s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)\n  s.bind((i, 0))\n"
                "  for n in range(5): s.send(b'\\xff' * 6 + b'\\x02' * 6 + b'\\x88\\xb5' + b'x' * (50 + n))\n\"")
                .status,
            0);
  // Prints the four counters in the order of the four queries below, so both sides can be compared
  // as one string.
  const char *stats = "ip -s -j link show wl0 | /usr/bin/python3 -c 'import json, sys; "
                      "s = json.load(sys.stdin)[0][\"stats64\"]; "
                      "print(s[\"tx\"][\"packets\"], s[\"rx\"][\"packets\"], s[\"tx\"][\"bytes\"], s[\"rx\"][\"bytes\"])'";
  std::string want, got;
  // Equal while nothing else crosses wl0 between the two readings.
  EXPECT_TRUE(gw::WaitUntil(
      [&] {
        want = Sh(stats);
        Answer a = gw().Req({Q("wireless_ap-0:tx_packets"), Q("wireless_ap-0:rx_packets"),
                             Q("wireless_ap-0:tx_bytes"), Q("wireless_ap-0:rx_bytes")});
        // The lambda runs once per attempt, so what the last attempt collected has to go first.
        got.clear();
        for (auto &kv : a.items) got += (got.empty() ? "" : " ") + kv.second;
        // The output of the shell command ends in a newline; the joined values need one as well to
        // compare equal.
        got += "\n";
        // The answer counts only if ip reports the same numbers before and after it. A frame
        // crossing in between makes the attempt fail and the next one starts over with fresh
        // readings.
        return got == want && want == Sh(stats);
      },
      20000, 100))
      << got << " against " << want;
  std::istringstream in(want);
  unsigned long tx = 0, rx = 0;
  in >> tx >> rx;
  // Five frames left through wl0 and five came in from wlair0. Other traffic may add to either
  // count, hence at least five.
  EXPECT_GE(tx, 5u);
  EXPECT_GE(rx, 5u);
  // There is no outside value to compare these two with, so only the status is checked.
  EXPECT_EQ(Query("wireless_ap-0:packets_retry").status, 0);
  EXPECT_EQ(Query("wireless_ap-0:packets_drop").status, 0);
  ASSERT_EQ(Run("wlradioctl set micfail 7").status, 0);
  EXPECT_EQ(One("wireless_ap-0:micfailure"), "7");

  // The UUID: HMAC-MD5 of MAC_WLAN_0 under the build's key.
  std::string uuid = Sh(std::string("/usr/bin/python3 -c \"import hmac, hashlib; d = hmac.new(b'") + WlWpsUuidKey() +
                        "', b'02:10:18:aa:bb:cc', hashlib.md5).hexdigest(); "
                        "print('-'.join([d[:8], d[8:12], d[12:16], d[16:20], d[20:]]))\"");
  uuid.erase(uuid.find_last_not_of('\n') + 1);
  // 32 hexadecimal digits and four hyphens. The check also catches a python command that failed
  // and printed nothing, which would otherwise make the expected value empty.
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(One("wireless_ap-0:uuid"), uuid);
  // The second access point answers with an empty value and status 0; an error would read as
  // <status n>.
  EXPECT_EQ(One("wireless_ap-1:uuid"), "");
  EXPECT_EQ(One("wireless_ap-0:wps_supported_config_methods"), "push_button virtual_display");

  EXPECT_EQ(One("wireless_ap-0:wps_locked_state"), "Unlocked");
  EXPECT_EQ(gw().Cmd("wireless_ap-0:wps_temporary_lock", "1"), 0);
  EXPECT_EQ(One("wireless_ap-0:wps_locked_state"), "PINRetryLimitReached");
  EXPECT_EQ(gw().Cmd("wireless_ap-0:no_such_command"), 1);
  // The lock file at once; the record at the next reading.
  ASSERT_EQ(Begin("wireless_ap-0"), 0);
  EXPECT_EQ(Set("wireless_ap-0:wps_lock", "1"), 0);
  EXPECT_EQ(GetOne("wireless_ap-0:wps_lock"), "1");
  EXPECT_TRUE(Exists("/var/asd/wps_setup_lock"));
  // Ended without a commit, yet the lock holds: the apply below finds it.
  EXPECT_EQ(End("wireless_ap-0"), 0);
  // Still the state of the temporary lock set by command, since the settings have not been read
  // again. The apply that follows does that, and the reported state changes.
  EXPECT_EQ(One("wireless_ap-0:wps_locked_state"), "PINRetryLimitReached");
  EXPECT_EQ(gw().Cmd("wireless_ap-0:apply"), 0);
  EXPECT_EQ(One("wireless_ap-0:wps_locked_state"), "LockedByRemoteManagement");
  EXPECT_EQ(One("wireless_ap-1:wps_locked_state"), "Unlocked");
}

// apply restarts the radio for an enabled access point only; the new SSID
// and a raw key reach the radio's and hostapd's files.
TEST_F(WlApKeys, ApplyRestartsTheRadioOfAnEnabledAccessPoint) {
  ASSERT_TRUE(Boot(Config()));
  ASSERT_TRUE(Wl0Up());
  ASSERT_TRUE(gw::WaitUntil([&] { return Exists("/var/hostapd.conf.wl0"); }, 30000));
  // Counted once hostapd's file exists, so that restarts logged while booting are part of the
  // baseline.
  size_t before = Restarts();
  EXPECT_EQ(gw().Cmd("wireless_ap-1:apply"), 0);
  // The log gets time to show a restart before the counts are compared; an immediate comparison
  // could pass before a wrong restart was logged.
  gw().Settle();
  EXPECT_EQ(Restarts(), before) << "a disabled access point only reads its settings";

  // 64 hexadecimal digits are a raw key and no passphrase, so hostapd's file has to carry them in
  // its wpa_psk line.
  const std::string raw(64, 'a');
  EXPECT_EQ(Committed("wireless_ap-0", "ssid", "AppliedNet"), 0);
  EXPECT_EQ(Committed("wireless_ap-0", "wpa_password", raw), 0);
  // With the old file gone, whatever is read below was written after this apply.
  ASSERT_EQ(unlink(gw().Path("/var/hostapd.conf.wl0").c_str()), 0);
  EXPECT_EQ(gw().Cmd("wireless_ap-0:apply"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return Restarts() == before + 1; }, 30000));
  EXPECT_TRUE(gw::WaitUntil([&] { return gw().Read("/var/wlan.conf").find("AppliedNet") != std::string::npos; },
                            30000))
      << gw().Read("/var/wlan.conf");
  // The file is written after it is made: wait for its whole text.
  std::string hostapd;
  ASSERT_TRUE(gw::WaitUntil([&] {
    hostapd = gw().Read("/var/hostapd.conf.wl0");
    return hostapd.find("ssid=AppliedNet\n") != std::string::npos;
  }, 30000)) << hostapd;
  EXPECT_NE(hostapd.find("wpa_psk=" + raw + "\n"), std::string::npos) << hostapd;

  // RADIUS: the re-authentication period of the key reaches hostapd.
  ASSERT_EQ(Begin("wireless_ap-0"), 0);
  // The RADIUS settings belong together and share one transaction and one commit; Committed would
  // open a transaction for each key.
  EXPECT_EQ(Set("wireless_ap-0:wpa_auth_type", "1"), 0);
  EXPECT_EQ(Set("wireless_ap-0:wpa_radius_addr", "10.0.0.9"), 0);
  EXPECT_EQ(Set("wireless_ap-0:wpa_radius_key", "radius-secret"), 0);
  EXPECT_EQ(Set("wireless_ap-0:wpa_radius_eap_reauth_period", "1234"), 0);
  // The new value can be read inside the transaction, before the commit.
  EXPECT_EQ(GetOne("wireless_ap-0:wpa_radius_eap_reauth_period"), "1234");
  ASSERT_EQ(Commit("wireless_ap-0"), 0);
  ASSERT_EQ(End("wireless_ap-0"), 0);
  ASSERT_EQ(unlink(gw().Path("/var/hostapd.conf.wl0").c_str()), 0);
  EXPECT_EQ(gw().Cmd("wireless_ap-0:apply"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] {
    hostapd = gw().Read("/var/hostapd.conf.wl0");
    return hostapd.find("eap_reauth_period=1234\n") != std::string::npos;
  }, 30000)) << hostapd;
}

TEST_F(WlApKeys, GetAndSetTable) {
  // The edit empties the mode of wireless_ap-1, so both the settings and the boot variables are in
  // play: WLAN_SEC_0 says wpa2, and the second access point must not pick it up.
  ASSERT_TRUE(Boot(Config("<mode>off</mode>", "<mode></mode>"), {{"WLAN_SEC_0", "wpa2"}, {"WLAN_KEY_0", "boot-pass-1"}}));
  // Fallbacks: the boot variables on wireless_ap-0 only.
  ASSERT_EQ(Begin("wireless_ap-1"), 0);
  // An empty mode reads as off here although WLAN_SEC_0 is wpa2.
  EXPECT_EQ(GetOne("wireless_ap-1:sec_mode"), "off");
  EXPECT_EQ(GetOne("wireless_ap-1:wpa_password"), "");
  ASSERT_EQ(End("wireless_ap-1"), 0);
  ASSERT_EQ(Begin("wireless_ap-0"), 0);
  EXPECT_EQ(GetOne("wireless_ap-0:sec_mode"), "wpa2");
  // The stored password wins over WLAN_KEY_0, which holds boot-pass-1; the boot variable only
  // stands in for an empty setting.
  EXPECT_EQ(GetOne("wireless_ap-0:wpa_password"), "s3cret-pass");
  EXPECT_EQ(Set("wireless_ap-0:wpa_password", ""), 22) << "an empty password is no passphrase";
  // The factory's empty mode may be set back: it reads as the boot variable.
  EXPECT_EQ(Set("wireless_ap-0:sec_mode", ""), 0);
  EXPECT_EQ(GetOne("wireless_ap-0:sec_mode"), "wpa2");
  EXPECT_EQ(GetOne("wireless_ap-0:maxusercount"), "-1");
  // This key can be read but not set: the status is 1, as for an unknown key, and not the 22 of a
  // bad value.
  EXPECT_EQ(Set("wireless_ap-0:maxusercount", "1"), 1);
  EXPECT_EQ(Get("wireless_ap-0:no_such_key").status, 1);
  EXPECT_TRUE(gw().LogHas("Error: Invalid key: no_such_key"));

  // Every set key stores on the factory configuration.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"enabled", "1"},       {"ssid", "Home Net"},          {"ssid_hidden", "1"},      {"frag_thres", "2000"},
      {"beacon_int", "200"},  {"prot_mode", "1"},            {"tx_rate", "54"},         {"isolation", "1"},
      {"sec_mode", "wep"},    {"wep_auth_type", "restricted"}, {"wep_key_type", "1"},   {"wep_key_index", "2"},
      {"wep_key1", "abcde"},  {"wep_key2", "0123456789"},    {"wep_key3", "abcdefghijklm"},
      {"wep_key4", "0123456789abcdef0123456789"},            {"wpa_auth_type", "0"},
      {"wpa_password", "Xyz12345pw"},                        {"wpa_rekey_interval", "600"},
      {"wpa2_rsn_preauth", "1"}, {"wpa_radius_addr", "1.2.3.4"}, {"wpa_radius_port", "1645"},
      {"wpa_radius_key", "radius-secret"},                   {"wpa_radius_eap_reauth_period", "600"},
      {"acl_mode", "1"}};
  // All sets stay in the one open transaction. The table of refused values below relies on what
  // this loop leaves behind, for example Home Net as ssid and wep as sec_mode.
  for (auto &kv : good) {
    EXPECT_EQ(Set("wireless_ap-0:" + kv.first, kv.second), 0) << kv.first;
    EXPECT_EQ(GetOne("wireless_ap-0:" + kv.first), kv.second) << kv.first;
  }
  // Refused values leave the stored one; the requester hears why.
  const std::string long_secret(65, 'k');
  // The rows hold bare pointers, one of them into long_secret, so that string has to outlive the
  // table. Its 65 characters are one more than a RADIUS secret may have.
  const struct {
    const char *key, *value;
    // 22 means a known key with an unacceptable value, 1 a key that does not exist.
    int status;
    // The value stored by the loop above, which the refusal must leave in place; nullptr skips the
    // check, as an unknown key has nothing to read back.
    const char *kept;
    const char *why;  // the refusal the requester hears, or nullptr
  } bad[] = {
      {"sec_mode", "wpa3", 22, "wep", "not a security mode (off, wep, wpa, wpa2 or wpa_both)"},
      {"sec_mode", "open", 22, "wep", "not a security mode (off, wep, wpa, wpa2 or wpa_both)"},
      {"ssid", "123456789012345678901234567890123", 22, "Home Net", "too long (33 bytes, at most 32)"},
      {"ssid", "", 22, "Home Net", "empty (an SSID has 1 to 32 bytes)"},
      {"ssid", "a\nb", 22, "Home Net", "holds a control character (a line break or tab)"},
      {"enabled", "7", 22, "1", "not a boolean (0 or 1)"},
      {"ssid_hidden", "", 22, "1", "not a boolean (0 or 1)"},
      {"wpa_password", "1234567", 22, "Xyz12345pw",
       "not a WPA key (8 to 63 printable characters, or 64 hexadecimal digits)"},
      {"wep_key1", "abcdefghijk", 22, "abcde",
       "not a WEP key (5, 10, 13, 20, 26 or 58 printable characters, or empty)"},
      {"wep_key_index", "5", 22, "2", "not a WEP key index (1 to 4)"},
      {"wpa_rekey_interval", "0", 22, "600", "not a rekey interval (a number of seconds from 1 on)"},
      {"wpa2_rsn_preauth", "2", 22, "1", "not 0 or 1"},
      {"wpa_radius_addr", "1.2.3.4\nx", 22, "1.2.3.4", "not an IPv4 address"},
      {"wpa_radius_port", "70000", 22, "1645", "not a port (1 to 65535)"},
      {"wpa_radius_key", "", 22, "radius-secret", "not a RADIUS secret (1 to 64 printable characters)"},
      {"wpa_radius_key", long_secret.c_str(), 22, "radius-secret",
       "not a RADIUS secret (1 to 64 printable characters)"},
      {"no_such_key", "1", 1, nullptr, nullptr},
  };
  for (auto &c : bad) {
    // Sent directly and not through Set, because the reason for the refusal is in the items of the
    // answer.
    Answer a = gw().Req({{UIKEY_SET, std::string("wireless_ap-0:") + c.key, c.value}});
    EXPECT_EQ(a.status, c.status) << c.key << "=" << c.value;
    if (c.why) {
      // The reason is the last item. The test for an empty list comes first since back() on an
      // empty vector is undefined.
      EXPECT_TRUE(!a.items.empty() && a.items.back().second == c.why) << ::testing::PrintToString(a.items);
    }
    if (c.kept) {
      EXPECT_EQ(GetOne(std::string("wireless_ap-0:") + c.key), c.kept) << c.key;
    }
  }
  ASSERT_EQ(End("wireless_ap-0"), 0);

  // Even a refused set marks the wireless settings configured.
  ASSERT_EQ(unlink(gw().Path("/var/asd/wireless_configured").c_str()), 0);
  ASSERT_EQ(Begin("wireless_ap-1"), 0);
  EXPECT_EQ(Set("wireless_ap-1:sec_mode", "bogus"), 22);
  // The file was removed just before and the only set since then was refused, so that set made it.
  EXPECT_TRUE(Exists("/var/asd/wireless_configured"));
  ASSERT_EQ(End("wireless_ap-1"), 0);

  // The secrets set above are in no log.
  std::string getlog;
  for (auto &kv : gw().Req({Q("logger-0:getlog", "1000")}).items) getlog += kv.second + "\n";
  // Shows that the set handler does log its values. Without this the searches below would also
  // succeed on a log that records no sets at all.
  EXPECT_NE(gw().Log().find("wireless_ap-0 set handler: ssid=Home Net"), std::string::npos);
  // The search is for substrings, so abcde also covers the longer WEP key abcdefghijklm and the
  // refused abcdefghijk. Both the logger's answer and the log itself are searched.
  for (const char *secret : {"Xyz12345pw", "abcde", "radius-secret", "0123456789abcdef0123456789"}) {
    EXPECT_EQ(getlog.find(secret), std::string::npos) << secret;
    EXPECT_EQ(gw().Log().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(gw().Log().find("wireless_ap-0 set handler: wpa_password=**********"), std::string::npos);
}

TEST_F(WlApKeys, AccessList) {
  ASSERT_TRUE(Boot(Config()));
  ASSERT_EQ(Begin("wireless_ap-0"), 0);
  // An empty list is still answered with one item: an empty address under the next free number,
  // the same item that closes a filled list.
  EXPECT_EQ(Get("wireless_ap-0:acl_list").items, (Items{{"wireless_ap-0:station1.acl_mac", ""}}));
  std::vector<Item> adds;
  for (int i = 0; i < 40; i++) {
    // 17 characters of address and the terminating zero.
    char mac[18];
    snprintf(mac, sizeof mac, "00:11:22:33:44:%02X", i);
    adds.push_back({UIKEY_SET, "wireless_ap-0:acl_add", mac});
  }
  // All forty additions travel in one request, and the last byte runs from 00 to 27 in
  // hexadecimal. The request succeeds although the list read back below shows fewer.
  ASSERT_EQ(gw().Req(adds).status, 0);
  Answer a = Get("wireless_ap-0:acl_list");
  // 32 addresses and the closing empty item. Index 31 therefore holds the address ending in 1F,
  // and the closing item is numbered station33.
  ASSERT_EQ(a.items.size(), 33u);
  EXPECT_EQ(a.items[0], (std::pair<std::string, std::string>{"wireless_ap-0:station1.acl_mac", "00:11:22:33:44:00"}));
  EXPECT_EQ(a.items[31].second, "00:11:22:33:44:1F");
  EXPECT_EQ(a.items[32], (std::pair<std::string, std::string>{"wireless_ap-0:station33.acl_mac", ""}));
  // Listed already, not listed: nothing changes, and the client hears 0.
  EXPECT_EQ(Set("wireless_ap-0:acl_add", "00:11:22:33:44:00"), 0);
  EXPECT_EQ(Set("wireless_ap-0:acl_delete", "00:11:22:33:44:99"), 0);
  EXPECT_EQ(Get("wireless_ap-0:acl_list").items, a.items);
  EXPECT_EQ(Set("wireless_ap-0:acl_delete", "00:11:22:33:44:00"), 0);
  // The remaining entries move up: the second address is now station1, with no gap where the first
  // one was.
  EXPECT_EQ(Value(Get("wireless_ap-0:acl_list"), "wireless_ap-0:station1.acl_mac"), "00:11:22:33:44:01");
  // Only a MAC address reaches the driver's list.
  for (const char *v : {"00:11:22:33:44:55;x", "00:11:22:33:44", "00-11-22-33-44-55", "", "0:11:22:33:44:555"})
    EXPECT_EQ(Set("wireless_ap-0:acl_add", v), 1) << v;
  ASSERT_EQ(End("wireless_ap-0"), 0);

  // Without the list node nothing can be stored: the client is told.
  ASSERT_EQ(gw().Cmd("probe-0:dropnode", "wireless_ap/wireless_ap-0/settings/acl/acl_list"), 0);
  ASSERT_EQ(Begin("wireless_ap-0"), 0);
  // Status 2 reports the missing list node; the address itself is well formed, and a malformed one
  // gives 1 as above. Reading the list without its node gives 1 as well.
  EXPECT_EQ(Set("wireless_ap-0:acl_add", "00:11:22:33:44:55"), 2);
  EXPECT_EQ(Set("wireless_ap-0:acl_delete", "00:11:22:33:44:55"), 2);
  EXPECT_EQ(Get("wireless_ap-0:acl_list").status, 1);
  ASSERT_EQ(End("wireless_ap-0"), 0);
}

}  // namespace

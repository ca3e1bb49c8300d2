// The registrar's push button over the request socket reaches a real
// station, in the bed (scripts/kguest bed): orch-probe with the wireless
// core and wireless_ap-0 starts /sbin/hostapd through the process
// controller, here Debian's hostapd on one mac80211_hwsim radio; command
// wireless_core-0:wps_pbc opens its push-button session through
// /sbin/hostapd_cli, and Debian's wpa_supplicant on the other radio, with
// no network in its file, pushes its own button and reaches COMPLETED with
// the credential handed over. Elsewhere it skips itself: it loads a kernel
// module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "wl_bed_radios.h"
#include "wl_core_gateway.h"
#include "gw/testkill.h"

namespace {

using wltest::Edit;

TEST(WlWpsPbcBed, CoreButtonEnrollsARealStation) {
  if (!bed::InBed()) GTEST_SKIP() << "not in the bed (scripts/kguest bed runs this test)";
  wltest::Gateway gw({"lanhost0"});
  ASSERT_TRUE(gw.Made());
  const std::string root = gw.root().Root();
  std::string ap, sta;
  ASSERT_TRUE(bed::TwoRadios(gw.box(), "lanhost0", &ap, &sta));
  // Debian's hostapd leaves WPS off unless its file says otherwise; the
  // device's counts the WPS lines the driver layer writes as on.
  std::string wrapper = root + "/sbin/hostapd";
  unlink(wrapper.c_str());
  bed::Write(wrapper, bed::HostapdWrapper(root, ap, "wps_state=2\\n"), 0755);
  ASSERT_TRUE(gw.root().StartPc());

  std::string config = gw.Factory("wireless_ap");
  config = Edit(config, "<ssid>HomeGateway</ssid>", "<ssid>bed-wps</ssid>");
  config = Edit(config, "<mode></mode>", "<mode>wpa2</mode>");
  config = Edit(config, "<password></password>", "<password>bed wps passphrase</password>");
  ASSERT_TRUE(gw.Boot(config + gw.Factory("wireless_core"), {{"calstate", ""},
                                                             {"DFS_MODE", "2"},
                                                             {"FCC_REG", "0"},
                                                             {"MAC_WLAN_0", "00:1A:2B:3C:4D:52"},
                                                             {"WLAN_SEC_0", ""},
                                                             {"WLAN_KEY_0", ""},
                                                             {"WPS_PIN_0", ""}}));
  // hostapd's control socket bears the radio's name; the core asks for wl0.
  const std::string sock = root + "/var/run/hostapd/" + ap, alias = root + "/var/run/hostapd/wl0";
  ASSERT_TRUE(gw::WaitUntil([&] { return access(sock.c_str(), F_OK) == 0; }, 60000))
      << gw.Read("/var/log/pc.log") << "\nhostapd's file:\n"
      << bed::Slurp(root + "/tmp/hostapd.conf");
  unlink(alias.c_str());
  ASSERT_EQ(symlink(ap.c_str(), alias.c_str()), 0);
  ASSERT_TRUE(gw::WaitUntil(
      [&] {
        return gw.box().Run({"/usr/sbin/hostapd_cli", "-p", root + "/var/run/hostapd", "-i", "wl0", "ping"},
                            gw::Scaled(5000))
                   .out == "PONG\n";
      },
      20000, 200));

  ASSERT_EQ(gw.Cmd("wireless_core-0:wps_pbc"), 0);
  std::string hstatus;
  EXPECT_TRUE(gw::WaitUntil(
      [&] {
        hstatus = gw.box().Run({"/usr/sbin/hostapd_cli", "-p", root + "/var/run/hostapd", "-i", "wl0", "wps_get_status"},
                               gw::Scaled(5000))
                      .out;
        return hstatus.find("PBC Status: Active") != std::string::npos;
      },
      20000, 200))
      << hstatus;

  // The station's button: a file with no network, the credential comes
  // from the session.
  const std::string conf = root + "/tmp/wps-sta.conf", ctrl = root + "/tmp/wps-sta", wlog = root + "/tmp/wps-sta.log";
  bed::Write(conf, "ctrl_interface=" + ctrl + "\nfreq_list=2412\n");
  gw::NsSpawn io;
  io.out = io.err = open(wlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t supplicant = gw.box().Spawn({"/usr/sbin/wpa_supplicant", "-D", "nl80211", "-i", sta, "-c", conf}, io, "lanhost0");
  close(io.out);
  ASSERT_GT(supplicant, 0);
  auto cli = [&](const std::vector<std::string> &words) {
    std::vector<std::string> argv{"/usr/sbin/wpa_cli", "-p", ctrl, "-i", sta};
    argv.insert(argv.end(), words.begin(), words.end());
    return gw.box().Run(argv, gw::Scaled(5000), "lanhost0").out;
  };
  std::string status;
  EXPECT_TRUE(gw::WaitUntil([&] { return cli({"wps_pbc"}).find("OK") != std::string::npos; }, 20000, 200));
  bool done = gw::WaitUntil(
      [&] {
        status = cli({"status"});
        return status.find("wpa_state=COMPLETED") != std::string::npos;
      },
      60000, 250);
  EXPECT_TRUE(done) << status << "\nhostapd's file:\n"
                    << bed::Slurp(root + "/tmp/hostapd.conf") << "\nsupplicant: " << bed::Slurp(wlog);
  if (done) {
    EXPECT_NE(status.find("ssid=bed-wps"), std::string::npos) << status;
    EXPECT_NE(status.find("key_mgmt=WPA2-PSK"), std::string::npos) << status;
    std::printf("ok: wireless_core-0:wps_pbc enrolled wpa_supplicant through Debian's hostapd (COMPLETED)\n");
  }
  gw::SignalChild(supplicant, SIGTERM);
  waitpid(supplicant, nullptr, 0);
  gw.root().Stop();
  gw.root().StopPc();
}

}  // namespace

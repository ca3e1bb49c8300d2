// The station side on real radios, in the bed (scripts/kguest bed): the WPS
// push button of an enrollee makes the driver layer write
// /var/wpa_supplicant.conf and ask the process controller to start
// /sbin/wpa_supplicant with its argument vector. Debian's wpa_supplicant
// runs from both on one mac80211_hwsim radio in the gateway's namespace and
// must join Debian's hostapd (WPA2-PSK with WPS) on the other radio in
// lanhost0 through a push-button session: the file holds no network, so the
// association it reaches comes from the credential WPS handed over.
// Elsewhere it skips itself: it loads a kernel module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bed_check.h"
#include "gw/testtime.h"
#include "msgclient.h"
#include "orch.h"
#include "orch_fixture.h"
#include "request.h"
#include "timer.h"
#include "wireless_records.h"
#include "wl_bed_radios.h"
#include "wl_wds.h"
#include "wl_wps.h"
#include "gw/testkill.h"

namespace {

using bed::InBed;
using bed::Slurp;
using bed::Write;

// Debian's wpa_supplicant as the device's /sbin/wpa_supplicant. It records
// the vector it was given (one argument a line) and runs with the radio the
// bed has: nl80211 for the Broadcom driver, the hwsim interface for wl0, the
// file the driver layer wrote with its paths under the device root. Two
// switches are the device supplicant's own and are not passed on: -e
// (there the enrollee's WPS method; Debian's takes an entropy file) and -a.
std::string SupplicantWrapper(const std::string &root, const std::string &radio) {
  return bed::ArgWrapper("printf '%s\\n' \"$@\" >" + root + "/tmp/wpa_supplicant.args\n"
                         "printf 'freq_list=2412\\n' >" + root + "/tmp/bed.conf\n",
                         "    -D*) a=-Dnl80211 ;;\n"
                         "    -iwl0) a=-i" + radio + " ;;\n"
                         "    -c/var/*) sed 's#=/var/#=" + root + "/var/#' " + root + "${a#-c} >" + root +
                             "/tmp/wpa_supplicant.conf\n"
                             "      a=-c" + root + "/tmp/wpa_supplicant.conf ;;\n"
                             "    -e*|-a) continue ;;\n",
                         "exec /usr/sbin/wpa_supplicant \"$@\" -I" + root + "/tmp/bed.conf");
}

TEST(SupplicantBed, WpsButtonFileJoinsARealAccessPoint) {
  if (!InBed()) GTEST_SKIP() << "not in the bed (scripts/kguest bed runs this test)";
  OrchRoot root(true, "TESTPROD", false, {"lanhost0"});
  ASSERT_TRUE(root.Made());
  gw::NsBox &box = root.Box();
  std::string sta, ap;
  ASSERT_TRUE(bed::TwoRadios(box, "lanhost0", &sta, &ap));
  // The bridge the supplicant is told to listen on (-b) as the device has it.
  ASSERT_EQ(box.Run({"ip", "link", "add", "br0", "type", "bridge"}, gw::Scaled(5000)).status, 0);

  // The access point the gateway joins: Debian's hostapd with WPS in lanhost0.
  const std::string actrl = root.Root() + "/tmp/hostapd", aconf = root.Root() + "/tmp/ap.conf";
  Write(aconf, "ctrl_interface=" + actrl + "\ninterface=" + ap +
                   "\ndriver=nl80211\nhw_mode=g\nchannel=1\nssid=bed-upstream\n"
                   "wpa=2\nwpa_key_mgmt=WPA-PSK\nwpa_pairwise=CCMP\nwpa_passphrase=upstream passphrase\n"
                   "wps_state=2\neap_server=1\nconfig_methods=push_button\n");
  std::string hlog = root.Root() + "/tmp/hostapd.log";
  gw::NsSpawn hio;
  hio.out = hio.err = open(hlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t hostapd = box.Spawn({"/usr/sbin/hostapd", aconf}, hio, "lanhost0");
  close(hio.out);
  ASSERT_GT(hostapd, 0);

  std::string wrapper = root.Root() + "/sbin/wpa_supplicant";
  unlink(wrapper.c_str());
  Write(wrapper, SupplicantWrapper(root.Root(), sta), 0755);
  ASSERT_TRUE(root.StartPc());
  ASSERT_EQ(CommOpen(&giUIFileDesc, "devmgr"), 0);

  // The enrollee's push button: the driver layer writes the file and starts
  // the supplicant through the controller.
  static WirelessCorePrivate_s core;
  memset(&core, 0, sizeof core);
  core.wps_role = 0;
  snprintf(core.radio_bridge, sizeof core.radio_bridge, "br0");
  static char name[] = "wireless_core-0";
  Instance_s inst;
  memset(&inst, 0, sizeof inst);
  inst.name = name;
  inst.state = INST_RUNNING;
  inst.private_data = &core;
  WlHandleWPSButton(&inst);
  EXPECT_EQ(core.sta.supplicant_running, 1u);
  const std::string file = Slurp(root.Root() + "/var/wpa_supplicant.conf");
  EXPECT_EQ(file, "ctrl_interface=/var/run/wpa_supplicant\n");

  const std::string args = root.Root() + "/tmp/wpa_supplicant.args";
  ASSERT_TRUE(gw::WaitUntil([&] { return Slurp(args).find("-a\n") != std::string::npos; }, 10000, 100))
      << Slurp(root.Root() + "/var/log/pc.log");
  EXPECT_EQ(Slurp(args), "-iwl0\n-Dbroadcom\n-bbr0\n-ewps_pbc\n-c/var/wpa_supplicant.conf\n-a\n");

  // The file parses and the daemon answers on the control folder it names.
  const std::string ctrl = root.Root() + "/var/run/wpa_supplicant";
  auto cli = [&](const std::vector<std::string> &words) {
    std::vector<std::string> argv{"/usr/sbin/wpa_cli", "-p", ctrl, "-i", sta};
    argv.insert(argv.end(), words.begin(), words.end());
    return box.Run(argv, gw::Scaled(5000)).out;
  };
  std::string status;
  bool up = gw::WaitUntil(
      [&] {
        status = cli({"status"});
        return status.find("wpa_state=") != std::string::npos;
      },
      20000, 200);
  ASSERT_TRUE(up) << status << "\npc: " << Slurp(root.Root() + "/tmp/pc.err")
                  << "\nlog: " << Slurp(root.Root() + "/var/log/pc.log");
  const size_t at = status.find("wpa_state=");
  std::printf("ok: Debian's wpa_supplicant runs with the driver layer's file and argument vector (%s)\n",
              status.substr(at, status.find('\n', at) - at).c_str());

  // -ewps_pbc on the device: the push-button session, here over the control
  // socket; the access point's button too.
  EXPECT_NE(cli({"wps_pbc"}).find("OK"), std::string::npos);
  EXPECT_NE(box.Run({"/usr/sbin/hostapd_cli", "-p", actrl, "-i", ap, "wps_pbc"}, gw::Scaled(5000), "lanhost0")
                .out.find("OK"),
            std::string::npos);
  bool done = gw::WaitUntil(
      [&] {
        status = cli({"status"});
        return status.find("wpa_state=COMPLETED") != std::string::npos;
      },
      60000, 250);
  EXPECT_TRUE(done) << status << "\nhostapd: " << Slurp(hlog) << "\nsupplicant: " << Slurp(root.Root() + "/tmp/pc.err");
  if (done) {
    EXPECT_NE(status.find("ssid=bed-upstream"), std::string::npos) << status;
    EXPECT_NE(status.find("key_mgmt=WPA2-PSK"), std::string::npos) << status;
    std::printf("ok: the WPS-only file joined Debian's hostapd by push button (WPA2-PSK, COMPLETED)\n");
  }

  WlStopSTADaemon(&inst);
  CommClose(giUIFileDesc, "devmgr");
  giUIFileDesc = -1;
  root.StopPc();
  gw::SignalChild(hostapd, SIGTERM);
  waitpid(hostapd, nullptr, 0);
  TimerFreeAll();
}

}  // namespace

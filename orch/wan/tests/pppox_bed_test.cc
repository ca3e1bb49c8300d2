// The gateway's pppd path on a real kernel, in the bed (scripts/kguest
// bed): pppox starts Debian's pppd through the controller with its own
// arguments and password file, over the WAN port eth4, against Debian's
// pppoe-server in the provider's namespace; the session must come up.
// Elsewhere it skips itself: it changes the guest's /etc/ppp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bed_check.h"
#include "gw/testtime.h"
#include "orch_fixture.h"
#include "payload_hex.h"

namespace {

using bed::InBed;
using bed::Write;

// Debian's pppd as the device's /bin/pppd: device paths among the
// arguments taken under the device root, the plugins by Debian's file
// names; everything else as pppox gave it.
std::string PppdWrapper(const std::string &root) {
  return bed::ArgWrapper("", "    /var/*) a=" + root + "$a ;; pppoe) a=pppoe.so ;; pppoa) a=pppoatm.so ;;\n",
                         "exec /usr/sbin/pppd \"$@\"");
}

TEST(PppoxBed, PppdFromPppoxReachesTheProvidersServer) {
  if (!InBed()) GTEST_SKIP() << "not in the bed (scripts/kguest bed runs this test)";
  // The guest's own /etc (an overlay): the device's pppd options ask for no
  // authentication of the provider; the server knows the gateway's secret.
  Write("/etc/ppp/options", "lock\nlcp-restart 1\n");
  Write("/etc/ppp/pap-secrets", "\"bedppp\" * \"bed secret\" *\n", 0600);
  Write("/tmp/pppoe-server-options", "require-pap\nlcp-restart 1\nnoipdefault\nnodefaultroute\nms-dns 10.64.0.53\nms-dns 10.64.0.54\n");
  ASSERT_EQ(std::system("modprobe -a pppoe ppp_async"), 0);

  OrchRoot root(true, "TESTPROD", false, {"isp"});
  ASSERT_TRUE(root.Made());
  gw::NsBox &box = root.Box();
  ASSERT_TRUE(box.Veth("eth4", "isp", "eth0"));
  ASSERT_EQ(box.Run({"pppoe-server", "-I", "eth0", "-L", "10.64.0.1", "-R", "10.64.0.2", "-N", "2", "-O",
                     "/tmp/pppoe-server-options", "-X", "/tmp/pppoe-server.pid"},
                    gw::Scaled(10000), "isp")
                .status,
            0);

  // The server's secrets stay out of the gateway's sight (its own mounts):
  // the client's password must come from the file pppox wrote.
  for (const char *f : {"/etc/ppp/pap-secrets", "/etc/ppp/chap-secrets"})
    ASSERT_EQ(box.Run({"mount", "--bind", "/dev/null", f}, gw::Scaled(5000)).status, 0) << f;
  unlink((root.Root() + "/bin/pppd").c_str());
  Write(root.Root() + "/bin/pppd", PppdWrapper(root.Root()), 0755);
  Write(root.Root() + "/etc/config.xml",
        "<?xml version=\"1.0\"?>\n<config><pppox><pppox-0><settings><type>pppoe</type>"
        "<username>bedppp</username><password>bed secret</password></settings></pppox-0></pppox></config>\n");
  ASSERT_TRUE(root.StartPc());
  ASSERT_TRUE(root.Start(ORCH_PROBE_BIN));
  Client c("cli");
  IfaceInfo_s up = Iface("eth4", 1);
  ASSERT_EQ(c.Request({C("probe-0:send", "type=EVT_IFACE_UP from=rfc2684-0 to=pppox-0 data=" + Hex(up))},
                      gw::Scaled(5000))
                .status,
            0);

  std::string addr;
  bool session = gw::WaitUntil(
      [&] {
        addr = box.Run({"ip", "-4", "-o", "addr", "show", "dev", "ppp0"}).out;
        return addr.find("inet 10.64.0.2 peer 10.64.0.1") != std::string::npos;
      },
      40000, 200);
  EXPECT_TRUE(session) << "ppp0: " << addr << "\ncontroller: " << root.Read("/var/log/pc.log")
                       << "\nstderr of pc: " << root.Read("/tmp/pc.err");
  if (!session) return;
  std::printf("ok: pppox-0 started Debian's pppd, which brought up a PPPoE session (ppp0 10.64.0.2)\n");
  EXPECT_EQ(box.Run({"/usr/bin/ping", "-c", "1", "-W", std::to_string(gw::Scaled(2000) / 1000 + 1), "10.64.0.1"}).status, 0);
  // pppox read the session from pppd's own report lines.
  auto query = [&](const std::string &key) {
    Answer a = c.Request({Q(key)}, gw::Scaled(5000));
    return a.status == 0 && a.items.size() == 1 ? a.items[0].second : "<none>";
  };
  std::string status;
  EXPECT_TRUE(gw::WaitUntil([&] { return (status = query("pppox-0:connectionStatus")) == "Connected"; }, 20000, 200))
      << status;
  if (status != "Connected") return;
  Answer state = c.Request({Q("pppox-0:state")}, gw::Scaled(5000));
  for (const auto &want : std::vector<std::pair<std::string, std::string>>{{"pppox-0:state.interface", "ppp0"},
                                                                        {"pppox-0:state.localIP", "10.64.0.2"},
                                                                        {"pppox-0:state.remoteIP", "10.64.0.1"},
                                                                        {"pppox-0:state.primaryDNS", "10.64.0.53"},
                                                                        {"pppox-0:state.secondaryDNS", "10.64.0.54"}})
    EXPECT_NE(std::find(state.items.begin(), state.items.end(), want), state.items.end()) << want.first;
  std::printf("ok: pppox-0 read pppd's own report: Connected, addresses and DNS servers\n");
}

}  // namespace

// The content filter with the real URL match, in the bed (scripts/kguest
// bed): orch-probe's insmod and rmmod load our ipt_weburl.ko, iptables
// parses "-m weburl" with our library, and the device root's control file
// links to the module's as the box sees it, so orch feeds the kernel.
// A LAN host's request for a listed key is reset while another site loads.
// Elsewhere it skips itself: it loads a kernel module.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bed_check.h"
#include "security_gateway.h"
#include "gw/testkill.h"

namespace {

const char kKo[] = "/kguest/ko/ipt_weburl.ko";
const char kXtables[] = "/kguest/xtables:/usr/lib/x86_64-linux-gnu/xtables";
const std::string kCtl = "/proc/net/netfilter/ipt_weburl";

std::string Slurp(const std::string &file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The device programs the content filter runs, mapped onto the guest's:
// insmod of the device's module path loads ours and returns once the
// root's control file resolves to the real one, rmmod is
// Debian's, iptables and iptables-save find the weburl library.
void WriteWrappers(const std::string &dir, const std::string &ctl) {
  mkdir(dir.c_str(), 0755);
  bed::Write(dir + "/insmod",
             bed::ArgWrapper("exec 2>>" + dir + "/insmod.log\necho \"insmod $*\" >&2\nw=\n", std::string("    */ipt_weburl.ko) a=") + kKo + "; w=1 ;;\n",
                             "/sbin/insmod \"$@\" || exit\n[ -n \"$w\" ] || exit 0\ni=0\n"
                             "while [ \"$(stat -L -f -c %T " + ctl + " 2>/dev/null)\" != proc ] && [ $i -lt 600 ]; do\n"
                             "  sleep 0.1; i=$((i + 1))\ndone\n"),
             0755);
  bed::Write(dir + "/rmmod", "#!/bin/sh\nexec /sbin/rmmod \"$@\"\n", 0755);
  for (const char *ipt : {"iptables", "iptables-save"})
    bed::Write(dir + "/" + ipt, std::string("#!/bin/sh\nXTABLES_LIBDIR=") + kXtables + " exec /usr/sbin/" + ipt +
                                    " \"$@\"\n",
               0755);
}

// A process of the box's PID namespace left in this network namespace:
// the box's /proc shows the module's control file under its pid. Answers
// its pid here and inside the box.
pid_t NetWitness(pid_t holder, pid_t *inner) {
  int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  int box = open(("/proc/" + std::to_string(holder) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
  pid_t pid = -1;
  if (own >= 0 && box >= 0 && setns(box, CLONE_NEWPID) == 0) {
    pid = fork();
    if (pid == 0) {
      pause();
      _exit(0);
    }
    setns(own, CLONE_NEWPID);
  }
  if (own >= 0) close(own);
  if (box >= 0) close(box);
  *inner = pid > 0 ? gw::NsBox::InnerPid(pid) : -1;
  return pid;
}

TEST(ContentFilterBed, ListedKeyIsResetAnotherSiteLoads) {
  if (!bed::InBed()) GTEST_SKIP() << "not in the bed (scripts/kguest bed runs this test)";
  // The match needs x_tables; the REJECT rule needs nft's bridge to it.
  ASSERT_EQ(std::system("modprobe -a x_tables nft_compat xt_tcpudp ipt_REJECT"), 0);
  Gateway g({}, false, {"wanhost", "lanhost"});
  ASSERT_TRUE(g.ready());
  const std::string root = g.root().Root(), ctl = root + kCtl;
  // Restarted with the wrappers first on PATH (the box takes this
  // process's environment), the build's stand-ins after them.
  WriteWrappers(root + "/tmp/bedbin", ctl);
  const char *path = std::getenv("PATH");
  ASSERT_EQ(setenv("PATH", (root + "/tmp/bedbin:" + (path ? path : "")).c_str(), 1), 0);
  ASSERT_TRUE(g.Restart()) << g.Out();

  gw::NsBox &box = g.box();
  auto run = [&](const std::vector<std::string> &argv, const std::string &peer = "") {
    return box.Run(argv, gw::Scaled(10000), peer);
  };
  ASSERT_TRUE(box.Veth("d0", "wanhost", "eth0"));
  ASSERT_TRUE(box.Veth("br0", "lanhost", "eth0"));
  ASSERT_EQ(run({"ip", "addr", "add", "10.0.0.2/24", "dev", "d0"}).status, 0);
  ASSERT_EQ(run({"ip", "addr", "add", "192.168.1.1/24", "dev", "br0"}).status, 0);
  ASSERT_EQ(run({"ip", "addr", "add", "10.0.0.1/24", "dev", "eth0"}, "wanhost").status, 0);
  ASSERT_EQ(run({"ip", "route", "add", "192.168.1.0/24", "via", "10.0.0.2"}, "wanhost").status, 0);
  ASSERT_EQ(run({"ip", "addr", "add", "192.168.1.20/24", "dev", "eth0"}, "lanhost").status, 0);
  ASSERT_EQ(run({"ip", "route", "add", "default", "via", "192.168.1.1"}, "lanhost").status, 0);
  // The web: one server on the WAN side, every site a Host of it.
  const std::string www = root + "/tmp/www";
  mkdir(www.c_str(), 0755);
  std::ofstream(www + "/index.html") << "site\n";
  pid_t server = box.Spawn({"/usr/bin/python3", "-m", "http.server", "80", "--directory", www}, {}, "wanhost");
  ASSERT_GT(server, 0);
  g.Up("wan-0", "d0", "10.0.0.2");
  g.Up("lan-0", "br0", "192.168.1.1");
  auto fetch = [&](const std::string &host) {
    return run({"/usr/bin/curl", "-s", "--max-time", "5", "-H", "Host: " + host, "http://10.0.0.1/index.html"},
               "lanhost");
  };
  ASSERT_TRUE(gw::WaitUntil([&] { return fetch("blocked.example").out == "site\n"; }, 30000, 200));

  // The root's control file: a link to the real one as the box's /proc
  // shows it; the insmod wrapper waits until it resolves.
  pid_t inner = -1, witness = NetWitness(box.Holder(), &inner);
  ASSERT_GT(witness, 0);
  ASSERT_GT(inner, 0);
  ASSERT_EQ(std::system(("mkdir -p " + root + "/proc/net/netfilter").c_str()), 0);
  unlink(ctl.c_str());
  ASSERT_EQ(symlink(("/proc/" + std::to_string(inner) + kCtl.substr(5)).c_str(), ctl.c_str()), 0);
  ASSERT_EQ(g.Set("COF.new_key_list", "5"), 0);
  ASSERT_EQ(g.Set("COF.key_db.key_list.5.add_key", "Blocked.Example"), 0);
  ASSERT_EQ(g.Set("COF.new_cfr_rule", "1"), 0);
  ASSERT_EQ(g.Set("COF.http_filter.rule.1.blocked_clients.ip", "192.168.1.20"), 0);
  ASSERT_EQ(g.Set("COF.http_filter.rule.1.url_filter.key_list_id", "5"), 0);
  ASSERT_EQ(g.Set("COF.enabled", "1"), 0);
  EXPECT_EQ(g.Cmd("COF.apply"), 0) << g.Out();
  ASSERT_EQ(run({"stat", "-L", "-f", "-c", "%T", ctl}).out, "proc\n")
      << Slurp(root + "/tmp/bedbin/insmod.log") << Slurp(root + "/var/log/insmod.calls");

  // The kernel holds the key orch fed, and the rule is in place.
  EXPECT_NE(Slurp(kCtl).find("URL Match List:\n\tblocked.example\n"), std::string::npos) << Slurp(kCtl);
  Lines filter = g.Chain("urlfilter-forward-filter");
  EXPECT_EQ(filter.size(), 1u) << g.Save();
  for (const std::string &l : filter) {
    EXPECT_NE(l.find("-m weburl"), std::string::npos) << l;
    EXPECT_NE(l.find("-j REJECT --reject-with tcp-reset"), std::string::npos) << l;
  }
  EXPECT_TRUE(g.ChainIs("urlfilter-forward",
                        {"-A urlfilter-forward -d 192.168.1.1/32 -j RETURN",
                         "-A urlfilter-forward -s 192.168.1.20/32 -p tcp -m tcp --dport 80 -j "
                         "urlfilter-forward-filter"}))
      << g.Save();

  // curl says 56 when the connection is reset under its request.
  gw::NsResult blocked = fetch("blocked.example");
  EXPECT_EQ(blocked.status, 56) << blocked.out;
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(fetch("other.example").out, "site\n");

  // Off again: the key's site loads. (The unload may find the match still
  // held by nft's deferred rule release: it is not this test's point.)
  ASSERT_EQ(g.Set("COF.enabled", "0"), 0);
  EXPECT_EQ(g.Cmd("COF.apply"), 0);
  EXPECT_TRUE(gw::WaitUntil([&] { return fetch("blocked.example").out == "site\n"; }, 10000, 100));
  gw::SignalChild(server, SIGKILL);
  waitpid(server, nullptr, 0);
  g.root().Stop();
  gw::SignalChild(witness, SIGKILL);
  waitpid(witness, nullptr, 0);
  auto unloaded = [] {
    return access("/sys/module/ipt_weburl", F_OK) != 0 || std::system("rmmod ipt_weburl 2>/dev/null") == 0;
  };
  gw::WaitUntil(unloaded, 10000, 200);
}

}  // namespace

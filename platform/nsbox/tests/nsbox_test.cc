// The namespace box from outside: what a process inside sees (its own
// interfaces only, its host name, its own /etc, a wire to a peer), the
// device root's record of the box, and that nothing at all is left once its
// owner is killed with SIGKILL.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "gw/hostsafe.h"
#include "gw/testroot.h"
#include "gw/testtime.h"
#include "nsbox.h"
#include "gw/testkill.h"

namespace {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned long long Inode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs fn with this thread inside the network namespace of process pid.
bool InNetOf(pid_t pid, const std::function<void()> &fn) {
  int target = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  bool ok = target >= 0 && own >= 0 && setns(target, CLONE_NEWNET) == 0;
  if (ok) {
    fn();
    if (setns(own, CLONE_NEWNET) != 0) abort();
  }
  close(target);
  close(own);
  return ok;
}

// Every namespace inode of the given kinds any process has now.
std::set<unsigned long long> LiveNamespaces(std::initializer_list<const char *> kinds) {
  std::set<unsigned long long> found;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    for (const char *k : kinds) found.insert(Inode(std::string("/proc/") + e->d_name + "/ns/" + k));
  }
  if (d) closedir(d);
  return found;
}

size_t MountCount() {
  std::string m = ReadFile("/proc/self/mountinfo");
  return static_cast<size_t>(std::count(m.begin(), m.end(), '\n'));
}

TEST(NsBox, ShowsOnlyItsOwnNetworkAndRecordsItInTheRoot) {
  gw::TestRoot root("nsboxtest");
  ASSERT_TRUE(root.ok());
  gw::NsBoxOptions o;
  o.root = root.path();
  o.ipc = true;
  o.hostname = "gateway";
  o.peers = {"lanhost0"};
  gw::NsBox box(o);
  ASSERT_TRUE(box.ok()) << box.error();
  ASSERT_TRUE(box.Veth("eth0", "lanhost0", "wire0"));

  EXPECT_EQ(box.Run({"ls", "/sys/class/net"}).out, "eth0\nlo\n");
  EXPECT_EQ(box.Run({"ls", "/sys/class/net"}, 10000, "lanhost0").out, "lo\nwire0\n");
  EXPECT_EQ(box.Run({"hostname"}).out, "gateway\n");
  EXPECT_EQ(box.Run({"hostname"}, 10000, "lanhost0").out, "lanhost0\n");

  // The box and each peer write an /etc of their own (a DHCP client's
  // resolv.conf, a new file renamed over hosts); the machine's stays as it
  // was. The box's resolv.conf is the root's resolver file, as the
  // device's is. Nothing is written unless /etc in the box is another file
  // system.
  struct stat machine_etc;
  ASSERT_EQ(stat("/etc", &machine_etc), 0);
  const std::string machine_dev = std::to_string(machine_etc.st_dev) + "\n";
  ASSERT_NE(box.Run({"stat", "-c", "%d", "/etc"}).out, machine_dev);
  ASSERT_NE(box.Run({"stat", "-c", "%d", "/etc"}, 10000, "lanhost0").out, machine_dev);
  const std::string resolv = ReadFile("/etc/resolv.conf"), hosts = ReadFile("/etc/hosts");
  mkdir((root.path() + "/var").c_str(), 0755);
  EXPECT_EQ(box.Run({"sh", "-c", "echo nameserver 10.7.0.1 >/etc/resolv.conf && echo 10.7.0.1 gw >/etc/hosts.new &&"
                                 " mv /etc/hosts.new /etc/hosts"}).status, 0);
  EXPECT_EQ(box.Run({"sh", "-c", "echo nameserver 10.7.0.2 >/etc/resolv.conf"}, 10000, "lanhost0").status, 0);
  EXPECT_EQ(box.Run({"cat", "/etc/resolv.conf", "/etc/hosts"}).out, "nameserver 10.7.0.1\n10.7.0.1 gw\n");
  EXPECT_EQ(ReadFile(root.path() + "/var/resolv.conf"), "nameserver 10.7.0.1\n");
  EXPECT_EQ(box.Run({"cat", "/etc/resolv.conf", "/etc/hosts"}, 10000, "lanhost0").out, "nameserver 10.7.0.2\n" + hosts);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolv);
  EXPECT_EQ(ReadFile("/etc/hosts"), hosts);
  EXPECT_EQ(Inode("/etc/hosts.new"), 0u);

  // A wire between the box and the peer, and nothing of it on the host.
  EXPECT_EQ(box.Run({"ip", "addr", "add", "10.7.0.1/24", "dev", "eth0"}).status, 0);
  EXPECT_EQ(box.Run({"ip", "addr", "add", "10.7.0.2/24", "dev", "wire0"}, 10000, "lanhost0").status, 0);
  gw::NsResult ping = box.Run({"/usr/bin/ping", "-c", "1", "-W", std::to_string(gw::Scaled(5)), "10.7.0.2"}, gw::Scaled(10000));
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  EXPECT_EQ(Inode("/sys/class/net/wire0"), 0u);
  int s = box.Socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("10.7.0.1");
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "the box's address, in the box's network";
  close(s);

  // The root names the box's network: network commands may run there only.
  EXPECT_EQ(ReadFile(root.path() + GW_NETNS_FILE), std::to_string(box.NetInode()) + "\n");
  EXPECT_NE(box.NetInode(), Inode("/proc/self/ns/net"));
  EXPECT_EQ(gw_netns_allowed(), 0);
  int inside = -1, peer = -1;
  EXPECT_TRUE(InNetOf(box.Holder(), [&] { inside = gw_netns_allowed(); }));
  EXPECT_TRUE(InNetOf(box.Holder("lanhost0"), [&] { peer = gw_netns_allowed(); }));
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(peer, 0);

  // A peer's processes are neither the box's nor seen in it; the box's
  // processes reach the peer's network through the path it names.
  pid_t peer_sleeper = box.Spawn({"sleep", "1001"}, {}, "lanhost0");
  ASSERT_GT(peer_sleeper, 0);
  EXPECT_FALSE(box.Contains(peer_sleeper));
  EXPECT_NE(Inode("/proc/" + std::to_string(box.Holder("lanhost0")) + "/ns/pid"), box.PidInode());
  EXPECT_EQ(box.Run({"sh", "-c", "ps -e -o args= | grep -c '^sleep 1001' || true"}).out, "0\n");
  EXPECT_EQ(box.Run({"sh", "-c", "ps -e -o args= | grep -c '^sleep 1001' || true"}, 10000, "lanhost0").out, "1\n");
  ASSERT_FALSE(box.PeerNetPath("lanhost0").empty());
  EXPECT_NE(box.Run({"nsenter", "--net=" + box.PeerNetPath("lanhost0"), "ip", "-o", "link"}).out.find(" wire0@"),
            std::string::npos);
  gw::SignalChild(peer_sleeper, SIGKILL);
  int st;
  EXPECT_EQ(waitpid(peer_sleeper, &st, 0), peer_sleeper);

  // Started processes are this test's children and the box's members.
  pid_t sleeper = box.Spawn({"sleep", "1000"});
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(box.Contains(sleeper));
  EXPECT_FALSE(box.Contains(getpid()));
  EXPECT_GT(gw::NsBox::InnerPid(sleeper), 1);
  std::vector<pid_t> members = box.Processes();
  EXPECT_NE(std::find(members.begin(), members.end(), sleeper), members.end());
  gw::SignalChild(sleeper, SIGKILL);
  EXPECT_EQ(waitpid(sleeper, &st, 0), sleeper);
}

// A machine whose resolv.conf is a link out of /etc (systemd-resolved's file
// under /run): what the box and a peer write there stays theirs and the
// file linked to is unchanged. The box is made by a child in a mount
// namespace of its own whose /etc is a copy with such a link; the machine's
// /etc is never written.
TEST(NsBox, AnEtcFileLinkedElsewhereIsTheBoxsOwnToo) {
  gw::TestRoot root("nsboxlink");
  ASSERT_TRUE(root.ok());
  const std::string linked = root.path() + "/stub-resolv.conf", copy = root.path() + "/etc";
  std::ofstream(linked) << "nameserver 10.7.0.9\n";
  ASSERT_EQ(system(("cp -a /etc " + copy + " && ln -sfn " + linked + " " + copy + "/resolv.conf").c_str()), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 10;
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0) {
      gw::NsBoxOptions o;
      o.peers = {"lanhost0"};
      gw::NsBox box(o);
      const std::vector<std::string> write = {"sh", "-c", "echo nameserver 10.7.0.1 >/etc/resolv.conf; cat /etc/resolv.conf"};
      status = 11;
      if (box.ok() && box.Run(write).out == "nameserver 10.7.0.1\n")
        status = box.Run(write, 10000, "lanhost0").out == "nameserver 10.7.0.1\n" ? 0 : 12;
    }
    _exit(status);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  EXPECT_EQ(ReadFile(linked), "nameserver 10.7.0.9\n");
}

// A box and a peer have a /run of their own (and /var/run with it): a
// resolvconf-like script writing /run/resolvconf/resolv.conf and a pid file
// leaves the machine's /run as it was, and every entry of /etc that links
// out of it (not only resolv.conf) is the box's own copy. The machine here
// is a child in a mount namespace of its own whose /run is a tmpfs and whose
// /etc is a copy: the real /run and /etc are never written.
TEST(NsBox, RunIsTheBoxsOwnAndEveryLinkOutOfEtcCopied) {
  gw::TestRoot root("nsboxrun");
  ASSERT_TRUE(root.ok());
  const std::string linked = root.path() + "/gw-linked.conf", copy = root.path() + "/etc";
  std::ofstream(linked) << "kept\n";
  ASSERT_EQ(system(("cp -a /etc " + copy + " && ln -sfn /run/resolvconf/resolv.conf " + copy +
                    "/resolv.conf && ln -sfn " + linked + " " + copy + "/gw-linked.conf")
                       .c_str()),
            0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing runs unless the stand-ins for /run and /etc are in place.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("machine-run", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
      _exit(10);
    mkdir("/run/resolvconf", 0755);
    std::ofstream("/run/resolvconf/resolv.conf") << "nameserver 10.7.0.9\n";
    const std::string listing = "find /run /var/run/ -printf '%p %s\\n' | sort; cat /run/resolvconf/resolv.conf";
    auto machine = [&] {
      FILE *p = popen(listing.c_str(), "r");
      std::string out;
      char buf[512];
      for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      if (p) pclose(p);
      return out;
    };
    const std::string before = machine();
    int status = 11;
    {
      gw::NsBoxOptions o;
      o.peers = {"lanhost0"};
      gw::NsBox box(o);
      const std::vector<std::string> script = {
          "sh", "-c",
          "mkdir -p /run/resolvconf && echo nameserver 10.7.0.1 >/run/resolvconf/resolv.conf &&"
          " echo 1 >/var/run/udhcpc.pid && echo changed >/etc/gw-linked.conf &&"
          " cat /etc/resolv.conf /run/resolvconf/resolv.conf /etc/gw-linked.conf"};
      const std::string want = "nameserver 10.7.0.9\nnameserver 10.7.0.1\nchanged\n";
      if (box.ok() && box.Run(script).out == want) status = box.Run(script, 10000, "lanhost0").out == want ? 0 : 12;
    }
    if (status == 0 && machine() != before) status = 13;
    _exit(status);
  }
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  EXPECT_EQ(ReadFile(linked), "kept\n");
}

TEST(NsBox, NothingIsLeftAfterTheOwnerIsKilled) {
  char tmpl[] = "/tmp/nsboxkillXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const size_t mounts = MountCount();
  int info[2];
  ASSERT_EQ(pipe(info), 0);
  pid_t owner = fork();
  if (owner == 0) {
    close(info[0]);
    gw::NsBoxOptions o;
    o.root = root;
    o.own_root = true;
    o.peers = {"isp"};
    gw::NsBox box(o);
    if (!box.ok() || !box.Veth("eth4", "isp", "isp0")) _exit(1);
    // Processes of its own in the box and the peer, and a file in the root.
    if (box.Spawn({"sleep", "1000"}) < 0 || box.Spawn({"sleep", "1000"}, {}, "isp") < 0) _exit(1);
    std::ofstream(root + "/var.log") << "x";
    std::string line = std::to_string(box.NetInode()) + " " + std::to_string(box.NetInode("isp")) + " " +
                       std::to_string(box.PidInode()) + " " +
                       std::to_string(Inode("/proc/" + std::to_string(box.Holder()) + "/ns/mnt")) + " " +
                       std::to_string(Inode("/proc/" + std::to_string(box.Holder("isp")) + "/ns/pid")) + "\n";
    if (write(info[1], line.data(), line.size()) < 0) _exit(1);
    for (;;) pause();
  }
  close(info[1]);
  std::string line;
  char buf[256];
  for (ssize_t n; line.find('\n') == std::string::npos && (n = read(info[0], buf, sizeof buf)) > 0;)
    line.append(buf, static_cast<size_t>(n));
  close(info[0]);
  unsigned long long net = 0, peer_net = 0, pidns = 0, mnt = 0, peer_pidns = 0;
  std::istringstream(line) >> net >> peer_net >> pidns >> mnt >> peer_pidns;
  ASSERT_TRUE(net && peer_net && pidns && mnt && peer_pidns) << "owner gave: " << line;
  EXPECT_EQ(LiveNamespaces({"net"}).count(net), 1u);
  EXPECT_EQ(MountCount(), mounts) << "the box's mounts stay inside it";

  gw::SignalChild(owner, SIGKILL);
  int st;
  ASSERT_EQ(waitpid(owner, &st, 0), owner);
  auto gone = [&] {
    std::set<unsigned long long> live = LiveNamespaces({"net", "pid", "mnt"});
    struct stat s;
    return !live.count(net) && !live.count(peer_net) && !live.count(pidns) && !live.count(mnt) &&
           !live.count(peer_pidns) &&
           stat(root.c_str(), &s) != 0;
  };
  // The kernel frees a network namespace from a work queue of its own,
  // which a machine busy tearing down other boxes runs late.
  EXPECT_TRUE(gw::WaitUntil(gone, 60000));
  EXPECT_EQ(MountCount(), mounts);
  rmdir(root.c_str());
}

}  // namespace

// A start that failed leaves a pid of 0 or -1; a test that stops it must
// signal no one (kill(-1) as root reaches every process of the machine).
// Signal 0 only checks, so the real kill with these pids would answer 0.
TEST(NsBox, AFailedStartIsNeverSignalled) {
  for (pid_t pid : {0, -1}) {
    errno = 0;
    EXPECT_EQ(gw::SignalChild(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
}

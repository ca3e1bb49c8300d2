// The namespace box: a keeper process (child of the owner) makes one PID
// namespace per peer, whose first process holds the peer's network, mount
// and UTS namespaces, then the box's PID namespace, whose first process
// holds the box's network, mount (fresh /sys and /proc) and optional IPC and
// UTS namespaces, and the peers' networks as open descriptors.
#include "nsbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "gw/hostsafe.h"

extern char **environ;

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char kIp[] = "/sbin/ip";
constexpr int kLifeFd = 3, kReadyFd = 4;  // the keeper's descriptors
constexpr int kPeerNetFd = 5;             // the box's first process: peers' networks from here on
constexpr int kSetupMs = 30000;           // making the namespaces
constexpr int kEndMs = 10000;             // the keeper's end
// Under a device root: the resolver file its DNS proxy manager writes.
constexpr const char kResolverFile[] = "/var/resolv.conf";

void Say(int fd, const char *text) {
  size_t n = strlen(text);
  while (n > 0) {
    ssize_t w = write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

[[noreturn]] void Fail(int fd, const char *what) {
  char line[256];
  snprintf(line, sizeof line, "error %s: %s\n", what, strerror(errno));
  Say(fd, line);
  _exit(1);
}

bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// A link of /etc whose target leaves /etc (resolv.conf to a resolver's
// file under /run, localtime, os-release) would carry a write through the
// layer to the machine's file, and one to nothing would make the file there:
// the box gets a plain copy of what it reads instead (empty for a link to
// nothing), with the target's mode.
void OwnCopyOfLink(int ready, const std::string &path, mode_t mode) {
  const std::string tmp = path + ".nsbox";
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) Fail(ready, "own copy of a linked file in /etc");
  char buf[4096];
  for (ssize_t n; in >= 0 && (n = read(in, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n) Fail(ready, "own copy of a linked file in /etc");
  }
  if (in >= 0) close(in);
  if (fchmod(out, mode) != 0 || close(out) != 0 || rename(tmp.c_str(), path.c_str()) != 0)
    Fail(ready, "own copy of a linked file in /etc");
}

// Every link among /etc's entries whose target leaves /etc and is a file
// (or nothing). Links into /proc and /sys stay: there they reach the box's
// own kernel files (mtab). Links to folders and device files stay too.
void OwnCopiesOfLinksOut(int ready) {
  std::vector<std::string> links;
  if (DIR *d = opendir("/etc")) {
    while (dirent *e = readdir(d)) {
      const std::string path = std::string("/etc/") + e->d_name;
      struct stat st;
      if (e->d_type == DT_LNK || (e->d_type == DT_UNKNOWN && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
        links.push_back(path);
    }
    closedir(d);
  }
  for (const std::string &path : links) {
    char real[PATH_MAX];
    struct stat st {};
    mode_t mode = 0644;
    if (realpath(path.c_str(), real)) {
      const std::string r = real;
      if (r.rfind("/etc/", 0) == 0 || r.rfind("/proc/", 0) == 0 || r.rfind("/sys/", 0) == 0) continue;
      if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      mode = st.st_mode & 07777;
    }
    OwnCopyOfLink(ready, path, mode);
  }
}

// The machine's /etc under a copy-on-write layer of the box's own, so that
// what a program in the box writes there (a DHCP client's resolv.conf, an
// edited hosts file, a new file renamed over one) stays in the box and
// goes with it. The layer's tmpfs is mounted on /sys only long enough to
// be named (sysfs goes on top right after).
void OwnEtc(int ready) {
  if (mount("nsbox-etc", "/sys", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) Fail(ready, "tmpfs for /etc");
  if (mkdir("/sys/upper", 0755) != 0 || mkdir("/sys/work", 0755) != 0) Fail(ready, "folders for /etc");
  if (mount("nsbox-etc", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/sys/upper,workdir=/sys/work") != 0)
    Fail(ready, "own /etc");
  if (umount2("/sys", MNT_DETACH) != 0) Fail(ready, "tmpfs for /etc");
  OwnCopiesOfLinksOut(ready);
}

// A /run of the box's own (and /var/run, where that is a folder and not a
// link to /run): what a DHCP client's resolvconf writes there, a lock file,
// and the sockets of the machine's resolver and system bus are the box's
// own or absent. Made after /etc, whose links into the machine's /run have
// been copied by then. /run/lock as Debian has it (/var/lock links there).
void OwnRun(int ready) {
  if (mount("nsbox-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) Fail(ready, "own /run");
  if (mkdir("/run/lock", 01777) != 0 || chmod("/run/lock", 01777) != 0) Fail(ready, "own /run/lock");
  struct stat st;
  if (lstat("/var/run", &st) == 0 && S_ISDIR(st.st_mode) &&
      mount("nsbox-run", "/var/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    Fail(ready, "own /var/run");
}

// A device root's box resolves names as the device does: its
// /etc/resolv.conf (in the box's own layer) links to the resolver file the
// gateway's managers write under the root, whose servers the machine's copy
// would not name (they are not reachable from the box).
void DeviceResolver(int ready, const char *root) {
  if (!root || !*root) return;
  const std::string target = std::string(root) + kResolverFile;
  if ((unlink("/etc/resolv.conf") != 0 && errno != ENOENT) || symlink(target.c_str(), "/etc/resolv.conf") != 0)
    Fail(ready, "the device's resolver file");
}

// In a new network namespace: a mount namespace of its own whose /sys and
// /proc show that network and the box's PID namespace and whose /etc is
// the box's own (for a device root, with the device's resolver file);
// nothing propagates back to the host's mounts.
void MakeWorld(int ready, int flags, const char *hostname, const char *root) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS | flags) != 0) Fail(ready, "unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail(ready, "private mounts");
  OwnEtc(ready);
  DeviceResolver(ready, root);
  OwnRun(ready);
  if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) Fail(ready, "sysfs");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) Fail(ready, "proc");
  if (hostname && *hostname && sethostname(hostname, strlen(hostname)) != 0) Fail(ready, "host name");
  if (!LoopbackUp()) Fail(ready, "lo up");
}

void OnChild(int) {}

// First process of a PID namespace (the box's or a peer's): holds the
// namespaces (errors go to `err`), says `done` on `ready`, closes both, and
// reaps whatever is left to it. The box's first process keeps the peers'
// network descriptors (kPeerNetFd on) open: its processes reach a peer's
// network through them.
[[noreturn]] void Init(int err, int ready, int flags, const char *hostname, const char *root, const char *done) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  close(kLifeFd);
  sigset_t chld, none;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigemptyset(&none);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnChild;
  sigaction(SIGCHLD, &sa, nullptr);
  MakeWorld(err, flags, hostname, root);
  Say(ready, done);
  close(ready);
  if (err != ready) close(err);
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    sigsuspend(&none);
  }
}

volatile sig_atomic_t g_keeper_term = 0;
void OnKeeperTerm(int) { g_keeper_term = 1; }

int RemoveEntry(const char *path, const struct stat *, int, FTW *) {
  remove(path);
  return 0;
}

// The keeper: makes the peers and the box (for the device root
// device_root, or none), waits for the owner's end, then ends them and
// removes `root` (an own root, or none).
[[noreturn]] void Keeper(int flags, const char *hostname, const std::vector<const char *> &peers,
                         const char *device_root, const char *root) {
  setpgid(0, 0);  // a Ctrl-C meant for the owner does not skip the clean-up
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnKeeperTerm;
  sigaction(SIGTERM, &sa, nullptr);
  // Each peer and the box get a PID namespace of their own, siblings under
  // this process's: none sees another's processes. Going back to its own
  // namespace for children lets the next unshare make a fresh one.
  // Kept above the descriptors the peers' networks take.
  int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  if (own >= 0) {
    int high = fcntl(own, F_DUPFD_CLOEXEC, 256);
    close(own);
    own = high;
  }
  if (own < 0) Fail(kReadyFd, "own PID namespace");
  std::vector<pid_t> inits;
  char line[160];
  for (size_t i = 0; i < peers.size(); i++) {
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) Fail(kReadyFd, "pipe");
    if (setns(own, CLONE_NEWPID) != 0 || unshare(CLONE_NEWPID) != 0) Fail(kReadyFd, "unshare pid");
    pid_t p = fork();
    if (p < 0) Fail(kReadyFd, "fork");
    if (p == 0) {
      // Errors go to the owner; the keeper waits for "done".
      close(done[0]);
      if (dup2(done[1], kPeerNetFd) < 0) Fail(kReadyFd, "dup");
      closefrom(kPeerNetFd + 1);
      Init(kReadyFd, kPeerNetFd, CLONE_NEWUTS, peers[i], nullptr, "done\n");
    }
    close(done[1]);
    inits.push_back(p);
    char c[8];
    ssize_t n;
    while ((n = read(done[0], c, sizeof c)) < 0 && errno == EINTR) {
    }
    close(done[0]);
    if (n <= 0) Fail(kReadyFd, "peer");
    // Held open (at kPeerNetFd + i) by the box's first process.
    int net = open(("/proc/" + std::to_string(p) + "/ns/net").c_str(), O_RDONLY);
    if (net < 0 || dup2(net, kPeerNetFd + static_cast<int>(i)) < 0) Fail(kReadyFd, "peer network");
    if (net != kPeerNetFd + static_cast<int>(i)) close(net);
    snprintf(line, sizeof line, "peer %s %d /proc/1/fd/%d\n", peers[i], static_cast<int>(p),
             kPeerNetFd + static_cast<int>(i));
    Say(kReadyFd, line);
  }
  if (setns(own, CLONE_NEWPID) != 0 || unshare(CLONE_NEWPID) != 0) Fail(kReadyFd, "unshare pid");
  close(own);
  pid_t init = fork();
  if (init < 0) Fail(kReadyFd, "fork");
  if (init == 0) Init(kReadyFd, kReadyFd, flags, hostname, device_root, "box\n");
  closefrom(kPeerNetFd);
  inits.insert(inits.begin(), init);
  snprintf(line, sizeof line, "init %d\n", static_cast<int>(init));
  Say(kReadyFd, line);
  close(kReadyFd);
  char c;
  while (!g_keeper_term) {
    ssize_t n = read(kLifeFd, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  for (pid_t p : inits) kill(p, SIGKILL);
  // Each returns once every process of its PID namespace is gone.
  for (pid_t p : inits)
    while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  if (root && *root) nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  _exit(0);
}

unsigned long long InodeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

std::string NsPath(pid_t pid, const char *ns) { return "/proc/" + std::to_string(pid) + "/ns/" + ns; }

// Last field of the NSpid line: the pid inside the innermost namespace.
std::vector<pid_t> NsPids(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::vector<pid_t> v;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    for (long p; fields >> p;) v.push_back(static_cast<pid_t>(p));
  }
  return v;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> v;
  DIR *d = opendir("/proc");
  if (!d) return v;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    long p = strtol(e->d_name, &end, 10);
    if (p > 0 && *end == '\0') v.push_back(static_cast<pid_t>(p));
  }
  closedir(d);
  return v;
}

bool WriteInode(const std::string &root, const char *name, unsigned long long inode) {
  mkdir((root + "/etc").c_str(), 0755);
  std::string file = root + name, tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << inode << "\n";
    if (!out.flush()) return false;
  }
  return rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace

NsBox::NsBox(const NsBoxOptions &options) : options_(options) {
  // A device root is a folder of its own, never the machine's root: the
  // keeper removes an own root when the box ends.
  if (!options.root.empty() && options.root.find_first_not_of('/') == std::string::npos) {
    error_ = "a device root cannot be /";
    return;
  }
  // The box's processes name the root by the path this process uses.
  std::string device_root = options.root;
  if (!device_root.empty() && device_root[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      error_ = "no working folder for the device root";
      return;
    }
    device_root = std::string(cwd) + "/" + device_root;
  }
  int life[2], ready[2];
  if (pipe2(life, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(life[0]);
    close(life[1]);
    error_ = "pipe";
    return;
  }
  int flags = (options.ipc ? CLONE_NEWIPC : 0) | (options.hostname.empty() ? 0 : CLONE_NEWUTS);
  std::vector<const char *> peers;
  for (const std::string &p : options.peers) peers.push_back(p.c_str());
  const char *root = options.own_root ? options.root.c_str() : nullptr;
  keeper_ = fork();
  if (keeper_ == 0) {
    // Only the two pipes: another box's pipe held here would hide its
    // owner's end from its keeper.
    if (dup2(life[0], kLifeFd) < 0 || dup2(ready[1], kReadyFd) < 0) _exit(1);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
    }
    closefrom(kReadyFd + 1);
    Keeper(flags, options.hostname.c_str(), peers, device_root.c_str(), root);
  }
  close(life[0]);
  close(ready[1]);
  life_ = life[1];
  if (keeper_ < 0) {
    close(ready[0]);
    error_ = "fork";
    return;
  }
  // Lines: "peer NAME PID NETPATH" and "init PID" from the keeper, "box"
  // from inside, or "error ...".
  std::string got;
  bool box_ready = false;
  auto deadline = Clock::now() + milliseconds(kSetupMs);
  while (!(box_ready && box_.pid > 0 && peers_.size() == peers.size()) && error_.empty()) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p = {ready[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      error_ = "namespaces not ready in time";
      break;
    }
    char buf[512];
    ssize_t n = read(ready[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "namespace keeper ended";
      break;
    }
    got.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
      std::istringstream line(got.substr(0, nl));
      std::string kind, a, c;
      long b = -1;
      line >> kind;
      if (kind == "init" && line >> b) {
        box_.pid = static_cast<pid_t>(b);
      } else if (kind == "box") {
        box_ready = true;
      } else if (kind == "peer" && line >> a >> b >> c) {
        peers_[a] = Ns{static_cast<pid_t>(b), c, InodeOf(NsPath(static_cast<pid_t>(b), "net"))};
      } else {
        error_ = got.substr(0, nl);
      }
    }
  }
  close(ready[0]);
  if (!error_.empty()) {
    End();
    return;
  }
  box_.net = InodeOf(NsPath(box_.pid, "net"));
  pid_inode_ = InodeOf(NsPath(box_.pid, "pid"));
  bool peers_found = true;
  for (auto &kv : peers_) peers_found = peers_found && kv.second.net != 0 && kv.second.net != box_.net;
  if (!peers_found || box_.net == 0 || pid_inode_ == 0) {
    error_ = "namespaces not found";
    End();
    return;
  }
  if (!options.root.empty() && !WriteInode(options.root, GW_NETNS_FILE, box_.net)) {
    error_ = "cannot write " + options.root + GW_NETNS_FILE;
    End();
    return;
  }
  // The host name may be set only inside a UTS namespace of the box's own.
  if (!options.root.empty()) {
    unsigned long long uts = options.hostname.empty() ? 0 : InodeOf(NsPath(box_.pid, "uts"));
    if (uts == 0) {
      unlink((options.root + GW_UTSNS_FILE).c_str());
    } else if (!WriteInode(options.root, GW_UTSNS_FILE, uts)) {
      error_ = "cannot write " + options.root + GW_UTSNS_FILE;
      End();
      return;
    }
  }
  ok_ = true;
}

NsBox::~NsBox() { End(); }

void NsBox::End() {
  if (keeper_ <= 0) return;
  // The keeper has not reaped the box's first process yet, so its pid is
  // still that process.
  if (box_.pid > 0) kill(box_.pid, SIGKILL);
  close(life_);
  life_ = -1;
  auto deadline = Clock::now() + milliseconds(kEndMs);
  for (;;) {
    pid_t w = waitpid(keeper_, nullptr, WNOHANG);
    if (w == keeper_ || (w < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      // A process of the box that its starter never waited for keeps the
      // PID namespace's first process from ending.
      fprintf(stderr, "nsbox: keeper %d still waiting for the box's processes\n", static_cast<int>(keeper_));
      break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  keeper_ = -1;
  ok_ = false;
}

const NsBox::Ns *NsBox::Find(const std::string &peer) const {
  if (peer.empty()) return box_.pid > 0 ? &box_ : nullptr;
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

pid_t NsBox::Holder(const std::string &peer) const {
  const Ns *ns = Find(peer);
  return ns ? ns->pid : -1;
}

unsigned long long NsBox::NetInode(const std::string &peer) const {
  const Ns *ns = Find(peer);
  return ns ? ns->net : 0;
}

std::string NsBox::PeerNetPath(const std::string &peer) const {
  const Ns *ns = peer.empty() ? nullptr : Find(peer);
  return ns ? ns->inner : std::string();
}

pid_t NsBox::Spawn(const std::vector<std::string> &argv, const NsSpawn &io, const std::string &peer) {
  return Start(argv, io, Find(peer), false);
}

pid_t NsBox::Start(const std::vector<std::string> &argv, const NsSpawn &io, const Ns *ns, bool net_only) {
  if (!ok_ || !ns || argv.empty()) return -1;
  // Everything the child needs is made before fork. Only the network: the
  // child stays in this process's PID and mount namespaces.
  const char *kinds[] = {"net", "mnt", "uts", "ipc"};
  const int types[] = {CLONE_NEWNET, CLONE_NEWNS, CLONE_NEWUTS, CLONE_NEWIPC};
  const int kinds_entered = net_only ? 1 : 4;
  int nsfd[4] = {-1, -1, -1, -1};
  for (int i = 0; i < kinds_entered; i++) nsfd[i] = open(NsPath(ns->pid, kinds[i]).c_str(), O_RDONLY | O_CLOEXEC);
  int target_pid = open(net_only ? "/proc/self/ns/pid" : NsPath(ns->pid, "pid").c_str(), O_RDONLY | O_CLOEXEC);
  int own_pid = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int fds[3] = {io.in >= 0 ? io.in : null, io.out >= 0 ? io.out : null, io.err >= 0 ? io.err : null};
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string &x : io.env) {
      size_t eq = x.find('=');
      replaced |= eq != std::string::npos && entry.compare(0, eq + 1, x, 0, eq + 1) == 0;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), io.env.begin(), io.env.end());
  std::vector<char *> av, ev;
  for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  for (std::string &e : env) ev.push_back(&e[0]);
  ev.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);
  char cwd[4096];
  bool cwd_ok = getcwd(cwd, sizeof cwd) != nullptr;

  pid_t pid = -1;
  bool fds_ok = null >= 0 && target_pid >= 0 && own_pid >= 0;
  for (int i = 0; i < kinds_entered; i++) fds_ok = fds_ok && nsfd[i] >= 0;
  // The child's PID namespace is chosen by this thread's setting for its
  // children, restored right after.
  if (fds_ok && setns(target_pid, CLONE_NEWPID) == 0) {
    pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kinds_entered; i++)
        if (setns(nsfd[i], types[i]) != 0) {
          Say(2, "nsbox: cannot enter the namespaces\n");
          _exit(127);
        }
      // Entering the mounts moved it to "/": the same folder in the box's
      // copy of them.
      if (!net_only && cwd_ok && chdir(cwd) != 0) Say(2, "nsbox: working folder not found in the box\n");
      for (int i = 0; i < 3; i++)
        if (fds[i] != i && dup2(fds[i], i) < 0) _exit(127);
      closefrom(3);
      signal(SIGPIPE, SIG_DFL);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execvpe(av[0], av.data(), ev.data());
      Say(2, "nsbox: cannot run ");
      Say(2, av[0]);
      Say(2, "\n");
      _exit(127);
    }
    setns(own_pid, CLONE_NEWPID);
  }
  for (int fd : nsfd)
    if (fd >= 0) close(fd);
  for (int fd : {target_pid, own_pid, null})
    if (fd >= 0) close(fd);
  return pid;
}

NsResult NsBox::Run(const std::vector<std::string> &argv, int timeout_ms, const std::string &peer) {
  return RunIn(argv, timeout_ms, Find(peer), false);
}

NsResult NsBox::RunIn(const std::vector<std::string> &argv, int timeout_ms, const Ns *ns, bool net_only) {
  NsResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  NsSpawn io;
  io.out = out[1];
  io.err = err[1];
  pid_t pid = Start(argv, io, ns, net_only);
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *into[2] = {&r.out, &r.err};
  auto deadline = Clock::now() + milliseconds(timeout_ms);
  for (int open_fds = pid > 0 ? 2 : 0; open_fds > 0;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int st = 0;
  if (pid > 0) {
    pid_t w;
    while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    if (w == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  return r;
}

int NsBox::Socket(int domain, int type, int protocol, const std::string &peer) {
  const Ns *ns = Find(peer);
  if (!ok_ || !ns) return -1;
  int target = open(NsPath(ns->pid, "net").c_str(), O_RDONLY | O_CLOEXEC);
  int own = open(("/proc/self/task/" + std::to_string(gettid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  int s = -1;
  if (target >= 0 && own >= 0 && setns(target, CLONE_NEWNET) == 0) {
    s = socket(domain, type, protocol);
    if (setns(own, CLONE_NEWNET) != 0) {
      // Never stay in the box's network by accident.
      fprintf(stderr, "nsbox: cannot return to this thread's network namespace\n");
      abort();
    }
  }
  if (target >= 0) close(target);
  if (own >= 0) close(own);
  return s;
}

bool NsBox::Veth(const std::string &here, const std::string &peer, const std::string &there) {
  const Ns *p = Find(peer);
  if (!ok_ || !p || p == &box_) return false;
  // Made from the box's network but this process's PID namespace: the
  // peer's holder has a pid here only.
  return RunIn({kIp, "link", "add", here, "type", "veth", "peer", "name", there, "netns", std::to_string(p->pid)},
               10000, &box_, true)
                 .status == 0 &&
         Run({kIp, "link", "set", here, "up"}).status == 0 &&
         Run({kIp, "link", "set", there, "up"}, 10000, peer).status == 0;
}

bool NsBox::Contains(pid_t pid) const {
  return pid_inode_ != 0 && InodeOf(NsPath(pid, "pid")) == pid_inode_;
}

std::vector<pid_t> NsBox::Processes() const {
  std::vector<pid_t> v;
  for (pid_t p : AllPids())
    if (Contains(p)) v.push_back(p);
  return v;
}

pid_t NsBox::InnerPid(pid_t pid) {
  std::vector<pid_t> ns = NsPids(pid);
  return ns.empty() ? -1 : ns.back();
}

}  // namespace gw

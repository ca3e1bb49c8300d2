/*
 * Builds a device root in a temporary folder, runs orch and pc on it inside a namespace box, and
 * gives tests a client that questions orch over its socket. The constructor makes the folder, then
 * the box, then fills the root by running mkroot in that box. Its success is held in mkroot_ok_,
 * without which Start, StartPc and Keep refuse to act. Start uses a Client of its own to learn
 * when orch answers. pid_ and pc_ hold the running children and go back to -1 once these are
 * reaped. Restore needs an earlier Keep.
 */
#include "orch_fixture.h"

#include "gw/testtime.h"
#include "gw/treecopy.h"
#include "bootenv_ioctl.h"
#include "flash_dev.h"

#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The explicit chmod gives the file exactly this mode, whatever the umask, and also when the file
// existed before.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

} // namespace

OrchRoot::OrchRoot(bool socks, const char *product_id, bool ipc, const std::vector<std::string> &peers,
                   const char *hostname) {
  // One PATH rule for everything the tests start: the build's stand-ins first.
  static const bool path_set = [] {
    // Runs once per process, so a second root does not put the folder in front of PATH again.
    const char *path = getenv("PATH");
    std::string search = std::string(GW_BIN_DIR) + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    return setenv("PATH", search.c_str(), 1) == 0;
  }();
  char tmpl[] = "/tmp/orchrootXXXXXX";
  // Leaving here keeps box_ null and mkroot_ok_ false, so a test must check Made() or Start()
  // before it uses Box().
  if (!path_set || !mkdtemp(tmpl)) return;
  root_ = tmpl;
  gw::NsBoxOptions o;
  o.root = root_;
  o.own_root = true;
  o.ipc = ipc;
  o.peers = peers;
  if (hostname) o.hostname = hostname;
  box_ = std::make_unique<gw::NsBox>(o);
  // Boot environment: the default one, with PRODUCT_ID replaced or left out.
  std::ifstream def(GW_SOURCE_DIR "/scripts/bootenv.default");
  std::string env, line;
  while (std::getline(def, line))
    if (line.rfind("PRODUCT_ID=", 0) != 0) env += line + "\n";
  // A null product_id leaves the variable out altogether, while an empty one still writes a
  // "PRODUCT_ID=" line.
  if (product_id) env += std::string("PRODUCT_ID=") + product_id + "\n";
  const std::string envfile = root_ + "/bootenv.txt";
  write_file(envfile, env);
  gw::NsResult made = box_->Run({"env", "GW_BIN=" GW_BIN_DIR, "bash", GW_SOURCE_DIR "/scripts/mkroot", root_, envfile},
                                gw::Scaled(120000));
  mkroot_ok_ = box_->ok() && made.status == 0;
  unlink(envfile.c_str());
  // rmdir takes away only an empty folder, so this has to come before anything opens a socket
  // there.
  if (!socks) rmdir((root_ + "/var/socks").c_str());
  // The smallest configuration files orch starts with, unless the root has its own.
  struct stat st;
  if (stat((root_ + "/etc/defaults.xml").c_str(), &st) != 0)
    write_file(root_ + "/etc/defaults.xml", "<?xml version=\"1.0\"?>\n<defaults>\n</defaults>\n");
  if (stat((root_ + "/etc/config.xml").c_str(), &st) != 0)
    write_file(root_ + "/etc/config.xml", "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
  // The variable belongs to the whole process: with several roots alive it names the one made or
  // restored last.
  setenv("GW_ROOT", root_.c_str(), 1);
}

OrchRoot::~OrchRoot() {
  // Both children are reaped while the box still exists, as its end removes the root they run on.
  Stop();
  StopPc();
  box_.reset();  // removes the root
}

namespace {

pid_t SpawnLogged(gw::NsBox &box, const std::vector<std::string> &argv, const std::string &out,
                  const std::string &err) {
  gw::NsSpawn io;
  // O_TRUNC makes each start begin with empty logs, so Out() and Err() show the latest run only.
  io.out = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  io.err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = io.out >= 0 && io.err >= 0 ? box.Spawn(argv, io) : -1;
  if (io.out >= 0) close(io.out);
  if (io.err >= 0) close(io.err);
  return pid;
}

// Sends sig and reaps the process; one that has not ended within a
// (scaled) minute is named, killed and reaped (its status then says
// SIGKILL), so a stop never waits for ever.
int Reap(pid_t *pid, int sig) {
  // Also guards the kill below, since a pid of -1 would signal every process the user may signal.
  if (*pid <= 0) return -1;
  kill(*pid, sig);
  int st = 0;
  pid_t w = 0;
  // waitpid gives 0 while the child runs, its pid once reaped and -1 on error; the wait goes on
  // for 0 and for an interrupted call.
  gw::WaitUntil([&] { return (w = waitpid(*pid, &st, WNOHANG)) != 0 && !(w < 0 && errno == EINTR); }, 60000, 20);
  if (w == 0) {
    fprintf(stderr, "orch_fixture: process %d did not end on signal %d: killed\n", static_cast<int>(*pid), sig);
    kill(*pid, SIGKILL);
    while ((w = waitpid(*pid, &st, 0)) < 0 && errno == EINTR) {
    }
  }
  *pid = -1;
  if (w < 0) return -1;
  // An exit code is passed on as it is and a signal becomes 128 plus its number: exit 3 gives 3,
  // SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

bool OrchRoot::Start(const char *binary, bool wait_ready, const std::vector<std::string> &args) {
  if (!mkroot_ok_) return false;
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = SpawnLogged(*box_, argv, root_ + "/tmp/orch.out", root_ + "/tmp/orch.err");
  // Without the wait, true means only that the process was spawned, not that it runs well.
  if (pid_ < 0 || !wait_ready) return pid_ > 0;
  // Ready once it answers a request.
  Client probe("ready");
  return gw::WaitUntil(
      [&] {
        // The socket file is looked for first, so no request goes out before there is an endpoint;
        // after that any answer will do, whatever its status.
        struct stat st;
        return stat((root_ + "/var/socks/comm_devmgr.sock").c_str(), &st) == 0 &&
               probe.Request({Q("tmrmgr-0:list")}, 200).got;
      },
      60000, 50);
}

bool OrchRoot::StartPc() {
  if (!mkroot_ok_) return false;
  // pc's own grace before SIGKILL, scaled: a program ending on SIGTERM may
  // take over 300 ms on a loaded machine (sanitizer exit, tap teardown).
  pc_ = SpawnLogged(*box_, {GW_BIN_DIR "/pc", "-g", std::to_string(gw::Scaled(3000))}, "/dev/null",
                    root_ + "/tmp/pc.err");
  // Here the socket file alone counts as ready; nothing is asked of pc.
  return pc_ > 0 && gw::WaitUntil([&] { return access((root_ + "/var/socks/comm_pc.sock").c_str(), F_OK) == 0; },
                                  15000);
}

int OrchRoot::StopPc() { return Reap(&pc_, SIGTERM); }

int OrchRoot::Wait(int ms) {
  int status = -1;
  gw::WaitUntil(
      [&] {
        int st;
        // With no child the wait ends at once with -1. A child still running keeps pid_ after a
        // time-out, so Stop can reap it later.
        if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_) return pid_ <= 0;
        pid_ = -1;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      ms);
  return status;
}

void OrchRoot::Stop() { Reap(&pid_, SIGTERM); }

namespace {
const char kKept[] = ".kept";
}

bool OrchRoot::Keep() {
  if (!mkroot_ok_) return false;
  const std::string kept = root_ + "/" + kKept;
  // An older copy is emptied and removed first, because the mkdir below fails if the folder is
  // still there.
  gw::ClearDir(kept);
  rmdir(kept.c_str());
  gw::TreeCopy how;
  // The copy lies inside the root, so it must be skipped or it would be copied into itself.
  how.skip = {kKept};
  return mkdir(kept.c_str(), 0700) == 0 && gw::CopyTree(root_, kept, how);
}

bool OrchRoot::Restore() {
  // Both programs must be gone before the root is cleared, or they could write into it during the
  // copy.
  Stop();
  StopPc();
  setenv("GW_ROOT", root_.c_str(), 1);
  const std::string kept = root_ + "/" + kKept;
  // A root that could not be brought back fails the next Start.
  mkroot_ok_ = mkroot_ok_ && access(kept.c_str(), F_OK) == 0 && gw::ClearDir(root_, kKept) &&
               gw::CopyTree(kept, root_);
  return mkroot_ok_;
}

namespace {
std::unique_ptr<OrchRoot> g_shared;
}

OrchRoot &SharedRoot() {
  if (!g_shared) {
    g_shared = std::make_unique<OrchRoot>();
    g_shared->Keep();
  } else {
    // The result is not looked at here: a failed restore clears mkroot_ok_, and the next Start
    // returns false.
    g_shared->Restore();
  }
  return *g_shared;
}

std::string OrchRoot::Read(const std::string &rel) const {
  // rel needs its leading slash, as nothing is put between it and the root; a file that cannot be
  // opened reads as an empty string.
  std::ifstream in(root_ + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Client::Client(const std::string &name) : name_(name) { CommOpen(&fd_, name.c_str()); }

Client::~Client() { CommClose(fd_, name_.c_str()); }

bool Client::Send(uint32_t sequence, const std::vector<Item> &items, const char *source) {
  UIKeyList_s list = {nullptr, nullptr};
  for (const Item &it : items) UIUtilsAddKey(&list, it.type, it.key.c_str(), it.value.c_str());
  CommPacket_s p;
  std::memset(&p, 0, sizeof p);
  p.sequence = sequence;
  std::snprintf(p.source, sizeof p.source, "%s", source ? source : name_.c_str());
  std::snprintf(p.destination, sizeof p.destination, "devmgr");
  p.kind = COMM_KIND_KEYLIST;
  p.keys = &list;
  int rc = CommSendPacket(fd_, &p);
  // The keys are freed whether or not the send worked, and only after it, since the packet points
  // to this local list.
  UIUtilsFreeKeys(&list);
  return rc == COMM_OK;
}

Answer Client::Receive(int ms) {
  Answer a;
  struct pollfd pfd = {fd_, POLLIN, 0};
  // ms is taken as given, not scaled; a time-out or a poll error returns an Answer with got false
  // and status -1.
  if (poll(&pfd, 1, ms) <= 0) return a;
  CommPacket_s p;
  if (CommRecvPacket(fd_, &p) != COMM_OK) return a;
  a.got = true;
  a.sequence = p.sequence;
  a.status = static_cast<int>(p.status);
  // Keys and values are copied into strings before the packet that holds them is freed.
  for (UIKey_s *k = p.keys ? p.keys->head : nullptr; k; k = k->next) a.items.emplace_back(k->key, k->value);
  CommFreePacket(&p);
  return a;
}

Answer Client::Request(const std::vector<Item> &items, int ms) {
  uint32_t seq = next_++;
  if (!Send(seq, items)) return Answer();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gw::Scaled(ms));
  for (;;) {
    // Worked out anew from the fixed end, so answers that are passed over do not lengthen the
    // wait.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return Answer();
    Answer a = Receive(left);
    // Drops late answers: if request 1 timed out and its answer arrives while 2 is awaited, 1 != 2
    // and the loop reads on.
    if (a.got && a.sequence == seq) return a;
  }
}

std::string ShellOutput(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    // Output is added by length, so zero bytes survive; the command's exit status is not reported.
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool SetBootVar(const char *name, const char *value) {
  int fd = flash_dev_open("/dev/bootenv", O_RDWR);
  if (fd < 0) return false;
  EnvIoctl_s rec;
  std::memset(&rec, 0, sizeof rec);
  std::snprintf(rec.name, sizeof rec.name, "%s", name);
  std::snprintf(rec.value, sizeof rec.value, "%s", value);
  bool ok = flash_dev_ioctl(fd, ENV_SETSAVEENV, &rec) == 0;
  flash_dev_close(fd);
  return ok;
}

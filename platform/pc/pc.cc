// Stand-in process controller: binds the endpoint "pc", takes start, stop,
// signal and service records from orch only, runs programs from an argument
// vector (never a shell), watches their output for report patterns and
// reports pattern hits and every end back to "devmgr". Every record it
// receives and every start, stop and end is written to /var/log/pc.log
// under the device root (the call-log form of calllog.h):
//   record INSTANCE PROCESS start|stop|signal|enable|disable [flags=N]
//          [path=P] [arg=A]... [pattern=KEY=EXPRESSION]... [signal=N] ...
//   refused SENDER REASON
//   start INSTANCE PROCESS pid=N path=AS_GIVEN resolved=AS_RUN
//   stop|kill|signal INSTANCE PROCESS pid=N signal=N
//   end INSTANCE PROCESS pid=N exit=N|signal=N report=exit|signal|stop
// A program path keeps its form in argv[0]; an absolute one runs from under
// the device root, a bare name is looked up on PATH.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "calllog.h"
#include "gw/root.h"
#include "msgclient.h"
#include "pc_record.h"
#include "pcmsg.h"
#include "gw/hostsafe.h"
#include "gw/netcmd.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 4096;  // longer output lines are cut into pieces
constexpr const char *kOrch = "devmgr";
constexpr const char *kJournal = "/var/log/pc.log";

void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("pc: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

void Journal(const std::vector<std::string> &fields) { gw::AppendLogLine(kJournal, fields); }

std::string Field(const char *name, long long value) { return std::string(name) + "=" + std::to_string(value); }

struct Pattern {
  std::string key;
  regex_t re;
};

struct Proc {
  std::string instance, name;
  pid_t pid = -1;
  int out = -1;  // read end of the child's stdout and stderr
  std::string partial;
  std::vector<std::unique_ptr<Pattern>> patterns;
  bool stopping = false;
  bool killed = false;
  Clock::time_point kill_at;
  std::unique_ptr<PcRequest> restart;  // a start that came while stopping
  ~Proc() {
    for (auto &p : patterns) regfree(&p->re);
    if (out >= 0) close(out);
  }
};

struct Service {
  std::string instance, name, path;
  std::vector<std::string> args;
  uint32_t maxconn = 0;
  int fd = -1;
  std::set<pid_t> conns;
  ~Service() {
    if (fd >= 0) close(fd);
  }
};

struct Controller {
  int comm = -1;
  int sigfd = -1;
  int grace_ms = 3000;
  std::string orch_path;  // socket path that requests must come from
  std::list<std::unique_ptr<Proc>> procs;
  std::list<std::unique_ptr<Service>> services;
};

Controller g;

// The file to exec: a device path (absolute) under the device root, a bare
// name through PATH, anything else as given. No fallback: a device path
// missing under the root fails like a missing program on the device.
std::string Resolve(const std::string &path) {
  if (path.find('/') == std::string::npos) {
    const char *env = getenv("PATH");
    std::string dirs = env ? env : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
      size_t end = dirs.find(':', at);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(at, end - at);
      std::string file = (dir.empty() ? "." : dir) + "/" + path;
      if (access(file.c_str(), X_OK) == 0) return file;
      at = end + 1;
    }
    return path;
  }
  return path[0] == '/' ? gw::path(path) : path;
}

// The environment of a program: pc's own, with TZ set to the rule of the
// device's time-zone file /var/tmp/TZ when it holds one (the device's C
// library reads that file; glibc needs the variable).
std::vector<std::string> ProgramEnvironment() {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    if (std::strncmp(*e, "TZ=", 3) != 0) env.push_back(*e);
  std::string rule;
  if (FILE *fp = std::fopen(gw::path("/var/tmp/TZ").c_str(), "r")) {
    char line[128];
    if (std::fgets(line, sizeof line, fp)) rule.assign(line, std::strcspn(line, "\r\n"));
    std::fclose(fp);
  }
  if (!rule.empty()) env.push_back("TZ=" + rule);
  else if (const char *tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  return env;
}

// Everything the child needs is built before fork: after it only
// async-signal-safe calls run.
pid_t Spawn(const std::string &path, const std::string &file, const std::vector<std::string> &args, int in,
            int out, int err) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(path.c_str()));
  for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = ProgramEnvironment();
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  // A program that changes a network runs only in the device root's own
  // namespace (never the host's), as with orch's command runners.
  if ((gw_net_program(path.c_str()) || gw_net_program(file.c_str())) && !gw_netns_allowed()) {
    Log("refused %s: it changes a network and this is not the device root's network namespace", path.c_str());
    errno = EPERM;
    return -1;
  }
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  setpgid(0, 0);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
  closefrom(3);
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(file.c_str(), argv.data(), envp.data());
  static const char msg[] = "pc: exec failed\n";
  ssize_t w = write(2, msg, sizeof msg - 1);
  (void)w;
  _exit(127);
}

// Reports that met a full queue at orch, oldest first: they leave in order
// as room comes (FlushReports on every turn), so pc never waits for orch and
// loses nothing while orch is merely busy.
std::deque<PCMsg_s> g_held_reports;
constexpr size_t kMaxHeldReports = 1024;
constexpr int kHeldRetryMs = 20;

// 0 sent, 1 orch's queue is full, 2 failed.
int SendNow(PCMsg_s &msg) {
  CommPacket_s pkt;
  memset(&pkt, 0, sizeof pkt);
  snprintf(pkt.source, sizeof pkt.source, "%s", PC_ENDPOINT);
  snprintf(pkt.destination, sizeof pkt.destination, "%s", kOrch);
  pkt.kind = COMM_KIND_PCMSG;
  pkt.pcmsg = &msg;
  int rc = CommSendPacketNoWait(g.comm, &pkt);
  if (rc == 0) return 0;
  return rc == COMM_ERR_SEND && (errno == EAGAIN || errno == EWOULDBLOCK) ? 1 : 2;
}

void LogUnsent(const PCMsg_s &m, const char *why) {
  Log("report %.32s:%.32s %.64s=%.128s not sent (%s)", m.instance, m.process, m.u.report.key, m.u.report.value, why);
}

void FlushReports() {
  while (!g_held_reports.empty()) {
    int rc = SendNow(g_held_reports.front());
    if (rc == 1) return;
    if (rc == 2) LogUnsent(g_held_reports.front(), "orch gone");
    g_held_reports.pop_front();
  }
}

void SendReport(const std::string &instance, const std::string &process, const char *key,
                const std::string &value) {
  PCMsg_s msg;
  memset(&msg, 0, sizeof msg);
  pcmsg_put_text(msg.instance, sizeof msg.instance, instance.c_str());
  pcmsg_put_text(msg.process, sizeof msg.process, process.c_str());
  gw_put_be32(msg.command, PC_CMD_REPORT);
  pcmsg_put_text(msg.u.report.key, sizeof msg.u.report.key, key);
  pcmsg_put_text(msg.u.report.value, sizeof msg.u.report.value, value.c_str());
  FlushReports();
  int rc = g_held_reports.empty() ? SendNow(msg) : 1;
  if (rc == 2) LogUnsent(msg, "orch gone");
  if (rc != 1) return;
  if (g_held_reports.size() >= kMaxHeldReports) {
    LogUnsent(msg, "too many held back");
    return;
  }
  if (g_held_reports.empty()) Log("orch's queue is full: reports held back");
  g_held_reports.push_back(msg);
}

// cr: the line ended with a carriage return, taken off; a pattern that
// does not match without it is tried with it (ddnsd's lines end "\r").
void MatchLine(Proc &p, const std::string &line, bool cr = false) {
  std::fprintf(stderr, "[%s/%s] %s\n", p.instance.c_str(), p.name.c_str(), line.c_str());
  const std::string with_cr = cr ? line + '\r' : line;
  for (auto &pat : p.patterns) {
    regmatch_t m[2];
    const std::string *text = &line;
    if (regexec(&pat->re, line.c_str(), 2, m, 0) != 0) {
      if (!cr || regexec(&pat->re, with_cr.c_str(), 2, m, 0) != 0) continue;
      text = &with_cr;
    }
    std::string value;
    if (pat->re.re_nsub >= 1 && m[1].rm_so >= 0) value = text->substr(m[1].rm_so, m[1].rm_eo - m[1].rm_so);
    SendReport(p.instance, p.name, pat->key.c_str(), value);
  }
}

void TakeLines(Proc &p, bool flush) {
  size_t start = 0;
  for (;;) {
    size_t nl = p.partial.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = p.partial.substr(start, nl - start);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    MatchLine(p, line, cr);
    start = nl + 1;
  }
  p.partial.erase(0, start);
  while (p.partial.size() >= kMaxLine) {
    MatchLine(p, p.partial.substr(0, kMaxLine));
    p.partial.erase(0, kMaxLine);
  }
  if (flush && !p.partial.empty()) {
    MatchLine(p, p.partial);
    p.partial.clear();
  }
}

// Reads what is waiting; closes the pipe at end of file. True when it
// stopped at its limit with more possibly waiting.
bool ReadOutput(Proc &p) {
  char buf[4096];
  // A bounded amount per turn, so one chatty program cannot starve the rest.
  for (int turn = 0; turn < 16; turn++) {
    ssize_t n = read(p.out, buf, sizeof buf);
    if (n > 0) {
      p.partial.append(buf, n);
      TakeLines(p, false);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      TakeLines(p, true);
      close(p.out);
      p.out = -1;
    }
    return false;
  }
  return true;
}

Proc *FindProc(const std::string &instance, const std::string &name) {
  for (auto &p : g.procs)
    if (p->instance == instance && p->name == name) return p.get();
  return nullptr;
}

Service *FindService(const std::string &instance, const std::string &name) {
  for (auto &s : g.services)
    if (s->instance == instance && s->name == name) return s.get();
  return nullptr;
}

void Start(const PcRequest &rq) {
  if (Proc *old = FindProc(rq.instance, rq.process)) {
    // A stop followed by a start is a restart: the new program runs once
    // the old one has ended and its "stop" was reported.
    if (old->stopping) {
      old->restart = std::make_unique<PcRequest>(rq);
      Log("%s:%s starts again once stopped", rq.instance.c_str(), rq.process.c_str());
      Journal({"queued", rq.instance, rq.process, "starts once stopped"});
    } else {
      Log("%s:%s already running, start ignored", rq.instance.c_str(), rq.process.c_str());
      Journal({"ignored", rq.instance, rq.process, "already running"});
    }
    return;
  }
  auto p = std::make_unique<Proc>();
  p->instance = rq.instance;
  p->name = rq.process;
  for (auto &pat : rq.patterns) {
    auto cp = std::make_unique<Pattern>();
    cp->key = pat.key;
    int rc = regcomp(&cp->re, pat.expression.c_str(), REG_EXTENDED);
    if (rc != 0) {
      Log("%s:%s pattern %s not usable (%d)", rq.instance.c_str(), rq.process.c_str(), pat.key.c_str(), rc);
      continue;
    }
    p->patterns.push_back(std::move(cp));
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    Log("pipe: %s", strerror(errno));
    return;
  }
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string file = Resolve(rq.path);
  pid_t pid = Spawn(rq.path, file, rq.args, null >= 0 ? null : fds[1], fds[1], fds[1]);
  if (null >= 0) close(null);
  close(fds[1]);
  if (pid < 0) {
    Log("fork: %s", strerror(errno));
    Journal({"start-failed", rq.instance, rq.process, "path=" + rq.path, "resolved=" + file, strerror(errno)});
    close(fds[0]);
    return;
  }
  Journal({"start", rq.instance, rq.process, Field("pid", pid), "path=" + rq.path, "resolved=" + file});
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  p->pid = pid;
  p->out = fds[0];
  Log("started %s:%s pid %d (%s, flags %u)", rq.instance.c_str(), rq.process.c_str(), (int)pid,
      rq.path.c_str(), rq.flags);
  g.procs.push_back(std::move(p));
}

// The whole process group first (daemons' helpers too); a child that left
// its group is still reached by its own id.
void KillTree(pid_t pid, int sig) {
  if (kill(-pid, sig) != 0) kill(pid, sig);
}

void Stop(const PcRequest &rq) {
  Proc *p = FindProc(rq.instance, rq.process);
  if (!p) {
    Log("stop of unknown %s:%s", rq.instance.c_str(), rq.process.c_str());
    return;
  }
  if (p->stopping) return;
  p->stopping = true;
  p->kill_at = Clock::now() + std::chrono::milliseconds(g.grace_ms);
  Journal({"stop", p->instance, p->name, Field("pid", p->pid), Field("signal", SIGTERM)});
  KillTree(p->pid, SIGTERM);
}

void Signal(const PcRequest &rq) {
  Proc *p = FindProc(rq.instance, rq.process);
  if (!p) {
    Log("signal of unknown %s:%s", rq.instance.c_str(), rq.process.c_str());
    return;
  }
  Journal({"signal", p->instance, p->name, Field("pid", p->pid), Field("signal", rq.signo)});
  kill(p->pid, rq.signo);
}

void Enable(const PcRequest &rq) {
  if (FindService(rq.instance, rq.process)) {
    Log("service %s:%s already enabled", rq.instance.c_str(), rq.process.c_str());
    return;
  }
  if (rq.proto != 0 && rq.proto != IPPROTO_TCP) {
    Log("service %s:%s: protocol %u not offered", rq.instance.c_str(), rq.process.c_str(), rq.proto);
    return;
  }
  auto s = std::make_unique<Service>();
  s->instance = rq.instance;
  s->name = rq.process;
  s->path = rq.path;
  s->args = rq.args;
  s->maxconn = rq.maxconn;
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd < 0) {
    Log("socket: %s", strerror(errno));
    return;
  }
  int one = 1;
  setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)rq.port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s->fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(s->fd, 8) != 0) {
    Log("service %s:%s: port %u: %s", rq.instance.c_str(), rq.process.c_str(), rq.port, strerror(errno));
    return;
  }
  Log("service %s:%s on port %u", rq.instance.c_str(), rq.process.c_str(), rq.port);
  g.services.push_back(std::move(s));
}

void Disable(const PcRequest &rq) {
  for (auto it = g.services.begin(); it != g.services.end(); ++it) {
    if ((*it)->instance == rq.instance && (*it)->name == rq.process) {
      g.services.erase(it);  // running connections finish on their own
      Log("service %s:%s withdrawn", rq.instance.c_str(), rq.process.c_str());
      return;
    }
  }
  Log("disable of unknown service %s:%s", rq.instance.c_str(), rq.process.c_str());
}

void Accept(Service &s) {
  int c = accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  if (s.conns.size() >= s.maxconn) {
    close(c);
    return;
  }
  std::string file = Resolve(s.path);
  pid_t pid = Spawn(s.path, file, s.args, c, c, c);
  close(c);
  if (pid > 0) {
    s.conns.insert(pid);
    Journal({"start", s.instance, s.name, Field("pid", pid), "path=" + s.path, "resolved=" + file});
  }
}

// A name from a datagram, fit for a log line.
std::string Printable(const char *field, size_t size) {
  std::string out;
  for (size_t i = 0; i < size && field[i]; i++)
    out += (field[i] >= 0x20 && field[i] < 0x7f) ? field[i] : '?';
  return out;
}

// The record as received, for the journal.
std::vector<std::string> Described(const PcRequest &rq) {
  static const char *const kCommands[] = {"start", "stop", "signal", "enable", "disable"};
  std::vector<std::string> f = {"record", rq.instance, rq.process,
                                rq.command < 5 ? kCommands[rq.command] : std::to_string(rq.command)};
  if (rq.command == PC_CMD_START || rq.command == PC_CMD_ENABLE) {
    f.push_back(Field("flags", rq.flags));
    f.push_back("path=" + rq.path);
    for (const std::string &a : rq.args) f.push_back("arg=" + a);
    for (const PcPattern &pat : rq.patterns) f.push_back("pattern=" + pat.key + "=" + pat.expression);
  }
  if (rq.command == PC_CMD_SIGNAL) f.push_back(Field("signal", rq.signo));
  if (rq.command == PC_CMD_ENABLE) {
    f.push_back(Field("proto", rq.proto));
    f.push_back(Field("port", rq.port));
    f.push_back(Field("maxconn", rq.maxconn));
  }
  return f;
}

void ServeRecord(const CommPacket_s &pkt, const char *sender) {
  const std::string from = sender[0] ? sender : "an unbound socket";
  if (sender != g.orch_path || !memchr(pkt.source, 0, sizeof pkt.source) ||
      strcmp(pkt.source, kOrch) != 0) {
    Log("record from %s (source %s) refused", from.c_str(), Printable(pkt.source, sizeof pkt.source).c_str());
    Journal({"refused", from, "source " + Printable(pkt.source, sizeof pkt.source)});
    return;
  }
  if (pkt.kind != COMM_KIND_PCMSG || !pkt.pcmsg) {
    Log("datagram of kind %u ignored", pkt.kind);
    Journal({"refused", from, "kind " + std::to_string(pkt.kind)});
    return;
  }
  PcRequest rq;
  std::string why;
  if (!PcParseRecord(reinterpret_cast<const uint8_t *>(pkt.pcmsg), PCMSG_SIZE, &rq, &why)) {
    Log("record refused: %s", why.c_str());
    Journal({"refused", from, why});
    return;
  }
  Journal(Described(rq));
  switch (rq.command) {
    case PC_CMD_START: Start(rq); break;
    case PC_CMD_STOP: Stop(rq); break;
    case PC_CMD_SIGNAL: Signal(rq); break;
    case PC_CMD_ENABLE: Enable(rq); break;
    case PC_CMD_DISABLE: Disable(rq); break;
  }
}

void ReadRequests() {
  for (;;) {
    CommPacket_s pkt;
    memset(&pkt, 0, sizeof pkt);
    char sender[256] = "";
    int rc = CommRecvPacketFrom(g.comm, &pkt, sender, sizeof sender);
    if (rc == COMM_ERR_RECV) return;
    if (rc == 0) {
      ServeRecord(pkt, sender);
    } else {
      Log("datagram refused (%d)", rc);
      Journal({"refused", sender[0] ? sender : "an unbound socket", "datagram " + std::to_string(rc)});
    }
    CommFreePacket(&pkt);
  }
}

void Reap() {
  int st;
  pid_t pid;
  while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
    for (auto &s : g.services)
      if (s->conns.erase(pid))
        Journal({"end", s->instance, s->name, Field("pid", pid),
                 WIFSIGNALED(st) ? Field("signal", WTERMSIG(st)) : Field("exit", WEXITSTATUS(st))});
    for (auto it = g.procs.begin(); it != g.procs.end(); ++it) {
      Proc &p = **it;
      if (p.pid != pid) continue;
      // Lines written before the end are reported first.
      while (p.out >= 0 && ReadOutput(p)) {
      }
      TakeLines(p, true);
      const char *key;
      int value;
      if (WIFSIGNALED(st)) {
        key = PC_REPORT_SIGNAL;
        value = WTERMSIG(st);
      } else {
        key = PC_REPORT_EXIT;
        value = WEXITSTATUS(st);
      }
      if (p.stopping) key = PC_REPORT_STOP;
      Log("%s:%s pid %d ended: %s %d", p.instance.c_str(), p.name.c_str(), (int)pid, key, value);
      Journal({"end", p.instance, p.name, Field("pid", pid),
               WIFSIGNALED(st) ? Field("signal", WTERMSIG(st)) : Field("exit", WEXITSTATUS(st)),
               std::string("report=") + key});
      SendReport(p.instance, p.name, key, std::to_string(value));
      std::unique_ptr<PcRequest> again = std::move(p.restart);
      g.procs.erase(it);
      if (again) Start(*again);
      break;
    }
  }
}

// Journals the end of a program or connection reaped at shutdown.
void JournalEnd(pid_t pid, int st) {
  std::string how = WIFSIGNALED(st) ? Field("signal", WTERMSIG(st)) : Field("exit", WEXITSTATUS(st));
  for (auto &p : g.procs)
    if (p->pid == pid) Journal({"end", p->instance, p->name, Field("pid", pid), how, "report=stop"});
  for (auto &s : g.services)
    if (s->conns.count(pid)) Journal({"end", s->instance, s->name, Field("pid", pid), how});
}

// Ends every program and connection: SIGTERM, the grace time, then SIGKILL.
void Shutdown() {
  std::vector<pid_t> left;
  for (auto &p : g.procs) left.push_back(p->pid);
  for (auto &s : g.services) left.insert(left.end(), s->conns.begin(), s->conns.end());
  Journal({"shutdown", Field("programs", static_cast<long long>(left.size()))});
  for (auto &p : g.procs) Journal({"stop", p->instance, p->name, Field("pid", p->pid), Field("signal", SIGTERM)});
  for (pid_t pid : left) KillTree(pid, SIGTERM);
  auto until = Clock::now() + std::chrono::milliseconds(g.grace_ms);
  size_t alive = left.size();
  int st;
  while (alive > 0 && Clock::now() < until) {
    pid_t pid = waitpid(-1, &st, WNOHANG);
    if (pid < 0) break;
    if (pid == 0) usleep(20000);
    for (auto &l : left)
      if (l == pid) {
        JournalEnd(pid, st);
        l = -1;
        alive--;
      }
  }
  for (pid_t pid : left)
    if (pid > 0) KillTree(pid, SIGKILL);
  for (pid_t pid; (pid = waitpid(-1, &st, 0)) > 0;)
    if (std::find(left.begin(), left.end(), pid) != left.end()) JournalEnd(pid, st);
  g.procs.clear();
  g.services.clear();
  CommClose(g.comm, PC_ENDPOINT);
}

int Run() {
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({g.sigfd, POLLIN, 0});
    fds.push_back({g.comm, POLLIN, 0});
    int timeout = -1;
    auto now = Clock::now();
    for (auto &p : g.procs) {
      if (p->out >= 0) fds.push_back({p->out, POLLIN, 0});
      if (p->stopping && !p->killed) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p->kill_at - now).count();
        if (ms < 0) ms = 0;
        if (timeout < 0 || ms < timeout) timeout = (int)ms + 1;
      }
    }
    for (auto &s : g.services) fds.push_back({s->fd, POLLIN, 0});
    FlushReports();
    if (!g_held_reports.empty() && (timeout < 0 || timeout > kHeldRetryMs)) timeout = kHeldRetryMs;
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      Log("poll: %s", strerror(errno));
      return 1;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si;
      while (read(g.sigfd, &si, sizeof si) == (ssize_t)sizeof si) {
        if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
          Shutdown();
          return 0;
        }
      }
    }
    // Output before reaping, and reaping before new requests, keeps the
    // order of reports the order of events.
    for (size_t i = 2; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (auto &p : g.procs)
        if (p->out == fds[i].fd) ReadOutput(*p);
      for (auto &s : g.services)
        if (s->fd == fds[i].fd) Accept(*s);
    }
    Reap();
    if (fds[1].revents & POLLIN) ReadRequests();
    now = Clock::now();
    for (auto &p : g.procs) {
      if (p->stopping && !p->killed && now >= p->kill_at) {
        Log("%s:%s did not stop in time, killing", p->instance.c_str(), p->name.c_str());
        Journal({"kill", p->instance, p->name, Field("pid", p->pid), Field("signal", SIGKILL)});
        KillTree(p->pid, SIGKILL);
        p->killed = true;
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  gw_require_root("pc");
  int opt;
  while ((opt = getopt(argc, argv, "g:")) != -1) {
    if (opt == 'g') g.grace_ms = atoi(optarg);
    else {
      std::fprintf(stderr, "usage: pc [-g grace_ms]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  g.sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  char path[256];
  if (g.sigfd < 0 || !CommEndpointPath(path, sizeof path, kOrch)) {
    Log("cannot set up");
    return 1;
  }
  g.orch_path = path;
  if (CommOpen(&g.comm, PC_ENDPOINT) != 0) {
    Log("cannot open endpoint %s", PC_ENDPOINT);
    return 1;
  }
  fcntl(g.comm, F_SETFD, FD_CLOEXEC);
  Log("ready");
  int rc = Run();
  close(g.sigfd);
  return rc;
}

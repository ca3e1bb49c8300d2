// The files the TR-069 module shares with agent: the boot event code, the
// ACS settings file, the agent's logger settings, the pending-download
// record dl.conf with its parked copies for delayed downloads, the
// factory-reset marker and the ping and option-125 results. Integers
// written raw are big-endian. dl.conf and fr.conf are the targets in
// /var/asd of agent's links in /etc/tr069: they are written in place or
// renamed onto, never replaced by a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exec.h"
#include "gw/be.h"
#include "gw/root.h"
#include "gw/shellarg.h"
#include "gw/urlpass.h"
#include "log.h"
#include "nvs.h"
#include "orch.h"
#include "request.h"
#include "timer.h"
#include "tr069c_orch.h"
#include "xmltree.h"

namespace tr069 {

namespace {

const char kEventConf[] = "/var/asd/event.conf";
const char kTmrConf[] = "/var/asd/tmr.conf";
const char kDlConf[] = "/var/asd/dl.conf";
const char kFrConf[] = "/var/asd/fr.conf";
const char kDlError[] = "/var/asd/dl_error";
const char kTr069Event[] = "/var/asd/tr069_event";
const char kLoggerConf[] = "/var/asd/logger.conf";
const char kServerInfo[] = "/var/tr069serverinfo.conf";
const char kPingResult[] = "/var/asd/ipping_diagnostic.conf";
const char kOpt125[] = "/var/tmp/opt125.bin";
const int kSlots = 3;           // parked delayed downloads
const int32_t kWindow = 3600;   // a delayed download may start this late
const int kShortDelay = 3;      // seconds; also the retry of a busy dl.conf
// Seconds of one arm of timer 9, well inside the window: the wall clock a
// due time is read against may be set after the arm (the gateway learns
// the time from its time server once the WAN is up), and a Download then
// starts at most this late instead of missing its window.
const int64_t kMaxDownloadWait = kWindow / 2;

bool ReadWhole(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Creates or truncates the file (following a link to its target) and
// writes the bytes; 0 or -1.
int WriteInPlace(const std::string &path, const std::string &bytes, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && done == bytes.size() ? 0 : -1;
}

std::string Be32(int32_t v) {
  char b[4];
  gw_put_be32(b, static_cast<uint32_t>(v));
  return std::string(b, 4);
}

int32_t GetBe32(const std::string &s, size_t at) { return static_cast<int32_t>(gw_get_be32(s.data() + at)); }

void PutText(std::string *rec, size_t at, size_t width, const std::string &text) {
  size_t n = std::min(text.size(), width - 1);
  rec->replace(at, n, text.substr(0, n));
}

std::string GetText(const std::string &rec, size_t at, size_t width) {
  if (rec.size() <= at) return "";
  const char *p = rec.data() + at;
  return std::string(p, strnlen(p, std::min(width, rec.size() - at)));
}

int32_t GetCurrentTime() {
  long now = static_cast<long>(std::time(nullptr));
  OrchLog(7, "current time is %ld\n", now);
  return static_cast<int32_t>(now);
}

bool DlEmpty() {
  struct stat st;
  return stat(gw::path(kDlConf).c_str(), &st) != 0 || st.st_size == 0;
}

int WriteTransferComplete(const std::string &device_path, const TransferComplete &t) {
  return WriteInPlace(gw::path(device_path), Be32(1) + EncodeTransfer(t), 0600);
}

// The first line of a file, at most max characters; false when missing.
bool FirstLine(const char *device_path, size_t max, std::string *line) {
  FILE *f = std::fopen(gw::path(device_path).c_str(), "re");
  if (!f) return false;
  std::vector<char> buf(max + 2, '\0');
  if (!std::fgets(buf.data(), static_cast<int>(buf.size()), f)) buf[0] = '\0';
  std::fclose(f);
  *line = buf.data();
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (line->size() > max) line->resize(max);
  return true;
}

void Unlink(const char *device_path) {
  if (unlink(gw::path(device_path).c_str()) != 0) std::perror("unlink");
}

// ReadDlError: the fault of the upgrade tool's failure text, and the file
// deleted.
void ReadDlError(TransferComplete *t) {
  std::string line;
  if (!FirstLine(kDlError, 255, &line)) return;
  OrchLog(3, "DOWNLOAF FW IMAGE ERROR :  %s", line.c_str());
  t->fault_string = line;
  t->fault_code = FaultOfDlError(line);
  Unlink(kDlError);
}

// Parked delayed downloads: slot 1 is tmr.conf and ktp_dl1.conf, slot n
// tmr<n>.conf and ktp_dl<n>.conf.
std::string TmrPath(int n) { return n == 1 ? kTmrConf : "/var/asd/tmr" + std::to_string(n) + ".conf"; }
std::string KtpPath(int n) { return "/var/asd/ktp_dl" + std::to_string(n) + ".conf"; }

bool Exists(const std::string &device_path) { return access(gw::path(device_path).c_str(), F_OK) == 0; }

int WriteTmrConf(int slot, const TmrRecord &r) {
  if (WriteInPlace(gw::path(TmrPath(slot)), EncodeTmr(r), 0600) != 0) {
    OrchLog(3, "Can't open or create del.dl.tmr file\n");
    return -1;
  }
  OrchLog(6, "Wrote secs into del.dl.tmr file\n\n");
  return 0;
}

int ReadTmrConf(int slot, TmrRecord *r) {
  std::string bytes;
  if (!ReadWhole(gw::path(TmrPath(slot)), &bytes)) {
    OrchLog(3, "Can't open del.dl.tmr file\n");
    return -1;
  }
  if (bytes.empty()) {
    OrchLog(3, "dl confgiure del.dl.tmr empty\n");
    return -1;
  }
  if (!DecodeTmr(bytes, r)) {
    OrchLog(3, "Can't read flag from del.dl.tmr file\n");
    return -1;
  }
  return 0;
}

struct Slot {
  int n;
  TmrRecord rec;
};

// Every parked slot, earliest due time first. A parked copy without a
// readable record counts as long overdue, so it is reported, not lost.
std::vector<Slot> ParkedSlots() {
  std::vector<Slot> out;
  for (int n = 1; n <= kSlots; n++) {
    if (!Exists(KtpPath(n)) && !Exists(TmrPath(n))) continue;
    Slot s{n, {}};
    if (ReadTmrConf(n, &s.rec) != 0) s.rec = TmrRecord{};
    out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const Slot &a, const Slot &b) { return a.rec.due < b.rec.due; });
  return out;
}

void RetryLater(Instance_s *inst) {
  // dl.conf is still in use: try again while agent runs; with agent down the
  // window check after its next start takes the slot.
  if (IsAgentRunning() == 0) TimerCreate(inst->name, kTimerDownloadDelay, kShortDelay * 1000, 0);
}

void DropSlot(int n) {
  if (unlink(gw::path(TmrPath(n)).c_str()) != 0 && errno != ENOENT)
    OrchLog(3, "cleaning timer conf failed\n");
  unlink(gw::path(KtpPath(n)).c_str());
}

// The window has passed (or the Download cannot run): a failed
// TransferComplete takes its place.
int ExpireSlot(Instance_s *inst, const Slot &s) {
  if (!DlEmpty()) {
    RetryLater(inst);
    return -1;
  }
  TransferComplete t;
  t.key = s.rec.key.substr(0, 32);
  t.fault_code = 9010;
  t.fault_string = "Download failed";
  t.start_time = 0;
  t.complete_time = GetCurrentTime();
  if (WriteTransferComplete(kDlConf, t) != 0) return -1;
  if (IsAgentRunning() == 0) PostToAgent("11");
  DropSlot(s.n);
  ASDStore();
  return 0;
}

// MakeRMTXStartDownload: the parked Download back in dl.conf and "10" to
// agent.
int StartParked(Instance_s *inst, const Slot &s) {
  if (!Exists(KtpPath(s.n))) return ExpireSlot(inst, s);
  if (!DlEmpty()) {
    RetryLater(inst);
    return -1;
  }
  if (IsAgentRunning() != 0) return -1;  // stays parked for the next start
  if (rename(gw::path(KtpPath(s.n)).c_str(), gw::path(kDlConf).c_str()) != 0) {
    OrchLog(3, "renamedlfile failed in timer\n");
    return -1;
  }
  PostToAgent("10");
  int r = 0;
  if (unlink(gw::path(TmrPath(s.n)).c_str()) != 0) {
    OrchLog(3, "cleaning timer conf failed\n");
    r = -1;
  }
  ASDStore();
  return r;
}

const char *TxGet(Instance_s *inst, const char *path) {
  if (!inst->transaction) return nullptr;
  for (TreeNode_s *c = inst->transaction->child; c; c = c->next)
    if (c->name && !std::strcmp(c->name, "settings")) return TreeGetKeyContent(c, path);
  return nullptr;
}

}  // namespace

int ConvertEventWordToIntCode(const char *text) {
  if (!text) return -1;
  if (!std::strcmp(text, "1 BOOT")) return 1;
  if (!std::strcmp(text, "0 BOOTSTRAP")) return 0;
  if (!std::strcmp(text, "4 VALUE CHANGE")) return 4;
  return -1;
}

const char *EventCodeText(int code) {
  switch (code) {
    case 0: return "0 BOOTSTRAP";
    case 1: return "1 BOOT";
    case 4: return "4 VALUE CHANGE";
    default: return nullptr;
  }
}

int ReadEventConf() {
  std::string bytes;
  if (!ReadWhole(gw::path(kEventConf), &bytes)) {
    OrchLog(3, "Can't open event conf file\n");
    return -1;
  }
  if (bytes.empty()) {
    OrchLog(3, "dl confgure event conf empty\n");
    return -1;
  }
  if (bytes.size() < 4) {
    OrchLog(3, "Can't read flag from del.dl.tmr file\n");
    return -1;
  }
  return GetBe32(bytes, 0);
}

int WriteEventConf(int code) {
  if (WriteInPlace(gw::path(kEventConf), Be32(code), 0644) != 0) {
    OrchLog(3, "Can't open or create event.conf file\n");
    return -1;
  }
  OrchLog(6, "Wrote event %d  into event.conf file\n\n", code);
  return 0;
}

std::string EncodeTmr(const TmrRecord &r) {
  std::string rec(kTmrSize, '\0');
  PutText(&rec, 0, 36, r.key);
  rec.replace(36, 4, Be32(r.due));
  return rec;
}

bool DecodeTmr(const std::string &bytes, TmrRecord *r) {
  if (bytes.size() < kTmrSize) return false;
  r->key = GetText(bytes, 0, 36);
  r->due = GetBe32(bytes, 36);
  return true;
}

std::string EncodeTransfer(const TransferComplete &t) {
  std::string rec(kTransferSize, '\0');
  PutText(&rec, 0, 33, t.key);
  rec.replace(36, 4, Be32(t.fault_code));
  PutText(&rec, 40, 257, t.fault_string);
  rec.replace(300, 4, Be32(t.start_time));
  rec.replace(304, 4, Be32(t.complete_time));
  return rec;
}

bool DecodeTransfer(const std::string &bytes, TransferComplete *t) {
  if (bytes.size() < kTransferSize) return false;
  t->key = GetText(bytes, 0, 33);
  t->fault_code = GetBe32(bytes, 36);
  t->fault_string = GetText(bytes, 40, 257);
  t->start_time = GetBe32(bytes, 300);
  t->complete_time = GetBe32(bytes, 304);
  return true;
}

bool DecodeDownload(const std::string &bytes, Download *d) {
  if (bytes.size() < kDownloadSize) return false;
  d->key = GetText(bytes, 0, 33);
  d->url = GetText(bytes, 98, 257);
  return true;
}

DlConf ParseDlConf(const std::string &bytes) {
  DlConf c;
  c.empty = bytes.empty();
  if (bytes.size() >= 4) {
    c.state = GetBe32(bytes, 0);
    c.record = bytes.substr(4);
  }
  return c;
}

bool ParseTr069Event(const std::string &line, std::string *key) {
  const std::string mark = "M Download";
  std::string l = line.substr(0, std::min<size_t>(line.size(), 48));
  l.resize(strnlen(l.c_str(), l.size()));
  size_t at = l.find(mark);
  if (at == std::string::npos) return false;
  size_t from = at + mark.size() + 1;
  *key = from < l.size() ? l.substr(from, 32) : "";
  return true;
}

int32_t FaultOfDlError(const std::string &line) {
  if (line.rfind("Download failed", 0) == 0) return 9010;
  if (line.rfind("Flash image failed", 0) == 0) return 9019;
  return 9002;
}

std::string HideUrlPassword(const std::string &url) {
  std::string before, pw, after;
  return gw::SplitPassword(url, &before, &pw, &after) ? before + "****" + after : url;
}

uint32_t WriteServerInfo(Instance_s *inst, void *response) {
  static const char *const kKeys[] = {
      "settings/ManagementServer/URL",
      "settings/ManagementServer/Username",
      "settings/ManagementServer/Password",
      "settings/ManagementServer/PeriodicInformEnable",
      "settings/ManagementServer/PeriodicInformInterval",
      "settings/ManagementServer/ConnectionRequestUsername",
      "settings/ManagementServer/ConnectionRequestPassword",
  };
  const std::string path = gw::path(kServerInfo);
  // Passwords inside: owner only, whatever an earlier file allowed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    if (fd >= 0) close(fd);
    std::printf("%s could not be accessed for writing\n", kServerInfo);
    return static_cast<uint32_t>(-1);
  }
  std::string text;
  for (const char *k : kKeys) {
    const char *v = TxGet(inst, k);
    if (!v) {
      close(fd);
      unlink(path.c_str());
      OrchLog(3, "Tag does not exist %s\n", k);
      return static_cast<uint32_t>(-1);
    }
    text += std::string(v) + "\n";
  }
  text += std::to_string(kCrPort) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  QueryAddToResponse(inst->name, static_cast<UIKeyList_s *>(response), "update_serverinfo", "");
  return 0;
}

uint32_t SetLoggerConf(const char *value) {
  const std::string path = gw::path(kLoggerConf);
  FILE *f = std::fopen(path.c_str(), "we");
  if (!f) {
    OrchLog(3, "error opening /var/asd/logger.conf\n");
    return 1;
  }
  if (!value || !*value) {
    OrchLog(7, "incoming value is null string for AGENTSYSLOGSERVERIP\n");
    std::fclose(f);
    return static_cast<uint32_t>(std::remove(path.c_str()));
  }
  std::fprintf(f, "4\n3\n30\n0\n%s", value);
  std::fclose(f);
  const char *const argv[] = {"nvs", "-o", "write", "-t", "asd", nullptr};
  if (ExecTimedArgv(__FILE__, __LINE__, argv) != 0) OrchLog(7, "error in calling nvs funcs\n");
  return 0;
}

uint32_t GetLoggerConf(Instance_s *inst, void *response) {
  auto *r = static_cast<UIKeyList_s *>(response);
  FILE *f = std::fopen(gw::path(kLoggerConf).c_str(), "re");
  if (!f) {
    OrchLog(3, "error opening /var/asd/logger.conf\n");
    QueryAddToResponse(inst->name, r, "SYSLOGSERVERIP", "");
    return 0;
  }
  char l1[25] = "", l2[25] = "", skip[64], l5[64] = "";
  bool ok = std::fgets(l1, sizeof l1, f) && std::fgets(l2, sizeof l2, f);
  if (ok && *l2) l2[std::strlen(l2) - 1] = '\0';
  if (!ok || std::strcmp(l2, "3") != 0) {
    QueryAddToResponse(inst->name, r, "SYSLOGSERVERIP", "");
  } else if (std::fgets(skip, sizeof skip, f) && std::fgets(skip, sizeof skip, f) && std::fgets(l5, sizeof l5, f) &&
             *l5) {
    QueryAddToResponse(inst->name, r, "SYSLOGSERVERIP", l5);
  }
  std::fclose(f);
  return 0;
}

int IpPingWriteResult(const void *data, uint32_t size) {
  const uint32_t kSize = 352;
  if (!data || size < kSize) return -1;
  if (WriteInPlace(gw::path(kPingResult), std::string(static_cast<const char *>(data), kSize), 0644) != 0) {
    OrchLog(3, "Can't open or create %s file\n", kPingResult);
    return -1;
  }
  OrchLog(6, "Wrote ip ping diagnostic result to  %s file\n\n", kPingResult);
  return 0;
}

int Opt125WriteFile(const void *data, uint32_t size) {
  const uint32_t kSize = 120;
  if (!data || size < kSize) return -1;
  int fd = open(gw::path(kOpt125).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  while (done < kSize) {
    ssize_t n = write(fd, p + done, kSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == kSize ? 0 : -1;
}

int CheckPendingDownload(bool want_cmd, std::vector<std::string> *cmd) {
  std::string line;
  if (FirstLine(kTr069Event, 48, &line)) {
    OrchLog(7, "\n FW UPGRADE EVENT STRING :  %s", line.c_str());
    int r = -1;
    std::string key;
    if (ParseTr069Event(line, &key)) {
      OrchLog(7, "\n FW UPGRADE COMMAND KEY :  %s", key.c_str());
      TransferComplete t;
      t.key = key;
      t.start_time = t.complete_time = GetCurrentTime();
      r = WriteTransferComplete(kDlConf, t);
    } else {
      OrchLog(3, "\n FW UPGRADE STRING NOT FOUND");
    }
    Unlink(kTr069Event);
    ASDStore();
    return r;
  }
  std::string bytes;
  if (!ReadWhole(gw::path(kDlConf), &bytes)) return -1;
  DlConf c = ParseDlConf(bytes);
  if (c.state < 0 && bytes.size() < 4) return -1;
  if (c.state == 0) {
    Download d;
    bool whole = DecodeDownload(c.record, &d);
    if (!want_cmd) {
      // A Download stored but never run (agent stopped before it, or it was
      // left from before a restart): reported as failed, not dropped, with
      // the text agent gives 9010 when it meets the same cut Download.
      TransferComplete t;
      t.key = whole ? d.key : GetText(c.record, 0, 33);
      t.fault_code = 9010;
      t.fault_string = "Download failure";
      t.complete_time = GetCurrentTime();
      int r = WriteTransferComplete(kDlConf, t);
      ASDStore();
      return r;
    }
    if (!whole) return -1;
    std::string before, pw, after;
    std::string url = gw::SplitPassword(d.url, &before, &pw, &after) ? before + ExecSecret(pw) + after : d.url;
    *cmd = {"tr069_upgrade", "/var/tmp/fw.bin", url};
    TransferComplete t;
    t.key = d.key;
    t.start_time = t.complete_time = GetCurrentTime();
    int r = WriteTransferComplete(kDlConf, t);
    ASDStore();
    return r;
  }
  if (c.state == 1) {
    TransferComplete t;
    if (!DecodeTransfer(c.record, &t)) return -1;
    if (t.start_time != t.complete_time) {
      ASDStore();
      return 0;
    }
    t.complete_time = GetCurrentTime();
    ReadDlError(&t);
    int r = WriteTransferComplete(kDlConf, t);
    ASDStore();
    return r;
  }
  ASDStore();
  return 0;
}

void UpgradeFinished(int status) {
  if (status == 0 || Exists(kDlError)) return;
  // The tool failed without saying why: its failure must not read as a
  // good upgrade at the next start of agent.
  std::string text = "Upgrade failed: tr069_upgrade ended with status " + std::to_string(status) + "\n";
  WriteInPlace(gw::path(kDlError), text, 0644);
  ASDStore();
}

namespace {

void ArmDownloadTimer(Instance_s *inst, int64_t seconds) {
  // A Download may be due weeks ahead, past what a millisecond period
  // holds: each arm waits a bounded time; the expiry arms the rest.
  const int64_t wait = std::min<int64_t>(std::max<int64_t>(seconds, 0), kMaxDownloadWait);
  TimerCreate(inst->name, kTimerDownloadDelay, static_cast<int32_t>(wait * 1000), 0);
}

}  // namespace

void DelayedDownloadArm(Instance_s *inst, const char *value) {
  const char *v = value ? value : "";
  OrchLog(7, "delayed download params->%s:\n", v);
  TmrRecord rec;
  rec.due = static_cast<int32_t>(std::strtol(v, nullptr, 10));
  const char *colon = std::strchr(v, ':');
  if (colon) {
    const char *end = std::strchr(colon + 1, ':');
    rec.key.assign(colon + 1, end ? static_cast<size_t>(end - colon - 1) : std::strlen(colon + 1));
  }
  if (rec.key.size() > 35) rec.key.resize(35);
  OrchLog(7, "delayed download params %d>%s:\n", rec.due, rec.key.c_str());
  int slot = 0;
  for (int n = 1; n <= kSlots && !slot; n++)
    if (!Exists(KtpPath(n)) && !Exists(TmrPath(n))) slot = n;
  if (!slot) {
    // No room to park it: the Download can never run.
    OrchLog(7, "renamedlfile failed\n");
    TransferComplete t;
    t.key = rec.key.substr(0, 32);
    t.fault_code = 9010;
    t.fault_string = "Download failed";
    t.complete_time = GetCurrentTime();
    if (WriteTransferComplete(kDlConf, t) == 0 && IsAgentRunning() == 0) PostToAgent("11");
    ASDStore();
    return;
  }
  if (WriteTmrConf(slot, rec) != 0) {
    OrchLog(7, "writetmrconf failed\n");
    return;
  }
  const std::string ktp = gw::path(KtpPath(slot));
  if (rename(gw::path(kDlConf).c_str(), ktp.c_str()) != 0) OrchLog(7, "renamedlfile failed\n");
  else chmod(ktp.c_str(), 0600);
  ASDStore();
  int64_t delay = static_cast<int64_t>(rec.due) - GetCurrentTime();
  if (delay < 10) delay = kShortDelay;
  OrchLog(7, "timer set with %lld\n", static_cast<long long>(delay));
  ArmDownloadTimer(inst, delay);
}

int DelayedDownloadTimer(Instance_s *inst) {
  const int64_t now = GetCurrentTime();
  int64_t next = -1;  // seconds until the nearest slot not yet due
  for (const Slot &s : ParkedSlots()) {
    // Due, within the short delay that an imminent due time is given.
    const int64_t left = static_cast<int64_t>(s.rec.due) - now;
    if (left >= 10) {
      if (next < 0 || left < next) next = left;
      continue;
    }
    int r = now > static_cast<int64_t>(s.rec.due) + kWindow ? ExpireSlot(inst, s) : StartParked(inst, s);
    if (r != 0) OrchLog(3, "Problem in starting firmware download from KTP to RMTX\n");
    return r;
  }
  // A capped wait ended before its slot was due: wait on.
  if (next > 0) ArmDownloadTimer(inst, next);
  return 0;
}

int DelayedDownloadWindowCheck(Instance_s *inst) {
  std::vector<Slot> slots = ParkedSlots();
  if (slots.empty()) {
    OrchLog(3, "Couldn't read tmrconf %s . There may not be delayed download\n", inst->name);
    return 0;
  }
  // Each slot not yet due gets one timer below: earlier ones (armed before
  // this start of agent) would otherwise pile up, one more per start.
  while (TimerDelete(inst->name, kTimerDownloadDelay) == 0) {
  }
  int result = 0;
  for (const Slot &s : slots) {
    const int64_t now = GetCurrentTime();
    OrchLog(6, "Download time is %d\n ", s.rec.due);
    OrchLog(6, "iCurrTime is  %lld\n ", static_cast<long long>(now));
    if (now > static_cast<int64_t>(s.rec.due) + kWindow) {
      if (ExpireSlot(inst, s) != 0) result = -1;
    } else if (now < s.rec.due) {
      ArmDownloadTimer(inst, s.rec.due - now);
    } else if (StartParked(inst, s) != 0) {
      OrchLog(3, "problem in starting download in starting rmtx client \n");
    }
  }
  return result;
}

void FactoryResetFiles(Instance_s *inst) {
  ASDErase();
  ExecTimedCommand(__FILE__, __LINE__, "rm -f %s/*", gw::shell_quote(gw::path("/var/asd")).c_str());
  WriteInPlace(gw::path(kFrConf), Be32(1), 0644);
  if (WriteEventConf(0) != 0) {
    if (inst->transaction)
      for (TreeNode_s *c = inst->transaction->child; c; c = c->next)
        if (c->name && !std::strcmp(c->name, "settings")) TreeSetKeyContent(c, "settings/Events/Event", "0 BOOTSTRAP");
    OrchLog(3, "Couldnt write to event.conf file in acs url change \n");
  }
  ASDStore();
  if (ConfigErase() < 0) OrchLog(3, "Couldn't write default config\n");
}

}  // namespace tr069

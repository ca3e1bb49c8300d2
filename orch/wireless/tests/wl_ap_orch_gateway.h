// orch-probe in a namespace box with access-point instances, the emulated
// radio loaded, and the probe standing in for the wireless core and the
// bridge manager: requests, recorded and tapped events, the log, orch's
// command trace, and the process controller (the stand-in, or the test
// itself bound to its endpoint).
#ifndef WL_AP_ORCH_GATEWAY_H
#define WL_AP_ORCH_GATEWAY_H

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "bootenv_ioctl.h"
#include "flash_dev.h"
#include "gw/testtime.h"
#include "msgclient.h"
#include "nsbox.h"
#include "orch_fixture.h"
#include "pcmsg.h"

namespace wlaptest {

inline std::string Hex(const void *data, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(two, sizeof two, "%02x", static_cast<const unsigned char *>(data)[i]);
    out += two;
  }
  return out;
}
template <class T> std::string Hex(const T &rec) { return Hex(&rec, sizeof rec); }

// One access point's element.
inline std::string Ap(int n, const std::string &settings) {
  std::string name = "wireless_ap-" + std::to_string(n);
  return "<" + name + ">" + (n == 0 ? "<log><level>debug</level></log>" : "") + "<settings>" + settings +
         "</settings></" + name + ">";
}

// A process-controller record the test received in the controller's place.
struct PcRecord {
  uint32_t command;
  std::string instance, process;
};

class Gateway {
 public:
  // aps: the wireless_ap-N elements; pc: "real" starts the stand-in
  // controller, "fake" binds its endpoint in the test, anything else none.
  Gateway(const std::string &aps, const std::string &pc) {
    if (!root_.Made()) return;
    std::ofstream(root_.Root() + "/etc/config.xml")
        << "<?xml version=\"1.0\"?>\n<config><logger><logger-0><log><level>debug</level></log><settings>"
           "<count>3000</count></settings></logger-0></logger><wireless_ap>"
        << aps << "</wireless_ap></config>\n";
    if (Run({"insmod", "/lib/modules/wireless/wl.ko"}).status != 0) return;
    if (pc == "real" && !root_.StartPc()) return;
    if (pc == "fake" && CommOpen(&pc_fd_, PC_ENDPOINT) != COMM_OK) return;
    // The authenticator timers run three times faster than real seconds
    // (less on a machine that asks for longer test waits), so a test still
    // sees a timer pending right after the event that armed it.
    int scale = static_cast<int>(3 / gw::TimeScale());
    setenv("ORCH_TIMER_SCALE", std::to_string(scale < 1 ? 1 : scale).c_str(), 1);
    ready_ = root_.Start(ORCH_PROBE_BIN);
  }
  ~Gateway() {
    root_.Stop();
    if (pc_fd_ >= 0) CommClose(pc_fd_, PC_ENDPOINT);
  }
  bool ready() const { return ready_; }
  const std::string &Root() const { return root_.Root(); }
  std::string Read(const std::string &rel) const { return root_.Read(rel); }
  gw::NsResult Run(const std::vector<std::string> &argv) { return root_.Box().Run(argv); }
  std::string Sh(const std::string &line) { return Run({"sh", "-c", line}).out; }

  // Sets a boot variable in the emulated driver and saves the environment.
  static bool SetBootVar(const char *name, const char *value) {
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

  Answer Req(const std::vector<Item> &items) { return c_.Request(items, gw::Scaled(30000)); }
  int Cmd(const std::string &key, const std::string &value = "") { return Req({C(key, value)}).status; }
  int Send(const std::string &words) { return Cmd("probe-0:send", words); }
  // An event of the core (or another generator) to an instance.
  int Core(const char *type, int ap, const std::string &data = "", const char *from = "wireless_core-0") {
    std::string words = std::string("type=") + type + " from=" + from;
    if (ap >= 0) words += " to=wireless_ap-" + std::to_string(ap);
    if (!data.empty()) words += " data=" + data;
    return Send(words);
  }
  void Subscribe(const char *type) { Cmd("probe-0:subscribe", std::string("type=") + type); }

  std::vector<std::string> Recorded(const std::string &what) {
    std::vector<std::string> got;
    for (auto &kv : Req({Q("probe-0:" + what)}).items) got.push_back(kv.second);
    return got;
  }
  // Waits until the events queued so far (and those they caused) are
  // handled: a marker of the lowest priority has reached the probe.
  void Settle() {
    Send("type=EVT_ROUTE_ENTRY prio=0 from=mark-" + std::to_string(marks_) + " to=probe-0");
    std::string want = "generator=mark-" + std::to_string(marks_++);
    gw::WaitUntil(
        [&] {
          for (auto &e : Recorded("events"))
            if (e.find(want) != std::string::npos) return true;
          return false;
        },
        30000, 20);
  }
  // Recorded broadcasts and tapped directed events since the last call,
  // "<type> <generator> <destination> <data>", markers left out.
  std::vector<std::string> Events() {
    Settle();
    std::vector<std::string> out;
    for (const char *what : {"events", "tap"})
      for (auto &e : Recorded(what)) {
        if (e.find("generator=mark-") != std::string::npos) continue;
        out.push_back(Field(e, "type") + " " + Field(e, "generator") + " " + Field(e, "destination") + " " +
                      Field(e, "data"));
      }
    Cmd("probe-0:clear");
    return out;
  }
  static std::string Field(const std::string &e, const std::string &name) {
    size_t at = e.find(name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    size_t end = e.find(' ', at);
    return e.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string Log() {
    std::string all;
    for (auto &kv : Req({Q("logger-0:getlog", "3000")}).items) all += kv.second + "\n";
    return all;
  }
  size_t LogCount(const std::string &text) {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }
  // The command lines orch ran, in order, from its trace.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    std::string text = root_.Out();
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      size_t arrow = line.rfind(" <<--- ");
      size_t head = line.find(": ");
      if (arrow == std::string::npos || head == std::string::npos || head > arrow) continue;
      if (line.find("time_longest:") != std::string::npos) continue;
      out.push_back(line.substr(head + 2, arrow - head - 2));
    }
    return out;
  }
  // Pending timers "<owner> <id> <period>".
  std::vector<std::string> Timers() {
    std::vector<std::string> out;
    std::string owner, id;
    for (auto &kv : Req({Q("tmrmgr-0:list")}).items) {
      const std::string &k = kv.first;
      if (k.find(".module_id") != std::string::npos) owner = kv.second;
      if (k.find(".timer_id") != std::string::npos) id = kv.second;
      if (k.find(".period") != std::string::npos) out.push_back(owner + " " + id + " " + kv.second);
    }
    return out;
  }
  bool HasTimer(const std::string &owner, int id) {
    for (auto &t : Timers())
      if (t.rfind(owner + " " + std::to_string(id) + " ", 0) == 0) return true;
    return false;
  }
  bool HasTimerPeriod(const std::string &owner, int id, int period) {
    auto t = Timers();
    return std::count(t.begin(), t.end(), owner + " " + std::to_string(id) + " " + std::to_string(period)) > 0;
  }

  // Records the controller got (real: its journal "start" lines of hostapd
  // and "stop" records; fake: what reached the test).
  std::vector<PcRecord> PcRecords() {
    while (pc_fd_ >= 0) {
      struct pollfd p = {pc_fd_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      CommPacket_s pkt;
      if (CommRecvPacket(pc_fd_, &pkt) != COMM_OK) break;
      if (pkt.kind == COMM_KIND_PCMSG && pkt.pcmsg)
        fake_.push_back({gw_get_be32(pkt.pcmsg->command), pkt.pcmsg->instance, pkt.pcmsg->process});
      CommFreePacket(&pkt);
    }
    return fake_;
  }
  size_t Starts(const std::string &inst) {
    size_t n = 0;
    for (auto &r : PcRecords()) n += r.command == PC_CMD_START && r.instance == inst && r.process == "hostapd";
    return n;
  }
  // hostapd starts of an instance in the stand-in controller's journal.
  size_t JournalStarts(const std::string &inst) {
    std::string log = Read("/var/log/pc.log"), want = "\tstart\t" + inst + "\thostapd\t";
    size_t n = 0;
    for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) n++;
    return n;
  }
  // A report as the controller sends it (fake controller only).
  bool Report(const std::string &inst, const char *process, const char *key, const char *value) {
    PCMsg_s msg;
    std::memset(&msg, 0, sizeof msg);
    std::snprintf(msg.instance, sizeof msg.instance, "%s", inst.c_str());
    std::snprintf(msg.process, sizeof msg.process, "%s", process);
    gw_put_be32(msg.command, PC_CMD_REPORT);
    std::snprintf(msg.u.report.key, sizeof msg.u.report.key, "%s", key);
    std::snprintf(msg.u.report.value, sizeof msg.u.report.value, "%s", value);
    CommPacket_s p;
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.source, sizeof p.source, PC_ENDPOINT);
    std::snprintf(p.destination, sizeof p.destination, "devmgr");
    p.kind = COMM_KIND_PCMSG;
    p.pcmsg = &msg;
    return CommSendPacket(pc_fd_, &p) == COMM_OK;
  }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  bool ready_ = false;
  int marks_ = 0;
  int pc_fd_ = -1;
  std::vector<PcRecord> fake_;
};

}  // namespace wlaptest

#endif

// orch-probe in a namespace box with the emulated radio, for the black-box
// tests of the wireless managers: one device root for the whole test
// program, orch restarted per case with its own configuration and boot
// variables, the timer clock sped up, events injected and recorded with the
// probe, the log file and orch's command trace read back.
#ifndef ORCH_WIRELESS_TESTS_WL_CORE_GATEWAY_H
#define ORCH_WIRELESS_TESTS_WL_CORE_GATEWAY_H

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bootenv_ioctl.h"
#include "calllog.h"
#include "flash_dev.h"
#include "gw/testtime.h"
#include "netpayload.h"
#include "nvs.h"
#include "orch_fixture.h"
#include "timer.h"
#include "wireless_records.h"
#include "orch_trace.h"

namespace wltest {

// The timer clock of orch-probe runs this many times faster than real time
// (less on a machine that asks for longer test waits, so that a test still
// sees a timer pending right after the event that armed it).
inline int TimerScale() {
  int scale = static_cast<int>(10 / gw::TimeScale());
  return scale < 1 ? 1 : scale;
}

using orchtest::Hex;

inline IfaceInfo_s Iface(const char *name) {
  IfaceInfo_s f;
  std::memset(&f, 0, sizeof f);
  std::snprintf(f.ifname, sizeof f.ifname, "%s", name);
  return f;
}

// round: the registration request answered (0: a report of the child's own).
inline std::string ChildHex(const char *ifname, uint32_t kind, uint32_t state, uint32_t round = 0) {
  WirelessChildInfo_s c;
  std::memset(&c, 0, sizeof c);
  std::snprintf(c.ifname, sizeof c.ifname, "%s", ifname);
  c.kind = kind;
  c.if_state = state;
  c.round = round;
  return Hex(c);
}

// Replaces the first occurrence of from in text by to.
inline std::string Edit(std::string text, const std::string &from, const std::string &to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class Gateway {
 public:
  Gateway() : root_(true) {}
  // With peer namespaces of the box, by name.
  explicit Gateway(const std::vector<std::string> &peers) : root_(true, "TESTPROD", false, peers) {}
  // The timer scale of the next Boot.
  int timer_scale = TimerScale();
  bool Made() const { return root_.Made(); }
  OrchRoot &root() { return root_; }
  gw::NsBox &box() { return root_.Box(); }
  std::string Path(const std::string &rel) const { return root_.Root() + rel; }
  std::string Read(const std::string &rel) const { return root_.Read(rel); }

  // The factory element of a manager in /etc/config.xml.
  std::string Factory(const std::string &manager) {
    if (factory_.empty()) factory_ = root_.Read("/etc/config.xml");
    size_t from = factory_.find("<" + manager + ">"), to = factory_.find("</" + manager + ">");
    if (from == std::string::npos || to == std::string::npos) return "";
    return factory_.substr(from, to + manager.size() + 3 - from);
  }

  // Stops orch, clears what the last run left (interfaces, files, logs),
  // sets the boot variables (an empty value removes one), writes the
  // configuration (logger at debug into /var/log/messages, then config)
  // and starts orch-probe.
  // files: device paths written before the start (radio failure switches).
  bool Boot(const std::string &config, const std::map<std::string, std::string> &boot = {},
            const std::map<std::string, std::string> &files = {}, const std::string &subscribe = "") {
    root_.Stop();
    box().Run({"sh", "-c",
               "for i in wl0.3 wl0.2 wl0.1 wl0; do ip link del $i 2>/dev/null; done; "
               "rm -rf \"$GW_ROOT\"/var/wlan.conf \"$GW_ROOT\"/var/log/*.calls \"$GW_ROOT\"/var/log/*.ctrl "
               "\"$GW_ROOT\"/var/log/messages* \"$GW_ROOT\"/var/asd/wl_auto_channel \"$GW_ROOT\"/var/run/wl_fail "
               "\"$GW_ROOT\"/var/hostapd.conf.* \"$GW_ROOT\"/var/wlradio/uuid.bin; ledctl release wps >/dev/null"});
    for (auto &kv : boot)
      if (!SetBootVar(kv.first.c_str(), kv.second.c_str())) return false;
    std::string logger =
        "<logger><logger-0><log><level>debug</level></log><settings><count>10</count><output>"
        "<fileSystem><enable>1</enable><path>/var/log/messages</path><sizeinbytes>50000000</sizeinbytes>"
        "</fileSystem><syslog><enable>0</enable><serverIP></serverIP><serverPort>514</serverPort></syslog>"
        "<console><enable>0</enable><device>/dev/console</device></console></output><input>"
        "<syslogServer><enable>0</enable><level>info</level></syslogServer>"
        "<kernelLog><enable>0</enable><level>warning</level></kernelLog></input></settings></logger-0></logger>";
    std::ofstream(Path("/etc/config.xml")) << "<?xml version=\"1.0\"?>\n<config>" << logger << config
                                           << "</config>\n";
    for (auto &kv : files) std::ofstream(Path(kv.first)) << kv.second;
    setenv(ORCH_TIMER_SCALE_ENV, std::to_string(timer_scale).c_str(), 1);
    setenv("ORCH_PROBE_SUBSCRIBE", subscribe.c_str(), 1);
    marks_ = 0;
    kept_.clear();
    return root_.Start(ORCH_PROBE_BIN);
  }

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
  // An event in a child's name to the core.
  int FromChild(const char *type, const char *child, const std::string &hex = "") {
    return Send(std::string("type=") + type + " prio=1 from=" + child + " to=wireless_core-0" +
                (hex.empty() ? "" : " data=" + hex));
  }
  int Timer(const char *owner, uint32_t id) {
    return Send(std::string("type=EVT_TIMER_EXPIRED prio=1 from=tmrmgr-0 to=") + owner + " data=" + Hex(id));
  }
  std::vector<std::string> Recorded(const std::string &what) {
    std::vector<std::string> got;
    for (size_t first = 0;;) {
      Answer a = Req({Q("probe-0:" + what, std::to_string(first))});
      if (a.items.empty()) break;
      for (auto &kv : a.items) got.push_back(kv.second);
      first += a.items.size();
      if (a.status == 0) break;
    }
    return got;
  }
  // Every event queued so far (and those it caused) is handled once a
  // marker of the lowest priority has reached the probe.
  void Settle() {
    std::string mark = "mark-" + std::to_string(marks_++);
    Send("type=EVT_ROUTE_ENTRY prio=0 from=" + mark + " to=probe-0");
    gw::WaitUntil(
        [&] {
          for (auto &e : Recorded("events"))
            if (e.find("generator=" + mark + " ") != std::string::npos) return true;
          return false;
        },
        30000, 20);
  }
  // Directed events to instances that do not exist since the last call,
  // as "<type> <generator>><destination> <data hex>".
  std::vector<std::string> Tap() {
    Settle();
    std::vector<std::string> out;
    for (auto &e : Recorded("tap")) out.push_back(Short(e));
    KeepEvents();
    Cmd("probe-0:clear");
    return out;
  }
  // What Tap() would answer now, cleared nothing: a wait on events that a
  // timer sends reads this, as a clear between Tap()'s read and its clear
  // would lose what came in between.
  std::vector<std::string> PeekTap() {
    std::vector<std::string> out;
    for (auto &e : Recorded("tap")) out.push_back(Short(e));
    return out;
  }
  // The probe's own deliveries since the last call, markers left out.
  std::vector<std::string> Events() {
    Settle();
    KeepEvents();
    Cmd("probe-0:clear");
    std::vector<std::string> out;
    out.swap(kept_);
    return out;
  }
  // The probe's deliveries are kept when a Tap() clears the probe.
  void KeepEvents() {
    for (auto &e : Recorded("events"))
      if (e.find("generator=mark-") == std::string::npos) kept_.push_back(Short(e));
  }
  static std::string Short(const std::string &rec) {
    auto field = [&](const char *name) {
      std::string key = std::string(name) + "=";
      size_t at = rec.find(key);
      if (at == std::string::npos) return std::string();
      at += key.size();
      size_t end = rec.find(' ', at);
      return rec.substr(at, end == std::string::npos ? std::string::npos : end - at);
    };
    std::string data = field("data");
    return field("type") + " " + field("generator") + ">" + field("destination") + (data.empty() ? "" : " " + data);
  }
  std::string Log() const { return root_.Read("/var/log/messages-01.log") + root_.Read("/var/log/messages-02.log"); }
  bool LogHas(const std::string &text, int ms = 20000) {
    return gw::WaitUntil([&] { return Log().find(text) != std::string::npos; }, ms, 20);
  }
  size_t LogCount(const std::string &text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }
  std::string Out() const { return root_.Out(); }
  bool OutHas(const std::string &text, int ms = 20000) {
    return gw::WaitUntil([&] { return Out().find(text) != std::string::npos; }, ms, 20);
  }
  // Argument vectors a stand-in logged, joined by blanks.
  std::vector<std::string> Calls(const std::string &tool) const {
    std::vector<std::string> out;
    for (auto &c : gw::ParseCallLog(root_.Read("/var/log/" + tool + ".calls"))) {
      std::string line;
      for (auto &a : c.argv) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }
  // The command lines orch ran, in order, from its trace.
  std::vector<std::string> Commands() const { return orchtest::Commands(root_.Out()); }
  size_t Count(const std::string &command) const {
    size_t n = 0;
    for (auto &c : Commands()) n += c.find(command) == 0;
    return n;
  }
  // Seconds left of the first timer with this id (any owner); -1 none.
  int TimerLeftSecs(uint32_t id) {
    Answer a = Req({Q("tmrmgr-0:list", std::to_string(id))});
    for (auto &kv : a.items)
      if (kv.first.find(".left") != std::string::npos) return std::atoi(kv.second.c_str());
    return -1;
  }
  // Holds or lets go the WPS button of the emulated board.
  int Button(bool pressed) { return box().Run({"ledctl", pressed ? "press" : "release", "wps"}).status; }
  // Expiries so far of the first timer with this id; -1 none.
  int Ticks(uint32_t id) {
    Answer a = Req({Q("tmrmgr-0:list")});
    std::string n;
    for (auto &kv : a.items) {
      size_t dot = kv.first.rfind('.');
      if (dot == std::string::npos) continue;
      std::string field = kv.first.substr(dot + 1), timer = kv.first.substr(0, dot);
      if (field == "timer_id" && n.empty() && kv.second == std::to_string(id)) n = timer;
      if (field == "tick_count" && !n.empty() && timer == n) return std::atoi(kv.second.c_str());
    }
    return -1;
  }
  bool Up(const std::string &ifname) {
    gw::NsResult r = box().Run({"ip", "-o", "link", "show", ifname});
    return r.status == 0 && r.out.find(",UP") != std::string::npos;
  }

 private:
  OrchRoot root_;
  Client c_{"cli"};
  std::string factory_;
  int marks_ = 0;
  std::vector<std::string> kept_;
};

}  // namespace wltest

#endif

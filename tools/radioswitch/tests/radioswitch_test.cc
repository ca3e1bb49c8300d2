// radioswitch with a fake Wi-Fi button file and fake get_config/set_config
// scripts on PATH that keep the radio setting in a file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <chrono>
#include <signal.h>

#include "toolrun.h"
#include "wlstatus.h"
#include "gw/testkill.h"

namespace {

struct Root {
  toolrun::TempDir tmp;
  std::string dir = tmp.path;
  Root() {
    for (const char *d : {"/var", "/var/tmp", "/proc", "/proc/driver", "/fakebin"})
      mkdir((dir + d).c_str(), 0755);
    // The fakes: get_config prints a header line and the stored value;
    // set_config logs its arguments and stores the value.
    Script("get_config", "echo \"$1:$2\"\ncat \"$STATE\"\n");
    Script("set_config", "echo \"$*\" >> \"$LOG\"\necho \"$3\" > \"$STATE\"\n");
  }
  void Script(const std::string &name, const std::string &body) {
    std::string p = dir + "/fakebin/" + name;
    WriteFile(p, "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
  }
  std::vector<std::string> Env() const {
    return {"GW_ROOT=" + dir, "PATH=" + dir + "/fakebin:" + getenv("PATH"), "STATE=" + dir + "/state",
            "LOG=" + dir + "/set.log"};
  }
  void Button(const char *v) const { WriteFile(dir + "/proc/driver/wlanbutton", v); }
};

}  // namespace

// Four radios side by side: one held long (one toggle 1 -> 0, however
// long), one held for two polls only (nothing), one switched on (the button
// is not read for 10 seconds after switching on), one whose status cannot
// be read (three attempts, then no change; slow commands recorded).
TEST(Radioswitch, PressesAndUnreadableStatus) {
  Root lng, brief, on, unread;
  WriteFile(lng.dir + "/state", "1\n");
  WriteFile(on.dir + "/state", "0\n");
  WriteFile(brief.dir + "/state", "0\n");
  WriteFile(unread.dir + "/state", "");  // get_config's header line only
  // The first attempt takes the longest, the second over a second: not the
  // longest, yet recorded for taking a second or more; the third is quick.
  const std::string first = std::to_string(1.05 + gw::TimeScale());
  unread.Script("get_config",
                "n=$(cat \"$STATE.n\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$STATE.n\"\n"
                "case $n in 1) sleep " + first + ";; 2) sleep 1.05;; esac\necho \"$1:$2\"\ncat \"$STATE\"\n");
  for (Root *r : {&lng, &brief, &on, &unread}) r->Button("1");
  toolrun::ReadCounter lng_polls(lng.dir + "/proc/driver/wlanbutton"), brief_polls(brief.dir + "/proc/driver/wlanbutton"),
      on_polls(on.dir + "/proc/driver/wlanbutton");
  ASSERT_TRUE(lng_polls.ok() && brief_polls.ok() && on_polls.ok());
  toolrun::Bg a({Bin("radioswitch")}, lng.dir + "/out", lng.dir + "/out", lng.Env());
  toolrun::Bg b({Bin("radioswitch")}, brief.dir + "/out", brief.dir + "/out", brief.Env());
  toolrun::Bg c({Bin("radioswitch")}, unread.dir + "/out", unread.dir + "/out", unread.Env());

  // b: released between its second and third poll, then two more polls.
  ASSERT_EQ(brief_polls.WaitFor(2, 10000), 2);
  gw::SignalChild(b.pid, SIGSTOP);
  brief.Button("0");
  gw::SignalChild(b.pid, SIGCONT);
  EXPECT_EQ(brief_polls.WaitFor(4, 10000), 4);
  b.Stop();
  EXPECT_EQ(ReadFile(brief.dir + "/set.log"), "");
  EXPECT_EQ(b.Output().find("Button/Switch Event"), std::string::npos);

  // a: toggled once, and still once after four more held polls (counted
  // while d runs).
  ASSERT_TRUE(toolrun::WaitFor([&] { return !ReadFile(lng.dir + "/set.log").empty(); }, 10000));
  const int lng_seen = lng_polls.Count();

  // d, started now so its times are seen as they come: switched on, then
  // the button is not read for ten seconds, though held.
  toolrun::Bg d({Bin("radioswitch")}, on.dir + "/out", on.dir + "/out", on.Env());
  ASSERT_TRUE(toolrun::WaitFor([&] { return !ReadFile(on.dir + "/set.log").empty(); }, 10000, 10));
  const auto on_at = std::chrono::steady_clock::now();
  const int on_seen = on_polls.Count();
  EXPECT_EQ(on_polls.WaitFor(on_seen + 1, 20000), on_seen + 1);
  EXPECT_GE(std::chrono::steady_clock::now() - on_at, std::chrono::seconds(9));
  d.Stop();
  EXPECT_EQ(ReadFile(on.dir + "/set.log"), "wireless_core-0 enabled 1\n");

  EXPECT_GE(lng_polls.WaitFor(lng_seen + 4, 10000), lng_seen + 4);
  a.Stop();
  EXPECT_EQ(ReadFile(lng.dir + "/set.log"), "wireless_core-0 enabled 0\n");
  EXPECT_EQ(ReadFile(lng.dir + "/state"), "0\n");
  std::string out = a.Output();
  EXPECT_NE(out.find("Current status:[1]\nSetting status to:[0]\n"), std::string::npos) << out;
  EXPECT_NE(out.find(": get_config wireless_core-0 enabled > '" + lng.dir +
                     "/var/tmp/wlradio1status.tmp' <<--- "),
            std::string::npos)
      << out;
  // The first command is the longest so far and is recorded.
  EXPECT_NE(ReadFile(lng.dir + "/var/exec_cmd.times").find(" 'get_config wireless_core-0 enabled > "),
            std::string::npos);

  ASSERT_TRUE(toolrun::WaitFor(
      [&] { return c.Output().find("Reach fail iteration, stop getting wireless status!") != std::string::npos; },
      20000));
  c.Stop();
  out = c.Output();
  size_t n = 0;
  for (size_t p = 0; (p = out.find("Couldnt read ", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(n, 3u) << out;
  EXPECT_EQ(ReadFile(unread.dir + "/set.log"), "");
  // The longest first attempt and the slow second one at least: on a
  // loaded machine the third may take longer still and be recorded too.
  std::string times = ReadFile(unread.dir + "/var/exec_cmd.times");
  EXPECT_GE(std::count(times.begin(), times.end(), '\n'), 2) << times;
  EXPECT_EQ(out.find("time_longest:"), out.rfind("time_longest:")) << out;
}

TEST(Radioswitch, StatusFileForms) {
  struct Case {
    const char *text;
    int result, value;
  } cases[] = {
      {"wireless_core-0:enabled\n1\n", 0, 1}, {"h\n0", 0, 0},        {"h\r\nvalue 1\r\n", 0, 1},
      {"only one line\n", -2, -1},           {"", -2, -1},           {"h\n2\n", -3, -1},
      {"h\n\n", -3, -1},
  };
  for (const Case &c : cases) {
    FILE *f = fmemopen(const_cast<char *>(c.text), strlen(c.text) ? strlen(c.text) : 1, "r");
    ASSERT_NE(f, nullptr);
    if (!*c.text) fgetc(f);  // an empty stream
    int v = -1;
    EXPECT_EQ(getWlStatusFrom(f, "status", &v), c.result) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    fclose(f);
  }
  int v;
  EXPECT_EQ(getWlStatus(&v, "/nonexistent/status"), -1);
}

// radioswitch with a fake Wi-Fi button file and fake get_config/set_config
// scripts on PATH that keep the radio setting in a file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "daemon_proc.h"
#include "testroot.h"
#include "wlstatus.h"

namespace {

struct Root {
  std::string dir;
  Root() {
    char t[] = "/tmp/rswitchXXXXXX";
    if (mkdtemp(t)) dir = t;
    for (const char *d : {"/var", "/var/tmp", "/proc", "/proc/driver", "/fakebin"})
      mkdir((dir + d).c_str(), 0755);
    // The fakes: get_config prints a header line and the stored value;
    // set_config logs its arguments and stores the value.
    Script("get_config", "echo \"$1:$2\"\ncat \"$STATE\"\n");
    Script("set_config", "echo \"$*\" >> \"$LOG\"\necho \"$3\" > \"$STATE\"\n");
  }
  ~Root() { RunProg({"rm", "-rf", "--", dir}); }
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

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// Two radios side by side: one held long (one toggle 1 -> 0, however long),
// one held for two polls only (nothing).
TEST(Radioswitch, LongPressTogglesOnceShortPressNothing) {
  Root lng, brief;
  WriteFile(lng.dir + "/state", "1\n");
  WriteFile(brief.dir + "/state", "0\n");
  lng.Button("1");
  brief.Button("1");
  DaemonProc a({Bin("radioswitch")}, lng.Env(), lng.dir + "/out");
  DaemonProc b({Bin("radioswitch")}, brief.Env(), brief.dir + "/out");
  Sleep(1500);  // b: polls at 0 and 1 pressed
  brief.Button("0");
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(lng.dir + "/set.log").empty(); }, 4000));
  Sleep(2200);  // still held: no second toggle
  a.Stop();
  b.Stop();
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
  EXPECT_EQ(ReadFile(brief.dir + "/set.log"), "");
  EXPECT_EQ(b.Output().find("Button/Switch Event"), std::string::npos);
}

// A status that cannot be read three times leaves the radio alone.
TEST(Radioswitch, UnreadableStatusGivesUpAfterThreeAttempts) {
  Root r;
  WriteFile(r.dir + "/state", "");  // get_config's header line only
  r.Button("1");
  DaemonProc a({Bin("radioswitch")}, r.Env(), r.dir + "/out");
  ASSERT_TRUE(WaitFor(
      [&] { return a.Output().find("Reach fail iteration, stop getting wireless status!") != std::string::npos; },
      7000));
  a.Stop();
  std::string out = a.Output();
  size_t n = 0;
  for (size_t p = 0; (p = out.find("Couldnt read ", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(n, 3u) << out;
  EXPECT_EQ(ReadFile(r.dir + "/set.log"), "");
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

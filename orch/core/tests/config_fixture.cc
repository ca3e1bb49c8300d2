/*
 * Puts a test's own factory files into a device root shared by the cases of a program, and polls
 * orch until expected answers show up. SharedConfigRoot gets the root from SharedFactoryRoot and
 * then replaces the two files under /etc, so orch has to be started after that call to load them.
 * The polling helpers return what they have when time runs out and leave the failure to the
 * caller's comparison.
 */
#include "config_fixture.h"

#include "gw/testtime.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

// Covers the cases of noti: "1" on enabled and the ports, "0" on name, none on plain, and "1" on a
// leaf without text. Tests also count on the lengths of "first", "info" and "p".
const char kTestConfig[] =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    "  <cfgtest>\n"
    "    <cfgtest-0>\n"
    "      <log><level>info</level></log>\n"
    "      <settings>\n"
    "        <enabled noti=\"1\">1</enabled>\n"
    "        <name noti=\"0\">first</name>\n"
    "        <plain>p</plain>\n"
    "        <blank noti=\"1\"/>\n"
    "        <rules><rule id=\"1\"><port noti=\"1\">80</port></rule><rule id=\"2\"><port noti=\"1\">443</port></rule></rules>\n"
    "      </settings>\n"
    "    </cfgtest-0>\n"
    "  </cfgtest>\n"
    "  <long_probe_manager/>\n"
    "</config>\n";

const char kTestDefaults[] =
    "<?xml version=\"1.0\"?>\n"
    "<defaults>\n"
    "  <cfgtest><log><level>info</level></log><settings><enabled noti=\"1\">0</enabled><name>new</name></settings></cfgtest>\n"
    "  <long_probe_manager><settings><enabled>0</enabled></settings></long_probe_manager>\n"
    "</defaults>\n";

ConfigRoot::ConfigRoot(const std::string &config, const std::string &defaults) { Files(config, defaults); }

void ConfigRoot::Files(const std::string &config, const std::string &defaults) const {
  // The root made by mkroot has erased flash; the files are the test's own.
  unlink((Root() + "/etc/config.xml").c_str());
  unlink((Root() + "/etc/defaults.xml").c_str());
  if (!config.empty()) Write("/etc/config.xml", config);
  if (!defaults.empty()) Write("/etc/defaults.xml", defaults);
}

namespace {
// Null until the first case asks for a root; later cases get the same object.
std::unique_ptr<ConfigRoot> g_shared;
}

ConfigRoot &SharedFactoryRoot() {
  if (!g_shared) {
    g_shared = std::make_unique<ConfigRoot>(ConfigRoot::Factory{});
    g_shared->Keep();
  } else {
    g_shared->Restore();
  }
  return *g_shared;
}

ConfigRoot &SharedConfigRoot(const std::string &config, const std::string &defaults) {
  ConfigRoot &root = SharedFactoryRoot();
  root.Files(config, defaults);
  return root;
}

// rel starts with a slash, as it is appended to Root(). The temporary stream closes at the end of
// the statement, so the file is complete on return.
void ConfigRoot::Write(const std::string &rel, const std::string &text) const {
  std::ofstream(Root() + rel, std::ios::binary) << text;
}

std::vector<std::string> Lines(const Answer &a) {
  std::vector<std::string> v;
  for (const auto &kv : a.items) v.push_back(kv.first + "=" + kv.second);
  return v;
}

// The query empties the watcher's list, so values are gathered over the rounds and a later call
// sees only newer events. With want 0 the first round returns, with whatever came.
std::vector<std::string> Seen(Client &c, size_t want, int ms) {
  std::vector<std::string> got;
  // Expecting nothing: give events that should not come the time to come.
  if (want == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gw::Scaled(ms));
  for (;;) {
    for (const auto &kv : c.Request({Q("cfgwatch-0:seen")}).items) got.push_back(kv.second);
    if (got.size() >= want || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Sends all items again each round, so they must bear repeating; only the last answer is kept.
std::vector<std::string> AnswerUntil(Client &c, const std::vector<Item> &items,
                                     const std::vector<std::string> &want, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(gw::Scaled(ms));
  for (;;) {
    std::vector<std::string> got = Lines(c.Request(items));
    if (got == want || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

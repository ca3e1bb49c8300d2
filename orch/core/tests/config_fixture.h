// A device root for the configuration tests: orch's root (orch_fixture.h,
// with emulated flash) and the test's own factory files.
#ifndef CONFIG_FIXTURE_H
#define CONFIG_FIXTURE_H

#include <string>
#include <vector>

#include "orch_fixture.h"

// Factory configuration with a cfgtest-0 instance and defaults for the test
// managers.
extern const char kTestConfig[];
extern const char kTestDefaults[];

class ConfigRoot : public OrchRoot {
 public:
  explicit ConfigRoot(const std::string &config = kTestConfig, const std::string &defaults = kTestDefaults);
  // With mkroot's own factory files.
  struct Factory {};
  explicit ConfigRoot(Factory) {}
  void Write(const std::string &rel, const std::string &text) const;
  // The factory files of the test instead of mkroot's (an empty text: no
  // such file).
  void Files(const std::string &config, const std::string &defaults) const;
  // The whole "Config" partition image (mtd0 of mkroot).
  std::string Flash() const { return Read("/flash/mtd0.img"); }
};

// The root the cases of a program share (made once, kept, brought back
// before each case with orch and pc stopped), with the test's factory files;
// SharedFactoryRoot leaves mkroot's own.
ConfigRoot &SharedConfigRoot(const std::string &config = kTestConfig, const std::string &defaults = kTestDefaults);
ConfigRoot &SharedFactoryRoot();

// Answer items as "key=value" lines, for compact comparisons.
std::vector<std::string> Lines(const Answer &a);

// Events reach the watcher on a later turn of orch's loop: collects the
// values of "cfgwatch-0:seen" until want have come (or ms passed, scaled).
std::vector<std::string> Seen(Client &c, size_t want, int ms = 10000);
// Repeats the request until its answer lines equal want (or ms passed, scaled).
std::vector<std::string> AnswerUntil(Client &c, const std::vector<Item> &items,
                                     const std::vector<std::string> &want, int ms = 10000);

using Lines_t = std::vector<std::string>;

inline Item G(const std::string &k) { return {UIKEY_GET, k, ""}; }
inline Item S(const std::string &k, const std::string &v) { return {UIKEY_SET, k, v}; }
inline Item Begin(const std::string &i) { return C("cfgmgr-0:begin_transaction", i); }
inline Item Commit(const std::string &i) { return C("cfgmgr-0:commit", i); }
inline Item End(const std::string &i) { return C("cfgmgr-0:end_transaction", i); }
inline Item Save() { return C("cfgmgr-0:save"); }

#endif

// Test helpers: a fresh emulated device root per test (a copy of one made
// by scripts/mkroot once per program, removed afterwards) and running
// programs with an argument vector.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// Runs argv (argv[0] found through PATH or given as a path) with extra
// NAME=VALUE environment entries and optional standard input.
RunResult RunProg(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              const std::string &input = "");

std::string ReadFile(const std::string &path);
// len bytes of the file from off (fewer at its end).
std::string ReadFileAt(const std::string &path, uint64_t off, size_t len);
void WriteFile(const std::string &path, const std::string &data);
std::string Bin(const std::string &name);  // a program of the build

class TestRoot {
 public:
  // Makes the root with the given flash type and boot environment file
  // (empty: the default one) and points GW_ROOT at it.
  explicit TestRoot(const std::string &flash = "nor", const std::string &envfile = "");
  ~TestRoot();
  TestRoot(const TestRoot &) = delete;
  TestRoot &operator=(const TestRoot &) = delete;

  const std::string &dir() const { return dir_; }
  std::string path(const std::string &abs) const { return dir_ + abs; }
  // Environment entries that point a child program at this root.
  std::vector<std::string> env() const { return {"GW_ROOT=" + dir_}; }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Power cuts on a test root (see "Power cuts" in nvs/flash_dev.h).
struct FlashChange {
  std::string what, image;  // write, erase or mark; the partition image
  uint64_t off = 0, len = 0;
  uint64_t at = 0;  // bytes changed before it
};

class PowerCuts {
 public:
  explicit PowerCuts(const TestRoot &root) : root_(root) {}
  // Runs op with the power on throughout: the changes it made, in order.
  std::vector<FlashChange> Trace(const std::function<void()> &op);
  // Where to cut these changes: just before each, at each erase-block
  // boundary inside it, halfway and before its last byte.
  std::vector<uint64_t> Points(const std::vector<FlashChange> &changes) const;
  // The power fails after n more bytes; PowerOn brings it back.
  void Cut(uint64_t n);
  void PowerOn();
  // Keep notes the partitions (all but the whole-flash one), their
  // bad-block lists and /var/asd; Restore puts them back as they were.
  void Keep();
  void Restore();
  // The device starts again: what was only in memory is gone (/var/asd
  // empty, the boot-environment driver's state dropped), the flash stays.
  void Reboot();

 private:
  const TestRoot &root_;
  std::map<std::string, std::string> flash_, asd_;  // name -> bytes ("" absent lists)
};

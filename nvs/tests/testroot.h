// Test helpers: a fresh emulated device root per test (made by
// scripts/mkroot, removed afterwards) and running programs with an argument
// vector.
#pragma once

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

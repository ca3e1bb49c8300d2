// A dnsmasq lease file whose clients renew while a test reads it.
#ifndef ORCH_LAN_TESTS_LEASE_RENEWALS_H
#define ORCH_LAN_TESTS_LEASE_RENEWALS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lantest {

// The lease file as dnsmasq's lease helper keeps it while its clients
// renew: each renewal writes the file aside and renames it, the renewed
// client's line moved to the end. Renews one client after another, round
// and round, until it goes out of scope.
class Renewals {
 public:
  Renewals(std::string file, std::vector<std::string> lines) : file_(std::move(file)), lines_(std::move(lines)) {
    Write();
    thread_ = std::thread([this] {
      for (size_t i = 0; !stop_; i++) {
        std::string line = lines_[(i * 7) % lines_.size()];
        lines_.erase(std::find(lines_.begin(), lines_.end(), line));
        lines_.push_back(line);
        Write();
        written_++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a burst, not a spin
      }
    });
  }
  ~Renewals() {
    stop_ = true;
    thread_.join();
  }
  Renewals(const Renewals &) = delete;
  Renewals &operator=(const Renewals &) = delete;
  size_t written() const { return written_; }

 private:
  void Write() {
    std::string text;
    for (const auto &l : lines_) text += l;
    std::string aside = file_ + ".new";
    std::ofstream(aside, std::ios::trunc) << text;
    std::rename(aside.c_str(), file_.c_str());
  }

  std::string file_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> written_{0};
  std::thread thread_;
};

}  // namespace lantest

#endif

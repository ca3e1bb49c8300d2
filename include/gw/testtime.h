/* Tests only: time limits that hold on a loaded machine. Every deadline a
 * test waits on is its idle-machine value times one factor, the environment
 * variable GW_TEST_TIME_SCALE (default 1, never below 1); waits poll their
 * condition, so a fast machine still finishes at once. */
#ifndef GW_TESTTIME_H
#define GW_TESTTIME_H

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace gw {

inline double TimeScale() {
  const char *s = getenv("GW_TEST_TIME_SCALE");
  double v = s ? strtod(s, nullptr) : 1.0;
  return v > 1.0 ? v : 1.0;
}

/* ms scaled by GW_TEST_TIME_SCALE. */
inline int Scaled(int ms) { return static_cast<int>(ms * TimeScale()); }

/* Polls cond every step_ms until it holds or Scaled(ms) have passed; the
 * condition's last answer. */
inline bool WaitUntil(const std::function<bool()> &cond, int ms, int step_ms = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(ms));
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return cond();
}

}  // namespace gw

#endif

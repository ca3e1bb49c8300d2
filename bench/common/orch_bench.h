/* What the benchmarks against a running orch share: orch started in a
 * temporary device root inside a namespace box of its own, its CPU time,
 * and the floor they are measured beside, a raw AF_UNIX datagram
 * ping-pong between two processes. */
#ifndef BENCH_COMMON_ORCH_BENCH_H
#define BENCH_COMMON_ORCH_BENCH_H

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gw {
class NsBox;
}

namespace orchbench {

/* Makes the root, starts orch and waits until it answers, through the
 * client endpoint client_name; the endpoint stays open when keep is true.
 * false when orch did not come up. GW_ROOT names the root afterwards. */
bool StartOrch(const char *client_name, bool keep);

/* The same with a choice of program (orch when null) and prepare run in the box after the root is made and before
 * the program starts (false from it: no start). */
struct OrchStart {
  const char *client_name = "bench";
  bool keep = true;
  const char *program = nullptr;
  std::function<bool(gw::NsBox &box, const std::string &root)> prepare;
  int out = -1; /* orch's standard output (its command trace); -1: /dev/null */
};
bool StartOrch(const OrchStart &start);
/* The namespace box orch runs in (valid between start and stop). */
gw::NsBox &Box();
void StopOrch();
pid_t OrchPid();
const std::string &Root();

/* Nanoseconds a process has spent on a CPU. */
double CpuNs(pid_t pid);
/* The serving side's CPU time per iteration, as a column of the table. */
void ServerCpu(benchmark::State &state, pid_t server, double before);

/* One datagram each way between this process and an echo process, both
 * sockets bound to paths under the root, as the protocol's are. */
class PingPong {
 public:
  PingPong();
  ~PingPong();
  bool ok() const { return me_ >= 0 && echo_ > 0; }
  pid_t echo() const { return echo_; }
  /* One round trip of a size-byte datagram (at most 512). */
  void RoundTrip(size_t size);

 private:
  int me_ = -1;
  pid_t echo_ = -1;
  std::string ping_, pong_;
};

/* The console table, plus each benchmark's time per iteration (the median
 * of repetitions when there are several) for the comparison lines. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override;
  /* "round trip: ping-pong X us, NAME Y us, ratio R" and the goal text. */
  void Ratio(const char *name, const char *base, const char *goal);

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> medians_;
};

}  // namespace orchbench

#endif

#pragma once
// Wall-clock and CPU time of each stage of one run, reported in one debug event at its end,
// so that a benchmark can tell our own work (CPU time) from waiting on the database and the
// HTTP peers (wall time minus CPU time). It exists only while a run is going on with debug
// logging enabled; without it a measured step costs one null test. With it, a step costs four
// clock reads: microseconds per page against milliseconds of database and network work.
//
// Wall time is that of the run's own thread: the stages it waits in do not overlap, and what
// they do not cover is bookkeeping. The writer threads add only their CPU time (AddCPU), to
// the stage they work for.

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include "base/log.h"

namespace lorewell::syncer {

class stageClock {
 public:
  enum Stage { Fetch, Chunk, Screen, Embed, Store, Graph, Count };

  class Scope {
   public:
    Scope(stageClock* clock, Stage stage) : clock_(clock), stage_(stage) {
      if (!clock_) return;
      wall_ = std::chrono::steady_clock::now();
      cpu_ = ThreadCPU();
    }
    ~Scope() {
      if (!clock_) return;
      clock_->wall_[stage_] += (std::chrono::steady_clock::now() - wall_).count();
      clock_->cpu_[stage_] += (ThreadCPU() - cpu_).count();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    stageClock* clock_;
    Stage stage_;
    std::chrono::steady_clock::time_point wall_;
    std::chrono::nanoseconds cpu_{0};
  };

  // CPU time another thread spent for the stage.
  void AddCPU(Stage stage, std::chrono::nanoseconds cpu) { cpu_[stage] += cpu.count(); }

  // The whole run took `run`.
  void Log(std::chrono::steady_clock::duration run) const {
    static constexpr const char* kNames[Count] = {"fetch", "chunk", "screen", "embed", "store", "graph"};
    auto ms = [](int64_t ns) { return ns / 1000000; };
    base::log::Event e = base::log::Debug();
    int64_t covered = 0;
    for (int i = 0; i < Count; ++i) {
      e.Int(std::string(kNames[i]) + "_ms", ms(wall_[i])).Int(std::string(kNames[i]) + "_cpu_ms", ms(cpu_[i]));
      covered += wall_[i];
    }
    e.Int("other_ms", ms(std::chrono::duration_cast<std::chrono::nanoseconds>(run).count() - covered))
        .Msg("synchronization stage times");
  }

  // CPU time of the calling thread.
  static std::chrono::nanoseconds ThreadCPU() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  std::array<std::atomic<int64_t>, Count> wall_{};  // nanoseconds
  std::array<std::atomic<int64_t>, Count> cpu_{};
};

}  // namespace lorewell::syncer

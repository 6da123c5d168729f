// This machine's CPU and memory load, sampled by the system-usage task and smoothed
// over the last seven samples. The load is read from /proc; the paths are arguments so
// that tests read their own files. The averages go to peers and into the candidate test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/sample_window.h"

namespace qvl {

inline constexpr const char* kProcStatPath = "/proc/stat";
inline constexpr const char* kProcMeminfoPath = "/proc/meminfo";
inline constexpr const char* kProcSelfStatPath = "/proc/self/stat";

// Which CPU figure the sampler takes: the machine's, as a node that has the machine to
// itself reports it, or this process's share of one processor, for a deployment that
// runs several nodes on one machine, where the machine's figure would be every node's.
enum class CpuFigure : int { kMachine = 0, kProcess = 1 };

// Idle (idle + iowait) and total processor time of one instance, in clock ticks.
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

// The processor instances of a /proc/stat text: one per "cpuN" line in file order and
// the machine's total (the "cpu" line) last. Only whole lines count, so a cut last line
// is ignored. Nothing when there is no total line or a "cpu" line is malformed.
std::optional<std::vector<CpuTimes>> ParseProcStat(std::string_view text);

// The CPU time (user + system, in clock ticks) of a /proc/<pid>/stat text. The command
// name may hold spaces and parentheses, so the fields are counted from its last ')'.
// Nothing when a field is missing or malformed.
std::optional<uint64_t> ParseProcessCpuTicks(std::string_view text);

struct MemoryStatus {
  uint64_t total_kb = 0;
  uint64_t available_kb = 0;
};

// MemTotal and MemAvailable of a /proc/meminfo text (whole lines only, the first of
// each key). Nothing when either is missing or malformed.
std::optional<MemoryStatus> ParseProcMeminfo(std::string_view text);

// 100 - available x 100 / total, truncated; nothing when total is 0 or below available.
std::optional<int32_t> MemoryLoadPercent(const MemoryStatus& status);

// The reader of the processor counters: each Collect takes a snapshot and keeps the one
// before it, and GetUsage answers the busy percentage of an instance between the two.
class CQVLCpuCounter {
 public:
  explicit CQVLCpuCounter(std::string stat_path = kProcStatPath);

  // A file that cannot be read or parsed leaves no instance (count 0) until one can.
  void Collect();
  // 100 - idle time x 100 / elapsed time between the last two snapshots; 0 for an
  // instance out of range or when its time did not advance.
  int32_t GetUsage(int32_t instance) const;
  // -1 before the first Collect.
  int32_t instance_count() const { return instance_count_; }

 private:
  std::string stat_path_;
  int32_t instance_count_ = -1;
  std::vector<CpuTimes> current_;
  std::vector<CpuTimes> previous_;
};

// The reader of this process's CPU time: each Collect takes a snapshot at the time it
// is given, and GetUsage answers the busy percentage of one processor between the last
// two readable ones.
class CQVLProcessCpuCounter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CQVLProcessCpuCounter(std::string stat_path = kProcSelfStatPath);

  // A file that cannot be read or parsed gives no figure until one can; the next figure
  // then spans from the last readable snapshot.
  void Collect(Clock::time_point now);
  // CPU time x 100 / time passed, at most 100; 0 without two snapshots, when the time
  // did not advance or the counter went backwards.
  int32_t GetUsage() const;

 private:
  struct Snapshot {
    uint64_t ticks = 0;
    Clock::time_point at;
  };
  std::string stat_path_;
  int64_t ticks_per_second_;
  bool readable_ = false;
  std::optional<Snapshot> previous_;
  std::optional<Snapshot> current_;
};

// The CPU sampler. It takes the machine's figure unless told to take the process's.
class CQVLCpuUsage {
 public:
  explicit CQVLCpuUsage(std::string stat_path = kProcStatPath, std::string process_stat_path = kProcSelfStatPath);
  static CQVLCpuUsage& GetInstance();

  // Set by the engine's start from its deployment settings; read by the next sample.
  void SetFigure(CpuFigure figure) { figure_.store(figure, std::memory_order_relaxed); }
  CpuFigure figure() const { return figure_.load(std::memory_order_relaxed); }

  // One snapshot of the counters; the usage since the previous one becomes a sample (0
  // when it cannot be read).
  void Sample() { Sample(CQVLProcessCpuCounter::Clock::now()); }
  void Sample(CQVLProcessCpuCounter::Clock::time_point now);
  // Appends a usage figure clamped to 0..100.
  void AddSample(int32_t usage);
  int32_t GetAverage() const { return window_.GetAverage(); }
  const CQVLSampleWindow& window() const { return window_; }

 private:
  CQVLCpuCounter counter_;
  CQVLProcessCpuCounter process_counter_;
  std::atomic<CpuFigure> figure_{CpuFigure::kMachine};
  CQVLSampleWindow window_;
};

// The memory sampler.
class CQVLMemUsage {
 public:
  explicit CQVLMemUsage(std::string meminfo_path = kProcMeminfoPath);
  static CQVLMemUsage& GetInstance();

  // The memory load now becomes a sample (0 when it cannot be read).
  void Sample();
  // Appends a load figure clamped to 0..100.
  void AddSample(int32_t load);
  int32_t GetAverage() const { return window_.GetAverage(); }
  const CQVLSampleWindow& window() const { return window_; }

 private:
  std::string meminfo_path_;
  CQVLSampleWindow window_;
};

// The node's load as peers see it: the two averages, written by the system-usage task
// and read by channel and peer threads.
class CQVLSysUsage {
 public:
  CQVLSysUsage(CQVLCpuUsage& cpu, CQVLMemUsage& memory) : cpu_(cpu), memory_(memory) {}
  CQVLSysUsage(const CQVLSysUsage&) = delete;
  CQVLSysUsage& operator=(const CQVLSysUsage&) = delete;
  // The process-wide record over the process-wide samplers.
  static CQVLSysUsage& GetInstance();

  // One CPU and one memory sample, then both averages (the task's step).
  void Sample();
  int32_t cpu_average() const { return cpu_average_.load(std::memory_order_relaxed); }
  int32_t memory_average() const { return memory_average_.load(std::memory_order_relaxed); }

 private:
  CQVLCpuUsage& cpu_;
  CQVLMemUsage& memory_;
  std::atomic<int32_t> cpu_average_{0};
  std::atomic<int32_t> memory_average_{0};
};

}  // namespace qvl

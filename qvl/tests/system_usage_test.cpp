// CPU and memory load from /proc texts: the parsers, the counter deltas, the samplers'
// clamps and the seven-sample average, over fixture files and over this machine's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/system_usage.h"

namespace qvl {
namespace {

using namespace std::string_literals;

// A temporary directory owned by one test and deleted with everything in it when the test ends.
// The samplers under test receive only a path from File(), so a test changes what they see by
// rewriting or removing the file between two samples. Each test builds its own directory, so
// fixture files never meet.
class FixtureDir {
 public:
  FixtureDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvl_usage_XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, which is why the
    // pattern is a writable string and path_ is taken from it afterwards. A constructor cannot use
    // a fatal gtest assertion, so the failure is recorded with ADD_FAILURE.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  ~FixtureDir() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return (path_ / name).string(); }
  void Write(const char* name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // next sample reads the whole text. Truncation matters because the steps rewrite one file with
    // texts of different lengths; a shorter text must not keep the tail of a longer one.
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << text;
  }
  // Removing a file that is not there is no error for std::filesystem::remove, so a step may ask
  // for a missing file without checking first.
  void Remove(const char* name) const { std::filesystem::remove(path_ / name); }

 private:
  std::filesystem::path path_;
};

// Copies the window into a vector so that a whole history can be compared in one expectation. The
// order is the window's own, oldest sample first.
std::vector<int32_t> Samples(const CQVLSampleWindow& window) {
  return {window.samples().begin(), window.samples().end()};
}

// MemFree is fixed at 1000 and differs from MemAvailable in most uses, so a parser that read the
// wrong key would show. Meminfo(1000, 250) must give a load of 75, while MemFree would give 0.
std::string Meminfo(uint64_t total_kb, uint64_t available_kb) {
  return "MemTotal:       " + std::to_string(total_kb) + " kB\nMemFree:          1000 kB\nMemAvailable:   " +
         std::to_string(available_kb) + " kB\nBuffers:           10 kB\n";
}

TEST(ProcStat, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
    std::vector<std::pair<uint64_t, uint64_t>> idle_total;  // per instance, total last
  };
  // Idle is the fourth field plus the fifth, and the total is the sum of the first eight. For the
  // machine line of the first case idle is 800 + 20 = 820 and the total is 100 + 5 + 50 + 800 + 20
  // + 3 + 2 + 0 = 980, with the 7 in the ninth field left out. The machine line comes first in the
  // text but last in the result. A last line without its newline is treated as cut and dropped,
  // and one bad line among the complete cpu lines rejects the whole text.
  const Case kCases[] = {
      {"machine and two processors",
       "cpu  100 5 50 800 20 3 2 0 7 0\ncpu0 60 2 20 400 10 1 1 0 4 0\ncpu1 40 3 30 400 10 2 1 0 3 0\n"
       "intr 12345 1 2 3\nctxt 99\n",
       true,
       {{410, 494}, {410, 486}, {820, 980}}},
      {"four fields are enough", "cpu 1 2 3 4\n", true, {{4, 10}}},
      {"guest times are not counted twice", "cpu 1 1 1 1 1 1 1 1 50 50\n", true, {{2, 8}}},
      {"a cut last line is left out", "cpu 1 2 3 4 0 0 0 0\ncpu0 1 2", true, {{4, 10}}},
      {"only a cut line", "cpu 1 2 3 4", false, {}},
      {"empty", "", false, {}},
      {"no machine line", "cpu0 1 2 3 4\n", false, {}},
      {"three fields", "cpu 1 2 3\n", false, {}},
      {"not a number", "cpu 1 2 x 4\n", false, {}},
      {"negative", "cpu 1 -2 3 4\n", false, {}},
      {"number too large", "cpu 1 2 3 99999999999999999999\n", false, {}},
      {"sum would overflow", "cpu 18446744073709551615 1 0 0\n", false, {}},
      {"odd processor name", "cpu 1 2 3 4\ncpux 1 2 3 4\n", false, {}},
      {"two machine lines", "cpu 1 2 3 4\ncpu 1 2 3 4\n", false, {}},
      {"binary garbage", "\x01\xff\x00" "cpu\x7f 1\n\n\ncpu\x00 1 2 3 4\n"s, false, {}},
  };
  for (const Case& c : kCases) {
    std::optional<std::vector<CpuTimes>> parsed = ParseProcStat(c.text);
    // Fatal, because the next lines read the parsed value; a mismatch here ends the table instead
    // of dereferencing an empty optional.
    ASSERT_EQ(parsed.has_value(), c.parsed) << c.name;
    if (!parsed) continue;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const CpuTimes& t : *parsed) got.emplace_back(t.idle, t.total);
    EXPECT_EQ(got, c.idle_total) << c.name;
  }
}

// A /proc/<pid>/stat line of a process whose user and system times are given.
std::string ProcessStat(const std::string& name, uint64_t user_ticks, uint64_t system_ticks) {
  // The name goes in unescaped, as the kernel writes it, so it may itself hold spaces and
  // parentheses. The two times are the twelfth and thirteenth fields after the closing
  // parenthesis. The -1 before them shows that a negative number is acceptable in a field the
  // parser does not use, while the table below expects one in the user time to be rejected.
  return "4242 (" + name + ") S 1 4242 4242 0 -1 4194560 900 0 0 0 " + std::to_string(user_ticks) + " " +
         std::to_string(system_ticks) + " 0 0 20 0 17 0 1000 200000000 3000 18446744073709551615\n";
}

TEST(ProcessStat, ParseTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint64_t> ticks;
  };
  // The result is user plus system time, for example 120 + 30 = 150. The name has to end at the
  // last closing parenthesis: stopping at the first one in "a) b (c) 1 2 3" would shift the
  // fields. Unlike the cpu lines of the machine's file, this text needs no final newline, so a
  // text that ends right after the system time still gives 10 + 20 = 30.
  const Case kCases[] = {
      {"user and system", ProcessStat("qvl_viewer_host", 120, 30), 150},
      {"a name with spaces and parentheses", ProcessStat("a) b (c) 1 2 3", 7, 5), 12},
      {"nothing spent yet", ProcessStat("x", 0, 0), 0},
      {"ends after the system time", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 10 20", 30},
      {"cut before the system time", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 10", std::nullopt},
      {"no name", "1 x S 1 1 1 0 -1 0 0 0 0 0 10 20 0 0\n", std::nullopt},
      {"not a number", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 ten 20 0 0\n", std::nullopt},
      {"negative", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 -10 20 0 0\n", std::nullopt},
      {"sum would overflow", ProcessStat("x", UINT64_MAX, 1), std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "\x00\x01)\xff\n"s, std::nullopt},
  };
  // Both sides are optionals, so an expected rejection is compared as well, and zero ticks stays
  // distinct from no result.
  for (const Case& c : kCases) EXPECT_EQ(ParseProcessCpuTicks(c.text), c.ticks) << c.name;
}

TEST(ProcMeminfo, ParseAndLoadTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<int32_t> load;
  };
  // The load is 100 minus the available percentage, and it is the available part that is
  // truncated: 1 of 3 is 33, so the load is 67, where truncating the used part would give 66. In
  // the case with the largest figures, multiplying the available amount by 100 in 64 bits would
  // wrap; the expected result is 100 - 49 = 51. A repeated key does not replace the first one, and
  // a value line without its newline does not count.
  const Case kCases[] = {
      {"a quarter available", Meminfo(1000, 250), 75},
      {"truncated division", Meminfo(3, 1), 67},
      {"all available", Meminfo(1000, 1000), 0},
      {"nothing available", Meminfo(1000, 0), 100},
      {"large figures do not overflow", Meminfo(UINT64_MAX, UINT64_MAX / 2), 51},
      {"no unit", "MemTotal: 100\nMemAvailable: 40\n", 60},
      {"first of each key", "MemTotal: 100 kB\nMemAvailable: 40 kB\nMemTotal: 1 kB\n", 60},
      {"total zero", Meminfo(0, 0), std::nullopt},
      {"more available than total", Meminfo(10, 20), std::nullopt},
      {"no MemAvailable", "MemTotal: 100 kB\nMemFree: 40 kB\n", std::nullopt},
      {"cut before MemAvailable", "MemTotal:       1000 kB\nMemFree:          1000 kB\nMemAvai", std::nullopt},
      {"cut inside the MemAvailable line", "MemTotal: 1000 kB\nMemAvailable: 25", std::nullopt},
      {"not a number", "MemTotal: lots kB\nMemAvailable: 40 kB\n", std::nullopt},
      {"wrong unit", "MemTotal: 100 MB\nMemAvailable: 40 kB\n", std::nullopt},
      {"trailing words", "MemTotal: 100 kB x\nMemAvailable: 40 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "\x00\x01:\xff\n:::\n"s, std::nullopt},
  };
  for (const Case& c : kCases) {
    std::optional<MemoryStatus> status = ParseProcMeminfo(c.text);
    // A text can be turned down by the parser or by the load calculation. Both end as an empty
    // optional here, so the table does not say which of the two steps rejected a case such as a
    // zero total.
    std::optional<int32_t> load = status ? MemoryLoadPercent(*status) : std::nullopt;
    EXPECT_EQ(load, c.load) << c.name;
  }
}

// Builds cumulative counters with all busy time in the first field and all idle time in the
// fourth. cpu1 receives what the machine line has beyond cpu0: Stat(800, 200, 500, 0) leaves it
// 300 idle and 200 busy. With a second processor the totals must therefore be at least cpu0's
// figures, or the unsigned subtraction wraps. Without one, the cpu0 and machine lines may disagree
// freely.
std::string Stat(uint64_t total_idle, uint64_t total_busy, uint64_t cpu0_idle, uint64_t cpu0_busy,
                 bool second_processor = true) {
  std::string text = "cpu  " + std::to_string(total_busy) + " 0 0 " + std::to_string(total_idle) + " 0 0 0 0 0 0\n";
  text += "cpu0 " + std::to_string(cpu0_busy) + " 0 0 " + std::to_string(cpu0_idle) + " 0 0 0 0 0 0\n";
  if (second_processor) {
    text += "cpu1 " + std::to_string(total_busy - cpu0_busy) + " 0 0 " + std::to_string(total_idle - cpu0_idle) +
            " 0 0 0 0 0 0\n";
  }
  return text + "intr 1 2 3\n";
}

// Each step replaces the file and takes one sample. The first has no predecessor, so it gives 200
// / 1000 = 20 since boot; the second adds 250 idle and 750 busy, which is 75. An unreadable step
// records 0 but keeps the last good snapshot: afterwards 1050/950 grows to 1100/1000, giving 50.
// Counters that went backwards also record 0, yet they become the new base, since only from 10/10
// does the last step come out as 100.
TEST(CpuUsage, SamplesFromSuccessiveSnapshots) {
  FixtureDir dir;
  CQVLCpuUsage cpu(dir.File("stat"));
  struct Step {
    const char* name;
    std::string file;  // empty: the file is missing
    int32_t sample;
  };
  // Two processors: the machine line is read. cpu0 carries different figures so that a
  // wrong choice of instance shows.
  const Step kSteps[] = {
      {"first snapshot: since boot", Stat(800, 200, 500, 0), 20},
      {"a quarter idle", Stat(800 + 250, 200 + 750, 500, 500), 75},
      {"time did not advance", Stat(800 + 250, 200 + 750, 500, 500), 0},
      {"garbage", "cpu a b c d\n", 0},
      {"readable again: delta from the last good snapshot", Stat(1050 + 50, 950 + 50, 600, 500), 50},
      {"truncated file", "cpu  10", 0},
      {"missing file", "", 0},
      {"counters went backwards", Stat(10, 10, 5, 5), 0},
      {"fully busy", Stat(10, 110, 5, 5), 100},
  };
  for (const Step& step : kSteps) {
    if (step.file.empty()) {
      dir.Remove("stat");
    } else {
      dir.Write("stat", step.file);
    }
    // Every call must add exactly one sample, failed reads included, until the window reaches its
    // maximum size and only its contents move on. The size check is fatal because back() on an
    // empty window is undefined.
    const size_t before = cpu.window().samples().size();
    cpu.Sample();
    ASSERT_EQ(cpu.window().samples().size(), std::min(before + 1, CQVLSampleWindow::kMaxSamples)) << step.name;
    EXPECT_EQ(cpu.window().samples().back(), step.sample) << step.name;
  }
}

// The percentage is ticks spent over ticks elapsed on one processor: from 150 to 160 ticks during
// 100 ticks is 10. A snapshot taken without time passing gives 0 but still becomes the base. After
// the missing file the count goes from 165 to 195 over 200 ticks, which is 15; a base of 160 would
// give 17. Spending 405 ticks in 100 is held at 100.
TEST(CpuUsage, TheProcessFigureIsItsShareOfOneProcessor) {
  FixtureDir dir;
  dir.Write("stat", Stat(800, 200, 500, 0));  // the machine: 20% busy, never read here
  CQVLCpuUsage cpu(dir.File("stat"), dir.File("self"));
  EXPECT_EQ(cpu.figure(), CpuFigure::kMachine);
  cpu.SetFigure(CpuFigure::kProcess);
  // Step times are multiples of one tick, so the expected percentages hold for tick rates that
  // divide 1000 evenly, such as 100 or 250 a second.
  const int64_t tick_ms = 1000 / sysconf(_SC_CLK_TCK);  // 10 ms with 100 ticks a second
  struct Step {
    const char* name;
    std::string file;  // empty: the file is missing
    int64_t at_ms;
    int32_t sample;
  };
  const Step kSteps[] = {
      {"first snapshot: nothing to compare", ProcessStat("host", 100, 50), 0, 0},
      {"a tenth of the time", ProcessStat("host", 105, 55), 100 * tick_ms, 10},
      {"idle", ProcessStat("host", 105, 55), 200 * tick_ms, 0},
      {"time did not advance", ProcessStat("host", 110, 55), 200 * tick_ms, 0},
      {"missing file", "", 300 * tick_ms, 0},
      {"readable again: from the last good snapshot", ProcessStat("host", 140, 55), 400 * tick_ms, 15},
      {"more than one processor is all of one", ProcessStat("host", 400, 200), 500 * tick_ms, 100},
      {"counter went backwards", ProcessStat("host", 1, 1), 600 * tick_ms, 0},
      {"garbage", "4242 (host S\n", 700 * tick_ms, 0},
  };
  const auto start = CQVLProcessCpuCounter::Clock::now();
  for (const Step& step : kSteps) {
    if (step.file.empty()) {
      dir.Remove("self");
    } else {
      dir.Write("self", step.file);
    }
    // The time is passed in, so the steps lie exactly as far apart as the table says and the test
    // does not wait.
    cpu.Sample(start + std::chrono::milliseconds(step.at_ms));
    EXPECT_EQ(cpu.window().samples().back(), step.sample) << step.name;
  }
  // The result of 20 also shows that the machine's counter took no snapshot while the process
  // figure was selected. This is its first one, 200 busy of 1000 since boot; had the unchanged
  // file been read before, the delta would be 0.
  cpu.SetFigure(CpuFigure::kMachine);
  cpu.Sample();
  EXPECT_EQ(cpu.window().samples().back(), 20) << "the machine's figure again";
}

TEST(CpuUsage, ThisProcessSpendingTimeShowsInItsFigure) {
  CQVLCpuUsage cpu;
  cpu.SetFigure(CpuFigure::kProcess);
  // Sets the base. The first process sample has nothing to compare with, so only the second one
  // below can show the time spent in between.
  cpu.Sample();
  // Spends at least 100 ms of this process's CPU time, however long a loaded machine
  // takes to give it: a few clock ticks at least.
  timespec from{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &from);
  // The loop itself spends the time, and it measures the process's CPU clock because wall time
  // could pass without the process running. The nanosecond difference may be negative and still
  // adds up: from 1.95 s to 2.05 s it is 1000 - 900 = 100 ms.
  for (timespec now = from; (now.tv_sec - from.tv_sec) * 1000 + (now.tv_nsec - from.tv_nsec) / 1'000'000 < 100;) {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  }
  cpu.Sample();
  EXPECT_GT(cpu.window().samples().back(), 0);
  EXPECT_LE(cpu.window().samples().back(), 100);
}

// With one processor the cpu0 line is used instead of the machine line, and the figures are chosen
// so that the two disagree. The first sample is 0 from cpu0, where the machine line would give 50.
// The second sees 10 more idle and 30 more busy, which is 75, while the machine line has not
// moved.
TEST(CpuUsage, OneProcessorReadsItsOwnLine) {
  FixtureDir dir;
  CQVLCpuCounter counter(dir.File("stat"));
  // -1 means that nothing has been collected yet; a collection that fails changes it to 0. Usage
  // asked for in that state is 0.
  EXPECT_EQ(counter.instance_count(), -1);
  counter.Collect();
  EXPECT_EQ(counter.instance_count(), 0);  // no file yet
  EXPECT_EQ(counter.GetUsage(0), 0);

  CQVLCpuUsage cpu(dir.File("stat"));
  dir.Write("stat", Stat(100, 100, 100, 0, false));
  cpu.Sample();
  EXPECT_EQ(cpu.window().samples().back(), 0);  // cpu0 idle since boot, unlike the machine line
  dir.Write("stat", Stat(100, 100, 110, 30, false));
  cpu.Sample();
  EXPECT_EQ(cpu.window().samples().back(), 75);
}

// The processors take the first indexes and the machine the last, so with two processors the
// machine is index 2. Every instance gains as much idle as busy time between the two snapshots,
// hence 50 throughout. An index outside the range gives 0.
TEST(CpuUsage, CounterInstancesAndRange) {
  FixtureDir dir;
  CQVLCpuCounter counter(dir.File("stat"));
  dir.Write("stat", Stat(800, 200, 500, 0));
  counter.Collect();
  dir.Write("stat", Stat(900, 300, 550, 50));
  counter.Collect();
  ASSERT_EQ(counter.instance_count(), 3);
  EXPECT_EQ(counter.GetUsage(0), 50);  // cpu0
  EXPECT_EQ(counter.GetUsage(1), 50);  // cpu1
  EXPECT_EQ(counter.GetUsage(2), 50);  // the machine
  EXPECT_EQ(counter.GetUsage(3), 0);
  EXPECT_EQ(counter.GetUsage(-1), 0);
}

// The samples are added directly and Sample() is not called, so the missing path plays no part.
// Values below 0 become 0 and values above 100 become 100, at the extremes of the integer range
// too.
TEST(SystemUsage, SamplersClampToPercent) {
  CQVLCpuUsage cpu("/nonexistent");
  CQVLMemUsage memory("/nonexistent");
  for (int32_t v : {-3, 104, 50, INT32_MIN, INT32_MAX}) {
    cpu.AddSample(v);
    memory.AddSample(v);
  }
  EXPECT_EQ(Samples(cpu.window()), (std::vector<int32_t>{0, 100, 50, 0, 100}));
  EXPECT_EQ(Samples(memory.window()), (std::vector<int32_t>{0, 100, 50, 0, 100}));
}

TEST(SystemUsage, SevenSamplesGiveTheTrimmedWeightedAverage) {
  FixtureDir dir;
  CQVLCpuUsage cpu(dir.File("stat"));
  CQVLMemUsage memory(dir.File("meminfo"));
  CQVLSysUsage usage(cpu, memory);
  // With no samples the averages are 0, so they can be read before the first sample.
  EXPECT_EQ(usage.cpu_average(), 0);
  EXPECT_EQ(usage.memory_average(), 0);

  // Memory loads 10..70 and CPU loads 70..10, oldest first, and the averages after each.
  struct Step {
    int32_t memory_load;
    int32_t cpu_load;
    int32_t memory_average;
    int32_t cpu_average;
  };
  // One to four samples and six samples give the plain mean, such as (10 + 20 + 30 + 40) / 4 = 25.
  // Five values are weighted 1, 1, 2, 3, 3 from oldest to newest, so recent load counts for more.
  // Seven are first reduced to five by dropping one largest and one smallest.
  const Step kSteps[] = {
      {10, 70, 10, 70},
      {20, 60, 15, 65},
      {30, 50, 20, 60},
      {40, 40, 25, 55},
      {50, 30, 36, 44},  // five, weighted: (10 + 20 + 60 + 120 + 150) / 10; (70 + 60 + 100 + 120 + 90) / 10
      {60, 20, 35, 45},  // six, plain means
      {70, 10, 46, 34},  // seven: the largest and the smallest go, the other five are weighted
  };
  // The file holds counters since boot, so the loads have to be accumulated. Each step adds 100
  // ticks in all, which makes the busy part of the delta the wanted percentage itself.
  uint64_t idle = 0;
  uint64_t busy = 0;
  for (const Step& step : kSteps) {
    idle += static_cast<uint64_t>(100 - step.cpu_load);
    busy += static_cast<uint64_t>(step.cpu_load);
    dir.Write("stat", Stat(idle, busy, 0, 0));
    // A load of 30 leaves 1000 - 300 = 700 available, which divides evenly, so truncation does not
    // disturb the averages.
    dir.Write("meminfo", Meminfo(1000, static_cast<uint64_t>(1000 - 10 * step.memory_load)));
    usage.Sample();
    EXPECT_EQ(usage.memory_average(), step.memory_average) << step.memory_load;
    EXPECT_EQ(usage.cpu_average(), step.cpu_average) << step.cpu_load;
  }
  EXPECT_EQ(Samples(cpu.window()), (std::vector<int32_t>{70, 60, 50, 40, 30, 20, 10}));
  EXPECT_EQ(Samples(memory.window()), (std::vector<int32_t>{10, 20, 30, 40, 50, 60, 70}));
  // 70 and 10 go; 60, 50, 40, 30, 20 weighted: (60 + 50 + 80 + 90 + 60) / 10 = 34.
  EXPECT_EQ(usage.cpu_average(), 34);
  // 70 and 10 go; 20, 30, 40, 50, 60 weighted: (20 + 30 + 80 + 150 + 180) / 10 = 46.
  EXPECT_EQ(usage.memory_average(), 46);
}

// A failed read is recorded as a 0 sample and not skipped, so both windows hold two entries after
// two calls. The meminfo text has neither a MemAvailable line nor a final newline.
TEST(SystemUsage, UnreadableFilesGiveZero) {
  FixtureDir dir;
  CQVLCpuUsage cpu(dir.File("stat"));
  CQVLMemUsage memory(dir.File("meminfo"));
  CQVLSysUsage usage(cpu, memory);
  dir.Write("stat", "\x01\x02 garbage\n");
  dir.Write("meminfo", "MemTotal: 10");
  usage.Sample();
  usage.Sample();
  EXPECT_EQ(Samples(cpu.window()), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(Samples(memory.window()), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(usage.cpu_average(), 0);
  EXPECT_EQ(usage.memory_average(), 0);
}

TEST(SystemUsage, ThisMachine) {
  CQVLSysUsage& usage = CQVLSysUsage::GetInstance();
  EXPECT_EQ(&usage, &CQVLSysUsage::GetInstance());
  usage.Sample();
  usage.Sample();
  EXPECT_GE(usage.cpu_average(), 0);
  EXPECT_LE(usage.cpu_average(), 100);
  // A running machine has some memory in use and some available.
  EXPECT_GT(usage.memory_average(), 0);
  EXPECT_LT(usage.memory_average(), 100);
  // The shared usage object feeds the shared memory sampler. Exactly two samples are expected
  // because the other tests in this file build samplers of their own and leave the shared ones
  // alone.
  EXPECT_EQ(CQVLMemUsage::GetInstance().window().samples().size(), 2u);
}

}  // namespace
}  // namespace qvl

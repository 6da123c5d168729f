/*
 * Reads processor, process and memory figures from text files in the Linux proc formats and turns
 * them into percentages. A file's text goes through a parser that yields numbers or nullopt, and
 * the percentage worked out from them is clamped and added to a window. CPU figures are
 * differences between successive snapshots held in the counters, so Collect has to come before
 * GetUsage, while memory needs a single read. An unreadable file enters the window as 0 instead of
 * being skipped. CQVLSysUsage::Sample drives both windows and then publishes their averages
 * through atomics.
 */
#include "settings/system_usage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "wex/file_log.h"

namespace qvl {

namespace {

// Far above what the lines we read need; the processor lines come first in the file.
constexpr size_t kMaxProcFileBytes = 1 << 20;

// Reads until end of file because one read may return only part of the text. A file that reaches
// the size cap is returned cut and still counts as success; ForEachWholeLine then drops the broken
// last line.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (text.size() < kMaxProcFileBytes) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, kMaxProcFileBytes - text.size()));
    // A signal during the read is no failure, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Calls `line` for each line ended by '\n'; a last line without one may be cut and is left out.
template <typename LineFunction>
bool ForEachWholeLine(std::string_view text, LineFunction line) {
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    // False from the callback means malformed text and ends the scan; a line that is merely of no
    // interest has to return true.
    if (!line(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// Takes the next blank-separated token off the front of `rest`. An empty token means the line is
// used up, which callers use as their end test.
std::string_view NextToken(std::string_view& rest) {
  const size_t begin = rest.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  // A token that runs to the end of the line gives npos here, which the minimum turns into the
  // remaining length.
  const size_t end = std::min(rest.find_first_of(" \t"), rest.size());
  std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

// The whole token has to be an unsigned decimal: "12x", "-1", an empty token and a number beyond
// 64 bits all give nullopt.
std::optional<uint64_t> ParseNumber(std::string_view token) {
  uint64_t value = 0;
  const char* last = token.data() + token.size();
  auto [end, error] = std::from_chars(token.data(), last, value);
  if (token.empty() || error != std::errc() || end != last) return std::nullopt;
  return value;
}

// On overflow the wrapped sum has already been written, so a caller that gets false must discard
// it.
bool AddChecked(uint64_t& sum, uint64_t value) { return !__builtin_add_overflow(sum, value, &sum); }

// Usage in percent from an idle and an elapsed figure, without overflow.
int32_t BusyPercent(uint64_t idle, uint64_t elapsed) {
  if (elapsed == 0 || idle > elapsed) return 0;
  // Idle is rounded down, so the busy share rounds up: idle 2 of 3 gives 66 and therefore 34
  // percent busy.
  const auto idle_percent = static_cast<uint64_t>((static_cast<unsigned __int128>(idle) * 100) / elapsed);
  return static_cast<int32_t>(100 - idle_percent);
}

int32_t ClampPercent(int32_t value) { return std::clamp(value, 0, 100); }

}  // namespace

// Returns the numbered processors in file order with the machine's total last, although the file
// lists it first. For cpu, cpu0 and cpu1 the result has three entries and index 2 is the total;
// CQVLCpuUsage::Sample relies on this order.
std::optional<std::vector<CpuTimes>> ParseProcStat(std::string_view text) {
  // Fields after the name: user nice system idle iowait irq softirq steal, then guest
  // times that user and nice already contain.
  constexpr size_t kSummedFields = 8;
  // Four is the least that reaches the idle field at index 3; a missing iowait and later fields
  // count as nothing.
  constexpr size_t kRequiredFields = 4;
  std::vector<CpuTimes> instances;
  std::optional<CpuTimes> machine;
  const bool well_formed = ForEachWholeLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    const std::string_view name = NextToken(rest);
    if (name.substr(0, 3) != "cpu") return true;
    const std::string_view number = name.substr(3);
    // A suffix that is not a number refuses the whole text, not just this line.
    if (!number.empty() && !ParseNumber(number)) return false;
    CpuTimes times;
    size_t fields = 0;
    for (std::string_view token = NextToken(rest); !token.empty() && fields < kSummedFields;
         token = NextToken(rest), ++fields) {
      std::optional<uint64_t> value = ParseNumber(token);
      if (!value || !AddChecked(times.total, *value)) return false;
      // Waiting for I/O counts as idle time. Fields 10 0 10 70 10 give a total of 100 and an idle
      // figure of 80.
      if (fields == 3 || fields == 4) times.idle += *value;  // cannot overflow: part of total
    }
    if (fields < kRequiredFields) return false;
    if (number.empty()) {
      if (machine) return false;
      machine = times;
    } else {
      instances.push_back(times);
    }
    return true;
  });
  if (!well_formed || !machine) return std::nullopt;
  instances.push_back(*machine);
  return instances;
}

std::optional<uint64_t> ParseProcessCpuTicks(std::string_view text) {
  // After the name: state (field 3) ... utime (field 14), stime (field 15).
  constexpr size_t kUserField = 11;
  constexpr size_t kSystemField = 12;
  // The name stands in parentheses and may itself hold blanks or a closing parenthesis, so
  // counting fields is reliable only from the last one. The first token after it is field 3 and
  // has index 0, which puts field 14 at index 11.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(name_end + 1);
  uint64_t ticks = 0;
  for (size_t field = 0; field <= kSystemField; ++field) {
    const std::string_view token = NextToken(rest);
    if (field < kUserField) {
      if (token.empty()) return std::nullopt;
      continue;
    }
    std::optional<uint64_t> value = ParseNumber(token);
    // A text that ends too early yields an empty token, which ParseNumber refuses as well.
    if (!value || !AddChecked(ticks, *value)) return std::nullopt;
  }
  return ticks;
}

std::optional<MemoryStatus> ParseProcMeminfo(std::string_view text) {
  std::optional<uint64_t> total;
  std::optional<uint64_t> available;
  const bool well_formed = ForEachWholeLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, colon);
    std::optional<uint64_t>* slot = key == "MemTotal" ? &total : key == "MemAvailable" ? &available : nullptr;
    // The first occurrence of a key wins; later ones are skipped without being checked.
    if (slot == nullptr || slot->has_value()) return true;
    std::string_view rest = line.substr(colon + 1);
    *slot = ParseNumber(NextToken(rest));
    if (!slot->has_value()) return false;
    const std::string_view unit = NextToken(rest);
    // Any other unit or trailing token refuses the text, since the figures are taken as kB without
    // conversion.
    return (unit.empty() || unit == "kB") && NextToken(rest).empty();
  });
  if (!well_formed || !total || !available) return std::nullopt;
  return MemoryStatus{*total, *available};
}

std::optional<int32_t> MemoryLoadPercent(const MemoryStatus& status) {
  if (status.total_kb == 0 || status.available_kb > status.total_kb) return std::nullopt;
  // Available memory takes the place of idle time: 2000 of 8000 kB available gives a load of 75.
  return BusyPercent(status.available_kb, status.total_kb);
}

CQVLCpuCounter::CQVLCpuCounter(std::string stat_path) : stat_path_(std::move(stat_path)) {}

void CQVLCpuCounter::Collect() {
  std::optional<std::string> text = ReadSmallFile(stat_path_);
  std::optional<std::vector<CpuTimes>> snapshot = text ? ParseProcStat(*text) : std::nullopt;
  if (!snapshot) {
    WEX_LOG_DEBUG("error:read %s", stat_path_.c_str());
    // A count of 0 makes GetUsage return 0 for every instance. The snapshots stay, so the next
    // good read is compared with the last good one over a longer span.
    instance_count_ = 0;
    return;
  }
  if (snapshot->size() != current_.size()) {
    // First read, or processors came or went: start both snapshots afresh.
    current_.assign(snapshot->size(), CpuTimes{});
  }
  // After a change of size the old snapshot is all zeros, so the first usage is an average over
  // the counters' whole run. Both vectors now have equal length, which GetUsage needs to index
  // them alike.
  previous_ = std::move(current_);
  current_ = std::move(*snapshot);
  instance_count_ = static_cast<int32_t>(current_.size());
}

int32_t CQVLCpuCounter::GetUsage(int32_t instance) const {
  if (instance < 0 || instance >= instance_count_) return 0;
  const CpuTimes& now = current_[static_cast<size_t>(instance)];
  const CpuTimes& before = previous_[static_cast<size_t>(instance)];
  // Counters that went backwards belong to another boot or a broken file: no figure.
  if (now.total <= before.total || now.idle < before.idle) return 0;
  // If the total went from 1000 to 1200 and idle from 700 to 850, idle is 150 of 200 and the usage
  // 25 percent.
  return BusyPercent(now.idle - before.idle, now.total - before.total);
}

CQVLProcessCpuCounter::CQVLProcessCpuCounter(std::string stat_path)
    : stat_path_(std::move(stat_path)), ticks_per_second_(sysconf(_SC_CLK_TCK)) {}

void CQVLProcessCpuCounter::Collect(Clock::time_point now) {
  std::optional<std::string> text = ReadSmallFile(stat_path_);
  std::optional<uint64_t> ticks = text ? ParseProcessCpuTicks(*text) : std::nullopt;
  readable_ = ticks.has_value();
  if (!readable_) {
    WEX_LOG_DEBUG("error:read %s", stat_path_.c_str());
    return;
  }
  // The first successful read leaves previous_ empty, so GetUsage returns 0 until a second one. A
  // failed read leaves both snapshots alone, and the next difference spans the gap.
  previous_ = current_;
  current_ = Snapshot{*ticks, now};
}

int32_t CQVLProcessCpuCounter::GetUsage() const {
  if (!readable_ || !previous_ || ticks_per_second_ <= 0) return 0;
  const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(current_->at - previous_->at).count();
  if (elapsed_ns <= 0 || current_->ticks < previous_->ticks) return 0;
  // In 128 bits: ticks x 10^11 outgrow 64 bits after about three weeks of CPU time.
  const unsigned __int128 busy = static_cast<unsigned __int128>(current_->ticks - previous_->ticks) * 100'000'000'000u;
  // The factor 10^11 is 100 percent times 10^9 nanoseconds. With 100 ticks per second, 50 ticks in
  // one second give 50. Two processors kept busy would give 200, which the next line cuts to 100.
  const unsigned __int128 percent = busy / static_cast<uint64_t>(ticks_per_second_) / static_cast<uint64_t>(elapsed_ns);
  return static_cast<int32_t>(std::min<unsigned __int128>(percent, 100));
}

CQVLCpuUsage::CQVLCpuUsage(std::string stat_path, std::string process_stat_path)
    : counter_(std::move(stat_path)), process_counter_(std::move(process_stat_path)) {}

CQVLCpuUsage& CQVLCpuUsage::GetInstance() {
  static CQVLCpuUsage instance;
  return instance;
}

void CQVLCpuUsage::Sample(CQVLProcessCpuCounter::Clock::time_point now) {
  // Only the selected counter is collected, so after a switch its first difference reaches back to
  // when it was last in use.
  if (figure() == CpuFigure::kProcess) {
    process_counter_.Collect(now);
    AddSample(process_counter_.GetUsage());
    return;
  }
  counter_.Collect();
  const int32_t count = counter_.instance_count();
  // The machine's total is the last instance; with a single processor its own line is
  // the same figure.
  int32_t usage = 0;
  if (count > 2) {
    usage = counter_.GetUsage(count - 1);
  } else if (count > 0) {
    // Covers one entry, where the text held only the total, and two, where the single processor
    // stands before it.
    usage = counter_.GetUsage(0);
  }
  AddSample(usage);
}

void CQVLCpuUsage::AddSample(int32_t usage) { window_.AddSample(ClampPercent(usage)); }

CQVLMemUsage::CQVLMemUsage(std::string meminfo_path) : meminfo_path_(std::move(meminfo_path)) {}

CQVLMemUsage& CQVLMemUsage::GetInstance() {
  static CQVLMemUsage instance;
  return instance;
}

void CQVLMemUsage::Sample() {
  std::optional<std::string> text = ReadSmallFile(meminfo_path_);
  std::optional<MemoryStatus> status = text ? ParseProcMeminfo(*text) : std::nullopt;
  std::optional<int32_t> load = status ? MemoryLoadPercent(*status) : std::nullopt;
  if (!load) WEX_LOG_DEBUG("error:read %s", meminfo_path_.c_str());
  AddSample(load.value_or(0));
}

void CQVLMemUsage::AddSample(int32_t load) { window_.AddSample(ClampPercent(load)); }

CQVLSysUsage& CQVLSysUsage::GetInstance() {
  // Both arguments finish construction before this object does, so at exit they are destroyed
  // after it.
  static CQVLSysUsage instance(CQVLCpuUsage::GetInstance(), CQVLMemUsage::GetInstance());
  return instance;
}

void CQVLSysUsage::Sample() {
  cpu_.Sample();
  memory_.Sample();
  // The averages are taken once both samples are in. The two stores are independent, so a reader
  // may pair a new CPU average with an older memory one.
  cpu_average_.store(cpu_.GetAverage(), std::memory_order_relaxed);
  memory_average_.store(memory_.GetAverage(), std::memory_order_relaxed);
}

}  // namespace qvl

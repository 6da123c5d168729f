/*
 * Turns log records into lines of a dated file and passes FATAL and ERROR records on to the
 * message router. A statement's destructor calls Write, which formats and writes under file_lock_,
 * releases it and only then reports, so the two locks are not held together. Initialize purges old
 * files, opens the current one and starts the periodic flush; before that, records reach no file,
 * though errors are still reported. The crash path bypasses all this: it uses atomics, a stack
 * buffer and a second descriptor, which Initialize and InitializeBase fill in.
 */
#include "core/logger.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <time.h>
#include <unistd.h>

#include "core/file.h"
#include "core/message_router.h"
#include "core/periodic_worker.h"
#include "msg/message.h"
#include "util/system_info.h"

namespace vesk {
namespace {

constexpr int64_t kNineHoursUs = 9LL * 3600 * 1000000;
// 720 hours are 30 days, counted from local midnight of the date in the file name.
constexpr std::time_t kPurgeAgeSeconds = 720LL * 3600;
constexpr std::chrono::milliseconds kFlushInterval{1000};
constexpr uint32_t kRepeatLimit = 5;
constexpr uint16_t kLogServerErrorId = 1;
constexpr std::string_view kLogServerName = "Log Server";

// Atomic because the signal path reads it without a lock; g_logger_lock only serialises creation
// and release.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_logger_lock;

std::vector<std::string_view> SplitName(std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed like the others. Empty pieces are
  // dropped: "vesk_20240131.log" gives "vesk", "20240131" and "log".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '_' || name[i] == '.') {
      if (i > start) pieces.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// Seconds east of UTC. The result is cached in utc_offset_s_ because localtime_r may not be called
// in a signal handler.
long LocalUtcOffset() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return parts.tm_gmtoff;
}

// A bounded text builder over a caller's buffer; safe inside a signal handler.
class FixedWriter {
 public:
  FixedWriter(char* out, std::size_t capacity) : out_(out), capacity_(capacity) {}
  std::size_t size() const { return size_; }
  void Put(char c) {
    if (size_ < capacity_) out_[size_++] = c;
  }
  void Put(std::string_view text) {
    for (char c : text) Put(c);
  }
  void Repeat(char c, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Put(c);
  }
  void Number(unsigned long value, int min_digits = 1) { Put(std::string_view(digits_, Digits(value, min_digits))); }
  // Digits of a value into the scratch area; answers how many.
  std::size_t Digits(unsigned long value, int min_digits) {
    char reversed[24];
    int n = 0;
    do {
      reversed[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < 24);
    while (n < min_digits && n < 24) reversed[n++] = '0';
    for (int i = 0; i < n; ++i) digits_[i] = reversed[n - 1 - i];
    return static_cast<std::size_t>(n);
  }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  char digits_[24];
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const StreamView& text) { return out << text.view(); }

namespace log_format {

std::string_view LevelTag(uint8_t level) {
  // Matches the exact value, so a combination of level bits gets no tag.
  switch (level) {
    case kLogFatal: return "[FATAL] ";
    case kLogError: return "[ERROR] ";
    case kLogWarn: return "[WARN]  ";
    case kLogInfo: return "[INFO]  ";
    case kLogDebug: return "[DEBUG] ";
    default: return {};
  }
}

std::string Line(std::string_view time_text, const LogRecord& record, uint8_t options, long thread_id) {
  std::string line;
  line.reserve(time_text.size() + 64 + record.function.size() + record.message.size());
  line.append(time_text);
  line.push_back(' ');
  line.append(LevelTag(record.level));
  if (options & kLogFileColumn) {
    if (record.file.size() < 30) line.append(30 - record.file.size(), ' ');
    line.append(record.file);
  }
  // Pads but never cuts: "(42)" gets two spaces to reach width 6, while a longer text pushes the
  // rest of the line to the right.
  auto left_aligned = [&line](const std::string& text, std::size_t width) {
    line.append(text);
    if (text.size() < width) line.append(width - text.size(), ' ');
  };
  if (options & kLogLineColumn) left_aligned("(" + std::to_string(record.line) + ")", 6);
  if (options & kLogFunctionColumn) {
    line.push_back(':');
    line.append(record.function);
    line.push_back(' ');
  }
  left_aligned("(" + std::to_string(thread_id) + ") ", 8);
  line.append(record.message);
  line.push_back('\n');
  return line;
}

std::string TimeOfDay(int64_t micros_since_epoch, bool shown_as_is) {
  int64_t seconds = micros_since_epoch / 1000000;
  int64_t micros = micros_since_epoch % 1000000;
  // Division truncates toward zero, so a time before the epoch needs a borrow: -1 becomes second
  // -1 and microsecond 999999.
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // A synced time already contains its zone shift; gmtime_r adds no further offset.
  if (shown_as_is) gmtime_r(&t, &parts);
  else localtime_r(&t, &parts);
  char text[64];
  std::size_t length = std::strftime(text, sizeof text, "%X", &parts);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>(micros));
  return std::string(text, length) + fraction;
}

std::string FileName(std::string_view name, std::time_t now) {
  std::tm parts{};
  localtime_r(&now, &parts);
  char date[16];
  std::size_t length = std::strftime(date, sizeof date, "%Y%m%d", &parts);
  return std::string(name) + "_" + std::string(date, length) + ".log";
}

// Accepts only names that split into exactly three pieces with "log" last, so other files in the
// folder are left alone. The age comes from the date in the name, not from the file's timestamps.
bool IsExpiredLogFile(std::string_view file_name, std::time_t now) {
  std::vector<std::string_view> pieces = SplitName(file_name);
  if (pieces.size() != 3 || pieces[2] != "log") return false;
  std::string_view digits = pieces[1];
  std::size_t count = 0;
  while (count < digits.size() && digits[count] >= '0' && digits[count] <= '9') ++count;
  uint64_t v = 0;
  if (count > 0) {
    // Dates past 9999 are never old enough; a long digit run is just that.
    if (count > 8) return false;
    std::from_chars(digits.data(), digits.data() + count, v);
  }
  // 20240131 splits into 2024, 1 and 31. A piece with no leading digits leaves v at 0 and fails
  // the year test below.
  const uint64_t year = v / 10000, month = (v % 10000) / 100, day = v % 100;
  if (year < 1990 || month == 0 || month > 12 || day == 0 || day > 31) return false;
  std::tm midnight{};
  midnight.tm_year = static_cast<int>(year) - 1900;
  midnight.tm_mon = static_cast<int>(month) - 1;
  midnight.tm_mday = static_cast<int>(day);
  // Lets mktime work out whether daylight saving applies on that date. It also carries impossible
  // days over: 20240231 counts as 2 March.
  midnight.tm_isdst = -1;
  std::time_t start = std::mktime(&midnight);
  if (start == static_cast<std::time_t>(-1)) return false;
  return now - start > kPurgeAgeSeconds;
}

// One disallowed character, a separator or a dot for instance, replaces the whole name, so the
// name cannot lead into another folder or add a piece to the split in IsExpiredLogFile.
std::string SafeLogName(std::string_view name) {
  bool safe = !name.empty() && name.size() <= 64;
  for (char c : name) {
    safe = safe && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-');
  }
  return safe ? std::string(name) : std::string("library");
}

std::string_view BaseName(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Has to be kept in step with Line, column by column, since both write to the same file. Whatever
// exceeds the capacity is dropped by FixedWriter, and the result is then equal to the capacity.
std::size_t LineInto(char* out, std::size_t capacity, long seconds_of_day, long micros,
                     const LogRecord& record, uint8_t options, long thread_id) noexcept {
  FixedWriter w(out, capacity);
  w.Number(static_cast<unsigned long>(seconds_of_day / 3600), 2);
  w.Put(':');
  w.Number(static_cast<unsigned long>(seconds_of_day / 60 % 60), 2);
  w.Put(':');
  w.Number(static_cast<unsigned long>(seconds_of_day % 60), 2);
  w.Put('.');
  w.Number(static_cast<unsigned long>(micros), 6);
  w.Put(' ');
  w.Put(LevelTag(record.level));
  if (options & kLogFileColumn) {
    if (record.file.size() < 30) w.Repeat(' ', 30 - record.file.size());
    w.Put(record.file);
  }
  if (options & kLogLineColumn) {
    std::size_t digits = w.Digits(record.line, 1);
    w.Put('(');
    w.Number(record.line);
    w.Put(')');
    if (digits + 2 < 6) w.Repeat(' ', 6 - (digits + 2));
  }
  if (options & kLogFunctionColumn) {
    w.Put(':');
    w.Put(record.function);
    w.Put(' ');
  }
  unsigned long tid = static_cast<unsigned long>(thread_id);
  std::size_t digits = w.Digits(tid, 1);
  w.Put('(');
  w.Number(tid);
  w.Put(") ");
  if (digits + 3 < 8) w.Repeat(' ', 8 - (digits + 3));
  w.Put(record.message);
  w.Put('\n');
  return w.size();
}

}  // namespace log_format

Logger::Logger() { utc_offset_s_.store(LocalUtcOffset()); }

Logger::~Logger() {
  // The worker's callback uses this object, so it has to stop before the file and the other
  // members go away.
  if (flusher_) flusher_->Stop();
  int fd = signal_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  std::lock_guard guard(file_lock_);
  if (file_.is_open()) file_.close();
}

uint8_t Logger::CurrentOptions() noexcept {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger == nullptr ? 0 : logger->options();
}

void Logger::WriteInSignalHandler(uint8_t level, std::string_view file, uint32_t line,
                                  std::string_view message) noexcept {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  int fd = logger->signal_fd_.load();
  if (fd < 0) return;
  int64_t shown_us;
  timespec now{};
  if (logger->signal_clock_synced_.load()) {
    // The stored reference is a steady_clock reading, which is CLOCK_MONOTONIC on Linux, so the
    // two can be subtracted. Nanoseconds become microseconds before being added to the base.
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    shown_us = logger->signal_clock_base_us_.load() + (now_ns - logger->signal_clock_reference_ns_.load()) / 1000;
  } else {
    clock_gettime(CLOCK_REALTIME, &now);
    shown_us = (static_cast<int64_t>(now.tv_sec) + logger->utc_offset_s_.load()) * 1000000 + now.tv_nsec / 1000;
  }
  // Keeps only the time of day: 90000 seconds leave 3600, shown as 01:00:00. The remainder of a
  // negative time is negative and is moved up by a day.
  int64_t day_us = shown_us % (86400LL * 1000000);
  if (day_us < 0) day_us += 86400LL * 1000000;
  LogRecord record{file, line, {}, level, {}, {}, message};
  char text[1024];
  std::size_t length = log_format::LineInto(text, sizeof text, static_cast<long>(day_us / 1000000),
                                            static_cast<long>(day_us % 1000000), record, logger->options(),
                                            static_cast<long>(gettid()));
  // The buffer cuts a long message; the line still ends.
  if (length == sizeof text) text[length - 1] = '\n';
  std::size_t done = 0;
  // write may take only part of the line, so the rest is offered again; an error or a zero result
  // gives up.
  while (done < length) {
    ssize_t n = ::write(fd, text + done, length - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

Logger& Logger::GetInstance() {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger != nullptr) return *logger;
  std::lock_guard guard(g_logger_lock);
  // Another thread may have created the logger while this one waited for the lock.
  logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) {
    logger = new Logger();
    g_logger.store(logger, std::memory_order_release);
  }
  return *logger;
}

void Logger::Release() {
  std::unique_ptr<Logger> old;
  {
    std::lock_guard guard(g_logger_lock);
    // Unpublishes the logger first, so that the last line and the destructor run outside
    // g_logger_lock.
    old.reset(g_logger.exchange(nullptr, std::memory_order_acq_rel));
  }
  if (!old) return;
  if (old->Enabled(kLogInfo)) {
    // The record is built by hand because VLOG_INFO goes through GetInstance, which would create a
    // new logger here.
    LogRecord record{log_format::BaseName(__FILE__), __LINE__, __PRETTY_FUNCTION__, kLogInfo, {}, {},
                     "[Release] Logger"};
    old->Write(record);
  }
  // The destructor stops the flusher (one last flush) and closes the file.
}

void Logger::Initialize(uint32_t location, std::string_view name, uint32_t /*unused*/) {
  std::error_code error;
  std::filesystem::path folder;
  if (location == 0) {
    folder = std::filesystem::current_path(error) / "log";
  } else if (location == 1) {
    folder = GetAppDataPath() / "vesk" / "log";
  }
  bool usable = true;
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    usable = std::filesystem::is_directory(folder, error);
  }
  if (usable) {
    const std::time_t now = std::time(nullptr);
    // Without a folder the purge would sweep the working folder: skip it then.
    if (!folder.empty()) {
      for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // A separate error code, since the loop condition tests the other one: an entry whose
        // status cannot be read is skipped without ending the sweep.
        std::error_code status_error;
        if (!it->is_regular_file(status_error)) continue;
        // Must run before file_lock_ is taken below: a failed Delete logs an error, and Write
        // would lock the same non-recursive mutex again.
        if (log_format::IsExpiredLogFile(it->path().filename().string(), now)) File::Delete(it->path());
      }
    }
    std::filesystem::path path = folder / log_format::FileName(log_format::SafeLogName(name), now);
    std::lock_guard guard(file_lock_);
    if (file_.is_open()) file_.close();
    file_.clear();
    file_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    folder_ = folder;
    file_path_ = file_.is_open() ? path : std::filesystem::path();
    if (file_.is_open()) {
      // Opened without O_CREAT, as the stream has just created the file. O_APPEND on both sides
      // makes each write land at the current end. If this open fails, the stored -1 turns the
      // signal path off.
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      int old = signal_fd_.exchange(fd);
      if (old >= 0) ::close(old);
    }
    utc_offset_s_.store(LocalUtcOffset());
  }
  // Set even when no file could be opened. 0xDF has all bits but 0x20, so every level and the file
  // and line columns are on and the function column is off.
  options_.store(kLogInitializedOptions, std::memory_order_relaxed);
  bool file_open;
  {
    std::lock_guard guard(file_lock_);
    file_open = file_.is_open();
  }
  // A repeated Initialize keeps the running worker; Flush looks at file_ anew each time, so it
  // follows the newly opened file.
  if (file_open && !flusher_) {
    flusher_ = std::make_unique<PeriodicWorker>([this] { Flush(); }, false);
    flusher_->Start(kFlushInterval);
  }
  // These statements lock file_lock_ in Write, so no guard on it may still be held here.
  VLOG_INFO << "";
  VLOG_INFO << std::string(49, '=');
  VLOG_INFO << "";
  VLOG_INFO << "[Initialize] Logger";
}

void Logger::InitializeBase(int64_t server_time_us, std::chrono::steady_clock::time_point reference) {
  {
    std::lock_guard guard(file_lock_);
    if (!clock_synced_) {
      // The server time belongs to the moment `reference`. TimeText later adds the steady time
      // elapsed since then, so changes to the system clock do not affect the shown time.
      clock_base_us_ = server_time_us + kNineHoursUs;
      clock_reference_ = reference;
      clock_synced_ = true;
      signal_clock_base_us_.store(clock_base_us_);
      signal_clock_reference_ns_.store(
          std::chrono::duration_cast<std::chrono::nanoseconds>(reference.time_since_epoch()).count());
      // Stored last, so a handler that sees true also finds the base and the reference in place.
      signal_clock_synced_.store(true);
    }
  }
  VLOG_INFO << "[Initialize] Time Sync";
}

std::filesystem::path Logger::file_path() const {
  std::lock_guard guard(file_lock_);
  return file_path_;
}

// The caller holds file_lock_, which guards the clock fields. With a synced clock, a call 2.5 s
// after the reference shows the base plus 2500000 microseconds.
std::string Logger::TimeText() {
  if (clock_synced_) {
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                         clock_reference_);
    return log_format::TimeOfDay(clock_base_us_ + elapsed.count(), true);
  }
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return log_format::TimeOfDay(now.count(), false);
}

void Logger::Write(const LogRecord& record) {
  {
    std::lock_guard guard(file_lock_);
    if (file_.is_open()) {
      // Taking the time inside the lock keeps lines in the order of their clock readings. The
      // flush leaves nothing in the stream's buffer that could land after a line from the signal
      // path.
      file_ << log_format::Line(TimeText(), record, options(), static_cast<long>(gettid()));
      file_.flush();
    }
  }
  // Outside the lock, so a statement logged while posting can enter Write again. It does not
  // depend on an open file.
  if (record.level & (kLogFatal | kLogError)) ReportToLogServer(record);
}

void Logger::Flush() {
  std::lock_guard guard(file_lock_);
  if (file_.is_open()) file_.flush();
}

void Logger::ReportToLogServer(const LogRecord& record) {
  // An error logged under these types stays in the file only, so trouble with delivering a report
  // does not produce another report.
  if (record.type == kLogServerName || record.type == "curl") return;
  {
    std::lock_guard guard(report_lock_);
    // Only the directly preceding report is compared, so two alternating errors are never held
    // back. The first occurrence and four repeats are posted; from the fifth repeat on they are
    // dropped until a different record resets the count.
    if (record.message == last_message_ && record.line == last_line_ && record.file == last_file_) {
      ++repeat_count_;
      if (repeat_count_ >= kRepeatLimit) return;
    } else {
      // Copied, because the record's views last only for the call.
      last_message_.assign(record.message);
      last_line_ = record.line;
      last_file_.assign(record.file);
      repeat_count_ = 0;
    }
  }
  MessageRouter::GetInstance()->Post(LogServerEntry(record));
}

Message Logger::LogServerEntry(const LogRecord& record) {
  nlohmann::json entry = {
      {"type", record.level == kLogFatal ? std::string("fatal") : std::string(record.type)},
      {"file", std::string(record.file)},
      {"line", record.line},
      {"function", std::string(record.function)},
      {"channel", std::string(record.channel)},
      {"message", std::string(record.message)},
  };
  Message message(kLogServerErrorId);
  message.to = std::string(kLogServerName);
  message.Append<Bytes>(nlohmann::json::to_msgpack(entry));
  return message;
}

// Runs at the end of the full expression, when everything after << has been streamed, so text_ is
// complete and its view stays valid throughout Write.
LogStatement::~LogStatement() {
  try {
    LogRecord record{file_, line_, function_, level_, type_, channel_, text_.view()};
    Logger::GetInstance().Write(record);
  } catch (...) {
    // A log statement never lets an error escape into the code it logs for.
  }
}

}  // namespace vesk

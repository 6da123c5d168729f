// vesk::Logger: the engine's single log. Statements (the VLOG_* macros below) test the
// level bit, build their text in a StreamView and hand a LogRecord to Write, which puts
// one line into the dated log file and hands FATAL and ERROR records to "Log Server".
// The logger is a process singleton, created on first use and destroyed by Release.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace vesk {

class PeriodicWorker;
struct Message;

// Level bits of the options byte, and the optional columns.
enum LogLevel : uint8_t {
  kLogFatal = 0x01,
  kLogError = 0x02,
  kLogWarn = 0x04,
  kLogInfo = 0x08,
  kLogDebug = 0x10,
};
inline constexpr uint8_t kLogFunctionColumn = 0x20;
inline constexpr uint8_t kLogLineColumn = 0x40;
inline constexpr uint8_t kLogFileColumn = 0x80;
inline constexpr uint8_t kLogDefaultOptions = kLogFatal | kLogError;
inline constexpr uint8_t kLogInitializedOptions = 0xDF;

// A string buffer whose text so far can be viewed without a copy.
class StringBuf : public std::stringbuf {
 public:
  std::string_view view() const noexcept { return std::stringbuf::view(); }
};

// The stream a statement builds its text in.
class StreamView : public std::ostream {
 public:
  StreamView() : std::ostream(&buffer_) {}
  std::string_view view() const noexcept { return buffer_.view(); }

 private:
  StringBuf buffer_;
};
std::ostream& operator<<(std::ostream& out, const StreamView& text);

// What one statement hands to the logger; the views live for the call.
struct LogRecord {
  std::string_view file;      // base name of the source file
  uint32_t line = 0;
  std::string_view function;  // full signature of the enclosing function
  uint8_t level = 0;
  std::string_view type;      // module tag, usually empty ("curl", "cache", "Log Server", ...)
  std::string_view channel;   // channel id the record concerns, usually empty
  std::string_view message;
};

class Logger {
 public:
  static Logger& GetInstance();
  // Destroys the singleton; a later GetInstance makes a fresh one (options 3, no file).
  static void Release();

  // Location 0: <working folder>/log; 1: <application data>/vesk/log; else no folder.
  // Opens <name>_<YYYYMMDD>.log there and sets the options to 0xDF.
  void Initialize(uint32_t location, std::string_view name, uint32_t unused = 0);
  // Switches the shown time to the server's clock (UTC + 9 h) the first time it is called.
  void InitializeBase(int64_t server_time_us, std::chrono::steady_clock::time_point reference);

  void Write(const LogRecord& record);

  // Writes one line straight to the log file with async-signal-safe calls only (no lock,
  // no allocation, no report to "Log Server"): for the crash handler. Does nothing when
  // there is no logger or no open file.
  static void WriteInSignalHandler(uint8_t level, std::string_view file, uint32_t line,
                                   std::string_view message) noexcept;
  // The options of the current logger without creating one; 0 when there is none.
  static uint8_t CurrentOptions() noexcept;
  // The message (id 1, to "Log Server") that carries a FATAL or ERROR record to the log
  // service; Write posts it, the crash handler's watcher hands it over directly.
  static Message LogServerEntry(const LogRecord& record);

  bool Enabled(uint8_t level) const { return (options_.load(std::memory_order_relaxed) & level) != 0; }
  uint8_t options() const { return options_.load(std::memory_order_relaxed); }
  // The open log file, empty when none is open.
  std::filesystem::path file_path() const;

  ~Logger();

 private:
  Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void ReportToLogServer(const LogRecord& record);
  std::string TimeText();
  void Flush();

  std::atomic<uint8_t> options_{kLogDefaultOptions};

  std::mutex report_lock_;
  uint32_t repeat_count_ = 0;
  std::string last_message_;
  uint32_t last_line_ = 0;
  std::string last_file_;

  mutable std::mutex file_lock_;
  std::ofstream file_;
  std::filesystem::path folder_;
  std::filesystem::path file_path_;
  int64_t clock_base_us_ = 0;
  std::chrono::steady_clock::time_point clock_reference_;
  bool clock_synced_ = false;
  std::unique_ptr<PeriodicWorker> flusher_;

  // What the signal-safe writer reads: a descriptor of its own on the log file, the
  // local offset from UTC, and the synced clock.
  std::atomic<int> signal_fd_{-1};
  std::atomic<long> utc_offset_s_{0};
  std::atomic<bool> signal_clock_synced_{false};
  std::atomic<int64_t> signal_clock_base_us_{0};
  std::atomic<int64_t> signal_clock_reference_ns_{0};
};

// Pieces of the logger that are pure, for its own use and for tests.
namespace log_format {

// The 8-character tag of a level bit; empty for anything else.
std::string_view LevelTag(uint8_t level);
// One file line (with its line feed) for a record, given the time text and thread id.
std::string Line(std::string_view time_text, const LogRecord& record, uint8_t options, long thread_id);
// "%X.uuuuuu" of a point in time: in local time, or (shown_as_is) as the clock says it.
std::string TimeOfDay(int64_t micros_since_epoch, bool shown_as_is);
// "<name>_<YYYYMMDD>.log" with the local date of `now`.
std::string FileName(std::string_view name, std::time_t now);
// Whether a file in the log folder is an old log to purge at `now`.
bool IsExpiredLogFile(std::string_view file_name, std::time_t now);
// The name as given when it is safe as a file name piece, else "library".
std::string SafeLogName(std::string_view name);
// The text after the last path separator.
std::string_view BaseName(std::string_view path);
// Line() without allocation, for signal handlers: the time of day comes as seconds of the
// day and microseconds. Answers the length written (cut at `capacity`).
std::size_t LineInto(char* out, std::size_t capacity, long seconds_of_day, long micros,
                     const LogRecord& record, uint8_t options, long thread_id) noexcept;

}  // namespace log_format

// One statement: collects the text and writes the record when it goes out of scope.
class LogStatement {
 public:
  LogStatement(uint8_t level, std::string_view path, uint32_t line, std::string_view function,
               std::string_view type = {}, std::string_view channel = {})
      : level_(level), file_(log_format::BaseName(path)), line_(line), function_(function),
        type_(type), channel_(channel) {}
  LogStatement(const LogStatement&) = delete;
  LogStatement& operator=(const LogStatement&) = delete;
  ~LogStatement();
  std::ostream& stream() { return text_; }

 private:
  uint8_t level_;
  std::string_view file_;
  uint32_t line_;
  std::string_view function_;
  std::string_view type_;
  std::string_view channel_;
  StreamView text_;
};

// Lets a statement macro be a single expression of type void.
struct LogVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace vesk

// VLOG_<LEVEL> << ...;  VLOG_<LEVEL>_T(type) << ...;  VLOG_<LEVEL>_C(type, channel) << ...;
// Nothing after the macro is evaluated when the level is off.
#define VESK_LOG_STATEMENT(level, type, channel)                                                   \
  !::vesk::Logger::GetInstance().Enabled(level)                                                    \
      ? (void)0                                                                                    \
      : ::vesk::LogVoidify() &                                                                     \
            ::vesk::LogStatement(level, __FILE__, __LINE__, __PRETTY_FUNCTION__, type, channel).stream()

#define VLOG_FATAL VESK_LOG_STATEMENT(::vesk::kLogFatal, {}, {})
#define VLOG_ERROR VESK_LOG_STATEMENT(::vesk::kLogError, {}, {})
#define VLOG_WARN VESK_LOG_STATEMENT(::vesk::kLogWarn, {}, {})
#define VLOG_INFO VESK_LOG_STATEMENT(::vesk::kLogInfo, {}, {})
#define VLOG_DEBUG VESK_LOG_STATEMENT(::vesk::kLogDebug, {}, {})
#define VLOG_FATAL_T(type) VESK_LOG_STATEMENT(::vesk::kLogFatal, type, {})
#define VLOG_ERROR_T(type) VESK_LOG_STATEMENT(::vesk::kLogError, type, {})
#define VLOG_WARN_T(type) VESK_LOG_STATEMENT(::vesk::kLogWarn, type, {})
#define VLOG_INFO_T(type) VESK_LOG_STATEMENT(::vesk::kLogInfo, type, {})
#define VLOG_DEBUG_T(type) VESK_LOG_STATEMENT(::vesk::kLogDebug, type, {})
#define VLOG_FATAL_C(type, channel) VESK_LOG_STATEMENT(::vesk::kLogFatal, type, channel)
#define VLOG_ERROR_C(type, channel) VESK_LOG_STATEMENT(::vesk::kLogError, type, channel)
#define VLOG_WARN_C(type, channel) VESK_LOG_STATEMENT(::vesk::kLogWarn, type, channel)
#define VLOG_INFO_C(type, channel) VESK_LOG_STATEMENT(::vesk::kLogInfo, type, channel)
#define VLOG_DEBUG_C(type, channel) VESK_LOG_STATEMENT(::vesk::kLogDebug, type, channel)

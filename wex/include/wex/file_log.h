// The one file log of a process that uses the utility library. Lines are appended to
// one file and filtered by a maximum level; nothing at all is written until a level
// above 0 is set. The engine library never sets a level, so its copy stays silent.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

class CWexCritSec;

enum WexLogLevel : int {
  kWexLogError = 1,  // "EOPR"
  kWexLogWarn = 2,   // "WARN"
  kWexLogInfo = 3,   // "INFO"
  kWexLogDebug = 4,  // "DBGX"
};

class CWexLog {
 public:
  CWexLog();
  virtual ~CWexLog();
  CWexLog(const CWexLog&) = delete;
  CWexLog& operator=(const CWexLog&) = delete;

  // The process-wide log, created at load time with level 0 and no file.
  static CWexLog* Get();

  // Opens the file for appending, once: later calls do nothing, also when this one failed.
  void Open(const wchar_t* file_name);
  void Open(const std::string& file_name);

  void SetMaxLevel(int level) { max_level_.store(level, std::memory_order_relaxed); }
  int MaxLevel() const { return max_level_.load(std::memory_order_relaxed); }
  // The one comparison a dropped record costs; callers format nothing before it.
  bool Enabled(int level) const { return level <= MaxLevel(); }

  // Wide format: on this platform "%s" in a wide format takes a narrow string and
  // "%ls" a wide one. The message is cut to 1023 characters.
  void WriteW(int level, const char* source, const char* function, int line, const wchar_t* format, ...);
  // Narrow format; the message is cut to 8191 characters.
  void WriteA(int level, const char* source, const char* function, int line, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  void WriteVA(int level, const char* source, const char* function, int line, const char* format, va_list args);

  static const char* LevelName(int level);

 private:
  void WriteLine(int level, const char* function, int line, std::string_view message);

  FILE* stream_ = nullptr;
  bool opened_ = false;
  std::atomic<int> max_level_{0};
  char time_text_[80] = {};  // room for any int the formatter could see
  CWexCritSec* lock_;
};

namespace wex::detail {
// "Class::Method" out of __PRETTY_FUNCTION__, as the log lines name functions.
std::string_view FunctionName(std::string_view pretty_function);
}  // namespace wex::detail

// WEX_LOG(level, printf-format, args...): one line in the process log, formatted only
// when the level passes.
#define WEX_LOG(level, ...)                                                                  \
  do {                                                                                       \
    CWexLog* wex_log_ = CWexLog::Get();                                                      \
    if (wex_log_->Enabled(level)) {                                                          \
      std::string wex_fn_(::wex::detail::FunctionName(__PRETTY_FUNCTION__));                 \
      wex_log_->WriteA(level, __FILE__, wex_fn_.c_str(), __LINE__, __VA_ARGS__);             \
    }                                                                                        \
  } while (0)

#define WEX_LOG_ERROR(...) WEX_LOG(kWexLogError, __VA_ARGS__)
#define WEX_LOG_WARN(...) WEX_LOG(kWexLogWarn, __VA_ARGS__)
#define WEX_LOG_INFO(...) WEX_LOG(kWexLogInfo, __VA_ARGS__)
#define WEX_LOG_DEBUG(...) WEX_LOG(kWexLogDebug, __VA_ARGS__)

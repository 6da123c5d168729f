#include "wex/file_log.h"

#include <ctime>
#include <cwchar>

#include <sys/syscall.h>
#include <unistd.h>

#include "wex/locks.h"
#include "wex/strings.h"

namespace {
constexpr size_t kWideMessageChars = 1024;
constexpr size_t kNarrowMessageBytes = 8192;

// Created at load, as the library's users expect a log before main runs.
CWexLog g_process_log;
}  // namespace

CWexLog::CWexLog() : lock_(new CWexCritSec()) {}

CWexLog::~CWexLog() {
  if (stream_ != nullptr) std::fclose(stream_);
  delete lock_;
}

CWexLog* CWexLog::Get() { return &g_process_log; }

const char* CWexLog::LevelName(int level) {
  switch (level) {
    case kWexLogError: return "EOPR";
    case kWexLogWarn: return "WARN";
    case kWexLogInfo: return "INFO";
    case kWexLogDebug: return "DBGX";
    default: return "????";
  }
}

void CWexLog::Open(const wchar_t* file_name) {
  Open(file_name == nullptr ? std::string() : WideToNarrow(file_name));
}

void CWexLog::Open(const std::string& file_name) {
  lock_->Lock();
  if (!opened_ && stream_ == nullptr) {
    // Append only; other processes may append to the same file at the same time.
    if (!file_name.empty()) stream_ = std::fopen(file_name.c_str(), "ab");
    opened_ = true;
  }
  lock_->Unlock();
}

void CWexLog::WriteW(int level, const char* /*source*/, const char* function, int line, const wchar_t* format,
                     ...) {
  if (!Enabled(level) || format == nullptr) return;
  wchar_t buffer[kWideMessageChars];
  va_list args;
  va_start(args, format);
  int n = std::vswprintf(buffer, kWideMessageChars, format, args);
  va_end(args);
  // vswprintf answers -1 when the text did not fit; what it wrote is kept, cut.
  if (n < 0) buffer[kWideMessageChars - 1] = L'\0';
  WriteLine(level, function, line, WideToNarrow(buffer));
}

void CWexLog::WriteA(int level, const char* source, const char* function, int line, const char* format, ...) {
  if (!Enabled(level) || format == nullptr) return;
  va_list args;
  va_start(args, format);
  WriteVA(level, source, function, line, format, args);
  va_end(args);
}

void CWexLog::WriteVA(int level, const char* /*source*/, const char* function, int line, const char* format,
                      va_list args) {
  if (!Enabled(level) || format == nullptr) return;
  char buffer[kNarrowMessageBytes];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) buffer[0] = '\0';
  WriteLine(level, function, line, buffer);
}

void CWexLog::WriteLine(int level, const char* function, int line, std::string_view message) {
  lock_->Lock();
  if (stream_ != nullptr) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::snprintf(time_text_, sizeof time_text_, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    unsigned thread_id = static_cast<unsigned>(syscall(SYS_gettid));
    // The file is written as the Windows text-mode stream wrote it: CR LF line ends.
    std::fprintf(stream_, "[%s] |%s| (%u)(%s:%d) %.*s\r\n", time_text_, LevelName(level), thread_id,
                 function == nullptr ? "" : function, line, static_cast<int>(message.size()), message.data());
    std::fflush(stream_);
  }
  lock_->Unlock();
}

namespace wex::detail {

std::string_view FunctionName(std::string_view pretty) {
  // "int CWexSocket::AcceptEx(int)" -> "CWexSocket::AcceptEx". The parameter list is
  // the first "(" outside template brackets; the name starts after the last space
  // before it that is outside template brackets.
  int depth = 0;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == '(' && depth == 0) {
      if (pretty.substr(0, i).ends_with("operator")) continue;
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return pretty;
  size_t start = 0;
  depth = 0;
  for (size_t i = open; i-- > 0;) {
    char c = pretty[i];
    if (c == '>') ++depth;
    else if (c == '<' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return pretty.substr(start, open - start);
}

}  // namespace wex::detail

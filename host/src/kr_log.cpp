#include "host/kr_log.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <wchar.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "wex/strings.h"
#include "wex/locks.h"

namespace {

constexpr size_t kWideMessageMax = 1023;
constexpr size_t kNarrowBufferSize = 1023;  // bounded formatting: 1022 bytes and a terminator

// Formats through a memory stream, which grows as needed; vswprintf would only report
// "too small" without the size. A conversion error keeps what was formatted before it.
std::wstring FormatWide(const wchar_t* format, va_list args) {
  if (format == nullptr) return {};
  wchar_t* data = nullptr;
  size_t size = 0;
  FILE* stream = ::open_wmemstream(&data, &size);
  if (stream == nullptr) return {};
  std::vfwprintf(stream, format, args);
  std::fclose(stream);
  std::wstring out(data, size);
  std::free(data);
  return out;
}

// The classic locale's narrowing: one byte per character up to U+00FF; the first
// character above ends the text.
std::string NarrowClassic(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    if (static_cast<uint32_t>(wc) > 0xFF) break;
    out.push_back(static_cast<char>(static_cast<unsigned char>(wc)));
  }
  return out;
}

}  // namespace

CKRLog::CKRLog() : lock_(new CWexCritSec()) {}

CKRLog::~CKRLog() {
  if (file_ != nullptr) std::fclose(file_);
  delete lock_;
}

CKRLog& CKRLog::GetInstance() {
  static CKRLog* instance = new CKRLog();
  return *instance;
}

// Created during static initialisation, before main, as the programs expect.
static CKRLog& g_krlog_at_start [[maybe_unused]] = CKRLog::GetInstance();

void CKRLog::Open(const wchar_t* path) {
  lock_->Lock();
  if (!opened_ && path != nullptr) {
    std::string narrow = wex::WideToUtf8(path);
    // Owner-only: the log may hold addresses and identifiers of this user.
    int fd = ::open(narrow.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file_ = ::fdopen(fd, "a");
      if (file_ == nullptr) ::close(fd);
    }
  }
  opened_ = true;
  lock_->Unlock();
}

void CKRLog::Close() {
  lock_->Lock();
  if (opened_ && file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  opened_ = false;
  lock_->Unlock();
}

int CKRLog::Write(int32_t level, const char* /*file*/, const char* function, int32_t line, const wchar_t* format,
                  ...) {
  if (level > this->level()) return -1;
  lock_->Lock();
  va_list args;
  va_start(args, format);
  std::wstring message = FormatWide(format, args);
  va_end(args);
  if (message.size() > kWideMessageMax) message.resize(kWideMessageMax);
  WriteLine(function, line, NarrowClassic(message));
  lock_->Unlock();
  return 0;
}

int CKRLog::WriteA(int32_t level, const char* /*file*/, const char* function, int32_t line, const char* format,
                   ...) {
  if (level > this->level()) return -1;
  lock_->Lock();
  char buffer[kNarrowBufferSize + 1] = {};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, kNarrowBufferSize, format, args);
    va_end(args);
  }
  WriteLine(function, line, buffer);
  lock_->Unlock();
  return 0;
}

void CKRLog::WriteLine(const char* function, int32_t line, const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::snprintf(time_text_, sizeof time_text_, "%.19s", text);
  if (file_ == nullptr) return;
  auto tid = static_cast<unsigned long>(::syscall(SYS_gettid));
  std::fprintf(file_, "[%s](%lu)(%s:%d) %s\r\n", time_text_, tid, function != nullptr ? function : "", line,
               message.c_str());
  std::fflush(file_);
}

// The host programs' plain-text log file. One process-wide instance (CKRLog::GetInstance,
// created before main and never destroyed); every component writes through it with a
// level, its function and line. Lines: "[YYYY/MM/DD hh:mm:ss](tid)(function:line) text".
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

class CWexCritSec;

class CKRLog {
 public:
  CKRLog();
  virtual ~CKRLog();
  CKRLog(const CKRLog&) = delete;
  CKRLog& operator=(const CKRLog&) = delete;

  static CKRLog& GetInstance();

  // A message is written only when its level is at most this one (1 errors, 3 progress).
  void SetLevel(int32_t level) { level_.store(level, std::memory_order_relaxed); }
  int32_t level() const { return level_.load(std::memory_order_relaxed); }

  // Opens `path` for appending. Does nothing until Close when already opened, even
  // after a failed open.
  void Open(const wchar_t* path);
  void Close();

  // -1 when `level` does not pass, else 0 (also when no file is open). The message is
  // cut to 1023 wide characters and narrowed byte-per-character up to U+00FF; the
  // first character above that ends it.
  int Write(int32_t level, const char* file, const char* function, int32_t line, const wchar_t* format, ...);
  // The same with a narrow format; the message is cut to 1022 bytes.
  int WriteA(int32_t level, const char* file, const char* function, int32_t line, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

 private:
  void WriteLine(const char* function, int32_t line, const std::string& message);

  FILE* file_ = nullptr;
  bool opened_ = false;
  std::atomic<int32_t> level_{0};
  char time_text_[20] = {};
  CWexCritSec* lock_;
};

#define KRLOG(level, format, ...) \
  CKRLog::GetInstance().Write((level), __FILE__, __func__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
#define KRLOGA(level, format, ...) \
  CKRLog::GetInstance().WriteA((level), __FILE__, __func__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)

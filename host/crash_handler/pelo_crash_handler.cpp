// The crash-report library. SetCrashHandler installs handlers for the signals a crash
// raises; a crash then writes a short report (the signal, the process, the time) to the
// report path and ends the process with the signal's own default action, so that the
// exit status still names it. The dump and archive paths are kept for the hosts'
// sake: this library writes no dump. Everything the handler touches is set up before:
// it only calls functions that are safe in a signal handler.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CRASH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kPathBytes = 4096;

char g_report_path[kPathBytes];
char g_dump_path[kPathBytes];
char g_zip_path[kPathBytes];
// The handler runs on a stack of its own: a stack overflow leaves none to run on.
alignas(16) char g_signal_stack[64 * 1024];

int StorePath(char* target, const char* path) {
  if (path == nullptr) return 0;
  const size_t length = strnlen(path, kPathBytes);
  if (length == 0 || length >= kPathBytes) return 0;
  memcpy(target, path, length + 1);
  return 1;
}

// Appends `text` at `at` within `end`; the new end of the text.
char* Append(char* at, char* end, const char* text) {
  while (*text != '\0' && at < end) *at++ = *text++;
  return at;
}

char* AppendNumber(char* at, char* end, uint64_t value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0 && at < end) *at++ = digits[--count];
  return at;
}

void WriteReport(int signal_number) {
  if (g_report_path[0] == '\0') return;
  const int fd = open(g_report_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[512];
  char* const end = text + sizeof text;
  char* at = Append(text, end, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<crash><signal>");
  at = AppendNumber(at, end, static_cast<uint64_t>(signal_number));
  at = Append(at, end, "</signal><process>");
  at = AppendNumber(at, end, static_cast<uint64_t>(getpid()));
  at = Append(at, end, "</process><time>");
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  at = AppendNumber(at, end, static_cast<uint64_t>(now.tv_sec));
  at = Append(at, end, "</time></crash>\n");
  for (const char* from = text; from < at;) {
    const ssize_t written = write(fd, from, static_cast<size_t>(at - from));
    if (written <= 0) break;
    from += written;
  }
  close(fd);
}

void OnCrash(int signal_number) {
  WriteReport(signal_number);
  // The handler was reset on entry: raised again, the signal takes its default action.
  raise(signal_number);
}

}  // namespace

// Installs the crash handlers; `flags` is reserved (0). 1 when they are installed.
CRASH_EXPORT int SetCrashHandler(int flags) {
  (void)flags;
  stack_t stack{};
  stack.ss_sp = g_signal_stack;
  stack.ss_size = sizeof g_signal_stack;
  if (sigaltstack(&stack, nullptr) != 0) return 0;
  struct sigaction action {};
  action.sa_handler = OnCrash;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kCrashSignals) {
    if (sigaction(signal_number, &action, nullptr) != 0) return 0;
  }
  return 1;
}

// Reports are never mailed from here; the entry point exists for the hosts that bind it.
CRASH_EXPORT int SetEmailConf(const char* server, const char* sender, const char* recipient) {
  (void)server;
  (void)sender;
  (void)recipient;
  return 0;
}

CRASH_EXPORT int SetReportFilePath(const char* path) { return StorePath(g_report_path, path); }
CRASH_EXPORT int SetDumpFilePath(const char* path) { return StorePath(g_dump_path, path); }
CRASH_EXPORT int SetZipFilePath(const char* path) { return StorePath(g_zip_path, path); }

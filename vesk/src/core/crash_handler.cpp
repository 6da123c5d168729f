#include "core/crash_handler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "core/logger.h"
#include "msg/message.h"
#include "server/log_server.h"

namespace vesk {
namespace {

struct ExceptionEntry {
  uint32_t code;
  std::string_view name;
};

constexpr ExceptionEntry kExceptionNames[] = {
    {kExceptionAccessViolation, "EXCEPTION_ACCESS_VIOLATION"},
    {kExceptionDatatypeMisalignment, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {kExceptionBreakpoint, "EXCEPTION_BREAKPOINT"},
    {kExceptionSingleStep, "EXCEPTION_SINGLE_STEP"},
    {kExceptionArrayBoundsExceeded, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {kExceptionFltDenormalOperand, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {kExceptionFltDivideByZero, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {kExceptionFltInexactResult, "EXCEPTION_FLT_INEXACT_RESULT"},
    {kExceptionFltInvalidOperation, "EXCEPTION_FLT_INVALID_OPERATION"},
    {kExceptionFltOverflow, "EXCEPTION_FLT_OVERFLOW"},
    {kExceptionFltStackCheck, "EXCEPTION_FLT_STACK_CHECK"},
    {kExceptionFltUnderflow, "EXCEPTION_FLT_UNDERFLOW"},
    {kExceptionIntDivideByZero, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {kExceptionIntOverflow, "EXCEPTION_INT_OVERFLOW"},
    {kExceptionPrivInstruction, "EXCEPTION_PRIV_INSTRUCTION"},
    {kExceptionInPageError, "EXCEPTION_IN_PAGE_ERROR"},
    {kExceptionIllegalInstruction, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {kExceptionNoncontinuableException, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {kExceptionStackOverflow, "EXCEPTION_STACK_OVERFLOW"},
    {kExceptionInvalidDisposition, "EXCEPTION_INVALID_DISPOSITION"},
    {kExceptionGuardPage, "EXCEPTION_GUARD_PAGE"},
    {kExceptionInvalidHandle, "EXCEPTION_INVALID_HANDLE"},
};
static_assert(std::size(kExceptionNames) == 22);

struct SignalEntry {
  int number;
  std::string_view name;
};

// The Windows table also names SIGBREAK and a second SIGABRT number; neither exists here.
constexpr SignalEntry kSignalNames[] = {
    {SIGINT, "SIGINT"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"},
    {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"}, {SIGABRT, "SIGABRT"},
};

constexpr int kReportedSignals[] = {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT};
constexpr int kFaultSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP};

// What a dying thread hands the watcher: the FATAL line's text and where it was written.
// Small enough for one atomic pipe write.
struct FatalNote {
  const char* function = nullptr;  // static text
  uint32_t line = 0;
  uint32_t length = 0;
  char message[48] = {};
};
static_assert(sizeof(FatalNote) <= PIPE_BUF);

// The handler's ends of the two pipes: notes go out, the watcher's acknowledgements come
// back. -1 until the watcher runs.
std::atomic<int> g_note_out{-1};
std::atomic<int> g_done_in{-1};

// On the watcher thread: the record to "Log Server" and the flush of every queued batch,
// both done here, outside the signal handler.
void PostAndFlush(const FatalNote& note) {
  try {
    LogServer& log_server = LogServer::GetInstance();
    if ((Logger::CurrentOptions() & kLogFatal) != 0) {
      const LogRecord record{log_format::BaseName(__FILE__), note.line, note.function ? note.function : "",
                             kLogFatal, {}, {}, std::string_view(note.message, note.length)};
      // Straight into the queue: the lane may never run again.
      log_server.OnMessage(Logger::LogServerEntry(record));
    }
    log_server.Flush();
  } catch (...) {
    // The process is dying; nothing is left to tell.
  }
}

void Watch(int notes_in, int done_out) {
  for (;;) {
    FatalNote note;
    const ssize_t n = ::read(notes_in, &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof note)) return;
    PostAndFlush(note);
    const char done = 1;
    [[maybe_unused]] const ssize_t written = ::write(done_out, &done, 1);
  }
}

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Async-signal-safe: hands the note to the watcher and waits for it, at most
// kFatalReportWait.
void HandToWatcher(const FatalNote& note) {
  const int notes_out = g_note_out.load();
  const int done_in = g_done_in.load();
  if (notes_out < 0 || done_in < 0) return;
  char stale;
  while (::read(done_in, &stale, 1) == 1) {
  }
  if (::write(notes_out, &note, sizeof note) != static_cast<ssize_t>(sizeof note)) return;
  const int64_t deadline = MonotonicMs() + kFatalReportWait.count();
  for (int64_t left = kFatalReportWait.count(); left > 0; left = deadline - MonotonicMs()) {
    pollfd done{done_in, POLLIN, 0};
    const int ready = ::poll(&done, 1, static_cast<int>(left));
    if (ready > 0) {
      [[maybe_unused]] const ssize_t got = ::read(done_in, &stale, 1);
      return;
    }
    if (ready == 0 || errno != EINTR) return;
  }
}

// The FATAL line (when FATAL is enabled), then the watcher's report. Async-signal-safe.
void ReportFatal(std::string_view message, uint32_t line, const char* function) {
  if ((Logger::CurrentOptions() & kLogFatal) != 0) {
    Logger::WriteInSignalHandler(kLogFatal, log_format::BaseName(__FILE__), line, message);
  }
  FatalNote note;
  note.function = function;
  note.line = line;
  note.length = static_cast<uint32_t>(message.size() < sizeof note.message ? message.size() : sizeof note.message);
  if (note.length > 0) std::memcpy(note.message, message.data(), note.length);
  HandToWatcher(note);
}

// Starts the watcher once. Signals sent to the process are blocked on its thread, so
// that the kernel never lets the watcher run a handler that waits for the watcher.
void StartWatcher() {
  int notes[2];
  int done[2];
  if (::pipe2(notes, O_CLOEXEC) != 0) return;
  if (::pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(notes[0]);
    ::close(notes[1]);
    return;
  }
  // A handler never blocks on a full pipe.
  ::fcntl(notes[1], F_SETFL, O_NONBLOCK);
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  for (int s : {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGILL, SIGFPE, SIGBUS, SIGTRAP}) sigaddset(&blocked, s);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  try {
    std::thread(Watch, notes[0], done[1]).detach();
    g_done_in.store(done[0]);
    g_note_out.store(notes[1]);
  } catch (const std::system_error&) {
    for (int fd : {notes[0], notes[1], done[0], done[1]}) ::close(fd);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool IsFaultSignal(int signal_number) {
  for (int s : kFaultSignals) {
    if (s == signal_number) return true;
  }
  return false;
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* /*context*/) {
  // The report's reads, writes and polls set errno; the interrupted code gets its own back.
  const int saved_errno = errno;
  // SA_RESETHAND has already put back the default action: a second fault while we
  // report, or the signal raised below, ends the process.
  const bool from_kernel = info != nullptr && info->si_code > 0;
  if (from_kernel && IsFaultSignal(signal_number)) {
    uint32_t code = ExceptionCodeOfFault(signal_number, info->si_code);
    ExceptionHandler(code);
  } else {
    SignalHandler(signal_number);
  }
  // A fault re-executes its instruction on return and dies by the default action; a sent
  // signal is pending again until the handler returns, then does the same.
  if (!from_kernel || !IsFaultSignal(signal_number)) raise(signal_number);
  errno = saved_errno;
}

void OnTerminate() {
  // An uncaught C++ error: it has no exception code, so its line names nothing.
  ReportFatal(ExceptionName(0), __LINE__, __PRETTY_FUNCTION__);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGABRT, &fallback, nullptr);
  std::abort();
}

}  // namespace

std::string_view ExceptionName(uint32_t exception_code) {
  for (const ExceptionEntry& entry : kExceptionNames) {
    if (entry.code == exception_code) return entry.name;
  }
  return {};
}

std::string_view SignalName(int signal_number) {
  for (const SignalEntry& entry : kSignalNames) {
    if (entry.number == signal_number) return entry.name;
  }
  return {};
}

uint32_t ExceptionCodeOfFault(int signal_number, int signal_code) {
  switch (signal_number) {
    case SIGSEGV:
      return kExceptionAccessViolation;
    case SIGBUS:
      return signal_code == BUS_ADRALN ? kExceptionDatatypeMisalignment : kExceptionInPageError;
    case SIGILL:
      return (signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG) ? kExceptionPrivInstruction
                                                                      : kExceptionIllegalInstruction;
    case SIGTRAP:
      return signal_code == TRAP_TRACE ? kExceptionSingleStep : kExceptionBreakpoint;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV: return kExceptionIntDivideByZero;
        case FPE_INTOVF: return kExceptionIntOverflow;
        case FPE_FLTDIV: return kExceptionFltDivideByZero;
        case FPE_FLTOVF: return kExceptionFltOverflow;
        case FPE_FLTUND: return kExceptionFltUnderflow;
        case FPE_FLTRES: return kExceptionFltInexactResult;
        case FPE_FLTINV: return kExceptionFltInvalidOperation;
        case FPE_FLTSUB: return kExceptionArrayBoundsExceeded;
        default: return 0;
      }
    default:
      return 0;
  }
}

long ExceptionHandler(uint32_t exception_code) {
  ReportFatal(ExceptionName(exception_code), __LINE__, __PRETTY_FUNCTION__);
  return 1;
}

void SignalHandler(int signal_number) { ReportFatal(SignalName(signal_number), __LINE__, __PRETTY_FUNCTION__); }

void InstallCrashHandlers() {
  static std::once_flag watcher;
  std::call_once(watcher, StartWatcher);

  // A stack of its own, so that a stack overflow on this thread can still be reported.
  static char alternate_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : kReportedSignals) sigaction(s, &action, nullptr);
  for (int s : kFaultSignals) sigaction(s, &action, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace vesk

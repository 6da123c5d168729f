#include "core/crash_handler.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iterator>

#include <signal.h>

#include "core/logger.h"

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

// The original table also names SIGBREAK and a second SIGABRT number; neither exists here.
constexpr SignalEntry kSignalNames[] = {
    {SIGINT, "SIGINT"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"},
    {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"}, {SIGABRT, "SIGABRT"},
};

constexpr int kReportedSignals[] = {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT};
constexpr int kFaultSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP};

void WriteFatal(std::string_view message) {
  if ((Logger::CurrentOptions() & kLogFatal) == 0) return;
  Logger::WriteInSignalHandler(kLogFatal, log_format::BaseName(__FILE__), __LINE__, message);
}

bool IsFaultSignal(int signal_number) {
  for (int s : kFaultSignals) {
    if (s == signal_number) return true;
  }
  return false;
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* /*context*/) {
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
}

void OnTerminate() {
  // An uncaught C++ error: it has no exception code, so its line names nothing.
  if (Logger::GetInstance().Enabled(kLogFatal)) {
    LogStatement(kLogFatal, __FILE__, __LINE__, __PRETTY_FUNCTION__).stream() << ExceptionName(0);
  }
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
  WriteFatal(ExceptionName(exception_code));
  return 1;
}

void SignalHandler(int signal_number) { WriteFatal(SignalName(signal_number)); }

void InstallCrashHandlers() {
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

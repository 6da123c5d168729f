// The engine's last words: when the process dies from a fault or a fatal signal, one
// FATAL line naming the cause goes into the log file, and the FATAL record with every
// queued log batch goes to the log service. The handler itself stays async-signal-safe:
// it writes the line, hands the cause through a pipe to a watcher thread started at
// installation (which posts the record and flushes the log service client), and waits
// for the watcher at most kFatalReportWait. Then the process dies by the same signal
// (the default action runs), so SIGTERM and SIGINT still end it and a fault never
// re-executes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vesk {

// The exception codes of the Windows unhandled-exception filter, which a fault is named by.
enum : uint32_t {
  kExceptionAccessViolation = 0xC0000005,
  kExceptionDatatypeMisalignment = 0x80000002,
  kExceptionBreakpoint = 0x80000003,
  kExceptionSingleStep = 0x80000004,
  kExceptionArrayBoundsExceeded = 0xC000008C,
  kExceptionFltDenormalOperand = 0xC000008D,
  kExceptionFltDivideByZero = 0xC000008E,
  kExceptionFltInexactResult = 0xC000008F,
  kExceptionFltInvalidOperation = 0xC0000090,
  kExceptionFltOverflow = 0xC0000091,
  kExceptionFltStackCheck = 0xC0000092,
  kExceptionFltUnderflow = 0xC0000093,
  kExceptionIntDivideByZero = 0xC0000094,
  kExceptionIntOverflow = 0xC0000095,
  kExceptionPrivInstruction = 0xC0000096,
  kExceptionInPageError = 0xC0000006,
  kExceptionIllegalInstruction = 0xC000001D,
  kExceptionNoncontinuableException = 0xC0000025,
  kExceptionStackOverflow = 0xC00000FD,
  kExceptionInvalidDisposition = 0xC0000026,
  kExceptionGuardPage = 0x80000001,
  kExceptionInvalidHandle = 0xC0000008,
};

// "EXCEPTION_..." for a code in the table, else empty.
std::string_view ExceptionName(uint32_t exception_code);
// "SIGINT", "SIGILL", "SIGFPE", "SIGSEGV", "SIGTERM" or "SIGABRT" (this system's numbers),
// else empty.
std::string_view SignalName(int signal_number);
// The exception code of a fault the kernel raised (signal and si_code); 0 when none fits.
uint32_t ExceptionCodeOfFault(int signal_number, int signal_code);

// How long a dying handler waits for the watcher to post the record and flush.
inline constexpr std::chrono::milliseconds kFatalReportWait{2000};

// Writes the FATAL line for an exception code (when FATAL is enabled) and has the
// watcher, when installed, report it; answers 1.
long ExceptionHandler(uint32_t exception_code);
// The same for a signal.
void SignalHandler(int signal_number);

// Installs the handlers for SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM and SIGABRT, and for
// the faults SIGBUS and SIGTRAP, plus a terminate handler for uncaught C++ errors. A fault
// the kernel raised is reported by its exception name, a signal sent or raised by its
// signal name. Each handler reports once, then the default action ends the process.
// The first call also starts the watcher thread, which lives as long as the process.
void InstallCrashHandlers();

}  // namespace vesk

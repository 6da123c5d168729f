/*
 * Checks crash reporting at three levels: lookups from fault numbers to names, handlers called
 * directly in this process, and child processes that really die. The in-process tests read the log
 * file back after the logger is released. The process tests start a helper in a given mode, poll
 * its log for a line ending in " ready", send a signal if the mode is "wait", and then examine the
 * exit status and what was reported. Waiting for that line must come before the signal, or the
 * child could die before it has started its log.
 */
#include "core/crash_handler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "testing/operator/log_service.h"
#include "testing/process.h"
#include "testing/sanitizer.h"
#include "testing/test_ca.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A missing file gives an empty list. It is also called while a child is still writing, so the
// last line may be incomplete; callers that poll simply try again.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CrashHandlerTest, NamesFollowTheTables) {
  EXPECT_EQ(ExceptionName(kExceptionAccessViolation), "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(ExceptionName(kExceptionInvalidHandle), "EXCEPTION_INVALID_HANDLE");
  // A code outside the table gives an empty name, as do the unlisted signals below.
  EXPECT_EQ(ExceptionName(0xE06D7363), "");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGABRT), "SIGABRT");
  EXPECT_EQ(SignalName(SIGINT), "SIGINT");
  EXPECT_EQ(SignalName(SIGTTOU), "");  // 22 here is not SIGABRT
  EXPECT_EQ(SignalName(SIGTTIN), "");

  // A fault code has meaning only together with its signal: on Linux SEGV_MAPERR and BUS_ADRALN
  // are both 1 but map to different exceptions. An unknown code such as 99 for SIGFPE, or a signal
  // that is no fault such as SIGTERM, gives 0.
  struct Case { int signal; int code; uint32_t expected; };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, kExceptionAccessViolation},
      {SIGSEGV, SEGV_ACCERR, kExceptionAccessViolation},
      {SIGBUS, BUS_ADRALN, kExceptionDatatypeMisalignment},
      {SIGBUS, BUS_ADRERR, kExceptionInPageError},
      {SIGILL, ILL_ILLOPC, kExceptionIllegalInstruction},
      {SIGILL, ILL_PRVOPC, kExceptionPrivInstruction},
      {SIGFPE, FPE_INTDIV, kExceptionIntDivideByZero},
      {SIGFPE, FPE_INTOVF, kExceptionIntOverflow},
      {SIGFPE, FPE_FLTDIV, kExceptionFltDivideByZero},
      {SIGFPE, FPE_FLTINV, kExceptionFltInvalidOperation},
      {SIGFPE, FPE_FLTSUB, kExceptionArrayBoundsExceeded},
      {SIGFPE, 99, 0},
      {SIGTRAP, TRAP_BRKPT, kExceptionBreakpoint},
      {SIGTRAP, TRAP_TRACE, kExceptionSingleStep},
      {SIGTERM, 1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ExceptionCodeOfFault(c.signal, c.code), c.expected) << c.signal << "/" << c.code;
}

class CrashHandlerLogTest : public ::testing::Test {
 protected:
  // The logger writes below the current directory, so the test moves into a temporary one to keep
  // its files apart.
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // The logger is released before the directory changes back, and the process leaves the temporary
  // directory before `dir_` is destroyed. In the test below this is a second Release, which must
  // therefore be harmless.
  void TearDown() override {
    Logger::Release();
    std::filesystem::current_path(old_dir_);
  }
  testsupport::TempDir dir_{"crash"};
  std::filesystem::path old_dir_;
};

TEST_F(CrashHandlerLogTest, HandlersWriteOneFatalLineEach) {
  Logger::GetInstance().Initialize(0, "t");
  // Called as plain functions, the handlers return, so one process can try four of them; the
  // second code is not in the table and logs an empty message.
  EXPECT_EQ(ExceptionHandler(kExceptionAccessViolation), 1);
  EXPECT_EQ(ExceptionHandler(0x12345678), 1);
  SignalHandler(SIGTERM);
  SignalHandler(SIGABRT);
  // The path is read while the logger is up; Release then finishes the file, so that reading it
  // finds every line.
  auto path = Logger::GetInstance().file_path();
  Logger::Release();
  auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 9u);
  const char* expected[] = {"EXCEPTION_ACCESS_VIOLATION", "", "SIGTERM", "SIGABRT"};
  for (int i = 0; i < 4; ++i) {
    // Of the nine lines the handlers' four are at positions 4 to 7, after four opening lines and
    // before one closing line.
    const std::string& line = lines[4 + i];
    EXPECT_NE(line.find(" [FATAL] "), std::string::npos) << line;
    EXPECT_NE(line.find("     crash_handler.cpp("), std::string::npos) << line;
    // The source line number in parentheses and some spaces must be followed by exactly the
    // expected text up to the end. For the empty name this means nothing may follow the spaces.
    EXPECT_TRUE(std::regex_search(line, std::regex(std::string(R"(\(\d+\) +)") + expected[i] + "$"))) << line;
  }
}

// ThreadSanitizer takes asynchronous signals itself and passes them on later; now and then
// a one-shot handler is spent without ours ever running. The other builds cover these.
constexpr bool kSanitizerDefersSignals = testsupport::kUnderThreadSanitizer;

// `mode` is passed to the helper. `signal` is the one the process must die by, and in "wait" mode
// also the one the test sends.
struct ChildCase {
  const char* mode;
  int signal;
  const char* report;  // the message of the FATAL line
};

// A process that dies leaves its report in the log and ends by the signal.
TEST(CrashHandlerProcessTest, ReportThenDieByTheSignal) {
  // A real bad access is reported by its exception name, while the same SIGSEGV sent from outside
  // is reported by its signal name. An uncaught throw ends in SIGABRT like "abort" but leaves an
  // empty message.
  const ChildCase cases[] = {
      {"segv", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION"},
      {"abort", SIGABRT, "SIGABRT"},
      {"throw", SIGABRT, ""},
      {"wait", SIGTERM, "SIGTERM"},
      {"wait", SIGINT, "SIGINT"},
      {"wait", SIGSEGV, "SIGSEGV"},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
    if (kSanitizerDefersSignals && std::string(c.mode) == "wait") continue;
    testsupport::TempDir dir("crashchild");
    // The sanitizers' own fault handlers would report and exit instead of ours.
    auto child = testsupport::ChildProcess::Start(
        {(testsupport::ExecutableDir() / "vesk_log_helper").string(), c.mode},
        {"ASAN_OPTIONS=handle_segv=0:handle_abort=0", "UBSAN_OPTIONS=handle_segv=0:handle_abort=0"},
        dir.path() / "helper.out", dir.path());
    ASSERT_TRUE(child.has_value());
    std::filesystem::path log;
    // The error code overload turns a log directory that does not exist yet into an empty listing,
    // so polling goes on instead of throwing. The path found is kept in `log` for the checks after
    // the child's death.
    auto ready = [&] {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "log", error)) log = entry.path();
      if (log.empty()) return false;
      auto lines = ReadLines(log);
      for (const auto& line : lines) {
        if (line.ends_with(" ready")) return true;
      }
      return false;
    };
    ASSERT_TRUE(testsupport::WaitUntil(ready, 30s));
    // The other modes end by themselves and may already be dead here; their log remains readable.
    if (std::string(c.mode) == "wait") child->Kill(c.signal);
    auto status = child->Wait(30s);
    ASSERT_TRUE(status.has_value());
    // Death by a signal is given as 128 plus its number, for example 139 for SIGSEGV (11) or 134
    // for SIGABRT (6).
    EXPECT_EQ(*status, 128 + c.signal);
    auto lines = ReadLines(log);
    std::vector<std::string> fatal;
    for (const auto& line : lines) {
      if (line.find(" [FATAL] ") != std::string::npos) fatal.push_back(line);
    }
    // Exactly one report: an uncaught throw, for instance, must not be logged again as SIGABRT
    // when the process aborts.
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_TRUE(std::regex_search(fatal[0], std::regex(std::string(R"(\(\d+\) +)") + c.report + "$"))) << fatal[0];
  }
}

// A dying process posts its FATAL record from the watcher thread and flushes what its
// log service client held, although that client never flushes by itself.
TEST(CrashHandlerProcessTest, TheFatalRecordAndTheQueueReachTheLogService) {
  const ChildCase cases[] = {
      {"segv", SIGSEGV, "EXCEPTION_ACCESS_VIOLATION"},
      {"wait", SIGSEGV, "SIGSEGV"},
      {"wait", SIGTERM, "SIGTERM"},
      {"throw", SIGABRT, ""},
  };
  testsupport::TempDir pki("crashpki");
  auto ca = testsupport::TestCa::Create(pki.path());
  ASSERT_TRUE(ca);
  testsupport::imitation::LogService service;
  ASSERT_TRUE(service.Start({ca->server().certificate, ca->server().key}));
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
    // One service takes the records of all cases, so each case looks only at those after this
    // count.
    const size_t seen = service.RecordCount();
    testsupport::TempDir dir("crashlog");
    // Beyond the mode, the helper gets the service address and the CA file it needs for sending
    // its log over HTTPS.
    auto child = testsupport::ChildProcess::Start(
        {(testsupport::ExecutableDir() / "vesk_log_helper").string(), c.mode, service.base_url(),
         ca->ca_certificate().string()},
        {"ASAN_OPTIONS=handle_segv=0:handle_abort=0", "UBSAN_OPTIONS=handle_segv=0:handle_abort=0"},
        dir.path() / "helper.out", dir.path());
    ASSERT_TRUE(child.has_value());
    auto ready = [&] {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "log", error)) {
        for (const auto& line : ReadLines(entry.path()))
          if (line.ends_with(" ready")) return true;
      }
      return false;
    };
    ASSERT_TRUE(testsupport::WaitUntil(ready, 30s));
    if (std::string(c.mode) == "wait") child->Kill(c.signal);
    auto status = child->Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + c.signal);
    // Nothing waits here: the process is gone, so what it sent has arrived.
    std::vector<nlohmann::json> entries;
    const auto records = service.Records();
    for (size_t i = seen; i < records.size(); ++i) {
      const auto& received = records[i];
      if (received.record.value("type", "") != "error") continue;
      // A record can carry several log entries, so they are flattened; the checks hold whether the
      // two entries came in one record or two.
      for (const auto& entry : received.record.value("logs", nlohmann::json::array())) entries.push_back(entry);
    }
    ASSERT_EQ(entries.size(), 2u) << nlohmann::json(entries).dump();
    EXPECT_EQ(entries[0].value("message", ""), "queued before the end");
    EXPECT_EQ(entries[1].value("type", ""), "fatal");
    // The fallback "?" keeps a missing message apart from the empty one that "throw" must send.
    EXPECT_EQ(entries[1].value("message", "?"), c.report);
    EXPECT_EQ(entries[1].value("file", ""), "crash_handler.cpp");
  }
  service.Stop();
}

}  // namespace
}  // namespace vesk

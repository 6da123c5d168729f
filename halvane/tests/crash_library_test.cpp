// The streamer installed in a folder with the crash-report library, signed at run time by
// a certificate the installation's settings pin: the signed library is loaded and its
// handler reports the streamer's crash; a tampered one, or one in a folder others may
// change, is refused and the streamer runs on without it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "host/crash_library.h"
#include "streamer_process.h"
#include "testing/process.h"
#include "testing/test_ca.h"
#include "testing/update/update_server.h"

namespace {

using namespace std::chrono_literals;
using halvane_test::ReadText;
namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of this statement, and the
// bytes are in the file before the caller's next step reads it.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(CrashLibrary, TheStreamerLoadsOnlyTheSignedLibraryInAFolderOnlyItsOwnerChanges) {
  const auto keys = testsupport::CodeSigners::Make("Crash Test CA", {{"release", "Release Signer"}});
  ASSERT_TRUE(keys);
  const testsupport::IssuedCertificate& signer = (*keys)["release"];
  const std::string library_bytes = ReadText(testsupport::BuildTreeFile("host/crash_handler/libPeloCrashHandler.so"));
  ASSERT_FALSE(library_bytes.empty());

  // refusal doubles as the expected outcome: kValidFile selects the branch where the library
  // loads, and another value is the number looked for in the log.
  struct Case {
    const char* what;
    bool tampered;
    bool folder_others_change;
    ValidFileResult refusal;
  };
  const Case cases[] = {
      {"signed", false, false, kValidFile},
      {"tampered after signing", true, false, kValidFileBadSignature},
      {"in a folder others may change", false, true, kValidFileWritable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    halvane_test::StreamerFolder folder("halvane-crash");
    testsupport::TempDir scratch("halvane-crash-install");
    const fs::path install = scratch.path() / "install";
    fs::create_directories(install);
    const fs::path library = install / kCrashHandlerFileName;
    testsupport::imitation::WriteSignedFile(library, library_bytes, signer, kCrashHandlerSignatureSuffix);
    // This rewrites the library after signing with one zero byte more, so the signature still
    // belongs to the shorter content and no longer matches.
    if (c.tampered) WriteFile(library, library_bytes + '\0');
    // The settings name this run's freshly made certificate, which cannot be known before
    // CodeSigners::Make has run.
    WriteFile(install / "deployment.json", R"({"update_signer_certificate": ")" + signer.certificate.string() + R"("})");
    fs::copy_file(halvane_test::StreamerProgram(), install / "halvane");
    // The add option keeps the folder's other permission bits, so the program can still be started
    // from it; the signature stays good, which leaves the folder as the reason for refusal.
    if (c.folder_others_change) fs::permissions(install, fs::perms::others_write, fs::perm_options::add);

    auto program = folder.Start(install / "halvane", "loglevel=4");
    ASSERT_TRUE(program);
    ASSERT_TRUE(folder.WaitForWindow()) << folder.Output();
    // Read after the window appeared, as the lines on the library are expected from the start-up
    // before it.
    const std::string log = folder.ProgramLog();
    if (c.refusal == kValidFile) {
      EXPECT_NE(log.find("crash handler path=" + library.string()), std::string::npos) << log;
      EXPECT_NE(log.find("PeloCrashHander loaded"), std::string::npos) << log;
      program->Kill(SIGSEGV);
      // With SIGSEGV as 11 on Linux this is 139: the crash must still show as a death by signal
      // after the report is written.
      EXPECT_EQ(program->Wait(60s), 128 + SIGSEGV);
      const std::string report = ReadText(folder.path() / "state" / "orvelvantor" / "log" / "PeloLive.exc.xml");
      EXPECT_NE(report.find("<signal>" + std::to_string(SIGSEGV) + "</signal>"), std::string::npos) << report;
    } else {
      EXPECT_NE(log.find("error[" + std::to_string(c.refusal) + "]:corrupted file(" + library.string() + ")"),
                std::string::npos)
          << log;
      // The path line belongs to the accepted case, so its absence shows that the refused library
      // was not taken up; exit code 0 on SIGTERM then shows a streamer that kept working.
      EXPECT_EQ(log.find("crash handler path="), std::string::npos) << log;
      program->Kill(SIGTERM);
      EXPECT_EQ(program->Wait(60s), 0);
    }
  }
}

}  // namespace

// The manager loads the crash-report library, signed at run time by a certificate made
// for the run and pinned as the update's is, at start, and runs on without it when it is
// refused.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>

#include "host/crash_library.h"
#include "launcher_env.h"
#include "testing/process.h"
#include "testing/test_ca.h"
#include "testing/update/update_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class CrashHandlerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { keys_ = testsupport::CodeSigners::Make("Crash Test CA", {{"release", "Release Signer"}}); }
  static void TearDownTestSuite() { keys_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(keys_) << "openssl could not make the signing certificate";
    library_bytes_ = ReadAll(testsupport::BuildTreeFile("host/crash_handler/libPeloCrashHandler.so"));
    ASSERT_FALSE(library_bytes_.empty());
  }

  static const testsupport::IssuedCertificate& Signer() { return (*keys_)["release"]; }
  // The library with its signature by `signer` in `folder`.
  void Install(const fs::path& folder, const testsupport::IssuedCertificate& signer) const {
    fs::create_directories(folder);
    testsupport::imitation::WriteSignedFile(folder / kCrashHandlerFileName, library_bytes_, signer,
                                            kCrashHandlerSignatureSuffix);
  }

  static std::unique_ptr<testsupport::CodeSigners> keys_;
  std::string library_bytes_;
};

std::unique_ptr<testsupport::CodeSigners> CrashHandlerTest::keys_;

// The manager installed in a folder with the library: signed, and pinned by the
// installation's settings, it is loaded and its handler reports the manager's crash;
// unsigned, or pinned only by the working folder's settings, the manager says why and
// runs on.
TEST_F(CrashHandlerTest, TheManagerLoadsOnlyTheSignedLibraryAndRunsWithout) {
  struct Case {
    const char* what;
    bool signed_library;
    bool pinned_by_installation;
    ValidFileResult refusal;
  };
  const Case cases[] = {
      {"signed", true, true, kValidFile},
      {"unsigned", false, true, kValidFileNoSignature},
      {"pinned by the working folder", true, false, kValidFileBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool signed_library = c.refusal == kValidFile;
    LauncherScratch scratch;
    const fs::path install = scratch.path() / "install";
    Install(install, Signer());
    if (!c.signed_library) fs::remove(install / (std::string(kCrashHandlerFileName) + kCrashHandlerSignatureSuffix));
    fs::copy_file(testsupport::BuildTreeFile("kestrune/install") / "kestrune", install / "kestrune");
    const fs::path work = scratch.path() / "work";
    fs::create_directories(work);
    WriteFile((c.pinned_by_installation ? install : work) / "deployment.json",
              R"({"update_signer_certificate": ")" + Signer().certificate.string() + R"("})");
    const uint16_t port = testsupport::FreeLoopbackPort();
    auto manager = testsupport::ChildProcess::Start({(install / "kestrune").string(), "loglevel=4&a_port=" + std::to_string(port)},
                                                    {"WEX_UPNP=off"}, scratch.path() / "output.log", work);
    ASSERT_TRUE(manager);
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return static_cast<bool>(client.Get("/hls/check")); }, 60s))
        << ReadAll(scratch.path() / "output.log");
    const std::string log = scratch.Logs("kestrune_");
    const std::string library = (install / kCrashHandlerFileName).string();
    if (signed_library) {
      EXPECT_NE(log.find("crash handler path=" + library), std::string::npos) << log;
      EXPECT_NE(log.find("PeloCrashHander loaded"), std::string::npos) << log;
      manager->Kill(SIGSEGV);
      EXPECT_EQ(manager->Wait(60s), 128 + SIGSEGV);
      const std::string report =
          ReadAll(scratch.path() / "XDG_STATE_HOME" / "orvelvantor" / "log" / "PeloAgent.exc.xml");
      EXPECT_NE(report.find("<signal>" + std::to_string(SIGSEGV) + "</signal>"), std::string::npos) << report;
    } else {
      EXPECT_NE(log.find("error[" + std::to_string(c.refusal) + "]:corrupted file(" + library + ")"), std::string::npos)
          << log;
      if (!c.pinned_by_installation) {
        EXPECT_NE(log.find("update_server and update_signer_certificate are the installation's"), std::string::npos) << log;
      }
      EXPECT_EQ(log.find("crash handler path="), std::string::npos) << log;
      manager->Kill(SIGTERM);
      EXPECT_EQ(manager->Wait(60s), 0);
    }
  }
}

}  // namespace

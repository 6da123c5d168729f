// The crash-report library of the host programs, signed at run time by a certificate made
// for the run: only the signed library, named by its absolute path in a folder reached
// through no link and writable by none but its owner, is opened; its handler then writes
// the crash report.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "host/crash_library.h"
#include "host/file_signature.h"
#include "testing/process.h"
#include "testing/test_ca.h"
#include "testing/update/update_server.h"

namespace {

namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, so callers check for emptiness where the
// contents matter.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// caller opens the path again.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives each test a scratch install folder holding the built library and a valid signature. The
// certificates are made once for the suite and shared; the folder belongs to the single test,
// which may spoil it freely.
class CrashLibraryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = testsupport::CodeSigners::Make("Crash Test CA", {{"release", "Release Signer"}, {"stranger", "Someone Else"}});
  }
  static void TearDownTestSuite() { keys_.reset(); }
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the bodies and Signer() may
    // dereference keys_ without asking again.
    ASSERT_TRUE(keys_) << "openssl could not make the signing certificates";
    library_bytes_ = ReadAll(testsupport::BuildTreeFile("host/crash_handler/libPeloCrashHandler.so"));
    ASSERT_FALSE(library_bytes_.empty());
    Install(install_, Signer());
  }

  static const testsupport::IssuedCertificate& Signer() { return (*keys_)["release"]; }
  // The library with its signature by `signer` in `folder`.
  void Install(const fs::path& folder, const testsupport::IssuedCertificate& signer) const {
    // The folder may already exist. The signature lands beside the library, under the library's
    // name plus the suffix.
    fs::create_directories(folder);
    testsupport::imitation::WriteSignedFile(folder / kCrashHandlerFileName, library_bytes_, signer,
                                            kCrashHandlerSignatureSuffix);
  }
  fs::path Library() const { return install_ / kCrashHandlerFileName; }
  // A certificate that can't be read gives an empty string, with which even a correctly signed
  // library is refused.
  std::string Pinned() const { return ReadPinnedCertificates(Signer().certificate.string()).value_or(""); }

  static std::unique_ptr<testsupport::CodeSigners> keys_;
  std::string library_bytes_;
  testsupport::TempDir scratch_{"crash-install"};
  // Initialised from scratch_, so it must stay declared after it.
  fs::path install_ = scratch_.path() / "install";
};

std::unique_ptr<testsupport::CodeSigners> CrashLibraryTest::keys_;

// Each case starts from a correctly signed install and spoils one thing, so the result can be put
// down to that one change.
TEST_F(CrashLibraryTest, OnlyTheSignedLibraryByItsPlainAbsolutePathIsOpened) {
  const fs::path signature = install_ / (std::string(kCrashHandlerFileName) + kCrashHandlerSignatureSuffix);
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  struct Case {
    const char* name;
    // Changes the folder when called, so it must run after the loop has rebuilt the install.
    std::function<fs::path()> arrange;  // the path asked for
    ValidFileResult expected;
  };
  const Case cases[] = {
      {"signed", [&] { return Library(); }, kValidFile},
      {"unsigned", [&] { fs::remove(signature); return Library(); }, kValidFileNoSignature},
      {"tampered after signing",
       [&] {
         // One zero byte more than was signed; the signature file stays as it was.
         WriteFile(Library(), library_bytes_ + '\0');
         return Library();
       },
       kValidFileBadSignature},
      {"signed by a stranger", [&] { Install(install_, (*keys_)["stranger"]); return Library(); }, kValidFileBadSignature},
      {"an empty signature", [&] { WriteFile(signature, ""); return Library(); }, kValidFileBadSignature},
      {"a relative path",
       [&] { return fs::relative(Library(), fs::current_path()); }, kValidFileNotPlain},
      {"a path through '..'", [&] { return install_ / ".." / "install" / kCrashHandlerFileName; }, kValidFileNotPlain},
      {"a link to the signed library",
       [&] {
         // The link's target is itself correctly signed and the old signature still matches its
         // bytes, so only the link can be the reason for the refusal.
         Install(elsewhere, Signer());
         fs::remove(Library());
         fs::create_symlink(elsewhere / kCrashHandlerFileName, Library());
         return Library();
       },
       kValidFileNotPlain},
      {"a folder reached through a link",
       [&] {
         fs::create_directory_symlink(install_, scratch_.path() / "linked");
         return scratch_.path() / "linked" / kCrashHandlerFileName;
       },
       kValidFileNotPlain},
      {"a signature that is a link",
       [&] {
         Install(elsewhere, Signer());
         // The linked signature would verify if it were followed; the expected result is the same
         // as for a signature that isn't there.
         fs::remove(signature);
         fs::create_symlink(elsewhere / (std::string(kCrashHandlerFileName) + kCrashHandlerSignatureSuffix), signature);
         return Library();
       },
       kValidFileNoSignature},
      {"a library others may change",
       [&] {
         fs::permissions(Library(), fs::perms::group_write, fs::perm_options::add);
         return Library();
       },
       kValidFileWritable},
      {"a folder others may change",
       [&] {
         // The library's own mode is untouched here: write access to the folder is enough to swap
         // the file, so it counts the same.
         fs::permissions(install_, fs::perms::others_write, fs::perm_options::add);
         return Library();
       },
       kValidFileWritable},
      {"no library", [&] { fs::remove(Library()); return Library(); }, kValidFileMissing},
      {"no folder", [&] { return scratch_.path() / "none" / kCrashHandlerFileName; }, kValidFileMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the links, modes and altered bytes the previous case left, so the cases don't depend
    // on their order.
    fs::remove_all(install_);
    fs::remove_all(elsewhere);
    // Removes the link itself, not what it points to, and does nothing when there is none.
    fs::remove(scratch_.path() / "linked");
    Install(install_, Signer());
    const fs::path path = c.arrange();
    ValidFileResult result = kValidFile;
    const int fd = OpenValidFile(path, Pinned(), &result);
    EXPECT_EQ(result, c.expected);
    // The descriptor and the result must agree: an open file comes with kValidFile and with no
    // other result.
    EXPECT_EQ(fd >= 0, c.expected == kValidFile);
    if (fd >= 0) ::close(fd);
  }
  // Without pinned certificates nothing is trusted.
  fs::remove_all(install_);
  Install(install_, Signer());
  // Starts as success, so a refusal that doesn't set the result fails the next check.
  ValidFileResult result = kValidFile;
  EXPECT_LT(OpenValidFile(Library(), "", &result), 0);
  EXPECT_EQ(result, kValidFileBadSignature);
}

// Each load in a child of its own, since a library and its handler stay for the life of
// the process. Only the crash-report library is bound; another signed file is loaded, or
// not, and left.
TEST_F(CrashLibraryTest, TheSignedLibraryIsBoundAndItsHandlerReportsACrash) {
  const fs::path logs = scratch_.path() / "log";
  fs::create_directories(logs);
  struct Case {
    const char* name;
    std::string bytes;
    CrashHandlerLoad expected;
  };
  // All three files get a valid signature by the pinned signer, so what differs is what happens
  // after the check: bound, loaded without being bound, or refused by the loader. The third
  // literal is split after \x7f because E is a hex digit and would be read into the escape.
  const Case cases[] = {
      {"the crash-report library", library_bytes_, CrashHandlerLoad::kLoaded},
      {"another library", ReadAll(testsupport::BuildTreeFile("host/libother_library.so")),
       CrashHandlerLoad::kIncomplete},
      {"no library at all", "\x7f" "ELF but no more", CrashHandlerLoad::kLoadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    testsupport::imitation::WriteSignedFile(Library(), c.bytes, Signer(), kCrashHandlerSignatureSuffix);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The folder for reports is passed with its closing slash, and the last argument returns as
      // the start of the report's file name.
      const CrashHandlerLoad loaded = LoadCrashHandler(install_, Signer().certificate.string(), logs.string() + "/", "PeloAgent");
      // Only a bound handler is put to the test by a crash. Otherwise the child hands the load
      // result to the parent as its exit status.
      if (loaded == CrashHandlerLoad::kLoaded) ::raise(SIGSEGV);
      ::_exit(static_cast<int>(loaded));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // These children must have exited by themselves; a crash while loading would fail the check
    // too.
    if (c.expected != CrashHandlerLoad::kLoaded) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.expected));
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    // The handler writes its report and the process still dies of the original signal, so the
    // parent sees a crash and not a normal exit.
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string report = ReadAll(logs / "PeloAgent.exc.xml");
    // The process number ties the report to this very child.
    EXPECT_NE(report.find("<signal>" + std::to_string(SIGSEGV) + "</signal><process>" + std::to_string(child) +
                          "</process>"),
              std::string::npos)
        << report;
  }
}

}  // namespace

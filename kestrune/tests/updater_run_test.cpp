// The run of a downloaded updater, alone: only the file the run verified, and only while
// it still has the digest that was checked.
#include "update/updater_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host/file_signature.h"
#include "testing/process.h"
#include "update/update_job.h"
#include "wex/strings.h"

namespace {

namespace fs = std::filesystem;

TEST(UpdaterRunTest, OnlyTheVerifiedFileAsItWasChecked) {
  struct Case {
    const char* name;
    bool is_downloaded;   // the file named is the one the run verified
    bool changed_after;   // its bytes changed after the check
    int32_t result;
    bool ran;
    bool left;            // the file is still there afterwards
  };
  const Case cases[] = {
      {"the verified updater runs and is removed after it", true, false, 0, true, false},
      {"another file is not run", false, false, -1, false, true},
      {"a file changed since its check is removed, not run", true, true, -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch("updater_run");
    const fs::path marker = scratch.path() / "ran";
    const fs::path updater = scratch.path() / "Halvupdate";
    std::ofstream(updater) << "#!/bin/sh\necho \"$1\" > '" << marker.string() << "'\n";
    ::chmod(updater.c_str(), 0700);
    const std::optional<std::string> digest = Sha256OfFile(updater.string());
    ASSERT_TRUE(digest);
    UpdateJob job;
    job.downloaded = wex::Utf8ToWide(c.is_downloaded ? updater.string() : (scratch.path() / "other").string());
    job.digest = *digest;
    if (c.changed_after) std::ofstream(updater, std::ios::app) << "exit 0\n";

    EXPECT_EQ(RunUpdater(job, wex::Utf8ToWide(updater.string()), L"http://127.0.0.1:1/d.sig", false), c.result);
    EXPECT_EQ(fs::exists(marker), c.ran);
    if (c.ran) {
      std::string line;
      std::getline(std::ifstream(marker), line);
      EXPECT_EQ(line, "update=http://127.0.0.1:1/d.sig");
    }
    EXPECT_EQ(fs::exists(updater), c.left);
  }
}

}  // namespace

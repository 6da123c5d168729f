// The updater's private folder and file, alone: made for this user only, and refused when
// the folder is a link or no folder at all.
#include "update/updater_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/process.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link is reported as a link and not as the folder it points to. A failed
// lookup gives 0, which can equal none of the modes expected here, as those carry type bits.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST(UpdaterDownloadTest, PrivateFolder) {
  struct Case {
    const char* name;
    // Builds the starting state below the scratch folder and returns the path to prepare; prepared
    // is the answer expected for it.
    std::function<fs::path(const fs::path& scratch)> make;
    bool prepared;
  };
  const Case cases[] = {
      {"missing, below a missing folder", [](const fs::path& scratch) { return scratch / "a" / "update"; }, true},
      {"open to others",
       [](const fs::path& scratch) {
         // A folder of ours that is too open is not refused but narrowed: it starts at 0755 and
         // has to end at 0700.
         fs::create_directory(scratch / "update");
         ::chmod((scratch / "update").c_str(), 0755);
         return scratch / "update";
       },
       true},
      {"a link to a folder of ours",
       [](const fs::path& scratch) {
         // The target would pass by itself, being ours and 0700, so the refusal can only come from
         // the link.
         fs::create_directory(scratch / "real");
         ::chmod((scratch / "real").c_str(), 0700);
         fs::create_directory_symlink(scratch / "real", scratch / "update");
         return scratch / "update";
       },
       false},
      {"a plain file",
       [](const fs::path& scratch) {
         std::ofstream(scratch / "update") << "x";
         return scratch / "update";
       },
       false},
      {"no path", [](const fs::path&) { return fs::path(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch folder for each case, since several of them create the same name "update" in
    // it.
    testsupport::TempDir scratch("updater_folder");
    const fs::path folder = c.make(scratch.path());
    EXPECT_EQ(PreparePrivateFolder(folder), c.prepared);
    if (c.prepared) EXPECT_EQ(ModeOf(folder), static_cast<mode_t>(S_IFDIR | 0700));
  }
}

TEST(UpdaterDownloadTest, EveryUpdaterFileIsFreshAndOursAlone) {
  testsupport::TempDir scratch("updater_file");
  ASSERT_TRUE(PreparePrivateFolder(scratch.path() / "update"));
  std::string first, second;
  // The caller owns the returned descriptor and closes it; the path comes back through the second
  // argument.
  const int a = CreateUpdaterFile(scratch.path() / "update", first);
  const int b = CreateUpdaterFile(scratch.path() / "update", second);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ::close(a);
  ::close(b);
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(fs::path(path).parent_path(), scratch.path() / "update");
    // The owner's execute bit is needed because the file is run later. The comparison covers the
    // type bits too, so anything but a regular file fails.
    EXPECT_EQ(ModeOf(path), static_cast<mode_t>(S_IFREG | 0700)) << path;
  }
  std::string none;
  // The folder has to be prepared first: a missing one is not created but answered with -1, and
  // the path stays empty.
  EXPECT_EQ(CreateUpdaterFile(scratch.path() / "missing", none), -1);
  EXPECT_TRUE(none.empty());
}

}  // namespace

// The manager's start-up helpers: the first timers' shift and the crash-report clean-up.
#include "app/manager_app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "host/host_utilities.h"
#include "launcher_env.h"
#include "wex/strings.h"

namespace {

// The draw modulo the span gives the minutes; odd ones shift later, even ones earlier, so 13 gives
// 780 and 14 gives -840.
TEST(ManagerAppTest, FirstTimersShiftByWholeMinutesInsideBothPeriods) {
  struct Case {
    int draw;
    int32_t span, param_period, update_period;
    int32_t shift;
  };
  // A shift must stay below both periods, or it becomes 0: ten minutes is dropped at a period of
  // 600 but kept at 601, and eleven is dropped at an update period of 660. A span of 0 gives no
  // shift, and -15 still turns a draw of 7 into 420.
  const Case cases[] = {
      {0, 15, 900, 3600, 0},        {1, 15, 900, 3600, 60},       {2, 15, 900, 3600, -120},
      {13, 15, 900, 3600, 780},     {14, 15, 900, 3600, -840},    {15, 15, 900, 3600, 0},  // 15 mod 15
      {10, 15, 600, 3600, -0},      {10, 15, 601, 3600, -600},    {11, 15, 900, 660, 0},
      {7, 0, 900, 3600, 0},         {7, -15, 900, 3600, 420},     {3, 15, 0, 3600, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstTimerJitterSeconds(c.draw, c.span, c.param_period, c.update_period), c.shift)
        << c.draw << " " << c.span << " " << c.param_period << " " << c.update_period;
  }
}

TEST(ManagerAppTest, CleanupDeletesOnlyCrashReportsOfTheLimitsAge) {
  // Must come before GetLogFolder, since it points the state folder, where the logs go, into the
  // scratch.
  LauncherScratch scratch;
  const std::filesystem::path log = wex::WideToUtf8(GetLogFolder());
  const time_t now = std::time(nullptr);
  struct File {
    const char* name;
    int days_old;
    bool stays;
  };
  // Only the last extension counts, and its case matters: "d.exc.XML" and "f.dmp.txt" stay at nine
  // days old.
  const File files[] = {
      {"a.exc.xml", 3, false}, {"b.exc.dmp", 4, false}, {"c.exc.xml", 2, true}, {"d.exc.XML", 9, true},
      {"e.exc.zip", 9, true},  {"kestrune_1.log", 9, true}, {"f.dmp.txt", 9, true},
  };
  for (const File& f : files) {
    std::ofstream(log / f.name) << "x";
    // The extra minute puts each file just past its full number of days, so the three-day file
    // does not hang on the exact second.
    const timespec times[2] = {{now - f.days_old * 86400 - 60, 0}, {now - f.days_old * 86400 - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (log / f.name).c_str(), times, 0), 0);
  }
  // A link is never followed out of the folder, nor taken for a report.
  std::filesystem::create_directories(scratch.path() / "elsewhere");
  std::ofstream(scratch.path() / "elsewhere" / "kept.dmp") << "x";
  std::filesystem::create_symlink(scratch.path() / "elsewhere" / "kept.dmp", log / "link.dmp");
  std::filesystem::create_directory(log / "folder.xml");

  // A negative limit deletes nothing, which leaves both old reports for the next call to count.
  EXPECT_EQ(CleanupDumpFiles(-1), 0);
  EXPECT_EQ(CleanupDumpFiles(3), 2);
  for (const File& f : files) EXPECT_EQ(std::filesystem::exists(log / f.name), f.stays) << f.name;
  EXPECT_TRUE(std::filesystem::exists(scratch.path() / "elsewhere" / "kept.dmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(log / "link.dmp"));
  EXPECT_TRUE(std::filesystem::is_directory(log / "folder.xml"));
}

}  // namespace

/*
 * Checks that a named lock admits one holder at a time and is freed when its owning object is
 * destroyed, and that a launched process reports its exit status and receives its arguments
 * unaltered. The lock tests declare a PrivateRuntime first, so the folder outlives the locks made
 * after it.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include "private_runtime.h"

#include "platform/process_launch.h"

namespace {

using namespace std::chrono_literals;

TEST(InstanceLock, OneHolderAtATimeAndFreedWithItsHolder) {
  PrivateRuntime runtime;
  EXPECT_FALSE(platform::IsNamedLockHeld("__TEST_GUARD__"));
  auto first = platform::InstanceLock::TryAcquire("__TEST_GUARD__");
  ASSERT_TRUE(first);
  EXPECT_TRUE(platform::IsNamedLockHeld("__TEST_GUARD__"));
  EXPECT_FALSE(platform::InstanceLock::TryAcquire("__TEST_GUARD__"));
  EXPECT_TRUE(platform::InstanceLock::TryAcquire("__OTHER_GUARD__"));
  first.reset();
  EXPECT_FALSE(platform::IsNamedLockHeld("__TEST_GUARD__"));
  // The lock returned here is a temporary, released again at the end of the statement.
  EXPECT_TRUE(platform::InstanceLock::TryAcquire("__TEST_GUARD__"));
}

TEST(InstanceLock, NamesAreScopedToTheSession) {
  PrivateRuntime runtime;
  auto path = platform::NamedLockPath("a/../b");
  EXPECT_EQ(path.parent_path(), platform::NamedLockPath("x").parent_path());
  EXPECT_EQ(path.filename().string().find('/'), std::string::npos);
}

TEST(LaunchedProcess, AbsolutePathsOnlyWaitAndTerminate) {
  int error = 0;
  // A bare name is refused with EINVAL rather than searched for in PATH.
  EXPECT_FALSE(platform::LaunchedProcess::Spawn("true", {}, &error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(platform::LaunchedProcess::Spawn("/no/such/program", {}, &error));

  auto quick = platform::LaunchedProcess::Spawn("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Wait(10s), 3);
  EXPECT_FALSE(quick->Running());

  auto slow = platform::LaunchedProcess::Spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->Wait(50ms));
  EXPECT_TRUE(slow->Running());
  EXPECT_TRUE(slow->Terminate());
  // Death by a signal is reported as 128 plus its number: SIGKILL is 9, so 137.
  EXPECT_EQ(slow->Wait(10s), 128 + 9);
}

TEST(LaunchedProcess, ArgumentsPassUnchangedWithoutAShell) {
  // The shell takes "sh" as $0 and the last argument as $1, so the test exits 0 only if that text
  // arrived unsplit and unexpanded.
  auto child = platform::LaunchedProcess::Spawn("/bin/sh", {"-c", "test \"$1\" = 'a b;$(x)'", "sh", "a b;$(x)"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(10s), 0);
}

}  // namespace

// Ports handed to programs that bind them later: outside the kernel's range for outgoing
// connections, and never the same one twice on the machine while its taker lives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

#include "testing/process.h"

namespace {

TEST(FreeLoopbackPort, PicksBelowTheOutgoingRangeAndNeverWhatAnotherProcessHolds) {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr int kPicks = 200;
  std::set<unsigned short> ours;
  for (int i = 0; i < kPicks; ++i) {
    const unsigned short port = testsupport::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    EXPECT_LT(port, low);
    ours.insert(port);
  }
  EXPECT_EQ(ours.size(), static_cast<size_t>(kPicks));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    for (int i = 0; i < kPicks; ++i) {
      const unsigned short port = testsupport::FreeLoopbackPort();
      if (write(pipe_fds[1], &port, sizeof port) != sizeof port) _exit(2);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::vector<unsigned short> theirs;
  unsigned short port = 0;
  while (read(pipe_fds[0], &port, sizeof port) == sizeof port) theirs.push_back(port);
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(theirs.size(), static_cast<size_t>(kPicks));
  for (unsigned short p : theirs) EXPECT_EQ(ours.count(p), 0u) << p << " was handed out twice";
}

}  // namespace

// The agent program's heap as users build it: a playing agent's threads, the engine's
// one per segment among them, share a few heaps. With a heap of its own for every thread
// that ever allocated (glibc's default, up to eight per core), each kept what its thread
// had freed, and a playing agent's resident memory crept up by megabytes an hour. Under
// a sanitizer the allocator is the sanitizer's, which has no such heaps: `scripts/test
// --release` runs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "swarm_run_process.h"
#include "testing/sanitizer.h"

namespace {

using namespace std::chrono_literals;
using vesklive_test::AgentIn;
using vesklive_test::ReadText;

// The allocator's thread heaps in the map of `pid`: glibc reserves each as 64 MiB of
// anonymous memory on a 64 MiB boundary, the part in use readable and writable, the rest
// inaccessible. The main heap (brk) is not among them.
size_t ThreadHeaps(pid_t pid) {
  constexpr uint64_t kHeapReservation = uint64_t{64} << 20;
  struct Mapping {
    uint64_t start = 0, end = 0;
    std::string perms;
    bool anonymous = false;
  };
  std::vector<Mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    maps.push_back({std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16),
                    perms, inode == "0" && path.empty()});
  }
  size_t heaps = 0;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& used = maps[i];
    if (!used.anonymous || used.perms != "rw-p" || used.start % kHeapReservation != 0) continue;
    const uint64_t reserved_end = used.start + kHeapReservation;
    const bool whole = used.end == reserved_end;
    const bool with_rest = i + 1 < maps.size() && maps[i + 1].anonymous && maps[i + 1].perms == "---p" &&
                           maps[i + 1].start == used.end && maps[i + 1].end == reserved_end;
    if (whole || with_rest) ++heaps;
  }
  return heaps;
}

// The segments the engine of the agent in `dir` has completed, from its logs.
size_t CompletedSegments(const std::filesystem::path& dir) {
  size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, error)) {
    if (entry.path().extension() != ".log") continue;
    const std::string text = ReadText(entry.path());
    for (size_t at = text.find("OnSegmentCompleted :"); at != std::string::npos;
         at = text.find("OnSegmentCompleted :", at + 1)) {
      ++count;
    }
  }
  return count;
}

TEST(ProgramMemory, PlayingAgentThreadsShareAFewHeaps) {
  if (testsupport::kUnderSanitizer) GTEST_SKIP() << "the heaps under a sanitizer are the sanitizer's";
  vesklive_test::SwarmRun swarm({"--agents", "1", "--player", "ffmpeg", "--player-seconds", "40", "--duration",
                                 "120"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  ASSERT_TRUE(swarm.WaitForAgentPort(1, 120s)) << swarm.console();
  std::optional<pid_t> pid;
  // Every thread the agent keeps has started, and the engine's threads for ten segments
  // have come and gone.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        pid = AgentIn(swarm.agent_dir(1));
        return pid && CompletedSegments(swarm.agent_dir(1)) >= 10;
      },
      120s, 200ms))
      << swarm.console();
  const int64_t threads = testsupport::ProcessStatusNumber(*pid, "Threads");
  ASSERT_GT(threads, 16) << "the agent's threads, more than the heaps it may have";
  EXPECT_LE(ThreadHeaps(*pid), 4u) << threads << " threads";
}

}  // namespace

// swarm_run killed with SIGKILL can clean up nothing itself: every process it started
// (the encoder, the agents, their players) must end with it, and what the killed
// agents leave in /dev/shm goes with the next open of a named object.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/named_objects.h"
#include "swarm_run_process.h"

namespace {

using namespace std::chrono_literals;

// The processes whose parent is `parent`, with their command names.
std::map<pid_t, std::string> ChildrenOf(pid_t parent) {
  std::map<pid_t, std::string> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    // "pid (comm) state ppid ...": comm may hold blanks, so read from the last ')'.
    std::string stat = vesklive_test::ReadText("/proc/" + std::string(entry->d_name) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children[static_cast<pid_t>(pid)] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
  }
  closedir(proc);
  return children;
}

// Gone, or a zombie that nobody has reaped yet: it runs no more either way.
bool Ended(pid_t pid) {
  std::string stat = vesklive_test::ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(SwarmKilled, EveryProcessItStartedEndsWithIt) {
  vesklive_test::SwarmRun swarm({"--agents", "2", "--stagger", "1", "--player", "ffmpeg", "--duration", "600"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  // The encoder, two agents and a player on each.
  std::map<pid_t, std::string> children;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        children = ChildrenOf(swarm.pid());
        return children.size() >= 5;
      },
      180s, 200ms))
      << swarm.console();
  swarm.KillHard();
  for (const auto& [child, name] : children) {
    const pid_t pid = child;
    EXPECT_TRUE(testsupport::WaitUntil([pid] { return Ended(pid); }, 30s, 100ms))
        << name << " (" << pid << ") outlived the killed run";
  }
  for (const auto& [pid, name] : children) {
    if (!Ended(pid)) kill(pid, SIGKILL);
  }

  // The agents were killed in their own sessions; the next open of any name clears
  // their objects.
  auto any = platform::SharedMemory::Open("after-the-swarm", 8);
  ASSERT_TRUE(any);
  const std::string sessions = "." + std::string("swarm") + std::to_string(swarm.pid()) + "-";
  DIR* shm = opendir("/dev/shm");
  ASSERT_NE(shm, nullptr);
  while (dirent* entry = readdir(shm)) {
    EXPECT_EQ(std::string(entry->d_name).find(sessions), std::string::npos) << entry->d_name << " was left behind";
  }
  closedir(shm);
}

}  // namespace

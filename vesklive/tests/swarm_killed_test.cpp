// swarm_run killed with SIGKILL can clean up nothing itself: every process it started
// (the encoder, the agents, their players) must end with it, and what the killed
// agents leave in /dev/shm goes with the next open of a named object.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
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

// Gone, or a zombie that nobody has reaped yet and whose threads have all ended (a
// killed group's leader turns zombie while its other threads still tear down).
bool Ended(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::string stat = vesklive_test::ReadText(dir + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') return false;
  std::error_code failed;
  size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator(dir + "/task", failed);
       !failed && it != std::filesystem::directory_iterator(); it.increment(failed)) {
    ++threads;
  }
  return threads <= 1;
}

// Opens a named object (which clears what holders left that are all gone) and answers
// the objects of the sessions starting with `prefix` that are still in /dev/shm.
std::vector<std::string> ObjectsLeftAfterAnOpen(const std::string& prefix) {
  auto any = platform::SharedMemory::Open("after-the-swarm", 8);
  std::vector<std::string> left;
  if (!any) return {"(no named object could be opened)"};
  DIR* shm = opendir("/dev/shm");
  if (shm == nullptr) return {"(no /dev/shm)"};
  while (dirent* entry = readdir(shm)) {
    if (std::string(entry->d_name).find(prefix) != std::string::npos) left.emplace_back(entry->d_name);
  }
  closedir(shm);
  return left;
}

TEST(SwarmKilled, EveryProcessItStartedEndsWithIt) {
  vesklive_test::SwarmRun swarm({"--agents", "2", "--stagger", "1", "--player", "ffmpeg", "--duration", "600"});
  ASSERT_TRUE(swarm.started()) << "swarm_run is not built";
  // The encoder, two agents and a player on each.
  std::map<pid_t, std::string> children;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        children = ChildrenOf(swarm.pid());
        std::map<std::string, int> running;
        for (const auto& [pid, name] : children) ++running[name];
        return running["vesklive"] == 2 && running["ffmpeg"] == 3;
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

  // The agents were killed in their own sessions; once they are all gone, the next
  // open of any name clears their objects.
  const std::string sessions = ".swarm" + std::to_string(swarm.pid()) + "-";
  std::vector<std::string> left;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        left = ObjectsLeftAfterAnOpen(sessions);
        return left.empty();
      },
      30s, 200ms))
      << left.size() << " objects left behind, first " << left.front();
}

}  // namespace

/*
 * Gives tests what they need from the operating system: child processes, scratch directories,
 * loopback ports and figures from /proc. A child is spawned, polled with waitpid, and its status
 * kept once collected; an owner that is destroyed or overwritten first kills and reaps a child
 * still running. Port picks and port locks use the same lock files in the temporary directory, so
 * they exclude each other across processes. The thread count first learns which tasks belong to
 * the runtime and then leaves them out.
 */
#include "testing/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  // Leaves the source owning nothing, so its destructor sends no signal to the child that now
  // belongs here.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far has to be ended and reaped before its pid is overwritten, or nothing
    // here could wait for it any more.
    if (pid_ > 0 && !status_) {
      Kill(SIGKILL);
      Wait(std::chrono::seconds(5));
    }
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    Kill(SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env,
                                                const std::filesystem::path& log_file,
                                                const std::filesystem::path& work_dir) {
  if (argv.empty()) return std::nullopt;
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& add : env) {
    std::string name = add.substr(0, add.find('='));
    // Comparing the name together with "=" spares longer names: adding "PATH=/x" removes
    // "PATH=/bin" but not "PATHEXT=a". Without the removal the child would hold two entries for
    // one name.
    std::erase_if(environment, [&](const std::string& have) { return have.compare(0, name.size() + 1, name + "=") == 0; });
    environment.push_back(add);
  }
  std::vector<char*> args;
  // args and envp only point into argv and environment, so neither may change before the spawn.
  // Both arrays end with a null pointer, as posix_spawnp requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added: descriptor 1 must already be the log when it
    // is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Added after the open, so a relative log path still refers to the caller's directory.
  if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return ChildProcess(pid);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

// Polls every 5 ms instead of blocking, so that the timeout can be kept. A timeout of 0 still
// makes one check, which running() relies on. A stored status is returned without another waitpid,
// because the system may reuse a reaped pid.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // As in a shell, death by a signal becomes 128 plus its number: SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      // waitpid cannot succeed later, for example because the child was reaped elsewhere. Storing
      // -1 makes later waits return at once and stops Kill from signalling the pid.
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::Kill(int signal_number) {
  if (pid_ > 0 && !status_) kill(pid_, signal_number);
}

void EndAll(const std::vector<ChildProcess*>& processes, std::chrono::milliseconds grace) {
  // Every process gets SIGTERM before the first wait, so they shut down side by side. The grace
  // time counts anew for each one, so waits for lingering processes add up.
  for (ChildProcess* process : processes) process->Kill(SIGTERM);
  for (ChildProcess* process : processes) {
    if (!process->Wait(grace)) {
      process->Kill(SIGKILL);
      process->Wait(std::chrono::seconds(5));
    }
  }
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's inside templ by now, so this is the real directory name.
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::filesystem::path PortLockPath(unsigned short port) {
  return std::filesystem::temp_directory_path() / ("loopback-port-" + std::to_string(port) + ".lock");
}

bool BindsOnLoopback(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

// The first port the kernel gives to outgoing connections (and to binds of port 0).
unsigned short EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  // The floor of 2048 leaves room below the range: even then ports 1024 to 2047 remain to pick
  // from.
  if (!(range >> low) || low < 2048 || low > 65535) low = 32768;
  return static_cast<unsigned short>(low);
}

}  // namespace

unsigned short FreeLoopbackPort() {
  // A port the kernel hands out would be free only until some other test's outgoing
  // connection takes it, which under a full parallel run happens before a slow program
  // binds it. So the pick comes from just below the kernel's range, and the port is
  // claimed for this process's life by a lock file, the one LoopbackPortLock holds, so
  // that no other test process picks it as well.
  const unsigned short high = EphemeralLow() - 1;
  // With EphemeralLow() at 32768, high is 32767 and low 24576, which makes 8192 candidates. The
  // random start wraps round at count, so the loop tries each of them once.
  const unsigned short low = static_cast<unsigned short>(std::max(1024, high - 8191));
  const unsigned count = high - low + 1u;
  static std::mutex random_lock;
  static std::mt19937 random{std::random_device{}()};
  unsigned start = 0;
  {
    std::lock_guard<std::mutex> hold(random_lock);
    start = std::uniform_int_distribution<unsigned>(0, count - 1)(random);
  }
  for (unsigned i = 0; i < count; ++i) {
    const auto port = static_cast<unsigned short>(low + (start + i) % count);
    // O_CLOEXEC keeps a spawned program from inheriting the claim and holding it after this
    // process ends.
    int fd = open(PortLockPath(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // A flock belongs to one opening of the file, so a later call in this same process also skips
    // the ports already claimed. Closing the descriptor gives the lock up again.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !BindsOnLoopback(port)) {
      close(fd);
      continue;
    }
    return port;  // the claim's descriptor stays open until the process ends
  }
  return 0;
}

// Waits for as long as another holder keeps the port. The port must not be one this process got
// from FreeLoopbackPort, whose claim lasts until the process ends, as the wait would not finish.
LoopbackPortLock::LoopbackPortLock(unsigned short port) {
  fd_ = open(PortLockPath(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  int rc;
  do {
    rc = flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  held_ = rc == 0;
}

LoopbackPortLock::~LoopbackPortLock() {
  if (fd_ >= 0) close(fd_);
}

namespace {

std::set<pid_t> TaskIds() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return ids;
}

// The tasks that appear when a process starts its first thread and stay after it ended:
// a sanitizer runtime's own. Found once, by starting and ending one thread.
const std::set<pid_t>& RuntimeTaskIds() {
  // Runs on the first call only. That call has to come while nothing else starts threads, since a
  // task that appears during the probe is taken for the runtime's own and left out of later
  // counts.
  static const std::set<pid_t> runtime = [] {
    std::set<pid_t> before = TaskIds();
    pid_t probe = 0;
    std::thread([&probe] { probe = gettid(); }).join();
    // The kernel lists an ended thread a moment after its join returned.
    WaitUntil([&] { return TaskIds().count(probe) == 0; }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    std::set<pid_t> found;
    for (pid_t id : TaskIds()) {
      if (before.count(id) == 0 && id != probe) found.insert(id);
    }
    return found;
  }();
  return runtime;
}

}  // namespace

int ProcessThreadCount() {
  const std::set<pid_t>& runtime = RuntimeTaskIds();
  int n = 0;
  for (pid_t id : TaskIds()) n += runtime.count(id) == 0 ? 1 : 0;
  return n;
}

int64_t ProcessStatusNumber(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string key = field + ":";
  for (std::string line; std::getline(status, line);) {
    // stoll skips the blanks and stops at the unit, so "VmRSS:   1234 kB" gives 1234. It throws
    // when the field does not start with a number.
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

std::filesystem::path ExecutableDir() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : self.parent_path();
}

std::filesystem::path BuildTreeFile(std::string_view relative) {
  // An executable at /b/tests/app and "bin/x" give /b/bin/x.
  return ExecutableDir().parent_path() / relative;
}

}  // namespace testsupport

// swarm_child: starts a program that ends with the swarm run. The run starts every
// process (encoder, agents, players) through it, so that a run killed with SIGKILL,
// which can clean up nothing, leaves nothing running: the kernel kills the child when
// the thread that started it ends. The program replaces this one (same process id), so
// signals and exit statuses are the program's own; it runs in a process group of its
// own, so that a terminal's Ctrl-C reaches the run only.
//   swarm_child <parent pid> <program> [arguments...]
// A program that starts programs of its own (the manager, a browser) runs with --group:
// it gets a process group of its own and this process stays as its keeper, passing
// SIGTERM, SIGINT and SIGHUP on to it and adopting whatever the program leaves behind.
// When the program ends, the keeper gives the rest of the group a few seconds to end
// and then kills it and every orphan it adopted; when the run dies, at once. So nothing
// the program started outlives the run. The exit status is the program's.
//   swarm_child --group <parent pid> <program> [arguments...]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_pass_on = 0;    // a signal to hand to the group
volatile sig_atomic_t g_run_died = 0;

// A terminal's Ctrl-C reaches every process of its foreground group, this one too; the
// run orders its own stop, so only a signal sent to this process is passed on.
void OnSignal(int signal_number, siginfo_t* info, void*) {
  if (info == nullptr || info->si_code == SI_USER || info->si_code == SI_QUEUE) g_pass_on = signal_number;
}
void OnRunDied(int) { g_run_died = 1; }

constexpr int kGraceSeconds = 5;

// Reaps every child that ended; answers the program's status once it has ended.
void Reap(pid_t program, int& program_status, bool& program_ended) {
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == program) {
      program_ended = true;
      program_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

bool GroupEmpty(pid_t group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// SIGKILL to every child of this process: orphans it adopted that left the group.
void KillChildren() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = getpid();
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) continue;
    char text[512];
    const size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    long parent = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
      kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  closedir(proc);
}

int Keep(pid_t parent, char** argv) {
  // The run's death comes as SIGUSR1, which nothing else sends here.
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal_number, &action, nullptr);
  action.sa_flags = 0;
  action.sa_handler = OnRunDied;
  sigaction(SIGUSR1, &action, nullptr);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0) {
    std::fprintf(stderr, "swarm_child: prctl: %s\n", std::strerror(errno));
    return 127;
  }
  if (getppid() != parent) return 127;
  const pid_t program = fork();
  if (program < 0) {
    std::fprintf(stderr, "swarm_child: fork: %s\n", std::strerror(errno));
    return 127;
  }
  if (program == 0) {
    setpgid(0, 0);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaction(signal_number, &plain, nullptr);
    execvp(argv[0], argv);
    std::fprintf(stderr, "swarm_child: cannot start %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  setpgid(program, program);  // either side may run first
  int program_status = 127;
  bool program_ended = false;
  time_t kill_at = 0;  // when the group gets SIGKILL; 0: not yet due
  for (;;) {
    Reap(program, program_status, program_ended);
    if (g_pass_on != 0) {
      // The program closes what it started; the rest of the group is swept after it.
      if (!program_ended) kill(program, g_pass_on);
      g_pass_on = 0;
    }
    if ((program_ended || g_run_died) && kill_at == 0) kill_at = time(nullptr) + (g_run_died ? 0 : kGraceSeconds);
    if (kill_at != 0 && time(nullptr) >= kill_at) {
      kill(-program, SIGKILL);
      KillChildren();
    }
    if (program_ended && GroupEmpty(program)) {
      // Orphans of the program that left the group are ours too: wait for the last one.
      Reap(program, program_status, program_ended);
      if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return program_status;
    }
    usleep(50 * 1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool group = argc > 1 && std::strcmp(argv[1], "--group") == 0;
  if (group) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: swarm_child [--group] <parent pid> <program> [arguments...]\n");
    return 127;
  }
  char* end = nullptr;
  const long parent = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || parent <= 1) {
    std::fprintf(stderr, "swarm_child: bad parent pid \"%s\"\n", argv[1]);
    return 127;
  }
  if (group) return Keep(static_cast<pid_t>(parent), argv + 2);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::fprintf(stderr, "swarm_child: PR_SET_PDEATHSIG: %s\n", std::strerror(errno));
    return 127;
  }
  // The parent may have died before the death signal was armed.
  if (getppid() != static_cast<pid_t>(parent)) return 127;
  // Out of the terminal's foreground group: a Ctrl-C goes to the run alone, which stops
  // everything in its order (a player before its agent).
  setpgid(0, 0);
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "swarm_child: cannot start %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}

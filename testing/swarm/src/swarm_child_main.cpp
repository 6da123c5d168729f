// swarm_child: starts a program that ends with the swarm run. The run starts every
// process (encoder, agents, players) through it, so that a run killed with SIGKILL,
// which can clean up nothing, leaves nothing running: the kernel kills the child when
// the thread that started it ends. The program replaces this one (same process id), so
// signals and exit statuses are the program's own.
//   swarm_child <parent pid> <program> [arguments...]
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: swarm_child <parent pid> <program> [arguments...]\n");
    return 127;
  }
  char* end = nullptr;
  const long parent = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || parent <= 1) {
    std::fprintf(stderr, "swarm_child: bad parent pid \"%s\"\n", argv[1]);
    return 127;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::fprintf(stderr, "swarm_child: PR_SET_PDEATHSIG: %s\n", std::strerror(errno));
    return 127;
  }
  // The parent may have died before the death signal was armed.
  if (getppid() != static_cast<pid_t>(parent)) return 127;
  execvp(argv[2], argv + 2);
  std::fprintf(stderr, "swarm_child: cannot start %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}

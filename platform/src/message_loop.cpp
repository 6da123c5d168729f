/*
 * Runs an event loop in which one poll waits for posted tasks, termination signals, window
 * messages from other processes and timers. The thread in Run calls the handlers one after
 * another, so a slow one delays the rest. Post queues work under a mutex and wakes the poll
 * through an eventfd; the signal handler does so through a pipe. Quit only sets a flag, which Run
 * checks between rounds and before serving a connection or firing a timer.
 */
#include "platform/message_loop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint64_t kConnectionPatienceMs = 5000;
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, so it only calls write, which is async-signal-safe, and restores errno
// for the interrupted code. The pipe is non-blocking, so a full one cannot hang it.
void OnTerminationSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void PutLe64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Setting an id that exists replaces its period and restarts its wait.
void TimerQueue::Set(uint32_t id, uint32_t period_ms, uint64_t now_ms) { timers_[id] = {period_ms, now_ms + period_ms}; }

void TimerQueue::Kill(uint32_t id) { timers_.erase(id); }

std::optional<uint64_t> TimerQueue::NextDue() const {
  std::optional<uint64_t> next;
  for (const auto& [id, t] : timers_) {
    if (!next || t.due_ms < *next) next = t.due_ms;
  }
  return next;
}

// Gives the due ids, earliest deadline first, and rearms each from now_ms, so missed periods
// collapse into one firing: a 100 ms timer due at 1000 and taken at 1350 is next due at 1450. A
// period of 0 counts as 1 ms here.
std::vector<uint32_t> TimerQueue::TakeDue(uint64_t now_ms) {
  std::vector<std::pair<uint64_t, uint32_t>> due;
  for (auto& [id, t] : timers_) {
    if (t.due_ms <= now_ms) {
      due.emplace_back(t.due_ms, id);
      t.due_ms = now_ms + std::max<uint32_t>(t.period_ms, 1);
    }
  }
  std::sort(due.begin(), due.end());
  std::vector<uint32_t> ids;
  for (const auto& d : due) ids.push_back(d.second);
  return ids;
}

MessageLoop::MessageLoop(WindowEndpoint* endpoint)
    : endpoint_(endpoint), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MessageLoop::~MessageLoop() {
  for (auto& [fd, at] : connections_) ::close(fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void MessageLoop::HandleTerminationSignals(std::function<void()> on_signal) {
  on_signal_ = std::move(on_signal);
  // The pipe belongs to the process and is made once; later calls reuse it.
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = &OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void MessageLoop::SetTimer(uint32_t id, uint32_t period_ms) { timers_.Set(id, period_ms, MonotonicMs()); }
void MessageLoop::KillTimer(uint32_t id) { timers_.Kill(id); }

void MessageLoop::Quit(int exit_code) {
  quit_ = true;
  exit_code_ = exit_code;
}

void MessageLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void MessageLoop::DrainWake() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

void MessageLoop::ServeConnection(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  // Only this user's processes may talk to our windows.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) return;
  // One byte more than the largest record, so an oversized one is seen as too long, not cut to a
  // valid length. The buffer is kept for later connections.
  if (record_.empty()) record_.resize(kWindowMessageHeaderSize + kWindowMessageDataMax + 1);
  ssize_t n = ::recv(fd, record_.data(), record_.size(), MSG_DONTWAIT);
  if (n <= 0) return;
  bool expects_answer = false;
  auto message = DecodeWindowMessage(std::span<const uint8_t>(record_.data(), static_cast<size_t>(n)), &expects_answer);
  if (!message) return;
  int64_t answer = on_message_ ? on_message_(*message) : 0;
  if (expects_answer) {
    uint8_t reply[8];
    PutLe64(reply, static_cast<uint64_t>(answer));
    ::send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

int MessageLoop::Run() {
  // Cleared here, so a Quit made before Run has no effect.
  quit_ = false;
  while (!quit_) {
    std::vector<pollfd> fds;
    // The order is fixed: wake, signal and listen descriptors at 0 to 2, connections from 3. poll
    // ignores an entry of -1, so absent sources keep their places.
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    fds.push_back({endpoint_ != nullptr ? endpoint_->listen_fd() : -1, POLLIN, 0});
    for (auto& [fd, at] : connections_) fds.push_back({fd, POLLIN, 0});

    uint64_t now = MonotonicMs();
    int timeout = -1;
    if (auto due = timers_.NextDue()) timeout = *due <= now ? 0 : static_cast<int>(std::min<uint64_t>(*due - now, 60000));
    // Open connections wake the loop at least once a second, so that silent ones are closed soon
    // after their 5000 ms are over.
    if (!connections_.empty()) timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return -1;

    if (fds[0].revents != 0) {
      DrainWake();
      std::vector<std::function<void()>> tasks;
      {
        // The queue is swapped out so tasks run without the mutex and may call Post themselves;
        // what they add runs in the next round.
        std::lock_guard<std::mutex> lock(tasks_mutex_);
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
    }
    if (fds[1].revents != 0) {
      char bytes[16];
      while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
      }
      if (on_signal_) on_signal_();
    }
    // Connections first, in arrival order, then new ones.
    now = MonotonicMs();
    std::vector<std::pair<int, uint64_t>> keep;
    for (size_t i = 0; i < connections_.size(); ++i) {
      auto [fd, at] = connections_[i];
      short events = fds[3 + i].revents;
      if (events != 0 && !quit_) {
        ServeConnection(fd);
        ::close(fd);
      } else if (now - at > kConnectionPatienceMs || events != 0) {
        ::close(fd);
      } else {
        keep.push_back(connections_[i]);
      }
    }
    connections_.swap(keep);
    // Accepted after the loop above, because its fds[3 + i] matches connections_ only as it stood
    // at the poll.
    if (fds[2].revents != 0) {
      for (;;) {
        int fd = ::accept4(endpoint_->listen_fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        connections_.emplace_back(fd, now);
      }
    }
    for (uint32_t id : timers_.TakeDue(MonotonicMs())) {
      if (quit_) break;
      // A handler may have killed a timer that was due in the same round.
      if (timers_.Has(id) && on_timer_) on_timer_(id);
    }
  }
  return exit_code_;
}

}  // namespace platform

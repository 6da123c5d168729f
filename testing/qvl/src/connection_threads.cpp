/*
 * Accepts connections on a listening socket from one thread and runs the given handler for each on
 * a thread of its own, up to a limit. Between polls the accept loop also joins finished handlers
 * and closes their sockets; the list of running connections is guarded by mutex_. Stopping ends
 * the loop first, then shuts down the remaining sockets, joins their threads and closes the
 * listener.
 */
#include "testing/qvl/connection_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport::qvl {

namespace {
constexpr int kAcceptSliceMs = 50;  // how soon the loop sees a stop
}

void ConnectionThreads::Start(int listener, size_t max_connections, Serve serve, std::function<void()> refused) {
  listener_ = listener;
  max_connections_ = max_connections;
  serve_ = std::move(serve);
  refused_ = std::move(refused);
  stop_ = false;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void ConnectionThreads::Stop() {
  if (listener_ < 0) return;
  stop_ = true;
  // Joined before the sockets are shut down, so no connection can join the list after ShutdownAll
  // has walked it.
  if (accept_thread_.joinable()) accept_thread_.join();
  ShutdownAll();
  Reap(true);
  close(listener_);
  listener_ = -1;
}

void ConnectionThreads::ShutdownAll() {
  std::lock_guard lock(mutex_);
  // Wakes a handler blocked on its socket but keeps the descriptor number reserved until Reap has
  // joined the thread.
  for (auto& running : running_) shutdown(running->connection.fd, SHUT_RDWR);
}

void ConnectionThreads::Reap(bool all) {
  // Entries leave the list under the lock but are joined outside it, so a slow handler doesn't
  // hold up ShutdownAll.
  std::list<std::unique_ptr<Running>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = running_.begin(); it != running_.end();) {
      if (all || (*it)->done) {
        finished.push_back(std::move(*it));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& running : finished) {
    running->thread.join();
    close(running->connection.fd);
  }
}

void ConnectionThreads::AcceptLoop() {
  while (!stop_) {
    Reap(false);
    pollfd entry{listener_, POLLIN, 0};
    if (poll(&entry, 1, kAcceptSliceMs) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (running_.size() >= max_connections_) {
      if (refused_) refused_();
      close(fd);
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    auto running = std::make_unique<Running>();
    running->connection.fd = fd;
    running->connection.accepted = std::chrono::steady_clock::now();
    running->connection.peer = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
    // The pointer stays valid for the handler because Reap joins the thread before it destroys the
    // entry.
    Running* raw = running.get();
    running_.push_back(std::move(running));
    raw->thread = std::thread([this, raw] {
      serve_(raw->connection);
      shutdown(raw->connection.fd, SHUT_RDWR);  // the other side sees the close now; Reap frees the socket
      raw->done = true;
    });
  }
}

}  // namespace testsupport::qvl

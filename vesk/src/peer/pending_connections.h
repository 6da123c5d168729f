// vesk::PendingConnections: accepted connections whose first packet (the handshake
// request) has not arrived whole yet. One thread watches them all, so a connection costs
// no thread of its own until it has said who it is; one that closes, breaks the framing
// or stays silent past its deadline is closed here. At most `max_total` wait at once
// and at most `max_per_source` from one address: a source past its share is refused,
// and when all are taken the one that has waited longest gives way to the newcomer.
// Owned by the peer manager; any thread may admit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "peer/packet.h"
#include "peer/socket_wex_client.h"

namespace vesk {

class PendingConnections {
 public:
  // Runs on the watcher thread, outside the lock, for each connection whose first
  // packet arrived; it owns the connection from then on.
  using Arrival = std::function<void(SocketWexClient client, Packet first)>;

  explicit PendingConnections(Arrival arrival);
  ~PendingConnections();  // as Stop
  PendingConnections(const PendingConnections&) = delete;
  PendingConnections& operator=(const PendingConnections&) = delete;

  // Starts the watcher; false when the system gives no thread or no wake handle.
  bool Start();
  // Ends the watcher and closes every waiting connection. Not from an arrival call.
  void Stop();

  enum class Admission : uint8_t {
    kWaiting,     // watched until its first packet or its deadline
    kSourceFull,  // its source holds its share already: closed
    kStopped,     // no watcher: closed
  };
  // Takes over `client` (closed unless kWaiting); `deadline_ns` is steady time.
  Admission Admit(SocketWexClient client, std::size_t max_total, std::size_t max_per_source, int64_t deadline_ns);

  std::size_t size() const;
  // Connections closed to make room for newcomers, and those past their deadline.
  uint64_t evicted() const;
  uint64_t expired() const;

 private:
  struct Entry {
    SocketWexClient client;
    std::string source;
    int64_t deadline_ns = 0;
    bool gone = false;  // closed to make room; the watcher drops it
  };
  void Watch();
  void Wake();
  std::size_t LiveLocked() const;

  const Arrival arrival_;
  mutable std::mutex lock_;
  std::list<Entry> entries_;  // guarded by lock_; erased by the watcher only
  bool running_ = false;      // guarded by lock_
  uint64_t evicted_ = 0;      // guarded by lock_
  uint64_t expired_ = 0;      // guarded by lock_
  int wake_fd_ = -1;
  std::thread watcher_;
};

}  // namespace vesk

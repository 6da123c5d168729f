// The peer listener of a viewer channel: listens on the channel's own listening port
// (or the first free port of the search range when it is taken or not set) and runs one
// accept thread that hands every accepted connection to the channel's children.
//
// Anyone can connect, so connections whose first message is not handled yet are capped
// per source address and in all: a handed-over connection carries a PendingTicket, which
// the children container gives back (or drops) once the connection has been answered.
// Beyond the per-source cap a connection is closed at once; when every place is taken, a
// new connection takes the place of the oldest one that has not sent its request yet, so
// idle connections from many addresses cannot keep requests out.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "wex/socket.h"

namespace qvl {

inline constexpr int kListenerPendingPerSource = 4;
inline constexpr int kListenerPendingTotal = 64;

// Counts the connections of each source that are still waiting for their first answer.
class PendingConnections {
 public:
  using Id = uint64_t;
  // Counts one more connection (its socket `fd`, -1 for none) of `source`. Nothing when
  // the source is at its cap, or every place is taken by connections that have sent
  // their request; otherwise, with every place taken, the oldest connection that has not
  // is shut down and its place given to this one.
  std::optional<Id> TryAdd(const std::string& source, int fd = -1);
  // The connection's request has arrived: it keeps its place until removed.
  void Settle(Id id);
  void Remove(Id id);
  int count(const std::string& source) const;
  int total() const;

 private:
  struct Entry {
    std::string source;
    int fd = -1;
    bool settled = false;
  };
  void Forget(std::map<Id, Entry>::iterator entry);  // caller holds lock_

  mutable std::mutex lock_;
  std::map<Id, Entry> entries_;  // by id, so in the order they came
  std::map<std::string, int> by_source_;
  Id next_id_ = 1;
};

// One counted pending connection; gives its place back when released or destroyed.
class PendingTicket {
 public:
  PendingTicket() = default;
  PendingTicket(std::shared_ptr<PendingConnections> table, PendingConnections::Id id)
      : table_(std::move(table)), id_(id) {}
  PendingTicket(PendingTicket&& other) noexcept = default;
  PendingTicket& operator=(PendingTicket&& other) noexcept {
    if (this != &other) {
      Release();
      table_ = std::move(other.table_);
      id_ = other.id_;
    }
    return *this;
  }
  ~PendingTicket() { Release(); }
  void Settle() {
    if (table_ != nullptr) table_->Settle(id_);
  }
  void Release() {
    if (table_ != nullptr) table_->Remove(id_);
    table_.reset();
  }

 private:
  std::shared_ptr<PendingConnections> table_;
  PendingConnections::Id id_ = 0;
};

// A connection the listener accepted: the receiver owns the socket from then on.
struct AcceptedPeer {
  int socket = -1;
  std::string address;  // numeric text, IPv4 or IPv6
  uint16_t port = 0;
  PendingTicket pending;
};

// What the listener needs of its channel.
class ListenerChannel {
 public:
  virtual ~ListenerChannel() = default;
  // The channel's own listening port: read when starting, written by Start and Stop.
  virtual uint16_t OwnListenPort() = 0;
  virtual void SetOwnListenPort(uint16_t port) = 0;
  virtual int64_t GetChID() = 0;
  // Connections accepted while this is true are closed at once.
  virtual bool IsStopped() = 0;
  // Hands a connection to the children container, which then moves `peer` away and owns
  // the socket. False when there is no container: the listener closes the socket.
  virtual bool ProcessChild(AcceptedPeer& peer) = 0;
};

class CQVLListener {
 public:
  // `listen_address`: the IPv4 address (host byte order) it binds; 0: the engine's peer
  // listening address. Bound to an address, StartEx listens on it alone, as StartV4.
  explicit CQVLListener(ListenerChannel* channel, bool dual_stack = false, uint32_t listen_address = 0);
  ~CQVLListener();
  CQVLListener(const CQVLListener&) = delete;
  CQVLListener& operator=(const CQVLListener&) = delete;

  // IPv4 only / every passive address family. 0 or the socket's error code; a running
  // listener is stopped first, so a start is also a restart.
  uint32_t StartV4();
  uint32_t StartEx();
  // Ends the accept thread (it is woken at once) and sets the channel's port to 0.
  void Stop();

  bool running() const { return thread_.joinable(); }
  const std::shared_ptr<PendingConnections>& pending() const { return pending_; }

 private:
  uint32_t Start(bool dual);
  void StopThread();
  void AcceptLoop();
  void AcceptOne(int listening_socket);

  ListenerChannel* const channel_;
  CWexSocket socket_;
  std::shared_ptr<PendingConnections> pending_ = std::make_shared<PendingConnections>();
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;  // eventfd: Stop wakes the accept wait through it
  std::thread thread_;
};

}  // namespace qvl

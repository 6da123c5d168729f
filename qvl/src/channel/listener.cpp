/*
 * Accepts peer connections on one thread and counts those still waiting for an answer in a table
 * shared with the tickets it gives out. Start opens the sockets, publishes the port and launches
 * AcceptLoop, which polls the listening sockets together with an eventfd. AcceptOne takes a place
 * in the table before it hands a connection to the channel. Stopping sets a flag, writes to the
 * eventfd and joins; the loop closes the listening sockets on its way out.
 */
#include "channel/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/socket_timeouts.h"
#include "wex/file_log.h"

namespace qvl {

// The per-source test comes first, so a source already at its cap cannot push out another
// connection. Ids grow and order the map, so the search meets the oldest unsettled entry first:
// with 64 entries where 1 and 2 are settled and 3 is not, 3 goes and the total stays 64.
std::optional<PendingConnections::Id> PendingConnections::TryAdd(const std::string& source, int fd) {
  std::lock_guard guard(lock_);
  auto counted = by_source_.find(source);
  if (counted != by_source_.end() && counted->second >= kListenerPendingPerSource) return std::nullopt;
  if (static_cast<int>(entries_.size()) >= kListenerPendingTotal) {
    auto idle = std::find_if(entries_.begin(), entries_.end(), [](const auto& entry) { return !entry.second.settled; });
    if (idle == entries_.end()) return std::nullopt;
    // Its serving thread sees the connection end at once and gives nothing back: the
    // place is no longer counted.
    WEX_LOG_WARN("dropping an idle pending connection(%s)", idle->second.source.c_str());
    // Shut down but not closed: the serving side owns the descriptor, and closing it here would
    // free the number while it is still in use there.
    if (idle->second.fd >= 0) ::shutdown(idle->second.fd, SHUT_RDWR);
    Forget(idle);
  }
  const Id id = next_id_++;
  entries_.emplace(id, Entry{source, fd, false});
  // Looked up afresh, because Forget may have erased this source's count and left the iterator
  // found above invalid.
  ++by_source_[source];
  return id;
}

void PendingConnections::Settle(Id id) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(id);
  if (found != entries_.end()) found->second.settled = true;
}

// An entry that was pushed out is simply not found. Ids are not reused, so a late ticket cannot
// take away another connection's place.
void PendingConnections::Remove(Id id) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(id);
  if (found != entries_.end()) Forget(found);
}

// The count is handled first, since the source text lives in the entry being erased. A count that
// reaches 0 is removed, so the map does not grow with past addresses.
void PendingConnections::Forget(std::map<Id, Entry>::iterator entry) {
  auto counted = by_source_.find(entry->second.source);
  if (counted != by_source_.end() && --counted->second <= 0) by_source_.erase(counted);
  entries_.erase(entry);
}

int PendingConnections::count(const std::string& source) const {
  std::lock_guard guard(lock_);
  auto found = by_source_.find(source);
  return found == by_source_.end() ? 0 : found->second;
}

int PendingConnections::total() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(entries_.size());
}

namespace {

CWexSocketOptions ListenOptions(uint32_t listen_address) {
  CWexSocketOptions options = EngineSocketOptions();
  options.listen_address = listen_address != 0 ? listen_address : CQVLSettings::GetInstance().PeerListenAddress();
  return options;
}

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

CQVLListener::CQVLListener(ListenerChannel* channel, bool dual_stack, uint32_t listen_address)
    : channel_(channel), socket_(dual_stack, ListenOptions(listen_address)) {
  socket_.m_sendTimeout = kSocketTimeoutMs;
  socket_.m_recvTimeout = kSocketTimeoutMs;
  socket_.m_connectTimeout = kSocketTimeoutMs;
  socket_.m_selectTimeout = kSocketWaitSliceMs;
}

CQVLListener::~CQVLListener() {
  // The channel may be going away around us: end the thread without writing to it.
  StopThread();
  CloseQuietly(wake_fd_);
}

uint32_t CQVLListener::StartV4() { return Start(false); }

uint32_t CQVLListener::StartEx() { return Start(true); }

uint32_t CQVLListener::Start(bool dual) {
  if (channel_ == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return CWexSocket::kInvalidArgument;
  }
  if (running()) Stop();
  uint16_t port = channel_->OwnListenPort();
  WEX_LOG_INFO("start:port=%d", port);
  // The socket searches the range when the port is 0 or turns out taken. A listener
  // bound to one address listens on that IPv4 address alone.
  if (socket_.options().listen_address != 0) dual = false;
  const uint32_t code = dual ? socket_.ServerEx(&port) : socket_.ServerV4(&port);
  if (code != 0) {
    WEX_LOG_INFO("end[0x%08X]", code);
    return code;
  }
  // Kept across restarts. It is nonblocking so that the drain in StopThread returns at once even
  // when nothing was written.
  if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    WEX_LOG_ERROR("error[%u]:create accept thread", static_cast<unsigned>(errno));
    socket_.CloseListenSlots();
    return kResultThreadFailed;
  }
  channel_->SetOwnListenPort(port);
  // A previous stop leaves the flag true, and AcceptLoop would end at once if it were not cleared
  // before the thread starts.
  stop_ = false;
  try {
    thread_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error&) {
    WEX_LOG_ERROR("error[%u]:create accept thread", static_cast<unsigned>(errno));
    socket_.CloseListenSlots();
    channel_->SetOwnListenPort(0);
    return kResultThreadFailed;
  }
  WEX_LOG_INFO("end:port=%d", port);
  return 0;
}

void CQVLListener::Stop() {
  WEX_LOG_INFO("start");
  StopThread();
  if (channel_ != nullptr) channel_->SetOwnListenPort(0);
  WEX_LOG_INFO("end");
}

// The flag is set before the write, so the loop finds it true when it wakes. A call from the
// accept thread skips the join, as a thread cannot join itself.
void CQVLListener::StopThread() {
  stop_ = true;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // Drained after the join: a leftover count would keep the eventfd readable and make the next
  // run's poll return without waiting.
  if (wake_fd_ >= 0) {
    uint64_t drained = 0;
    [[maybe_unused]] ssize_t read_back = ::read(wake_fd_, &drained, sizeof drained);
  }
}

void CQVLListener::AcceptLoop() {
  WEX_LOG_INFO("start:channel=%lld", static_cast<long long>(channel_->GetChID()));
  pollfd entries[CWexSocket::kListenSlots + 1];
  int count = 0;
  for (int fd : socket_.m_listenSockets) {
    if (fd >= 0) entries[count++] = {fd, POLLIN, 0};
  }
  entries[count] = {wake_fd_, POLLIN, 0};
  while (!stop_) {
    int ready = poll(entries, static_cast<nfds_t>(count + 1), kSocketWaitSliceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      WEX_LOG_ERROR("error[0x%08X]:socket multiplexing", static_cast<unsigned>(errno));
      break;
    }
    if (ready == 0 || stop_) continue;
    for (int i = 0; i < count; ++i) {
      if (entries[i].revents != 0) AcceptOne(entries[i].fd);
    }
  }
  WEX_LOG_INFO("stop:i got it");
  // Closed by the polling thread after its last poll, so no socket disappears while it is being
  // waited on.
  socket_.CloseListenSlots();
  WEX_LOG_INFO("end[0x%08X]:channel=%lld", 0u, static_cast<long long>(channel_->GetChID()));
}

void CQVLListener::AcceptOne(int listening_socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = accept4(listening_socket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    WEX_LOG_ERROR("error[0x%08x]:accept peer", static_cast<unsigned>(errno));
    return;
  }
  AcceptedPeer peer;
  peer.socket = fd;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    peer.port = ntohs(v6->sin6_port);
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    peer.port = ntohs(v4->sin_port);
  }
  peer.address = text;
  WEX_LOG_INFO("peer accepted(%s:%d)", peer.address.c_str(), peer.port);
  if (channel_->IsStopped()) {
    WEX_LOG_INFO("already stopped");
    ::close(fd);
    return;
  }
  // The key is the address without the port, so a fifth unanswered connection from one address is
  // refused whatever port it comes from.
  std::optional<PendingConnections::Id> place = pending_->TryAdd(peer.address, fd);
  if (!place) {
    WEX_LOG_WARN("too many pending connections(%s)", peer.address.c_str());
    ::close(fd);
    return;
  }
  peer.pending = PendingTicket(pending_, *place);
  if (!channel_->ProcessChild(peer)) {
    WEX_LOG_INFO("no children container");
    // The entry leaves the table before the descriptor is closed, so TryAdd cannot shut down a
    // reused number.
    peer.pending.Release();
    ::close(fd);
  }
}

}  // namespace qvl

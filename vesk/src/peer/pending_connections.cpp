/*
 * Holds accepted connections until their first packet is whole, then passes them on. Admit appends
 * an entry under the lock and wakes the watcher, which polls without the lock, retakes it to read
 * and to drop entries, and releases it before calling the arrival function. Admit marks an evicted
 * entry as gone but never erases it, because the watcher keeps pointers to entries across its
 * poll. Admissions are accepted only between Start and Stop.
 */
#include "peer/pending_connections.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "wex/steady_clock.h"

namespace vesk {
namespace {

// The longest the watcher sleeps without a deadline due: it also notices a stop by its
// wake handle, so this only bounds how late an expired deadline can be seen.
constexpr int kMaxWaitMs = 1000;

std::string SourceOf(const SocketWexClient& client) { return client.address(); }

}  // namespace

PendingConnections::PendingConnections(Arrival arrival) : arrival_(std::move(arrival)) {}

PendingConnections::~PendingConnections() { Stop(); }

bool PendingConnections::Start() {
  std::lock_guard guard(lock_);
  if (running_) return true;
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return false;
  try {
    // The new thread first blocks on lock_, held here, so it cannot see running_ still false and
    // end at once.
    watcher_ = std::thread(&PendingConnections::Watch, this);
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

void PendingConnections::Stop() {
  {
    std::lock_guard guard(lock_);
    running_ = false;
  }
  Wake();
  // The join comes before the list is emptied and the descriptor closed, since the watcher uses
  // both until it returns.
  if (watcher_.joinable()) watcher_.join();
  std::list<Entry> closing;
  {
    std::lock_guard guard(lock_);
    closing.swap(entries_);
  }
  closing.clear();
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

// Without this the watcher would notice a new entry or a stop only when its poll times out, up to
// kMaxWaitMs later. Several wakes before a read merge into one.
void PendingConnections::Wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

std::size_t PendingConnections::LiveLocked() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.gone; }));
}

PendingConnections::Admission PendingConnections::Admit(SocketWexClient client, std::size_t max_total,
                                                        std::size_t max_per_source, int64_t deadline_ns) {
  std::string source = SourceOf(client);
  {
    std::lock_guard guard(lock_);
    if (!running_) return Admission::kStopped;
    std::size_t live = 0;
    std::size_t from_source = 0;
    Entry* oldest = nullptr;
    for (Entry& entry : entries_) {
      if (entry.gone) continue;
      ++live;
      from_source += entry.source == source ? 1 : 0;
      if (oldest == nullptr) oldest = &entry;  // the list is in order of arrival
    }
    // Checked before the total, so a source past its share evicts nobody. A limit of 0 acts as 1.
    if (from_source >= std::max<std::size_t>(max_per_source, 1)) return Admission::kSourceFull;
    if (live >= std::max<std::size_t>(max_total, 1) && oldest != nullptr) {
      oldest->gone = true;
      oldest->client.Close();
      ++evicted_;
    }
    entries_.push_back(Entry{std::move(client), std::move(source), deadline_ns, false});
  }
  Wake();
  return Admission::kWaiting;
}

std::size_t PendingConnections::size() const {
  std::lock_guard guard(lock_);
  return LiveLocked();
}

uint64_t PendingConnections::evicted() const {
  std::lock_guard guard(lock_);
  return evicted_;
}

uint64_t PendingConnections::expired() const {
  std::lock_guard guard(lock_);
  return expired_;
}

void PendingConnections::Watch() {
  std::vector<pollfd> polled;
  std::vector<Entry*> watched;
  for (;;) {
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    watched.clear();
    int64_t next_deadline = 0;
    {
      std::lock_guard guard(lock_);
      if (!running_) return;
      for (Entry& entry : entries_) {
        if (entry.gone) continue;
        polled.push_back(pollfd{entry.client.wait_handle(), POLLIN, 0});
        // The pointer outlives the unlocked poll: adding to a std::list moves no element, and this
        // thread does the erasing. watched[i] belongs to polled[i + 1], as slot 0 is the wake
        // handle.
        watched.push_back(&entry);
        if (next_deadline == 0 || entry.deadline_ns < next_deadline) next_deadline = entry.deadline_ns;
      }
    }
    int wait_ms = kMaxWaitMs;
    if (next_deadline != 0) {
      // The division drops the fraction, so 1 is added to avoid waking just short of the deadline:
      // 2.5 ms left waits 3. An overdue entry is clamped to 0.
      const int64_t left_ms = (next_deadline - wex::SteadyNowNs()) / wex::kNsPerMs + 1;
      wait_ms = static_cast<int>(std::clamp<int64_t>(left_ms, 0, kMaxWaitMs));
    }
    // A failed poll (no memory for its table) reads nothing; the deadlines still pass.
    if (::poll(polled.data(), polled.size(), wait_ms) < 0) {
      for (pollfd& entry : polled) entry.revents = 0;
    }
    if (polled[0].revents != 0) {
      // Reading resets the eventfd counter; otherwise each following poll would return at once.
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    std::vector<std::pair<SocketWexClient, Packet>> arrived;
    {
      std::lock_guard guard(lock_);
      for (std::size_t i = 0; i < watched.size(); ++i) {
        Entry& entry = *watched[i];
        // The entry may have been evicted during the poll. Any event counts, hang-ups and errors
        // included, so a closed connection is also found by the read below.
        if (entry.gone || polled[i + 1].revents == 0) continue;
        Packet packet;
        switch (entry.client.ReceiveArrived(packet)) {
          case SocketError::Success:
            arrived.emplace_back(std::move(entry.client), std::move(packet));
            entry.gone = true;
            break;
          case SocketError::Timeout:
            break;  // not whole yet
          default:
            entry.gone = true;  // closed, or not our protocol
            break;
        }
      }
      const int64_t now = wex::SteadyNowNs();
      // Entries handed over above are already gone, so a packet completed in the round its
      // deadline passes is delivered, not counted as expired.
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->gone && it->deadline_ns <= now) {
          ++expired_;
          it->gone = true;
        }
        it = it->gone ? entries_.erase(it) : std::next(it);
      }
    }
    // The lock is free here, so the handler may call Admit or size. Handlers run one after
    // another, and a slow one delays the next round of reads and deadlines.
    for (auto& [client, packet] : arrived) arrival_(std::move(client), std::move(packet));
  }
}

}  // namespace vesk

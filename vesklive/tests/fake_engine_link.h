// An engine bridge for coordinator tests: media requests are answered (or not) by a
// table the test fills, on a worker thread of its own as the real bridge's handler
// would; announcements, buffer records and subscriptions are recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator/coordinator.h"
#include "engine_link.h"

namespace vesklive_test {

// Owns its strings, because AddContext receives views that need not outlive the call. The checksum
// has no field here: AddContext expects it to be empty.
struct AddedContext {
  std::string channel;
  uint32_t index;
  std::string name;
  std::string origin;
  uint32_t duration_us;
};

// Three mutexes split the state: `mutex_` covers the settings and records that tests use,
// `registry_mutex_` the coordinators, and `queue_mutex_` the pending replies and the stop flag. No
// method here takes one of them while it holds another.
class FakeEngineLink : public vesk::EngineLink {
 public:
  // What a media request gets: a body (reply 1000/1003), a failure (1004/1005), or
  // nothing (no reply at all).
  struct Answer {
    enum Kind { kNone, kBody, kFailure } kind = kNone;
    std::string body;
    // Slept on the single worker thread, so a slow answer also holds back those queued behind it.
    std::chrono::milliseconds delay{0};
  };
  using Answerer = std::function<Answer(const std::string& path, bool update)>;

  FakeEngineLink() : worker_([this] { Run(); }) {}
  ~FakeEngineLink() override {
    {
      std::lock_guard lock(queue_mutex_);
      // Set under the queue's lock, so the worker cannot miss it between testing its condition and
      // going to sleep. A reply already taken is still delivered before the join returns; those
      // left in the queue are dropped.
      stopping_ = true;
    }
    queue_changed_.notify_all();
    worker_.join();
  }

  std::unique_ptr<vesk::EngineSubscription> Subscribe(std::string_view, std::string_view) override {
    std::lock_guard lock(mutex_);
    ++requests;
    if (!segments_available) return nullptr;
    return std::make_unique<Subscription>(*this);
  }
  void RequestMedia(std::string_view, std::string_view path, std::string_view channel, bool update) override {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      media_requests.push_back({std::string(path), update});
      // Runs under `mutex_`, so an answerer must not lock it or call a method that does. Without
      // an answerer the answer stays kNone: the request is recorded but gets no reply.
      if (answerer) answer = answerer(std::string(path), update);
    }
    if (answer.kind == Answer::kNone) return;
    std::lock_guard lock(queue_mutex_);
    queue_.push_back({std::string(channel), answer});
    queue_changed_.notify_all();
  }
  void InitializeStartIndex(std::string_view, uint32_t index) override {
    std::lock_guard lock(mutex_);
    start_indexes.push_back(index);
  }
  void AddContext(std::string_view channel, uint32_t index, std::string_view name, std::string_view checksum,
                  std::string_view origin, uint32_t duration_us) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(checksum, "");
    contexts.push_back({std::string(channel), index, std::string(name), std::string(origin), duration_us});
  }
  void SendBufferLog(std::string_view channel, uint32_t index, uint32_t size) override {
    std::lock_guard lock(mutex_);
    buffer_logs.push_back({std::string(channel), index, size});
  }
  void RegisterCoordinator(vesk::Coordinator* coordinator, const std::string& id) override {
    std::lock_guard lock(registry_mutex_);
    // emplace leaves an existing entry alone, so the first coordinator of an id stays.
    registry_.emplace(id, coordinator);
  }
  void UnregisterCoordinator(vesk::Coordinator* coordinator, const std::string& id) override {
    // The worker holds this mutex while it delivers a reply, so once this returns no call into the
    // coordinator is running or can start, and it may be destroyed. A coordinator must not
    // unregister from inside a reply, as that would deadlock.
    std::lock_guard lock(registry_mutex_);
    auto it = registry_.find(id);
    if (it != registry_.end() && it->second == coordinator) registry_.erase(it);
  }
  vesk::OriginStreamConfig HlsSettings() const override {
    std::lock_guard lock(mutex_);
    return settings;
  }
  size_t registered() const {
    std::lock_guard lock(registry_mutex_);
    return registry_.size();
  }

  struct BufferLog {
    std::string channel;
    uint32_t index;
    uint32_t size;
  };

  // Public so that a test can hold it while it changes or reads the fields below with other
  // threads running.
  mutable std::mutex mutex_;
  vesk::OriginStreamConfig settings;
  Answerer answerer;
  bool segments_available = false;               // Request gives a subscription
  std::map<uint32_t, std::string> segments;      // what the subscription holds
  std::function<void(uint32_t index)> on_segment_read;  // runs first, outside the lock, as a wait would
  int requests = 0;  // subscriptions asked for
  int open_subscriptions = 0;
  std::vector<uint32_t> start_indexes;
  int segment_reads = 0;
  std::atomic<int> delivered{0};  // replies handed to a coordinator
  std::vector<std::pair<std::string, bool>> media_requests;
  std::vector<AddedContext> contexts;
  std::vector<BufferLog> buffer_logs;

 private:
  class Subscription : public vesk::EngineSubscription {
   public:
    // Takes no lock: Subscribe creates the object with `mutex_` already held, and locking again
    // would deadlock. The destructor does lock, so a subscription must not be dropped under that
    // mutex.
    explicit Subscription(FakeEngineLink& link) : link_(link) { ++link_.open_subscriptions; }
    ~Subscription() override {
      std::lock_guard lock(link_.mutex_);
      --link_.open_subscriptions;
    }
    std::unique_ptr<vesk::Chunk> GetSegment(uint32_t index, uint32_t) override {
      std::function<void(uint32_t)> hook;
      {
        std::lock_guard lock(link_.mutex_);
        // Copied under the lock and called without it, so the hook may block or lock `mutex_`
        // itself. The lookup comes afterwards and finds a segment that the hook has just added.
        hook = link_.on_segment_read;
      }
      if (hook) hook(index);
      std::lock_guard lock(link_.mutex_);
      // Counts misses as well as hits.
      ++link_.segment_reads;
      auto it = link_.segments.find(index);
      if (it == link_.segments.end()) return nullptr;
      return std::make_unique<vesk::Chunk>(index, reinterpret_cast<const uint8_t*>(it->second.data()),
                                           static_cast<uint32_t>(it->second.size()), 0);
    }

   private:
    FakeEngineLink& link_;
  };

  void Run() {
    std::unique_lock lock(queue_mutex_);
    while (true) {
      queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is looked at, so stopping wins over answers still waiting.
      if (stopping_) return;
      auto [channel, answer] = queue_.front();
      queue_.pop_front();
      // Released for the delay and the delivery, so a coordinator can ask for more media from
      // inside its reply without blocking on the queue.
      lock.unlock();
      if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
      {
        std::lock_guard registry(registry_mutex_);
        // Looked up after the delay: a coordinator that unregistered meanwhile gets nothing, and
        // the reply is not counted as delivered.
        auto it = registry_.find(channel);
        if (it != registry_.end()) {
          // Counted first: a coordinator woken by the reply may be asked about it at once.
          ++delivered;
          if (answer.kind == Answer::kBody) {
            it->second->OnResponse(answer.body);
          } else {
            it->second->OnFailed();
          }
        }
      }
      lock.lock();
    }
  }

  mutable std::mutex registry_mutex_;
  std::map<std::string, vesk::Coordinator*> registry_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::pair<std::string, Answer>> queue_;
  bool stopping_ = false;
  // Declared last, so the mutexes, the queue and `stopping_` are all initialised before the thread
  // starts and uses them.
  std::thread worker_;
};

}  // namespace vesklive_test

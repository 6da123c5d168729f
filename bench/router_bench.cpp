// Router throughput: messages per second from one producer through vesk::MessageRouter
// into a handler with one lane and with four, against a plain mutex-and-condition-variable
// queue between two threads measured in the same run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/message_handler.h"
#include "core/message_router.h"
#include "msg/message.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each message carries exactly one appended argument, which PlainQueue relies on when it checks
// its sum of argument counts against n. Both paths build messages here inside the timed part, so
// construction costs them the same.
vesk::Message MakeMessage(const char* to, uint32_t i) {
  vesk::Message m(1);
  m.from = "bench";
  m.to = to;
  m.Append<uint32_t>(i);
  return m;
}

// Counts arrivals and wakes the producer once all have come.
class Arrivals {
 public:
  // Must run before the first Add of a round, because Add reads expected_ without taking the lock.
  void Reset(uint64_t expected) {
    std::lock_guard guard(lock_);
    expected_ = expected;
    count_ = 0;
  }
  void Add() {
    // Arrivals before the last one cost just an atomic increment. The one that reaches expected_
    // takes the lock before notifying, so the wake-up can't slip in between Wait's check of the
    // count and its going to sleep.
    if (++count_ == expected_) {
      std::lock_guard guard(lock_);
      done_.notify_all();
    }
  }
  void Wait() {
    std::unique_lock guard(lock_);
    // Returns at once if everything has already arrived, or if zero messages were expected.
    done_.wait(guard, [this] { return count_.load() >= expected_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  std::atomic<uint64_t> count_{0};
  uint64_t expected_ = 0;
};

class CountingHandler : public vesk::MessageHandler {
 public:
  CountingHandler(uint32_t lanes, Arrivals& arrivals) : MessageHandler(lanes), arrivals_(arrivals) {}
  // Stopping belongs in this destructor: once the base destructor runs, sink_ and the OnMessage
  // override are already gone.
  ~CountingHandler() override { StopQueue(); }
  void OnMessage(vesk::Message message) override {
    sink_ += message.args.size();
    arrivals_.Add();
  }

 private:
  Arrivals& arrivals_;
  // Atomic so that concurrent OnMessage calls from several lanes lose no additions.
  std::atomic<uint64_t> sink_{0};
};

double PlainQueue(uint64_t n) {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<vesk::Message> queue;
  bool closed = false;
  uint64_t sink = 0;
  const auto start = Clock::now();
  std::thread consumer([&] {
    uint64_t got = 0;
    while (got < n) {
      std::unique_lock guard(lock);
      ready.wait(guard, [&] { return !queue.empty() || closed; });
      while (!queue.empty()) {
        vesk::Message m = std::move(queue.front());
        queue.pop_front();
        // The lock is dropped while a message is handled so the producer can push meanwhile, and
        // retaken before the queue is looked at again.
        guard.unlock();
        sink += m.args.size();
        ++got;
        guard.lock();
      }
    }
  });
  for (uint64_t i = 0; i < n; ++i) {
    vesk::Message m = MakeMessage("Bench", static_cast<uint32_t>(i));
    {
      std::lock_guard guard(lock);
      queue.push_back(std::move(m));
    }
    ready.notify_one();
  }
  consumer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The join makes this read of sink safe without the lock. With n = 500000 and one argument each,
  // sink must be 500000.
  if (sink != n) std::abort();
  return static_cast<double>(n) / seconds;
}

double ThroughRouter(uint64_t n, uint32_t handler_lanes) {
  Arrivals arrivals;
  arrivals.Reset(n);
  auto router = vesk::MessageRouter::GetInstance();
  // Declared after arrivals, so it is destroyed first and its reference stays valid throughout.
  CountingHandler handler(handler_lanes, arrivals);
  router->Register(&handler, "Bench");
  const auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) router->Post(MakeMessage("Bench", static_cast<uint32_t>(i)));
  // The clock stops after the last message is handled, not merely posted.
  arrivals.Wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The router was given a raw pointer, so the name is withdrawn before handler leaves scope.
  router->Unregister("Bench");
  return static_cast<double>(n) / seconds;
}

template <typename F>
double Best(int rounds, F f) {
  // Keeps the highest rate, so a round slowed by other load doesn't count.
  double best = 0;
  for (int i = 0; i < rounds; ++i) best = std::max(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  const int rounds = 3;
  const double baseline = Best(rounds, [&] { return PlainQueue(n); });
  const double one_lane = Best(rounds, [&] { return ThroughRouter(n, 1); });
  const double four_lanes = Best(rounds, [&] { return ThroughRouter(n, 4); });
  vesk::MessageRouter::Release();

  std::printf("router throughput, %llu messages from one producer (best of %d)\n",
              static_cast<unsigned long long>(n), rounds);
  std::printf("  baseline mutex+condvar queue : %12.0f msg/s\n", baseline);
  // A ratio of 0.5 means half the baseline's rate.
  std::printf("  router -> 1-lane handler     : %12.0f msg/s  ratio %.3f\n", one_lane, one_lane / baseline);
  std::printf("  router -> 4-lane handler     : %12.0f msg/s  ratio %.3f\n", four_lanes, four_lanes / baseline);
  return 0;
}

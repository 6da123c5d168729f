#include "core/message_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/message_handler.h"
#include "testing/process.h"
#include "wex/scope_exit.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

// An endpoint that records what reaches it. `on_message` runs first, on the handler's
// own worker, for tests that act from inside OnMessage.
class RecordingHandler : public MessageHandler {
 public:
  RecordingHandler(std::string name, uint32_t lanes = 1)
      : MessageHandler(lanes), name_(std::move(name)), router_(MessageRouter::GetInstance()) {}
  ~RecordingHandler() override { Release(); }

  bool Register() { return router_->Register(this, name_); }
  // As every endpoint does in its release: unregister, then deliver what is queued.
  void Release() {
    router_->Unregister(name_);
    StopQueue();
  }

  void OnMessage(Message message) override {
    int now = ++running_;
    if (now > 1) overlapped_ = true;
    if (on_message) on_message(message);
    {
      std::lock_guard guard(lock_);
      received_.push_back(std::move(message));
    }
    --running_;
  }

  std::vector<Message> received() const {
    std::lock_guard guard(lock_);
    return received_;
  }
  size_t count() const {
    std::lock_guard guard(lock_);
    return received_.size();
  }
  bool overlapped() const { return overlapped_.load(); }
  const std::string& name() const { return name_; }

  std::function<void(const Message&)> on_message;

 private:
  const std::string name_;
  std::shared_ptr<MessageRouter> router_;
  mutable std::mutex lock_;
  std::vector<Message> received_;
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
};

Message To(std::string receiver, uint16_t id, uint32_t value = 0) {
  Message m(id);
  m.from = "test";
  m.to = std::move(receiver);
  m.Append<uint32_t>(value);
  return m;
}

class MessageRouterTest : public ::testing::Test {
 protected:
  // Every test starts and ends with its own router. Releasing it dispatches everything
  // that was posted, so a test can then read exact contents without waiting.
  void SetUp() override { MessageRouter::Release(); }
  void TearDown() override { MessageRouter::Release(); }
};

TEST_F(MessageRouterTest, DeliversByReceiverNameAndDropsUnknownNames) {
  RecordingHandler config("Config Server");
  RecordingHandler tracker("Tracker");
  ASSERT_TRUE(config.Register());
  ASSERT_TRUE(tracker.Register());
  auto router = MessageRouter::GetInstance();
  router->Post(To("Config Server", 1));
  router->Post(To("Tracker", 2));
  router->Post(To("Vasp", 3));            // nobody registered it
  router->Post(To("tracker", 4));         // names are case-sensitive
  router->Post(To("Config Server ", 5));  // and compared byte for byte
  router->Post(To("Config Server", 6));
  MessageRouter::Release();
  config.Release();
  tracker.Release();

  auto ids = [](const std::vector<Message>& messages) {
    std::multiset<uint16_t> out;
    for (const Message& m : messages) out.insert(m.id);
    return out;
  };
  EXPECT_EQ(ids(config.received()), (std::multiset<uint16_t>{1, 6}));
  EXPECT_EQ(ids(tracker.received()), (std::multiset<uint16_t>{2}));
  for (const Message& m : config.received()) {
    EXPECT_EQ(m.from, "test");
    EXPECT_EQ(m.to, "Config Server");
    ASSERT_EQ(m.args.size(), 1u);
  }
}

TEST_F(MessageRouterTest, SecondRegistrationOfANameIsRefusedAndTheFirstKeepsIt) {
  RecordingHandler first("Tracker");
  RecordingHandler second("Tracker");
  EXPECT_TRUE(first.Register());
  EXPECT_FALSE(second.Register());
  auto router = MessageRouter::GetInstance();
  for (int i = 0; i < 5; ++i) router->Post(To("Tracker", 1));
  MessageRouter::Release();
  first.Release();
  EXPECT_EQ(first.count(), 5u);
  EXPECT_EQ(second.count(), 0u);
  EXPECT_FALSE(router->Register(nullptr, "Nobody"));
}

TEST_F(MessageRouterTest, UnregisterStopsNewMessagesButQueuedOnesAreStillDelivered) {
  std::mutex gate_lock;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::atomic<bool> first_running{false};
  RecordingHandler handler("Log Server");
  handler.on_message = [&](const Message& m) {
    if (m.id != 1) return;
    first_running = true;
    std::unique_lock guard(gate_lock);
    gate_cv.wait(guard, [&] { return gate_open; });
  };
  auto open_gate = [&] {
    {
      std::lock_guard guard(gate_lock);
      gate_open = true;
    }
    gate_cv.notify_all();
  };
  wex::ScopeExit open_at_exit(open_gate);
  ASSERT_TRUE(handler.Register());
  auto router = MessageRouter::GetInstance();
  router->Post(To("Log Server", 1));
  ASSERT_TRUE(WaitUntil([&] { return first_running.load(); }, 30s));
  // The second message goes into the handler's own queue behind the blocked first one;
  // releasing the router waits until it has been dispatched there.
  router->Post(To("Log Server", 2));
  MessageRouter::Release();
  EXPECT_TRUE(router->Unregister("Log Server"));
  EXPECT_FALSE(router->Unregister("Log Server"));
  router->Post(To("Log Server", 3));  // released router: dropped
  open_gate();
  handler.Release();
  std::vector<uint16_t> ids;
  for (const Message& m : handler.received()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2}));
}

// An endpoint's release waits for what was posted to it before: nothing of it is lost
// between the router's queue and the handler's.
TEST_F(MessageRouterTest, WhatWasPostedBeforeTheWaitReachesTheHandlerBeforeItUnregisters) {
  RecordingHandler tracker("Tracker");
  ASSERT_TRUE(tracker.Register());
  auto router = MessageRouter::GetInstance();
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i) router->Post(To("Tracker", 1, static_cast<uint32_t>(i)));
  EXPECT_TRUE(router->WaitDispatched(std::chrono::seconds(30)));
  tracker.Release();
  EXPECT_EQ(tracker.count(), static_cast<size_t>(kMessages));
  // A released router has nothing left to wait for.
  MessageRouter::Release();
  EXPECT_TRUE(router->WaitDispatched(std::chrono::seconds(0)));
}

TEST_F(MessageRouterTest, AfterUnregisterReturnsPostsToThatNameAreDropped) {
  RecordingHandler handler("Main");
  ASSERT_TRUE(handler.Register());
  auto router = MessageRouter::GetInstance();
  router->Post(To("Main", 1));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 1; }, 10s));
  EXPECT_TRUE(router->Unregister("Main"));
  for (int i = 0; i < 20; ++i) router->Post(To("Main", 2));
  MessageRouter::Release();
  handler.Release();
  EXPECT_EQ(handler.count(), 1u);
}

TEST_F(MessageRouterTest, HandlerCanPostToItsOwnNameFromOnMessage) {
  RecordingHandler handler("chan_1");
  auto router = MessageRouter::GetInstance();
  handler.on_message = [&](const Message& m) {
    if (m.id < 5) router->Post(To("chan_1", m.id + 1));
  };
  ASSERT_TRUE(handler.Register());
  router->Post(To("chan_1", 1));
  ASSERT_TRUE(WaitUntil([&] { return handler.count() == 5; }, 10s)) << handler.count();
  std::vector<uint16_t> ids;
  for (const Message& m : handler.received()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3, 4, 5}));
}

TEST_F(MessageRouterTest, HundredMessagesReachAOneLaneHandlerOneAtATime) {
  RecordingHandler one_lane("FennLive Server", 1);
  ASSERT_TRUE(one_lane.Register());
  auto router = MessageRouter::GetInstance();
  for (uint32_t i = 0; i < 100; ++i) router->Post(To("FennLive Server", 7, i));
  MessageRouter::Release();
  one_lane.Release();
  ASSERT_EQ(one_lane.count(), 100u);
  EXPECT_FALSE(one_lane.overlapped());
  std::vector<bool> seen(100, false);
  for (const Message& m : one_lane.received()) seen[std::get<uint32_t>(m.args[0])] = true;
  for (uint32_t i = 0; i < 100; ++i) EXPECT_TRUE(seen[i]) << i;
}

TEST_F(MessageRouterTest, ReleaseGivesAFreshEmptyRouterAndOldHoldersDropPosts) {
  RecordingHandler handler("Tracker");
  auto old_router = MessageRouter::GetInstance();
  ASSERT_TRUE(old_router->Register(&handler, "Tracker"));
  MessageRouter::Release();
  old_router->Post(To("Tracker", 1));  // released: dropped, no crash

  auto fresh = MessageRouter::GetInstance();
  EXPECT_NE(fresh.get(), old_router.get());
  EXPECT_EQ(MessageRouter::GetInstance().get(), fresh.get());
  EXPECT_FALSE(fresh->Unregister("Tracker"));  // the table starts empty
  EXPECT_TRUE(fresh->Register(&handler, "Tracker"));
  fresh->Post(To("Tracker", 2));
  MessageRouter::Release();
  EXPECT_TRUE(fresh->Unregister("Tracker"));
  EXPECT_TRUE(old_router->Unregister("Tracker"));
  handler.Release();
  ASSERT_EQ(handler.count(), 1u);
  EXPECT_EQ(handler.received()[0].id, 2);
}

TEST_F(MessageRouterTest, HandlerErrorFromAWrongArgumentKindDoesNotStopItsQueue) {
  RecordingHandler handler("Config Server");
  handler.on_message = [](const Message& m) {
    // Receivers take arguments without checking kinds: id 1 carries a u32, not a string.
    if (m.id == 1) (void)std::get<std::string>(m.args.back());
  };
  ASSERT_TRUE(handler.Register());
  auto router = MessageRouter::GetInstance();
  router->Post(To("Config Server", 1));
  router->Post(To("Config Server", 2));
  MessageRouter::Release();
  handler.Release();
  std::vector<uint16_t> ids;
  for (const Message& m : handler.received()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<uint16_t>{2}));
}

TEST_F(MessageRouterTest, RegistrationChurnWhilePostingIsSafe) {
  // Handlers come and go under concurrent posts; none may receive a message after its
  // Unregister returned, which ASan/TSan would show as use after free or a race.
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  auto router = MessageRouter::GetInstance();
  std::vector<std::thread> posters;
  for (int p = 0; p < 3; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; !stop.load(); ++i) {
        router->Post(To("chan_" + std::to_string(i % 4), 1, p));
        ++posted;
        if (i % 64 == 0) std::this_thread::sleep_for(100us);  // keep the queue short
      }
    });
  }
  size_t total = 0;
  for (int round = 0; round < 30; ++round) {
    auto handler = std::make_unique<RecordingHandler>("chan_" + std::to_string(round % 4), 4);
    ASSERT_TRUE(handler->Register());
    WaitUntil([&] { return handler->count() > 0; }, 2s, 1ms);
    handler->Release();
    total += handler->count();
    handler.reset();
  }
  stop = true;
  for (auto& t : posters) t.join();
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace vesk

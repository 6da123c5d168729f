// Acquiring and releasing a viewer channel through the exports, where it can go wrong: a
// server that accepts and then says nothing, and a release while other host threads are
// inside a media read and a status getter of the same channel.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "api/channel_handles.h"
#include "channel/channel.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/text_codec.h"
#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wex/socket_codes.h"
#include "wire/channel_info_block.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::QvlServerImitation;
using testsupport::qvl::ViewerStartAnswer;

constexpr uint64_t kChannel = 0x0000000100000789ull;
// The socket's receive failure with the system's time-out error.
constexpr uint32_t kReceiveTimedOut = wex::kSocketRecvFailed | 10060;

class ViewerAcquire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imitation.StartChannel(0x5151));
    server = UTF8ToWide(imitation.address());
  }

  QVL_CHANNEL_HANDLE Acquire(uint32_t& error) {
    error = 0xFFFFFFFF;
    return QVL_AcquireChannel_V2(server.c_str(), nullptr, imitation.port(), kChannel, u"", 2, nullptr, nullptr, &error,
                                 nullptr);
  }

  QvlServerImitation imitation;
  std::u16string server;
};

TEST_F(ViewerAcquire, ASilentServerFailsTheAcquireAtTheReceiveTimeOutAndNothingIsLeftRunning) {
  imitation.SetSilent(true);
  const int before = testsupport::ProcessThreadCount();
  uint32_t error = 0;
  // A guard against a hang only: the socket's own 15-second wait ends the acquire.
  auto acquired = std::async(std::launch::async, [&] { return Acquire(error); });
  ASSERT_EQ(acquired.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(acquired.get(), nullptr);
  EXPECT_EQ(error, kReceiveTimedOut);
  EXPECT_EQ(imitation.Messages(QvlMsg::QVL_VIEWER_START_EX).size(), 1u);
  EXPECT_FALSE(ChannelHandles::GetInstance().IsListed(kChannel));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessThreadCount() <= before; }, 30s))
      << testsupport::ProcessThreadCount() << " threads, " << before << " before";
}

TEST_F(ViewerAcquire, AReleaseWhileOtherThreadsReadAndAskLeavesThemTheInvalidAnswerAndTheChannelGoes) {
  uint32_t error = 0;
  QVL_CHANNEL_HANDLE handle = Acquire(error);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);

  std::atomic<bool> released{false};
  std::atomic<int> reads{0};
  std::atomic<int> asks{0};
  std::atomic<uint32_t> read_after_release{0};
  std::atomic<bool> stopped_after_release{false};
  std::thread reader([&] {
    for (;;) {
      const bool was_released = released.load();
      QVL_MEDIA_DATA_EX unit{};
      const uint32_t result = QVL_GetMediaDataEx(handle, 3, &unit);
      if (result == 0) QVL_FreeMediaDataEx(&unit);
      ++reads;
      if (was_released) {
        read_after_release = result;
        return;
      }
      if (result == kResultQueueEmpty) std::this_thread::yield();
    }
  });
  std::thread asker([&] {
    for (;;) {
      const bool was_released = released.load();
      const bool stopped = QVL_IsChannelStopped(handle);
      ++asks;
      if (was_released) {
        stopped_after_release = stopped;
        return;
      }
    }
  });
  // Both are inside their loops before the release.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return reads.load() > 100 && asks.load() > 100; }, 60s));
  EXPECT_EQ(QVL_ReleaseChannel(handle), 0u);
  released = true;
  reader.join();
  asker.join();
  EXPECT_EQ(read_after_release.load(), kResultInvalidArgument);
  EXPECT_TRUE(stopped_after_release.load());
  EXPECT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));
  // A deferred channel goes once the getters' references are gone.
  EXPECT_TRUE(testsupport::WaitUntil([] { return ChannelHandles::GetInstance().DeferredCount() == 0; }, 30s));
}

// A channel redirected at its start keeps the id it was asked for first: it begins its id
// chain, and a second acquire of that id is refused as one already open.
TEST_F(ViewerAcquire, ARedirectedChannelsFirstIdBeginsItsChainAndCountsAsOpen) {
  constexpr uint64_t kRedirected = 0x0000000100000790ull;
  QvlServerImitation second;
  ASSERT_TRUE(second.StartChannel(0x5252));
  ViewerStartAnswer redirect;
  redirect.kind = ViewerStartAnswer::Kind::kRedirect;
  QVL_PEER_ENTRY_EX entry;
  entry.ipv4 = second.address();
  entry.port = second.port();
  entry.id = kRedirected;
  redirect.redirect.entries.push_back(entry);
  imitation.SetViewerStartAnswer(redirect);

  uint32_t error = 0;
  QVL_CHANNEL_HANDLE handle = Acquire(error);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(QVL_GetChannelId(handle), kRedirected);
  EXPECT_EQ(QVL_GetFirstChannelIdInChain(handle), kChannel);
  uint32_t again = 0;
  EXPECT_EQ(Acquire(again), nullptr);
  EXPECT_EQ(again, kResultAlreadyEstablished);
  EXPECT_EQ(QVL_ReleaseChannel(handle), 0u);
}

// A stop tells every parent why, also when it runs on a thread of the channel (an alert
// on a parent link): the server, the channel's only parent here, hears the viewer stop
// of the channel and of each parent link before the host releases the channel.
TEST(ViewerStop, TheParentsHearTheReasonWhereverTheStopRuns) {
  struct Case {
    const char* name;
    uint32_t host_reason;  // 0: an alert arrives on a parent link instead
    uint32_t told;
  };
  const Case kCases[] = {{"host reason 15", 15, 1}, {"host reason 16", 16, 2}, {"host reason 7", 7, 1},
                         {"an alert on a parent link", 0, 0}};
  for (const Case& c : kCases) {
    QvlServerImitation server;
    ASSERT_TRUE(server.StartChannel(0x5353));
    uint32_t error = 0xFFFFFFFF;
    QVL_CHANNEL_HANDLE handle = QVL_AcquireChannel_V2(UTF8ToWide(server.address()).c_str(), nullptr, server.port(),
                                                      kChannel, u"", 2, nullptr, nullptr, &error, nullptr);
    ASSERT_NE(handle, nullptr) << c.name;
    if (c.host_reason != 0) {
      EXPECT_EQ(QVL_StopChannel(handle, c.host_reason), 0u);
    } else {
      HandleTarget* held = ChannelHandles::GetInstance().Hold(handle);
      ASSERT_NE(dynamic_cast<CQVLChannel*>(held), nullptr);
      dynamic_cast<CQVLChannel*>(held)->HandleAlert(0xE0000555);
      ChannelHandles::GetInstance().Unhold(held);
    }
    // The channel's own stop and at least one parent link's.
    EXPECT_TRUE(server.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 2, 30s)) << c.name;
    for (const auto& stop : server.Messages(QvlMsg::QVL_VIEWER_STOP_EX)) {
      EXPECT_EQ(std::get<ViewerStopExBody>(stop.message).reason, c.told) << c.name;
    }
    EXPECT_EQ(QVL_ReleaseChannel(handle), 0u);
  }
}

// A host thread inside an export (here the stop export, in the host's callback) keeps its
// channel: clearing the channels waits for it to come out before the channel is deleted.
TEST_F(ViewerAcquire, ClearingTheChannelsWaitsForAHostThreadInsideAnExport) {
  struct Host {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool cleared = false;
    bool left_before_cleared = false;
  } host;
  const QVL_CHANNEL_CALLBACK callback = [](void* context, QVL_CHANNEL_HANDLE, uint16_t event, void*) -> uint32_t {
    if (event != QVL_EVENT_STOPPED) return 0;
    Host& self = *static_cast<Host*>(context);
    std::unique_lock hold(self.lock);
    self.inside = true;
    self.changed.notify_all();
    // Long enough for a clearing that does not wait to have deleted the channel.
    self.changed.wait_for(hold, 2s, [&] { return self.cleared; });
    self.left_before_cleared = !self.cleared;
    return 0;
  };
  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE handle = QVL_AcquireChannel_V2(server.c_str(), nullptr, imitation.port(), kChannel, u"", 2,
                                                    &host, callback, &error, nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);

  std::thread stopper([&] { EXPECT_EQ(QVL_StopChannel(handle, 1), 0u); });
  {
    std::unique_lock hold(host.lock);
    ASSERT_TRUE(host.changed.wait_for(hold, 60s, [&] { return host.inside; }));
  }
  QVL_ClearChannelCollection();
  {
    std::lock_guard hold(host.lock);
    host.cleared = true;
    host.changed.notify_all();
  }
  stopper.join();
  EXPECT_TRUE(host.left_before_cleared);
  // The cleared handle is empty, not freed.
  EXPECT_TRUE(QVL_IsChannelStopped(handle));
  EXPECT_EQ(QVL_ReleaseChannel(handle), kResultInvalidArgument);
}

}  // namespace
}  // namespace qvl

// Acquiring and releasing a viewer channel through the exports, where it can go wrong: a
// server that accepts and then says nothing, and a release while other host threads are
// inside a media read and a status getter of the same channel.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/channel_handles.h"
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

constexpr uint64_t kChannel = 0x0000000100000789ull;
constexpr uint32_t kQueueEmpty = 0xE0000304;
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
      if (result == kQueueEmpty) std::this_thread::yield();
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

}  // namespace
}  // namespace qvl

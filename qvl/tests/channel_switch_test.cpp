// The switch of a host's handle from station A to station B while the host reads: the
// same handle goes on with every unit once and each type's numbers without a gap; the
// host hears the switch; the old channel tells its server it left; a switch that cannot
// open leaves the handle on the old channel; a read caught between its suspension test
// and its take when the switch begins is not handed to the host again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "api/channel_handles.h"
#include "api/channel_switch.h"
#include "api/media_read_seam.h"
#include "channel/channel.h"
#include "channel/handle_target.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "switch_test_stations.h"
#include "testing/process.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using switch_test::Reader;
using switch_test::Stations;
using switch_test::SwitchEvents;

constexpr uint64_t kChannelA = 0x0000000100000201ull;
constexpr uint64_t kChannelB = 0x0000000100000202ull;
// About three seconds of the imitation's media (70 sequences a second).
constexpr int64_t kThreeSeconds = 210;

class ChannelSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stations.Start());
    uint32_t error = 0xFFFFFFFF;
    handle = QVL_AcquireChannel_V2(UTF8ToWide(stations.a.address()).c_str(), nullptr, stations.a.port(), kChannelA,
                                   u"entry1", 2, &events, &SwitchEvents::Callback, &error, nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(error, 0u);
  }
  void TearDown() override {
    if (handle != nullptr) QVL_ReleaseChannel(handle);
  }

  Stations stations;
  SwitchEvents events;
  QVL_CHANNEL_HANDLE handle = nullptr;
};

// The first switch flag found decides the new channel's open mode: going on after the
// old queue's newest unit opens as a redirected start-up (the id the server answers with
// joins the chain), going on at the old queue's sequence keeps the server out of the
// candidates, a start by time, afresh or with no flag is a plain open.
TEST(SwitchFlags, EachFlagOpensTheNewChannelInItsMode) {
  struct Case {
    const char* name;
    uint32_t flags;
    int mode;
  };
  const Case kCases[] = {
      {"after the newest unit", kSwitchFromFinalSequence, ViewerOpenArgs::kRedirected},
      {"by time", kSwitchFromTime, ViewerOpenArgs::kNormal},
      {"at the read sequence", kSwitchFromSequence, ViewerOpenArgs::kNoServerReplacement},
      {"afresh", kSwitchAfresh, ViewerOpenArgs::kNormal},
      {"after the newest unit before the others",
       kSwitchFromFinalSequence | kSwitchFromTime | kSwitchFromSequence | kSwitchAfresh, ViewerOpenArgs::kRedirected},
      {"by time before a sequence", kSwitchFromTime | kSwitchFromSequence, ViewerOpenArgs::kNormal},
      {"a sequence before afresh", kSwitchFromSequence | kSwitchAfresh, ViewerOpenArgs::kNoServerReplacement},
      {"no flag", 0, ViewerOpenArgs::kNormal},
  };
  auto old = std::make_unique<CQVLChannel>();
  old->SetChannelIds(kChannelA);
  QVL_CHANNEL_HANDLE handle = ChannelHandles::GetInstance().Register(std::move(old));
  for (const Case& c : kCases) {
    CQVLChannel fresh;
    bool carried = true;
    EXPECT_EQ(PrepareSwitchedChannel(handle, fresh, c.flags, carried), c.mode) << c.name;
    EXPECT_FALSE(carried) << c.name << ": an empty queue has nothing to carry";
    EXPECT_EQ(fresh.ChannelIdHistory(), std::vector<uint64_t>{kChannelA}) << c.name;
  }
  EXPECT_EQ(QVL_ReleaseChannel(handle), 0u);
}

TEST_F(ChannelSwitch, QueuedUnitsComeOverWithoutAGapOrARepeat) {
  Reader reader(handle);
  ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + kThreeSeconds, 120s));

  const std::u16string b = UTF8ToWide(stations.b.address());
  ASSERT_EQ(QVL_SwitchChannel_V2(handle, b.c_str(), nullptr, stations.b.port(), kChannelB, true,
                                 kSwitchFromFinalSequence),
            0u);
  EXPECT_EQ(events.Events(), (std::vector<uint16_t>{QVL_EVENT_SWITCH_OPENING, QVL_EVENT_SWITCHED}));
  EXPECT_TRUE(stations.a.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));

  // Station B's units reach the same handle.
  const int64_t after_switch = stations.media->last_sequence();
  ASSERT_TRUE(reader.WaitFor(after_switch + kThreeSeconds, 120s));
  reader.Stop();
  EXPECT_TRUE(stations.b.Sent(reader.last_sequence()).has_value());
  EXPECT_EQ(reader.faults(), std::vector<std::string>{});

  // The chain remembers where the handle began, and that id counts as open; the entry
  // password came over.
  EXPECT_EQ(QVL_GetChannelId(handle), kChannelB);
  EXPECT_STREQ(QVL_GetEntryPwd(handle), "entry1");
  EXPECT_EQ(QVL_GetFirstChannelIdInChain(handle), kChannelA);
  // The new channel continued the old one: its start-up took B into the one id chain.
  HandleTarget* held = ChannelHandles::GetInstance().Hold(handle);
  ASSERT_NE(held, nullptr);
  auto* channel = dynamic_cast<CQVLChannel*>(held);
  EXPECT_TRUE(channel != nullptr && channel->ChannelIdHistory() == (std::vector<uint64_t>{kChannelA, kChannelB}));
  ChannelHandles::GetInstance().Unhold(held);
  uint32_t error = 0;
  EXPECT_EQ(QVL_AcquireChannel_V2(UTF8ToWide(stations.a.address()).c_str(), nullptr, stations.a.port(), kChannelA,
                                  u"", 2, nullptr, nullptr, &error, nullptr),
            nullptr);
  EXPECT_EQ(error, kResultAlreadyEstablished);
}

TEST_F(ChannelSwitch, AFreshSwitchGoesOnWithTheNewChannelAlone) {
  Reader reader(handle);
  ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + kThreeSeconds, 120s));
  const std::u16string b = UTF8ToWide(stations.b.address());
  ASSERT_EQ(QVL_SwitchChannel(handle, b.c_str(), stations.b.port(), kChannelB), 0u);
  EXPECT_TRUE(stations.a.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));
  ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + kThreeSeconds, 120s));
  reader.Stop();
  // Nothing came over: the new channel starts where its parents start it.
  EXPECT_TRUE(stations.b.Sent(reader.last_sequence()).has_value());
  EXPECT_EQ(QVL_GetChannelId(handle), kChannelB);
  // No host events without notify.
  EXPECT_EQ(events.Events(), std::vector<uint16_t>{});
}

TEST_F(ChannelSwitch, ASwitchThatCannotOpenLeavesTheOldChannel) {
  // A port nobody listens on: a station that started and stopped.
  testsupport::qvl::QvlServerImitation gone;
  ASSERT_TRUE(gone.Start("127.0.0.3"));
  const uint16_t port = gone.port();
  gone.Stop();

  Reader reader(handle);
  ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + 70, 120s));
  EXPECT_NE(QVL_SwitchChannel_V2(handle, u"127.0.0.3", nullptr, port, kChannelB, true, kSwitchFromFinalSequence), 0u);
  EXPECT_EQ(events.Events(), (std::vector<uint16_t>{QVL_EVENT_SWITCH_OPENING, QVL_EVENT_SWITCH_FAILED}));
  EXPECT_EQ(QVL_GetChannelId(handle), kChannelA);
  ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + 70, 120s));
  reader.Stop();
  EXPECT_EQ(reader.faults(), std::vector<std::string>{});
  EXPECT_EQ(QVL_GetFirstChannelIdInChain(handle), ~0ull);
}

// What the next read runs in the gap between its suspension test and its take.
std::atomic<std::function<void()>*> g_in_the_gap{nullptr};

void RunInTheGap() {
  if (std::function<void()>* once = g_in_the_gap.exchange(nullptr)) (*once)();
}

// A read that has passed the suspension test when a switch begins: the switch may note
// where the host stands only once that read has taken its unit, so the new channel's
// queue never hands the host that unit again. The read, stopped in its gap, lets the
// switch run as far as it can: without the queue held, the switch opens station B,
// suspends the old channel and notes the host's place before the read takes its unit.
TEST_F(ChannelSwitch, AReadInTheGapOfASwitchIsNotHandedToTheHostAgain) {
  std::vector<int64_t> read;
  {
    Reader reader(handle);
    ASSERT_TRUE(reader.WaitFor(stations.media->last_sequence() + kThreeSeconds, 120s));
    reader.Stop();
    EXPECT_EQ(reader.faults(), std::vector<std::string>{});
    read = reader.sequences();
  }
  // Units wait in the queue, so that the read in the gap takes one.
  auto queued = [&] {
    return QVL_GetQueueCount(handle, 0, QVL_STREAM_VIDEO) + QVL_GetQueueCount(handle, 0, QVL_STREAM_AUDIO);
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return queued() >= 3; }, 60s));

  const std::u16string b = UTF8ToWide(stations.b.address());
  std::atomic<uint32_t> switched{0xFFFFFFFF};
  std::thread switcher;
  std::function<void()> in_the_gap = [&] {
    switcher = std::thread([&] {
      switched = QVL_SwitchChannel_V2(handle, b.c_str(), nullptr, stations.b.port(), kChannelB, true,
                                      kSwitchFromFinalSequence);
    });
    // A read holding the queue keeps the switch from reaching station B at all.
    if (stations.b.WaitForMessages(QvlMsg::QVL_VIEWER_START_EX, 1, 3s)) {
      EXPECT_TRUE(events.WaitFor(QVL_EVENT_SWITCHED, 60s));
    }
  };
  g_in_the_gap = &in_the_gap;
  SetMediaReadSeam(&RunInTheGap);
  QVL_MEDIA_DATA_EX unit{};
  const uint32_t result = QVL_GetMediaDataEx(handle, 3, &unit);
  SetMediaReadSeam(nullptr);
  ASSERT_TRUE(switcher.joinable()) << "the read never reached its gap";
  switcher.join();
  ASSERT_EQ(result, 0u);
  read.push_back(unit.sequence);
  QVL_FreeMediaDataEx(&unit);
  ASSERT_EQ(switched, 0u);
  EXPECT_EQ(QVL_GetChannelId(handle), kChannelB);

  Reader after(handle);
  ASSERT_TRUE(after.WaitFor(stations.media->last_sequence() + kThreeSeconds, 120s));
  after.Stop();
  EXPECT_TRUE(stations.b.Sent(after.last_sequence()).has_value());
  const std::vector<int64_t> more = after.sequences();
  read.insert(read.end(), more.begin(), more.end());
  std::vector<std::string> repeats;
  for (size_t i = 1; i < read.size(); ++i) {
    if (read[i] <= read[i - 1]) {
      repeats.push_back("sequence " + std::to_string(read[i]) + " after " + std::to_string(read[i - 1]));
    }
  }
  EXPECT_EQ(repeats, std::vector<std::string>{});
}

TEST(ChannelSwitchHandle, AReleasedOrNullHandleIsRefused) {
  EXPECT_EQ(QVL_SwitchChannel_V2(nullptr, u"127.0.0.1", nullptr, 3300, kChannelB, false, 8), kResultInvalidArgument);
  QVL_CHANNEL_CELL empty{};
  EXPECT_EQ(QVL_SwitchChannel(&empty, u"127.0.0.1", 3300, kChannelB), kResultInvalidArgument);
  EXPECT_EQ(QVL_GetFirstChannelIdInChain(nullptr), ~0ull);
  EXPECT_EQ(QVL_GetEntryPwd(nullptr), nullptr);
  EXPECT_EQ(QVL_CutDownChannel(nullptr, 0), kResultInvalidArgument);
  EXPECT_EQ(QVL_GetRestoreInfo(nullptr, 1, nullptr), kResultAlreadyStopped);
}

TEST(ChannelExports, ARootChannelIdComesFromTheRedirectServer) {
  testsupport::qvl::QvlServerImitation redirect;
  redirect.SetRootChannelId(0x0000000100000999ull);
  ASSERT_TRUE(redirect.Start());
  CQVLSettings& settings = CQVLSettings::GetInstance();
  const uint16_t port = settings.GetRedirServerDefaultPort();
  settings.SetNameUtf8(CQVLSettings::Server::kRedirect, redirect.address());
  settings.SetRedirServerDefaultPort(redirect.port());
  EXPECT_EQ(QVL_GenerateRootChannelId(), 0x0000000100000999ull);
  redirect.Stop();
  EXPECT_EQ(QVL_GenerateRootChannelId(), ~0ull);
  settings.SetNameUtf8(CQVLSettings::Server::kRedirect, "");
  settings.SetRedirServerDefaultPort(port);
}

}  // namespace
}  // namespace qvl

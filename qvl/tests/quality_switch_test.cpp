// Quality switching end to end: three channel servers on 127.0.0.1-3 each serve one
// channel of a family (the same program encoded by ffmpeg at three heights, one
// numbering of sequences, per-type numbers and times) and each lists the whole family.
// The host watches the lowest; the overlay manager, in network mode 1 with the engine
// switching by itself, moves the host's handle up through the switch export twice. The
// host's reader goes on under the same handle with every unit once, each type's numbers
// without a gap, and each payload the one its channel's server sent under that sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>

#include "api/host_channels.h"
#include "settings/system_parameters.h"
#include "switch_test_stations.h"
#include "testing/process.h"
#include "testing/qvl/ffmpeg_media.h"
#include "tree/overlay_manager.h"
#include "wire/broadcast_messages.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using switch_test::Reader;
using switch_test::ReadUnit;
using switch_test::SwitchEvents;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kRoot = 0x0000000100000500ull;
constexpr size_t kQualities = 3;
// About three seconds of the media (25 pictures and 46.875 audio frames a second).
constexpr int64_t kThreeSeconds = 216;

struct Quality {
  const char* address;
  uint64_t chid;
  uint16_t width;
  uint16_t height;
  uint16_t kbps;
};
constexpr std::array<Quality, kQualities> kFamily = {{
    {"127.0.0.1", 0x0000000100000501ull, 320, 180, 400},
    {"127.0.0.2", 0x0000000100000502ull, 640, 360, 800},
    {"127.0.0.3", 0x0000000100000503ull, 960, 540, 1600},
}};

class QualitySwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::shared_ptr<testsupport::qvl::FfmpegMedia>, kQualities> encoded;
    for (size_t i = 0; i < kQualities; ++i) {
      testsupport::qvl::FfmpegMediaRecipe recipe;
      recipe.width = kFamily[i].width;
      recipe.height = kFamily[i].height;
      encoded[i] = testsupport::qvl::FfmpegMedia::Make(dir.path(), recipe);
      ASSERT_NE(encoded[i], nullptr) << "ffmpeg";
    }
    // Made one after another, the sources number alike: a sequence is the same picture
    // or audio frame of the program in every channel.
    for (size_t i = 0; i < kQualities; ++i) {
      testsupport::qvl::MediaSourceOptions options = encoded[i]->Options();
      options.with_crc = true;
      options.history = 30s;
      media[i] = std::make_shared<testsupport::qvl::MediaSource>(options);
    }
    ChannelListResExBody family;
    for (size_t i = 0; i < kQualities; ++i) {
      ASSERT_TRUE(stations[i].Start(kFamily[i].address));
    }
    for (size_t i = 0; i < kQualities; ++i) {
      ChannelListEntryEx entry;
      entry.ipv4 = kFamily[i].address;
      entry.port = stations[i].port();
      entry.chid = kFamily[i].chid;
      entry.pchid = kRoot;
      entry.rchid = kRoot;
      entry.settings = {kFamily[i].width, kFamily[i].height, kFamily[i].kbps, 25, 2, 4, 64};
      family.entries.push_back(entry);
    }
    for (size_t i = 0; i < kQualities; ++i) {
      testsupport::qvl::ViewerStartAnswer answer;
      answer.substreams = 4;
      QVL_CHANNEL_INFO description{};
      description.resH = kFamily[i].width;
      description.resV = kFamily[i].height;
      description.qV = kFamily[i].kbps;
      description.fps = 25;
      ASSERT_EQ(wire::BuildChannelInfoEx({kRoot, kRoot, 0x5100 + i}, "127.0.0.1", "", description, "",
                                         answer.channel_info),
                0u);
      stations[i].SetViewerStartAnswer(std::move(answer));
      stations[i].SetMediaSource(media[i]);
      stations[i].SetChannelList(family);
    }
    ASSERT_EQ(CQVLSysParam::GetInstance().Parse(
                  "<QVL_PARAM><QVL_ADAPTIVE_STREAMING>1</QVL_ADAPTIVE_STREAMING>"
                  "<QVL_ADAPTIVE_STREAMING_FAST_SHIFT>0</QVL_ADAPTIVE_STREAMING_FAST_SHIFT></QVL_PARAM>"),
              0u);
  }
  void TearDown() override {
    if (manager) manager->Stop();
    if (handle != nullptr) QVL_ReleaseChannel(handle);
    CQVLSysParam::GetInstance().SetDefault();
  }

  // The process's handle table and the switch export; cycles of a tenth of a second in
  // network mode 1, with bandwidth for every quality and an idle machine.
  void StartManager() {
    CQVLOverlayManager::Options options;
    options.cycle = 100ms;
    options.networkMode = [] { return 1; };
    options.downKbps = [] { return 100000u; };
    options.cpuLoad = [] { return 0; };
    options.memoryLoad = [] { return 0; };
    manager = std::make_unique<CQVLOverlayManager>(std::move(options));
    manager->SetHostChannels(&HandleTableChannels::GetInstance());
    manager->SetSwitchHook([](QVL_CHANNEL_HANDLE switched, const std::u16string& ipv4, const std::u16string& ipv6,
                              uint16_t port, uint64_t chid, bool notify, uint32_t flags) {
      return QVL_SwitchChannel_V2(switched, ipv4.c_str(), ipv6.empty() ? nullptr : ipv6.c_str(), port, chid, notify,
                                  flags);
    });
    manager->Start();
  }

  // Whether channel `i`'s server sent this unit's payload under its sequence.
  bool SentBy(size_t i, const ReadUnit& unit) const {
    std::optional<QvlServerImitation::SentUnit> sent = stations[i].Sent(unit.sequence);
    return sent && sent->payload_crc == unit.payload_crc;
  }

  testsupport::TempDir dir{"qvl-quality"};
  std::array<std::shared_ptr<testsupport::qvl::MediaSource>, kQualities> media;
  std::array<QvlServerImitation, kQualities> stations;
  std::unique_ptr<CQVLOverlayManager> manager;
  SwitchEvents events;
  QVL_CHANNEL_HANDLE handle = nullptr;
};

TEST_F(QualitySwitch, TheManagerMovesTheHostsHandleUpWithoutAGapOrARepeat) {
  uint32_t error = 0xFFFFFFFF;
  handle = QVL_AcquireChannel_V2(u"127.0.0.1", nullptr, stations[0].port(), kFamily[0].chid, u"", 2, &events,
                                 &SwitchEvents::Callback, &error, nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);
  Reader reader(handle);
  ASSERT_TRUE(reader.WaitFor(media[0]->last_sequence() + kThreeSeconds, 120s));

  // One entry per height: the host's channel in place of the server's record of it. (The
  // export answers once the engine made its manager.)
  CQVLOverlayManager::GetInstance();
  std::array<QVL_CHANNEL_LIST_ENTRY, kQualities + 1> entries{};
  ASSERT_EQ(QVL_GetChannelList(handle, entries.data(), static_cast<int32_t>(entries.size())), 3);
  std::set<uint16_t> heights;
  for (size_t i = 0; i < kQualities; ++i) heights.insert(entries[i].resV);
  EXPECT_EQ(heights, (std::set<uint16_t>{180, 360, 540}));

  StartManager();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return QVL_GetChannelId(handle) == kFamily[2].chid; }, 240s));
  ASSERT_TRUE(reader.WaitFor(media[2]->last_sequence() + kThreeSeconds, 120s));
  manager->Stop();
  reader.Stop();

  // 275 then 272 with the handle, once for each step up.
  std::vector<std::pair<uint16_t, void*>> seen;
  {
    std::lock_guard hold(events.lock);
    seen = events.seen;
  }
  const std::vector<std::pair<uint16_t, void*>> expected = {{QVL_EVENT_SWITCH_OPENING, nullptr},
                                                            {QVL_EVENT_SWITCHED, handle},
                                                            {QVL_EVENT_SWITCH_OPENING, nullptr},
                                                            {QVL_EVENT_SWITCHED, handle}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(QVL_GetFirstChannelIdInChain(handle), kFamily[0].chid);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(stations[i].WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s)) << i;

  EXPECT_EQ(reader.faults(), std::vector<std::string>{});
  // Every payload is the one its channel's server sent; the pictures come from the
  // channels in the order of the switches, each at its own height.
  size_t channel = 0;
  std::array<size_t, kQualities> pictures{};
  for (const ReadUnit& unit : reader.units()) {
    size_t by = channel;
    while (by < kQualities && !SentBy(by, unit)) ++by;
    // Audio frames of one program are alike in every channel, and may come from any.
    if (unit.type != 1 && by == kQualities) {
      by = 0;
      while (by < kQualities && !SentBy(by, unit)) ++by;
    }
    ASSERT_LT(by, kQualities) << "sequence " << unit.sequence << " was sent by no channel after " << channel;
    if (unit.type != 1) continue;
    channel = by;
    EXPECT_EQ(unit.height, kFamily[channel].height) << "sequence " << unit.sequence;
    ++pictures[channel];
  }
  for (size_t i = 0; i < kQualities; ++i) EXPECT_GT(pictures[i], 0u) << i;
}

}  // namespace
}  // namespace qvl

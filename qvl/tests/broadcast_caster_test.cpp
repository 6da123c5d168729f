// A broadcast against the server imitation as channel server, over real sockets: the
// start and its answer, units numbered across both types and intact, the description,
// a reset connection (reconnection, the numbering going on), the stop message and its
// code, the server's stop messages, a second CHANNEL_ON, a server that stops reading
// while the host goes on writing, the bounded send queue, a
// multi-source broadcast whose dropped sub-channel is restored, and a viewer reading the
// broadcaster's units through the imitation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "channel/caster.h"
#include "channel/channel.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "testing/process.h"
#include "testing/qvl/broadcast_server.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wex/scope_exit.h"
#include "wire/broadcast_messages.h"
#include "wire/media_record.h"
#include "wire/peer_notify_messages.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::BroadcastServer;
using testsupport::qvl::QvlServerImitation;

// Unit i of a source: video but every third, a key frame every 30th, payload bytes that
// follow from i and the source.
struct SourceUnit {
  std::vector<uint8_t> payload;
  QVL_MEDIA_DATA_EX record{};
};

SourceUnit MakeUnit(int64_t i, int source = 0) {
  SourceUnit unit;
  const bool audio = i % 3 == 0;
  unit.payload.resize(audio ? 180 + i % 40 : 900 + (i * 37) % 3000);
  for (size_t b = 0; b < unit.payload.size(); ++b) {
    unit.payload[b] = static_cast<uint8_t>(i * 131 + b * 7 + source * 29);
  }
  unit.record.number = audio ? i / 3 : i - i / 3;  // running numbers per type
  unit.record.type = audio ? kMediaAudio : kMediaVideo;
  unit.record.attributes = !audio && i % 30 == 1 ? kMediaKeyFrame : 0;
  unit.record.time1 = i * 142857;
  unit.record.time2 = unit.record.time1;
  unit.record.length = static_cast<uint32_t>(unit.payload.size());
  unit.record.data = unit.payload.data();
  return unit;
}

uint32_t PayloadCrc(const std::vector<uint8_t>& payload) {
  return static_cast<uint32_t>(crc32(0, payload.data(), static_cast<uInt>(payload.size())));
}

// Waits for a condition that an engine thread makes true.
template <typename Condition>
bool Eventually(Condition&& condition, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<uint16_t, uint32_t>> seen;  // event and its word

  bool WaitFor(uint16_t event, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, timeout, [&] {
      for (auto& [code, word] : seen) {
        if (code == event) return true;
      }
      return false;
    });
  }
  std::optional<uint32_t> WordOf(uint16_t event) {
    std::lock_guard hold(lock);
    for (auto& [code, word] : seen) {
      if (code == event) return word;
    }
    return std::nullopt;
  }
};

uint32_t RecordEvent(void* context, QVL_CHANNEL_HANDLE, uint16_t event, void* data) {
  auto* events = static_cast<Events*>(context);
  {
    std::lock_guard hold(events->lock);
    events->seen.emplace_back(event, data != nullptr ? *static_cast<uint32_t*>(data) : 0);
  }
  events->changed.notify_all();
  return 0;
}

class BroadcastCaster : public ::testing::Test {
 protected:
  void SetUp() override {
    imitation.SetBroadcastServer(&broadcast);
    ASSERT_TRUE(imitation.Start("127.0.0.1"));
    server = UTF8ToWide(imitation.address());
    std::strcpy(info.title, "a broadcast");
  }

  uint32_t Start(CQVLChannel& channel, Events* events = nullptr) {
    return channel.StartCast(server, u"", imitation.port(), &info, "pw", events,
                             events != nullptr ? RecordEvent : nullptr, nullptr);
  }

  void AddUnits(CQVLChannel& channel, int64_t from, int64_t to) {
    for (int64_t i = from; i <= to; ++i) {
      SourceUnit unit = MakeUnit(i);
      ASSERT_EQ(channel.Caster()->AddData(&unit.record), 0u);
      ASSERT_EQ(unit.record.sequence, i);
    }
  }

  // Every unit the server holds, numbered 1..count once each in order, with the payload
  // the host wrote.
  void ExpectUnitsInOrder(int64_t count) {
    std::vector<BroadcastServer::CastUnit> units = broadcast.Units();
    ASSERT_EQ(units.size(), static_cast<size_t>(count));
    for (int64_t i = 1; i <= count; ++i) {
      const auto& unit = units[static_cast<size_t>(i - 1)];
      SourceUnit sent = MakeUnit(i);
      EXPECT_EQ(unit.sequence, i);
      EXPECT_EQ(unit.code, sent.record.type == kMediaVideo ? QvlMsg::QVL_VIDEO_DATA : QvlMsg::QVL_AUDIO_DATA);
      EXPECT_EQ(unit.payload_length, sent.payload.size());
      EXPECT_EQ(unit.payload_crc, PayloadCrc(sent.payload)) << i;
    }
  }

  BroadcastServer broadcast;
  QvlServerImitation imitation;
  std::u16string server;
  QVL_CHANNEL_INFO info{};
};

TEST_F(BroadcastCaster, UnitsArriveNumberedInOrderAndIntactWithTheDescription) {
  info.bropt = kBroptSendInfo;
  CQVLChannel channel;
  ASSERT_EQ(Start(channel), 0u);
  EXPECT_EQ(channel.GetChID(), broadcast.channel_id());
  EXPECT_EQ(static_cast<uint64_t>(channel.SessionIdValue()), 0xFFFFFFFFFFFFFFFEull);
  EXPECT_NE(info.bropt & kBroptBroadcastStart, 0u);

  AddUnits(channel, 1, 300);
  ASSERT_TRUE(broadcast.WaitForUnits(300, 30s));
  ExpectUnitsInOrder(300);

  ASSERT_EQ(broadcast.Starts().size(), 1u);
  EXPECT_EQ(broadcast.Starts()[0].password, "pw");
  EXPECT_EQ(broadcast.Starts()[0].block.info.get().bropt & kBroptReconnection, 0u);
  ASSERT_EQ(broadcast.Infos().size(), 1u);
  EXPECT_EQ(broadcast.Infos()[0].sequence, 1u);
  wire::BroadcastInfo described = wire::ParseBroadcastInfoText(broadcast.Infos()[0].text);
  EXPECT_EQ(described.title, "a broadcast");
  EXPECT_EQ(described.password, "pw");
  channel.StopCast();
}

TEST_F(BroadcastCaster, WithoutTheInfoBitNoDescriptionIsSent) {
  CQVLChannel channel;
  ASSERT_EQ(Start(channel), 0u);
  AddUnits(channel, 1, 3);
  ASSERT_TRUE(broadcast.WaitForUnits(3, 30s));
  EXPECT_TRUE(broadcast.Infos().empty());
  channel.StopCast();
}

TEST_F(BroadcastCaster, AResetConnectionReconnectsAndTheNumberingGoesOnWithoutGapOrRepeat) {
  info.bropt = kBroptSendInfo;
  CQVLChannel channel;
  ASSERT_EQ(Start(channel), 0u);
  const uint64_t chid = channel.GetChID();
  broadcast.CloseAfterUnits(100);
  AddUnits(channel, 1, 100);
  ASSERT_TRUE(broadcast.WaitForUnits(100, 30s));
  ASSERT_TRUE(broadcast.WaitForDisconnect(30s));
  // Queued while the caster finds the reset and waits to reconnect: the first of them is
  // the one whose send failed, or the next one taken from the queue.
  AddUnits(channel, 101, 300);
  ASSERT_TRUE(broadcast.WaitForUnits(300, 60s));
  ExpectUnitsInOrder(300);

  std::vector<BroadcastServer::CastUnit> units = broadcast.Units();
  EXPECT_EQ(units[99].connection, 1u);
  EXPECT_EQ(units[100].connection, 2u);
  ASSERT_EQ(broadcast.StartHeaders().size(), 2u);
  EXPECT_EQ(broadcast.StartHeaders()[1].chid, chid);
  EXPECT_NE(broadcast.Starts()[1].block.info.get().bropt & kBroptReconnection, 0u);
  EXPECT_EQ(channel.GetChID(), chid);
  EXPECT_EQ(broadcast.Infos().size(), 1u) << "the description is not sent again";
  EXPECT_FALSE(channel.stopped());
  // A socket error ends the first connection: no stop message on it.
  EXPECT_TRUE(broadcast.Stops().empty());
  channel.StopCast();
}

// The server stops reading until the casting thread waits in a send. The host's
// description update and its units go on meanwhile without waiting; once the server reads
// again, every unit and the description arrive whole and in order on the one connection.
TEST_F(BroadcastCaster, AServerThatStopsReadingHoldsNoOtherThreadsSend) {
  CQVLChannel channel;
  ASSERT_EQ(Start(channel), 0u);
  AddUnits(channel, 1, 5);
  ASSERT_TRUE(broadcast.WaitForUnits(5, 30s));
  broadcast.PauseReading(true);
  wex::ScopeExit resume([&] { broadcast.PauseReading(false); });

  // Units until the socket buffers are full and the queue no longer drains.
  CQVLCaster& caster = *channel.Caster();
  auto stalled = [&] {
    const size_t before = caster.QueuedUnits();
    std::this_thread::sleep_for(300ms);
    return before > 0 && caster.QueuedUnits() == before;
  };
  int64_t added = 5;
  constexpr int64_t kMostUnits = 90000;  // about 150 MB, far past any socket buffers
  while (added < kMostUnits && !stalled()) {
    AddUnits(channel, added + 1, added + 2000);
    added += 2000;
  }
  ASSERT_TRUE(stalled()) << added;

  std::strcpy(info.title, "described while stalled");
  auto described = std::async(std::launch::async, [&] { return channel.SetChannelInfo(&info); });
  ASSERT_EQ(described.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(described.get());
  AddUnits(channel, added + 1, added + 10);
  added += 10;
  EXPECT_EQ(caster.StopError(), 0u) << "the stalled send is still waiting, not failed";

  broadcast.PauseReading(false);
  ASSERT_TRUE(broadcast.WaitForUnits(static_cast<size_t>(added), 120s));
  ExpectUnitsInOrder(added);
  ASSERT_EQ(broadcast.Infos().size(), 1u);
  EXPECT_EQ(wire::ParseBroadcastInfoText(broadcast.Infos()[0].text).title, "described while stalled");
  EXPECT_EQ(broadcast.StartHeaders().size(), 1u) << "no reconnection";
  EXPECT_FALSE(channel.stopped());
  channel.StopCast();
}

TEST_F(BroadcastCaster, StopCastSendsTheStopMessageWithTheStopCode) {
  CQVLChannel channel;
  ASSERT_EQ(Start(channel), 0u);
  AddUnits(channel, 1, 5);
  ASSERT_TRUE(broadcast.WaitForUnits(5, 30s));
  channel.SetStopError(0xE0000123);
  channel.StopCast();
  ASSERT_TRUE(broadcast.WaitForStops(1, 30s));
  EXPECT_EQ(broadcast.Stops()[0].code, 0xE0000123u);
  EXPECT_TRUE(channel.stopped());
}

TEST_F(BroadcastCaster, TheServersStopMessagesStopTheChannelWithTheirReasons) {
  struct Case {
    uint16_t code;
    std::vector<uint8_t> body;
    uint32_t reason;
  };
  const Case cases[] = {
      {QvlMsg::QVL_BROADCAST_STOP, {}, kStopBroadcastStopped},
      {QvlMsg::QVL_BROADCAST_BLOCK, {}, kStopBroadcastBlocked},
      {QvlMsg::QVL_BROADCAST_TERMINATE, {}, kStopBroadcastTerminated},
      {QvlMsg::QVL_BROADCAST_STOP_EX, {0xE0, 0x00, 0x00, 0x21}, kStopBroadcastStopError},
      {QvlMsg::QVL_BROADCAST_STOP_EX, {0xE0, 0x00, 0x00, 0x22}, kStopBroadcastStopped},
  };
  size_t starts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Events events;
    CQVLChannel channel;
    ASSERT_EQ(Start(channel, &events), 0u);
    // The message goes to this case's connection, not to the last case's on its way out.
    ASSERT_TRUE(broadcast.WaitForStarts(++starts, 30s));
    ASSERT_TRUE(Eventually([&] { return broadcast.SendToCaster(c.code, c.body); }));
    ASSERT_TRUE(events.WaitFor(QVL_EVENT_STOPPED));
    EXPECT_EQ(events.WordOf(QVL_EVENT_STOPPED), c.reason);
  }
}

TEST_F(BroadcastCaster, ASecondChannelOnEndsTheBroadcast) {
  // Nothing in a running broadcast answers CHANNEL_ON: the caster stops, tells the server
  // and the channel ends with an error.
  Events events;
  CQVLChannel channel;
  ASSERT_EQ(Start(channel, &events), 0u);
  ASSERT_TRUE(Eventually([&] { return broadcast.SendToCaster(QvlMsg::QVL_CHANNEL_ON, {}); }));
  ASSERT_TRUE(events.WaitFor(QVL_EVENT_STOPPED));
  EXPECT_EQ(events.WordOf(QVL_EVENT_STOPPED), kStopError);
  EXPECT_EQ(channel.LastError(), kResultInvalidArgument);
  ASSERT_TRUE(broadcast.WaitForStops(1, 30s));
  EXPECT_EQ(broadcast.StartHeaders().size(), 1u) << "no reconnection";
}

TEST_F(BroadcastCaster, ARefusedStartAnswersTheAlertCode) {
  broadcast.RefuseNextStart(0xE0000555);
  CQVLChannel channel;
  EXPECT_EQ(Start(channel), 0xE0000555u);
  EXPECT_TRUE(channel.Caster()->Finished());
  EXPECT_TRUE(broadcast.Units().empty());
}

TEST(CasterQueue, TheLimitHoldsAndOnlyQueuedUnitsAreNumbered) {
  CQVLChannel channel;
  CQVLCaster caster(&channel);
  EXPECT_EQ(caster.AddData(nullptr), kResultInvalidArgument);
  caster.SetQueueSize(0);
  EXPECT_EQ(caster.QueueSize(), CQVLCaster::kDefaultQueueSize);
  caster.SetQueueSize(3);
  for (int64_t i = 1; i <= 3; ++i) {
    SourceUnit unit = MakeUnit(i);
    EXPECT_EQ(caster.AddData(&unit.record), 0u);
    EXPECT_EQ(unit.record.sequence, i);
  }
  SourceUnit refused = MakeUnit(4);
  refused.record.sequence = 77;
  EXPECT_EQ(caster.AddData(&refused.record), kResultNoMemory);
  EXPECT_EQ(refused.record.sequence, 77);
  EXPECT_EQ(caster.QueuedUnits(), 3u);
  EXPECT_EQ(caster.LastSeq(), 3u);
  // Units 1 and 2 are video 142857 apart in 100-ns units: 14 ms.
  EXPECT_EQ(caster.GetQueuingTime(kMediaVideo), 14);
  EXPECT_EQ(caster.GetQueuingTime(kMediaAudio), 0);
  std::unique_ptr<CQVLStreamData> first = caster.GetData();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->record_sequence(), 1);
}

// Two sources on two servers; the second source's sub-channel is dropped by its server
// and restored, then restored once more through the export, its numbering going on.
TEST_F(BroadcastCaster, AMultiSourceSubChannelIsRestoredAndItsNumberingGoesOn) {
  BroadcastServer second_broadcast(9001);
  QvlServerImitation second;
  second.SetBroadcastServer(&second_broadcast);
  ASSERT_TRUE(second.Start("127.0.0.2", imitation.port()));
  CQVLSettings& settings = CQVLSettings::GetInstance();
  const std::u16string saved_name = settings.GetRedirServerName();
  const uint16_t saved_port = settings.GetRedirServerDefaultPort();
  settings.SetName(CQVLSettings::Server::kRedirect, server);
  settings.SetRedirServerDefaultPort(imitation.port());

  QVL_CHANNEL_INFO sources[2]{};
  QVL_CHANNEL_INFO* records[2] = {&sources[0], &sources[1]};
  Events events;
  uint32_t error = 0xFFFFFFFF;
  const std::u16string servers = server + u"|" + UTF8ToWide(second.address());
  QVL_CHANNEL_HANDLE handle = QVL_CreateMultiChannel_V2(servers.c_str(), nullptr, imitation.port(), 77, records, 2,
                                                        &events, RecordEvent, &error, nullptr, 0);
  // Whatever fails, the broadcast ends and the settings are as they were.
  wex::ScopeExit cleanup([&] {
    if (handle != nullptr) QVL_CloseChannelEx(handle, 0);
    settings.SetName(CQVLSettings::Server::kRedirect, saved_name);
    settings.SetRedirServerDefaultPort(saved_port);
  });
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);

  auto write = [&](int source, int64_t from, int64_t to) {
    for (int64_t i = from; i <= to; ++i) {
      SourceUnit unit = MakeUnit(i, source);
      ASSERT_EQ(QVL_SetMultiMediaDataEx(handle, &unit.record, source), 0u) << i;
    }
  };
  write(0, 1, 50);
  write(1, 1, 50);
  ASSERT_TRUE(broadcast.WaitForUnits(50, 30s));
  ASSERT_TRUE(second_broadcast.WaitForUnits(50, 30s));

  // An alert ends the second sub-channel abnormally: it is restored on the redirect server.
  ASSERT_TRUE(Eventually([&] { return second_broadcast.SendToCaster(QvlMsg::ALERT, {0xE0, 0x00, 0x05, 0x55}); }));
  ASSERT_TRUE(broadcast.WaitForStarts(2, 30s));
  // The restored sub-channel takes the position once its start was answered.
  SourceUnit next = MakeUnit(51, 1);
  ASSERT_TRUE(Eventually([&] { return QVL_SetMultiMediaDataEx(handle, &next.record, 1) == 0; }));
  write(1, 52, 60);
  ASSERT_TRUE(broadcast.WaitForUnits(60, 30s));

  EXPECT_EQ(QVL_RestoreSubChannel(handle, 1, &sources[1]), 0u);
  ASSERT_TRUE(broadcast.WaitForStarts(3, 30s));
  write(1, 61, 70);
  ASSERT_TRUE(broadcast.WaitForUnits(70, 30s));

  // The first source stayed on the first server; the second's units went on from 51.
  std::vector<int64_t> first_source;
  std::vector<int64_t> restored;
  for (const auto& unit : broadcast.Units()) {
    (unit.connection == 1 ? first_source : restored).push_back(unit.sequence);
    const SourceUnit sent = MakeUnit(unit.sequence, unit.connection == 1 ? 0 : 1);
    EXPECT_EQ(unit.payload_crc, PayloadCrc(sent.payload)) << unit.sequence;
  }
  ASSERT_EQ(first_source.size(), 50u);
  ASSERT_EQ(restored.size(), 20u);
  for (size_t k = 0; k < restored.size(); ++k) EXPECT_EQ(restored[k], static_cast<int64_t>(51 + k));
  EXPECT_EQ(broadcast.StartHeaders()[0].chid, kAnyChannel);
  EXPECT_FALSE(events.WordOf(QVL_EVENT_SUBCHANNEL_DROPPED).has_value());
  EXPECT_FALSE(events.WordOf(QVL_EVENT_STOPPED).has_value());

  EXPECT_EQ(QVL_CloseChannelEx(handle, 0xE0000042), 0u);
  handle = nullptr;
  // The replaced sub-channel said stop with no code; the two in service carry the host's.
  ASSERT_TRUE(broadcast.WaitForStops(3, 30s));
  std::map<uint32_t, uint32_t> code_of;  // by connection
  for (const auto& stop : broadcast.Stops()) code_of[stop.connection] = stop.code;
  EXPECT_EQ(code_of, (std::map<uint32_t, uint32_t>{{1, 0xE0000042}, {2, 0}, {3, 0xE0000042}}));
}

TEST_F(BroadcastCaster, TheExportsCreateWriteAndCloseABroadcast) {
  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE handle = QVL_CreateChannelEx(server.c_str(), imitation.port(), 4242, &info, nullptr, nullptr,
                                                  &error);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);
  EXPECT_NE(info.bropt & kBroptReconnection, 0u) << "a retry id marks the record";
  EXPECT_EQ(broadcast.StartHeaders()[0].chid, 4242u);
  EXPECT_EQ(QVL_SetMediaDataEx(handle, nullptr), kResultInvalidArgument);
  for (int64_t i = 1; i <= 20; ++i) {
    SourceUnit unit = MakeUnit(i);
    ASSERT_EQ(QVL_SetMediaDataEx(handle, &unit.record), 0u);
  }
  ASSERT_TRUE(broadcast.WaitForUnits(20, 30s));
  ExpectUnitsInOrder(20);
  EXPECT_EQ(QVL_SetBroadcastQueueSize(handle, 0, 10), 0u);
  EXPECT_EQ(QVL_GetBroadcastQueueSize(handle, 0), 10);
  EXPECT_EQ(QVL_CloseChannelEx(handle, 0xE0000031), 0u);
  ASSERT_TRUE(broadcast.WaitForStops(1, 30s));
  EXPECT_EQ(broadcast.Stops()[0].code, 0xE0000031u);
  EXPECT_EQ(QVL_SetMediaDataEx(handle, nullptr), kResultInvalidArgument);
}

// The broadcaster's notice to the server reports the viewer count its host set, -1 until
// the host sets one; a negative count changes nothing.
TEST_F(BroadcastCaster, TheNoticeCarriesTheViewerCountTheHostReported) {
  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE handle = QVL_CreateChannel(server.c_str(), imitation.port(), &info, nullptr, nullptr, &error);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(error, 0u);
  auto* channel = dynamic_cast<CQVLChannel*>(static_cast<QVL_CHANNEL_CELL*>(handle)->target);
  ASSERT_NE(channel, nullptr);
  auto notice = [&](size_t count) {
    EXPECT_TRUE(channel->StartSelfNotice(true));
    EXPECT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_PEER_NOTIFY_EX, count, 30s));
    auto notices = imitation.Messages(QvlMsg::QVL_PEER_NOTIFY_EX);
    return notices.size() >= count ? std::get<PeerNotifyExBody>(notices[count - 1].message).text : std::string();
  };
  const std::string first = notice(1);
  EXPECT_NE(first.find(";NCURRENT=-1;"), std::string::npos) << first;
  QVL_SetCurrentUserNum(handle, 37);
  QVL_SetCurrentUserNum(handle, -5);
  const std::string text = notice(2);
  EXPECT_NE(text.find(";NCURRENT=37;"), std::string::npos) << text;
  EXPECT_EQ(QVL_CloseChannelEx(handle, 0), 0u);
}

// A viewer of the broadcast, in this process, reads what the broadcaster wrote through the
// imitation as its server parent: every unit it reads is byte for byte the one written
// under that sequence, for about ten seconds of media at 70 units a second.
TEST_F(BroadcastCaster, AViewerReadsTheBroadcastersUnitsByteIdentical) {
  CQVLChannel caster;
  ASSERT_EQ(Start(caster), 0u);
  const uint64_t chid = caster.GetChID();

  imitation.SetMediaSource(broadcast.Media());
  testsupport::qvl::ViewerStartAnswer answer;
  answer.substreams = 4;
  ::QVL_CHANNEL_INFO description{};
  ASSERT_EQ(wire::BuildChannelInfoEx({1, 2, 0x77}, "127.0.0.1", "", description, "", answer.channel_info),
            kResultOk);
  imitation.SetViewerStartAnswer(answer);

  constexpr int64_t kUnits = 700;
  std::atomic<bool> writing{true};
  std::thread writer;
  wex::ScopeExit joined([&] {
    writing = false;
    if (writer.joinable()) writer.join();
  });
  writer = std::thread([&] {
    for (int64_t i = 1; i <= kUnits && writing; ++i) {
      SourceUnit unit = MakeUnit(i);
      if (caster.Caster()->AddData(&unit.record) != 0) break;
      std::this_thread::sleep_for(14ms);
    }
  });
  ASSERT_TRUE(broadcast.WaitForUnits(30, 30s));

  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE viewer = QVL_AcquireChannel_V2(server.c_str(), nullptr, imitation.port(), chid, u"", 2, nullptr,
                                                    nullptr, &error, nullptr);
  ASSERT_NE(viewer, nullptr) << std::hex << error;
  size_t read = 0;
  int64_t last_sequence = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (last_sequence < kUnits && std::chrono::steady_clock::now() < deadline) {
    QVL_MEDIA_DATA_EX unit{};
    const uint32_t result = QVL_GetMediaDataEx(viewer, 3, &unit);
    if (result == kResultQueueEmpty) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    ASSERT_EQ(result, 0u);
    EXPECT_GT(unit.sequence, last_sequence);
    last_sequence = unit.sequence;
    const SourceUnit sent = MakeUnit(unit.sequence);
    ASSERT_EQ(unit.length, sent.payload.size()) << unit.sequence;
    EXPECT_EQ(std::memcmp(unit.data, sent.payload.data(), unit.length), 0) << unit.sequence;
    EXPECT_EQ(unit.type, sent.record.type);
    EXPECT_EQ(unit.number, sent.record.number);
    QVL_FreeMediaDataEx(&unit);
    ++read;
  }
  EXPECT_EQ(last_sequence, kUnits);
  EXPECT_GT(read, 600u);
  EXPECT_EQ(QVL_ReleaseChannel(viewer), 0u);
  caster.StopCast();
}

// The broadcaster host program (the engine library through its C header) encodes a live
// test source with ffmpeg and writes it: the server receives H.264 access units and ADTS
// frames, numbered without gap, and the stop message.
TEST_F(BroadcastCaster, TheBroadcasterHostSendsFfmpegsFramesNumberedWithoutGap) {
  testsupport::TempDir scratch("qvl-cast");
  const auto log = scratch.path() / "host.log";
  auto host = testsupport::ChildProcess::Start({(testsupport::ExecutableDir() / "qvl_broadcaster_host").string(),
                                                imitation.address(), std::to_string(imitation.port()), "4",
                                                scratch.path().string()},
                                               {}, log);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->Wait(120s), 0);
  ASSERT_TRUE(broadcast.WaitForStops(1, 30s));
  EXPECT_EQ(broadcast.Stops()[0].code, 0u);

  std::vector<BroadcastServer::CastUnit> units = broadcast.Units();
  for (size_t k = 0; k < units.size(); ++k) EXPECT_EQ(units[k].sequence, static_cast<int64_t>(k + 1));
  // Units as a reader joins them from their pieces: about 4 s of 25 frames and 43 AAC
  // frames a second, one unit per picture however many slices the encoder cut it in.
  const int64_t video = broadcast.TallyUnits().video.units;
  const int64_t audio = broadcast.TallyUnits().audio.units;
  EXPECT_GE(video, 75);
  EXPECT_LE(video, 100);
  EXPECT_GE(audio, 120);
  std::ifstream printed(log);
  std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("video=" + std::to_string(video) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("audio=" + std::to_string(audio) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("write_failures=0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qvl

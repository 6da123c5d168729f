// The gathering thread against real in-streams and a real media queue, with a channel
// that records what the thread hands on. Every expectation waits for the units the
// thread relays, never for a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel_statistics.h"
#include "channel/data_gathering.h"
#include "channel/media_queue.h"
#include "media_test_units.h"
#include "result_codes.h"
#include "settings/text_codec.h"

namespace qvl {
namespace {

using testunits::MakeUnit;
using testunits::UnitSpec;

constexpr uint32_t kJoinMs = 30000;  // a hung thread fails the test instead of hanging it

class FakeChannel : public GatheringChannel {
 public:
  explicit FakeChannel(int substreams) : n(substreams) {
    CQVLPeer parent;
    parent.ipv4 = u"127.0.0.5";
    parent.port = 4000;
    parent.channelId = 77;
    parent.peerId = 9;
    for (int i = 0; i < n; ++i) {
      streams.push_back(std::make_unique<CQVLInStream>(this, i));
      streams.back()->SetParent(parent);
    }
  }
  ~FakeChannel() override { Stop(); }

  int32_t SubStreamCount() override { return n; }
  uint32_t P2PMode() override { return kP2PModeMediaCrc; }
  bool IsPossibleSequence(int64_t) override { return true; }
  std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string&) override { return ipv4; }
  int32_t DownloadBandwidthKbps() override { return 3000; }
  void SendLogLine(std::u16string_view line) override {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(WideToUTF8(line));
  }
  CQVLInStream* InStream(int index) override {
    return index == missing ? nullptr : streams[static_cast<size_t>(index)].get();
  }
  int64_t InitialRequestSequence() override { return initial_sequence; }
  bool KeyFrameStart() override { return key_frame_start; }
  int32_t InitialKeyFrameRequest() override { return initial_key_frame_request; }
  uint64_t GetChID() override { return 77; }
  CQVLMediaQueue& MediaQueue() override { return queue; }
  CQVLStat& Statistics() override { return stat; }
  CWexEvent& StopEvent() override { return stop; }
  CWexEvent& UnitEvent() override { return units; }
  void OnUnitQueued() override { units.Set(); }
  CWexThreadManager& ThreadManager() override { return threads; }
  // Once per pass that found its sub-stream empty.
  void SetHoldingParent(const std::u16string& address) override {
    std::lock_guard<std::mutex> hold(lock);
    holding_parent = address;
    ++empty_passes;
    relayed_changed.notify_all();
  }
  int EmptyPasses() {
    std::lock_guard<std::mutex> hold(lock);
    return empty_passes;
  }
  int CollectParentCount() override { return parents; }
  bool HasChildren() override { return true; }
  uint32_t BroadcastData(const CQVLStreamData& unit) override {
    std::lock_guard<std::mutex> hold(lock);
    relayed.push_back(unit.sequence());
    relayed_changed.notify_all();
    return kResultOk;
  }
  std::unique_ptr<CWexThreadW> TakePeerListThread() override { return std::move(peer_list_thread); }

  void Start() {
    uint32_t error = 1;
    thread = StartDataGathering(this, &error);
    ASSERT_EQ(error, kResultOk);
  }
  void Stop() {
    if (!thread) return;
    stop.Set();
    units.Set();
    EXPECT_EQ(thread->Wait(kJoinMs), kWexWaitAcquired);
    thread.reset();
  }
  // Waits until `count` units were relayed; answers them.
  std::vector<int64_t> WaitRelayed(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    relayed_changed.wait(hold, [&] { return relayed.size() >= count; });
    return relayed;
  }
  std::u16string WaitHoldingParent() {
    std::unique_lock<std::mutex> hold(lock);
    relayed_changed.wait(hold, [&] { return !holding_parent.empty(); });
    return holding_parent;
  }
  // Feeds unit `sequence` to its in-stream as the server sends it.
  void Feed(int64_t sequence, uint32_t type = kMediaVideo, uint32_t attributes = 0) {
    UnitSpec spec;
    spec.sequence = sequence;
    spec.number = sequence;
    spec.type = type;
    spec.attributes = attributes;
    spec.time1 = sequence * 10 * testunits::kTicksPerMs;
    auto unit = MakeUnit(spec);
    ASSERT_EQ(streams[static_cast<size_t>(sequence % n)]->AddData(unit.get(), true), kResultOk);
    unit.release();
  }

  const int n;
  std::vector<std::unique_ptr<CQVLInStream>> streams;
  int missing = -1;
  int64_t initial_sequence = 1;
  bool key_frame_start = false;
  int32_t initial_key_frame_request = 0;
  int parents = 2;
  CQVLMediaQueue queue;
  CQVLStat stat;
  CWexEvent stop{1};
  CWexEvent units{0};
  CWexThreadManager threads;
  std::unique_ptr<CWexThreadW> peer_list_thread;
  std::unique_ptr<CWexThreadW> thread;

  std::mutex lock;
  std::condition_variable relayed_changed;
  std::vector<int64_t> relayed;
  std::vector<std::string> lines;
  std::u16string holding_parent;
  int empty_passes = 0;
};

// Reads every unit the queue gives until `count` were read, as the host does; checks
// order and bytes on the way.
void ReadAll(FakeChannel& channel, size_t count, std::vector<int64_t>* read) {
  while (read->size() < count) {
    channel.WaitRelayed(read->size() + 1);
    QVL_MEDIA_DATA_EX out{};
    while (channel.queue.GetData(kMediaAny, &out) == kResultOk) {
      if (!read->empty()) {
        EXPECT_GT(out.sequence, read->back());
      }
      bool intact = out.length == 16;
      for (uint32_t i = 0; intact && i < out.length; ++i) {
        intact = out.data[i] == static_cast<uint8_t>(out.sequence * 7 + i);
      }
      EXPECT_TRUE(intact) << out.sequence;
      read->push_back(out.sequence);
      QVL_FreeMediaDataEx(&out);
    }
  }
}

TEST(DataGatheringTest, JitteredProducersReachTheReaderOnceInOrder) {
  constexpr int kSubStreams = 4;
  constexpr int64_t kUnits = 2000;
  FakeChannel channel(kSubStreams);
  channel.Start();

  std::vector<std::thread> producers;
  std::vector<int> refused(kSubStreams, 0);
  for (int k = 0; k < kSubStreams; ++k) {
    producers.emplace_back([&, k] {
      std::mt19937 random(static_cast<uint32_t>(k + 1));
      CQVLInStream& stream = *channel.streams[static_cast<size_t>(k)];
      int64_t first = k == 0 ? kSubStreams : k;
      for (int64_t s = first; s <= kUnits; s += kSubStreams) {
        // Before some units: a corrupted one, another sub-stream's, an old one again.
        UnitSpec spec;
        spec.sequence = s;
        spec.number = s;
        spec.time1 = s * 10 * testunits::kTicksPerMs;
        switch (random() % 8) {
          case 0: {
            auto bad = MakeUnit(spec);
            bad->buffer().data[kMediaRecordHeadLength + 3] ^= 0xFF;
            if (stream.AddData(bad.get(), false) == kResultNoData) ++refused[static_cast<size_t>(k)];
            break;
          }
          case 1: {
            UnitSpec foreign = spec;
            foreign.sequence = s + 1;
            auto other = MakeUnit(foreign);
            if (stream.AddData(other.get(), false) == kResultNoData) ++refused[static_cast<size_t>(k)];
            break;
          }
          case 2:
            if (s > kSubStreams) {
              UnitSpec old = spec;
              old.sequence = s - kSubStreams;
              auto again = MakeUnit(old);
              EXPECT_EQ(stream.AddData(again.release(), false), kResultOk);  // consumed, not kept
            }
            break;
          default:
            break;
        }
        auto unit = MakeUnit(spec);
        ASSERT_EQ(stream.AddData(unit.get(), false), kResultOk);
        unit.release();
        if (random() % 4 == 0) std::this_thread::yield();
        if (random() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
      }
    });
  }
  std::vector<int64_t> read;
  std::thread reader([&] { ReadAll(channel, kUnits, &read); });
  for (auto& producer : producers) producer.join();
  reader.join();

  std::vector<int64_t> expected(kUnits);
  for (int64_t i = 0; i < kUnits; ++i) expected[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(read, expected);
  EXPECT_EQ(channel.WaitRelayed(kUnits), expected);
  for (int k = 0; k < kSubStreams; ++k) EXPECT_GT(refused[static_cast<size_t>(k)], 0) << k;
  channel.Stop();
  EXPECT_EQ(channel.threads.GetCount(), 0);
  QVL_MEDIA_DATA_EX out{};
  EXPECT_EQ(channel.queue.GetData(kMediaAny, &out), kResultQueueEmpty);
}

TEST(DataGatheringTest, KeyFrameGateHoldsVideoUntilTheFirstKeyFrame) {
  FakeChannel channel(2);
  channel.key_frame_start = true;
  channel.Feed(1);
  channel.Feed(2, kMediaAudio);
  channel.Feed(3);
  channel.Feed(4, kMediaVideo, kMediaKeyFrame);
  channel.Feed(5);
  channel.Feed(6, kMediaAudio);
  channel.Start();
  EXPECT_EQ(channel.WaitRelayed(4), (std::vector<int64_t>{2, 4, 5, 6}));
  // The dropped video still moved the flow on: nothing is taken for a jump.
  channel.Feed(7);
  EXPECT_EQ(channel.WaitRelayed(5).back(), 7);
  channel.Stop();
  EXPECT_EQ(channel.stat.GetQualityQuotient() >> 8 & 0xFF, 0u);
}

TEST(DataGatheringTest, JumpsHoldAndLargeOnesRequestRestores) {
  struct Case {
    const char* name;
    int64_t jump_to;  // the unit of sub-stream 1 after 1..4
    int parents;
    bool restore;
    bool line;
  };
  // Units 10 ms apart: the queue measures 100 sequences per second, and with less than
  // a second of video queued the limit is 100 x (0 s + 3) = 300.
  const Case cases[] = {
      {"small jump", 9, 2, false, false},
      {"large jump, one parent", 401, 1, false, true},
      {"large jump", 401, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChannel channel(4);
    channel.parents = c.parents;
    for (int64_t s = 1; s <= 4; ++s) channel.Feed(s);
    channel.Feed(c.jump_to);
    channel.Start();
    EXPECT_EQ(channel.WaitRelayed(5), (std::vector<int64_t>{1, 2, 3, 4, c.jump_to}));
    channel.Stop();
    EXPECT_EQ(channel.stat.GetQualityQuotient() >> 8 & 0xFF, 1u);
    for (int j : {2, 3, 0}) {
      int64_t wanted = c.jump_to + (4 - 1 + j) % 4;
      EXPECT_EQ(channel.streams[static_cast<size_t>(j)]->HasRestorePending(), c.restore) << j;
      EXPECT_EQ(channel.streams[static_cast<size_t>(j)]->final_sequence(), c.restore ? wanted : (j == 0 ? 4 : j)) << j;
    }
    std::vector<std::string> expected_lines;
    if (c.line) {
      expected_lines.push_back("Type=J&ChID=77&NetDelay=401&AVDelay=4&ConnectIP=127.0.0.5&Gap=0&Index=" +
                               std::to_string(401 - 100 * 3 - 4) + "&DnBw=3000");
    }
    EXPECT_EQ(channel.lines, expected_lines);
  }
}

TEST(DataGatheringTest, OrderAndMissingInStreams) {
  FakeChannel channel(3);
  channel.missing = 0;  // sub-stream 0 is skipped, its sequences never come
  channel.Feed(1);
  channel.Feed(2);
  channel.Feed(4);
  channel.Feed(5);
  channel.Start();
  // 4 after 2 is a jump (sub-stream 0 is gone); sub-stream 1 is held until 5 follows 4.
  EXPECT_EQ(channel.WaitRelayed(4), (std::vector<int64_t>{1, 2, 4, 5}));
  // Then it waits on the empty sub-stream 1 and names its parent.
  EXPECT_EQ(channel.WaitHoldingParent(), u"127.0.0.5");
  channel.Stop();
}

TEST(DataGatheringTest, EmptySubStreamIsAwaitedNotPolled) {
  FakeChannel channel(2);
  channel.Start();
  EXPECT_EQ(channel.WaitHoldingParent(), u"127.0.0.5");
  // Nothing arrives: the thread sleeps instead of looking again every few milliseconds.
  const int passes = channel.EmptyPasses();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(channel.EmptyPasses() - passes, 2);
  // The unit it waits for wakes it.
  channel.Feed(1);
  EXPECT_EQ(channel.WaitRelayed(1), (std::vector<int64_t>{1}));
  channel.Stop();
}

// A peer-list thread as the channel runs it: registered, it ends on the stop event.
struct PeerList {
  CWexThreadManager* threads;
  CWexEvent* stop;
  CWexEvent registered{1};
  CWexEvent ended{1};
};

TEST(DataGatheringTest, StartUpScanStartsAtTheOldestWaitingUnit) {
  struct Case {
    int32_t scan;
    std::vector<int64_t> relayed;
  };
  // The request asked from 1 (sub-stream 1), but the parents answered from 7 on.
  const Case cases[] = {
      {1, {7, 8, 9, 10}},
      {0, {9, 10, 11}},  // from sub-stream 1: 7 and 8 are behind 10 and dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan);
    FakeChannel channel(4);
    channel.initial_key_frame_request = c.scan;
    for (int64_t s = 7; s <= 10; ++s) channel.Feed(s);
    channel.Start();
    if (c.scan == 0) {
      channel.WaitRelayed(2);
      channel.Feed(11);
    }
    EXPECT_EQ(channel.WaitRelayed(c.relayed.size()), c.relayed);
  }
}

uint32_t PeerListProc(void* argument) {
  auto* args = static_cast<WexThreadArgs*>(argument);
  auto* peer_list = static_cast<PeerList*>(args->argument);
  peer_list->threads->Add(args->thread);
  peer_list->registered.Set();
  peer_list->stop->Wait();
  peer_list->ended.Set();
  peer_list->threads->Remove(args->thread);
  return 0;
}

TEST(DataGatheringTest, EndWaitsForThePeerListThreadAndLeavesTheStopSet) {
  FakeChannel channel(1);
  PeerList peer_list{&channel.threads, &channel.stop};
  channel.peer_list_thread = std::make_unique<CWexThreadW>();
  ASSERT_EQ(channel.peer_list_thread->Create(nullptr, 0, &PeerListProc, &peer_list, 0, kWexThreadArgBlock), 0u);
  ASSERT_EQ(peer_list.registered.Wait(kJoinMs), kWexWaitAcquired);
  channel.Start();
  channel.Feed(1);
  channel.WaitRelayed(1);
  channel.Stop();
  EXPECT_EQ(peer_list.ended.Wait(0), kWexWaitAcquired);
  EXPECT_EQ(channel.threads.GetCount(), 0);
  // The other channel threads end on the same event: it stays set.
  EXPECT_EQ(channel.stop.Wait(0), kWexWaitAcquired);
}

}  // namespace
}  // namespace qvl

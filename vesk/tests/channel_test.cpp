// The channel base through its two kinds: dispatch by sender, origin replies feeding the
// real segment pipeline, piece counts asked of the scheduler, cache-manager notices only
// with caching on, the context trim after each completion, a channel without download
// controller, and release.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channel/live_channel.h"
#include "channel/vod_channel.h"
#include "channel_test_support.h"
#include "core/message_router.h"
#include "recording_endpoint.h"
#include "server/fennlive_server.h"
#include "testing/process.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr auto kWait = 20s;

using test::FromSender;

// Builds the environment anew for each channel and adds a fixed client_id_md5, which the shared
// helper does not set.
ChannelEnvironment TestEnvironment() {
  ChannelEnvironment environment = test::TestChannelEnvironment("chantest01");
  environment.client_id_md5 = "0123456789abcdef0123456789abcdef";
  return environment;
}

// Derives name and URL from the index, so index 3 gives seg3.ts. The URL lies on origin.test, the
// host that the environment's origin check is built with; another host would not match it.
std::shared_ptr<SegmentContext> Context(uint32_t index, uint32_t size, SegmentSource source = SegmentSource::Local) {
  return std::make_shared<SegmentContext>(index, size, 2'000'000, false, 0, source, 1,
                                          "seg" + std::to_string(index) + ".ts", "",
                                          "https://origin.test/seg" + std::to_string(index) + ".ts");
}

// Bytes depend on both the index and the position, modulo 256: segment 3 starts 39, 46, 53. Data
// stored under the wrong index or at the wrong offset thus fails a comparison.
Bytes Data(uint32_t index, uint32_t size) {
  Bytes bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(index * 13 + i * 7);
  return bytes;
}

// The data comes first and the index second. The order matters, because a message with the two
// swapped is discarded as mistyped.
Message WholeSegment(std::string from, uint32_t index, Bytes data) {
  return FromSender(std::move(from), Channel::kWholeSegment, {MessageValue(std::move(data)), MessageValue(index)});
}

// Records which entry a message reached.
template <typename Kind>
class Probe : public Kind {
 public:
  // Dispatch works on a channel that was merely constructed; Initialize is not called, so the
  // probe takes no name with the router.
  Probe() : Kind(nullptr, kServiceFennLive, "probe_ch", TestEnvironment()) {}
  bool ProcessPeerMessage(Message& m) override {
    seen.push_back("peer:" + m.from);
    return true;
  }
  void ProcessCacheMessage(Message& m) override { seen.push_back("cache:" + m.from); }
  void ProcessServerMessage(Message& m) override { seen.push_back("server:" + m.from); }
  void ProcessStorageMessage(Message& m) override { seen.push_back("storage:" + m.from); }
  // Stands in for the session check: peer01 is the one sender that counts as a connected peer.
  bool AcceptsPeerSender(std::string_view peer_id, uint16_t) const override { return peer_id == "peer01"; }
  std::vector<std::string> seen;
};

TEST(ChannelDispatchTest, SenderDecidesTheEntry) {
  struct Case {
    std::string from;
    uint16_t id;
    std::vector<std::string> expected;
  };
  // The row with peer01 uses id 4, the id of a configuration reply, and still goes to the peer
  // entry: the sender is looked at before the id has any meaning.
  const std::vector<Case> cases = {
      {"Cache Manager", 2, {"cache:Cache Manager"}},
      {"FennLive Server", 1001, {"server:FennLive Server"}},
      {"Yarro Server", 1001, {"server:Yarro Server"}},
      {"Vasp", 1001, {"storage:Vasp"}},
      {"Config Server", 5, {}},  // only id 4 is a configuration reply
      {"peer01", 4, {"peer:peer01"}},
      // Not a peer this channel holds a session with: no handler at all.
      {"stranger", 4, {}},
      {"", 4, {}},
  };
  for (const Case& c : cases) {
    // A new probe for each row, so that seen starts empty and holds at most what this one message
    // caused.
    Probe<LiveChannel> channel;
    channel.OnMessage(FromSender(c.from, c.id, {}));
    EXPECT_EQ(channel.seen, c.expected) << c.from;
  }
}

TEST(ChannelDispatchTest, ConfigurationReplyOnlyWithIdFour) {
  LiveChannel channel(nullptr, kServiceFennLive, "cfg_ch", TestEnvironment());
  ASSERT_EQ(channel.config().base.context_preserve_count.load(), 5u);
  const std::string document = R"({"base": {"context_preserve_count": 9}})";
  // The document goes out with the wrong id first, while the value is still 5; in the other order
  // a wrongly accepted reply would change nothing visible.
  channel.OnMessage(FromSender("Config Server", 5, {MessageValue(document)}));
  EXPECT_EQ(channel.config().base.context_preserve_count.load(), 5u);
  channel.OnMessage(FromSender("Config Server", 4, {MessageValue(document)}));
  EXPECT_EQ(channel.config().base.context_preserve_count.load(), 9u);
}

TEST(ChannelDispatchTest, VodChannelIgnoresPeerMessages) {
  VODChannel channel(nullptr, kServiceFennVod, "vod_peer", TestEnvironment());
  // Gives the channel one context, so that an added or a removed one would both show in the size
  // below.
  ASSERT_TRUE(channel.AddContext(Context(0, 100), true));
  // HAVE-shaped and PRES-shaped messages straight into the peer entry change nothing.
  Message have = FromSender("peer01", 4, {});
  // Calls the entry directly, past the sender check in OnMessage, so the refusal is VODChannel's
  // own.
  EXPECT_FALSE(channel.ProcessPeerMessage(have));
  EXPECT_EQ(channel.segment_contexts()->size(), 1u);
}

TEST(ChannelTest, OriginReplyWithContextCompletesTheSegment) {
  LiveChannel channel(nullptr, kServiceFennLive, "origin_ch", TestEnvironment());
  // The context states a size of 0, yet the reply of 150000 bytes completes the segment: the
  // stated size does not have to match the data.
  ASSERT_TRUE(channel.AddContext(Context(3, 0), true));
  const Bytes data = Data(3, 150000);
  // Without a context the data is dropped.
  channel.OnMessage(WholeSegment("FennLive Server", 4, Data(4, 100)));
  channel.OnMessage(WholeSegment("FennLive Server", 3, data));
  // Mistyped arguments are discarded.
  channel.OnMessage(FromSender("FennLive Server", 1001, {MessageValue(uint32_t{3}), MessageValue(data)}));
  auto chunk = channel.segment_manager()->PeekSegment(3);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->bytes, data);
  EXPECT_FALSE(channel.segment_manager()->PeekSegment(4));
  // Exactly one reply is counted. The 100 bytes without a context and the mistyped message add
  // nothing to the total.
  EXPECT_EQ(channel.config().content_bytes.load(), 150000u);
  EXPECT_TRUE(channel.statistic_aggregator()->segment().HasOriginBytes(3));
  EXPECT_TRUE(channel.scheduler()->HasCompleted(3));
}

TEST(ChannelTest, PieceCountAskedOfTheScheduler) {
  struct Case {
    uint32_t size;
    uint32_t pieces;
  };
  // Pieces are 65536 bytes and a partial one counts as whole: 65537 bytes need 2, and 150000
  // bytes, about 2.3 pieces, need 3.
  for (const Case c : {Case{65536, 1}, Case{65537, 2}, Case{150000, 3}, Case{1, 1}}) {
    LiveChannel channel(nullptr, kServiceFennLive, "pieces_ch", TestEnvironment());
    ASSERT_TRUE(channel.AddContext(Context(7, c.size), true));
    // Adding the context is enough to queue the request; no message has arrived at this point.
    auto request = channel.scheduler()->segment_requests()->Find(7);
    ASSERT_TRUE(request) << c.size;
    EXPECT_EQ(request->piece_count, c.pieces) << c.size;
  }
}

TEST(ChannelTest, CacheManagerHearsOnlyWithCachingOn) {
  // Serves both blocks, so the silent channel has to run first: once the second has sent its
  // notices, a count of 0 could no longer be shown.
  test::RecordingEndpoint cache("Cache Manager");
  {
    LiveChannel off(nullptr, kServiceFennLive, "cache_off", TestEnvironment());
    ASSERT_FALSE(off.config().base.caching.load());
    ASSERT_TRUE(off.Initialize(""));
    ASSERT_TRUE(off.AddContext(Context(1, 500), true));
    off.OnMessage(WholeSegment("FennLive Server", 1, Data(1, 500)));
    // Shows that the segment really was completed, so the silence checked below comes from the
    // setting and not from a lost reply.
    ASSERT_TRUE(off.segment_manager()->PeekSegment(1));
    // Initialisation records nothing in the statistics with caching off.
    off.Release();
  }
  EXPECT_EQ(cache.Count(), 0u);
  {
    LiveChannel on(nullptr, kServiceFennLive, "cache_on", TestEnvironment());
    // Set before the context is added, so that caching is on for the whole life of the segment and
    // neither of its two notices is missed.
    on.config().base.caching = true;
    ASSERT_TRUE(on.AddContext(Context(1, 500), true));
    on.OnMessage(WholeSegment("FennLive Server", 1, Data(1, 500)));
    ASSERT_TRUE(cache.WaitFor(2, kWait));
    bool started = false, stored = false;
    // The notices are told apart by id, so their order does not matter. The start notice carries
    // the index as its first argument, the segment notice the bytes as its second.
    for (const Message& m : cache.Received()) {
      EXPECT_EQ(m.from, "cache_on");
      if (m.id == Channel::kCacheSegmentStarted) started = std::get<uint32_t>(m.args.at(0)) == 1;
      if (m.id == Channel::kCacheSegment) stored = std::get<Bytes>(m.args.at(1)) == Data(1, 500);
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(stored);
  }
}

TEST(ChannelTest, ContextTrimAfterCompletion) {
  struct Case {
    uint32_t first;          // contexts first..completed are stored
    uint32_t completed;
    bool first_erased;
    uint32_t requests_from;  // smallest queued request left
  };
  // With a preserve count of 5 and segment 12 completed, the limit for requests is 12 - 5 = 7.
  // Contexts 5 to 12 are eight, more than 5, so context 5 is erased and requests 5 and 6 go.
  // Contexts 8 to 12 are just five and already above the limit, so nothing changes.
  const std::vector<Case> cases = {
      {0, 3, false, 0},   // index below the preserve count: nothing
      {5, 12, true, 7},   // 8 contexts: the smallest goes, requests below 7 are dropped
      {8, 12, false, 8},  // exactly 5 contexts: none erased
  };
  for (const Case& c : cases) {
    LiveChannel channel(nullptr, kServiceFennLive, "trim_ch", TestEnvironment());
    ASSERT_EQ(channel.config().base.context_preserve_count.load(), 5u);
    for (uint32_t i = c.first; i <= c.completed; ++i) ASSERT_TRUE(channel.AddContext(Context(i, 100), true));
    channel.OnMessage(WholeSegment("FennLive Server", c.completed, Data(c.completed, 100)));
    ASSERT_TRUE(channel.segment_manager()->PeekSegment(c.completed));
    EXPECT_EQ(channel.segment_contexts()->Get(c.first) == nullptr, c.first_erased) << c.completed;
    const std::vector<uint32_t> queued = channel.scheduler()->segment_requests()->Segments();
    // Guards front(), which is undefined on an empty vector.
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.front(), c.requests_from) << c.completed;
  }
}

TEST(ChannelTest, ChannelWithoutDownloadControllerRunsEveryStep) {
  VODChannel channel(nullptr, kServiceFennVod, "vod_nodc", TestEnvironment());
  // The premise of the test: every call below has to cope with a null download controller.
  ASSERT_EQ(channel.download_controller(), nullptr);
  ASSERT_TRUE(channel.Initialize("content/path"));
  ASSERT_TRUE(channel.AddContext(Context(0, 64), true));
  channel.OnSegmentSeeked(0);
  channel.InitializeStartIndex(0);
  channel.InitializeStartIndex(4);  // once only
  EXPECT_TRUE(channel.started());
  channel.OnMessage(WholeSegment("FennLive Server", 0, Data(0, 64)));
  EXPECT_TRUE(channel.segment_manager()->PeekSegment(0));
  channel.Release();
}

// Counts the notices that a channel's last subscriber has gone. The counter is a plain int, so it
// suits callbacks on the test's own thread.
class Released : public ChannelObserver {
 public:
  void OnSubscribersReleased() override { ++calls; }
  int calls = 0;
};

TEST(ChannelTest, ReleaseTwiceLeavesNothingRegistered) {
  // Declared before the channel, so it is destroyed after it; the channel is given a bare pointer
  // to this object.
  Released observer;
  auto channel = std::make_unique<LiveChannel>(&observer, kServiceFennLive, "release_ch", TestEnvironment());
  ASSERT_TRUE(channel->Initialize(""));
  // The name is taken while the channel lives.
  {
    LiveChannel twin(nullptr, kServiceFennLive, "release_ch", TestEnvironment());
    // A second channel of the same name can be constructed, but it fails to start, because the
    // name is claimed in Initialize.
    EXPECT_FALSE(twin.Initialize(""));
  }
  // The twin's failed start did not take the name away.
  test::RecordingEndpoint squatter("release_ch");
  EXPECT_EQ(squatter.Count(), 0u);
  auto subscriber = channel->CreateSubscriber(1);
  ASSERT_TRUE(subscriber);
  subscriber.reset();
  // Read directly after the reset with no wait: the notice has to arrive while the subscriber is
  // being destroyed.
  EXPECT_EQ(observer.calls, 1);

  // Release drops the parts but leaves the object usable: the accessors give null,
  // CreateSubscriber refuses, and a second Release or a late message does nothing.
  channel->Release();
  EXPECT_EQ(channel->segment_manager(), nullptr);
  EXPECT_EQ(channel->scheduler(), nullptr);
  EXPECT_EQ(channel->CreateSubscriber(1), nullptr);
  channel->Release();
  channel->OnMessage(WholeSegment("FennLive Server", 0, Data(0, 10)));  // parts gone: nothing
  // The destructor has to cope with a channel that was already released twice.
  channel.reset();
}

TEST(ChannelTest, ReleasedNameCanBeTakenAgain) {
  auto channel = std::make_unique<LiveChannel>(nullptr, kServiceFennLive, "again_ch", TestEnvironment());
  ASSERT_TRUE(channel->Initialize(""));
  // Release is not called here, so the destructor alone has to give the name back for the next
  // channel to start.
  channel.reset();
  LiveChannel next(nullptr, kServiceFennLive, "again_ch", TestEnvironment());
  EXPECT_TRUE(next.Initialize(""));
}

}  // namespace
}  // namespace vesk

// The live channel's peer handlers as decisions: pre-announcement relay by lifetime,
// serving and receiving pieces by algorithm and length, the seek trim, and messages with
// missing or mistyped arguments.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "channel/live_channel.h"
#include "channel_test_support.h"
#include "scheduler/job_key.h"
#include "server/fennlive_server.h"
#include "util/aes.h"

namespace vesk {
namespace {

ChannelEnvironment TestEnvironment() { return test::TestChannelEnvironment("self01"); }

Message From(std::string peer, uint16_t id, std::vector<MessageValue> args) {
  return test::FromSender(std::move(peer), id, std::move(args));
}

std::shared_ptr<SegmentContext> Context(uint32_t index, uint32_t size) {
  return std::make_shared<SegmentContext>(index, size, 1000, false, 0, SegmentSource::Peer, 0, "s", "",
                                          "https://origin.test/s");
}

class LiveChannelTest : public ::testing::Test {
 protected:
  LiveChannelTest() : channel(nullptr, kServiceFennLive, "live_handlers", TestEnvironment()) {
    for (const char* peer : {"p1", "p2", "p3"}) channel.scheduler()->AddPeer(peer);
  }
  size_t Jobs() const { return channel.scheduler()->Size(); }
  // A session key for `peer` made by the channel's own key manager.
  std::string GiveKey(const std::string& peer) {
    auto own = channel.key_manager()->GetPublicKey("");
    EXPECT_TRUE(own);
    EXPECT_FALSE(channel.key_manager()->CreateSessionKey(*own, peer).empty());
    return *channel.key_manager()->GetSessionKey(peer);
  }
  LiveChannel channel;
};

TEST_F(LiveChannelTest, PreAnnouncementRelayFollowsTheLifetime) {
  struct Case {
    uint32_t lifetime;
    size_t relayed;  // to p2 and p3, never back to p1
  };
  uint32_t index = 20;
  for (const Case c : {Case{2, 2}, Case{1, 0}, Case{0, 0}}) {
    const size_t before = Jobs();
    Message m = From("p1", 3, {MessageValue(c.lifetime), MessageValue(int64_t{500}), MessageValue(index)});
    EXPECT_TRUE(channel.ProcessPeerMessage(m));
    EXPECT_EQ(Jobs() - before, c.relayed) << c.lifetime;
    int64_t created = 0;
    bool direct = false;
    EXPECT_TRUE(channel.segment_contexts()->GetPreHave(index, created, direct));
    EXPECT_EQ(direct, c.lifetime == 2);
    ++index;
  }
  // The same one again finds an equal time: no relay.
  const size_t before = Jobs();
  Message again = From("p1", 3, {MessageValue(uint32_t{2}), MessageValue(int64_t{500}), MessageValue(uint32_t{20})});
  EXPECT_TRUE(channel.ProcessPeerMessage(again));
  EXPECT_EQ(Jobs(), before);
  // A mistyped one is discarded.
  Message bad = From("p1", 3, {MessageValue(uint32_t{2}), MessageValue(uint32_t{500}), MessageValue(uint32_t{30})});
  EXPECT_FALSE(channel.ProcessPeerMessage(bad));
  int64_t created = 0;
  bool direct = false;
  EXPECT_FALSE(channel.segment_contexts()->GetPreHave(30, created, direct));
}

TEST_F(LiveChannelTest, HostSegmentIsPreAnnouncedOncePeerLearntOnesNot) {
  const size_t before = Jobs();
  auto host = std::make_shared<SegmentContext>(40, 0, 1000, false, 7, SegmentSource::Local, 1, "s40", "",
                                               "https://origin.test/s40");
  channel.AddContext(host, true);
  EXPECT_EQ(Jobs() - before, 3u);
  const size_t after = Jobs();
  channel.AddContext(Context(41, 100), true);  // from a HAVE
  EXPECT_EQ(Jobs(), after);
}

TEST_F(LiveChannelTest, ServingPiecesByPieceAndAlgorithm) {
  auto context = Context(5, 150000);
  channel.AddContext(context, true);
  Bytes data(150000, 0x5a);
  channel.OnMessage(From("FennLive Server", 1001, {MessageValue(data), MessageValue(uint32_t{5})}));
  ASSERT_TRUE(channel.segment_manager()->PeekSegment(5));
  GiveKey("p1");
  struct Case {
    uint8_t algorithm;
    std::string peer;
    uint32_t piece;
    bool result;
    size_t queued;
  };
  const std::vector<Case> cases = {
      {2, "p1", 2, true, 1},    // the short last piece (18928 bytes)
      {2, "p1", 3, false, 0},   // beyond the segment: GetPiece fail
      {2, "p2", 0, true, 0},    // no session key: nothing, silently
      {0, "p1", 0, true, 1},    // clear
      {1, "p1", 0, false, 0},   // unknown algorithm: Encrypt fail
  };
  for (const Case& c : cases) {
    channel.config().base.encryption_key_algorithm = c.algorithm;
    const size_t before = Jobs();
    EXPECT_EQ(channel.ProcessPieceRequestImpl(c.peer, 5, c.piece), c.result) << int(c.algorithm) << c.peer << c.piece;
    EXPECT_EQ(Jobs() - before, c.queued) << int(c.algorithm) << c.peer << c.piece;
  }
  EXPECT_FALSE(channel.ProcessPieceRequestImpl("p1", 6, 0));  // not stored
}

TEST_F(LiveChannelTest, MultiPieceRequestStoresTheSendersRequestCount) {
  channel.AddContext(Context(5, 150000), true);
  channel.OnMessage(From("FennLive Server", 1001, {MessageValue(Bytes(150000, 0x5a)), MessageValue(uint32_t{5})}));
  GiveKey("p3");
  struct Case {
    const char* name;
    Bytes pieces;
    uint32_t count;  // the sender's request count afterwards; it starts at 2
  };
  const std::vector<Case> cases = {
      {"a single piece from 0 changes nothing", {0}, 2},
      {"empty changes nothing", {}, 2},
      {"a batch from 0 sets it", {0, 1, 2}, 3},
      {"a batch not from 0 keeps it", {1, 2}, 3},
      {"a batch past the segment's end still counts", {0, 1, 2, 3, 4}, 5},
  };
  for (const Case& c : cases) {
    Message m = From("p3", 8, {MessageValue(c.pieces), MessageValue(uint32_t{5})});
    EXPECT_TRUE(channel.ProcessPeerMessage(m)) << c.name;
    ASSERT_TRUE(channel.scheduler()->peer_table().View("p3")) << c.name;
    EXPECT_EQ(channel.scheduler()->peer_table().View("p3")->request_count, c.count) << c.name;
  }
  // Announcements and their relay go to the peer with the largest count first.
  EXPECT_EQ(channel.scheduler()->peer_table().GetPeersWithout(9), (std::vector<std::string>{"p3", "p1", "p2"}));
}

TEST_F(LiveChannelTest, ReceivedPiecesByLength) {
  const std::string key = GiveKey("p1");
  channel.AddContext(Context(8, 8), true);
  const Bytes piece = {1, 2, 3, 4, 5, 6, 7, 8};
  std::unique_ptr<uint8_t[]> sealed;
  uint32_t sealed_size = 0;
  AesGcmEncrypt(piece.data(), 8, reinterpret_cast<const uint8_t*>(key.data()), sealed, sealed_size);
  ASSERT_EQ(sealed_size, 20u);
  // Each response answers the channel's request of the piece from p1 (a failed one ends
  // the request).
  const auto pres = [&](Bytes bytes) {
    channel.scheduler()->peer_table().RecordRequest("p1", PieceRequestKey(8, 0), 0);
    return From("p1", 6, {MessageValue(std::move(bytes)), MessageValue(uint32_t{0}), MessageValue(uint32_t{8}),
                          MessageValue(int64_t{0})});
  };
  // 10 and 12 bytes yield no piece; 20 bytes yield the 8-byte piece that completes it.
  for (size_t length : {10u, 12u}) {
    Message m = pres(Bytes(length, 0));
    EXPECT_TRUE(channel.ProcessPeerMessage(m));
    EXPECT_FALSE(channel.segment_manager()->PeekSegment(8)) << length;
  }
  Message good = pres(Bytes(sealed.get(), sealed.get() + sealed_size));
  EXPECT_TRUE(channel.ProcessPeerMessage(good));
  // Nobody but peers vouches for the segment: it waits for the origin's spot check,
  // which for 8 bytes covers all of them.
  EXPECT_FALSE(channel.segment_manager()->PeekSegment(8));
  Message spot(Channel::kPartialSegment);
  spot.from = "FennLive Server";
  spot.args = {MessageValue(uint64_t{8}), MessageValue(piece), MessageValue(uint32_t{8}),
               MessageValue(RangePairs{{0, 7}})};
  channel.ProcessServerMessage(spot);
  auto chunk = channel.segment_manager()->PeekSegment(8);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->bytes, piece);
}

TEST_F(LiveChannelTest, SessionMessagesWithBadArgumentsChangeNothing) {
  GiveKey("p1");
  Message close = From("p1", 5, {});
  EXPECT_TRUE(channel.ProcessPeerMessage(close));
  EXPECT_FALSE(channel.key_manager()->GetSessionKey("p1"));
  EXPECT_FALSE(channel.scheduler()->peer_table().IsActive("p1"));
  Message nobody = From("nobody", 5, {});
  EXPECT_TRUE(channel.ProcessPeerMessage(nobody));

  GiveKey("p2");
  Message refusal_bad = From("p2", 2, {MessageValue(uint16_t{3})});
  EXPECT_FALSE(channel.ProcessPeerMessage(refusal_bad));
  EXPECT_TRUE(channel.key_manager()->GetSessionKey("p2"));
  Message refusal = From("p2", 2, {MessageValue(uint32_t{1003})});
  EXPECT_TRUE(channel.ProcessPeerMessage(refusal));
  EXPECT_FALSE(channel.key_manager()->GetSessionKey("p2"));

  // A request whose client id is not the sender's name files nothing.
  Message request = From("p3", 0, {MessageValue(uint16_t{0x1000}), MessageValue(uint16_t{0x1000}),
                                   MessageValue(std::string("live_handlers")), MessageValue(Bytes{1, 2}),
                                   MessageValue(std::string("other")), MessageValue(uint32_t{0}),
                                   MessageValue(uint16_t{1})});
  EXPECT_FALSE(channel.ProcessPeerMessage(request));
  EXPECT_FALSE(channel.key_manager()->GetSessionKey("other"));
}

TEST_F(LiveChannelTest, SeekTrimsTheContexts) {
  for (uint32_t i = 35; i <= 45; ++i) channel.AddContext(Context(i, 0), false);
  channel.OnSegmentSeeked(40);
  EXPECT_EQ(channel.segment_contexts()->Get(39), nullptr);
  EXPECT_NE(channel.segment_contexts()->Get(40), nullptr);
  EXPECT_NE(channel.segment_contexts()->Get(45), nullptr);
}

}  // namespace
}  // namespace vesk

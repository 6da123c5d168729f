// The parent set: its decisions as tables, and against server imitations over loopback
// as the channel server and as peer parents: one link per distinct candidate, a restore
// won by the first accepted connection (the loser stays a candidate, a failed peer does
// not), a restore that decides nothing in time, and the refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "testing/qvl/qvl_server_imitation.h"
#include "tree_parents_test_channel.h"

namespace qvl {
namespace {

using namespace testing_parents;
using testsupport::qvl::QvlServerImitation;

TEST(ParentSetDecisions, RestoreStartSequence) {
  struct Case {
    int64_t last, request, expected;
  } cases[] = {
      {0, 1000, 996},   // nothing received yet: one round before the request
      {-4, 1000, 996},  // 0 is not above 4
      {1, 1000, 5},     // 5 is above 4: the next unit of the sub-stream
      {101, 1000, 105},
      {(int64_t{1} << 40) + 1, 0, (int64_t{1} << 40) + 5},
  };
  for (const Case& c : cases) EXPECT_EQ(RestoreStartSequence(c.last, 4, c.request), c.expected) << c.last;
}

TEST(ParentSetDecisions, NewParentCountAndShortTimeouts) {
  EXPECT_EQ(NewParentCount(6, false, 2), 2u);
  EXPECT_EQ(NewParentCount(6, true, 2), 6u);
  EXPECT_EQ(NewParentCount(1, false, 3), 1u);
  EXPECT_EQ(NewParentCount(6, false, -1), 6u);  // compared unsigned
  EXPECT_EQ(NewParentCount(6, false, 0), 0u);
  struct Case {
    bool peer;
    int64_t gap;
    bool expected;
  } cases[] = {
      {true, 0, true}, {true, 49'999'999, true}, {true, 50'000'000, false}, {true, 100'000'000, false},
      {false, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortRestoreTimeouts(c.peer, c.gap), c.expected) << c.gap;
  EXPECT_EQ(ShortRestoreTimeoutMs(false), 250);
  EXPECT_EQ(ShortRestoreTimeoutMs(true), 1000);
}

TEST(ParentSetDecisions, CollectionIsHeldBackWhileRestoring) {
  EXPECT_TRUE(GcDue(0, 5000, 4000));
  EXPECT_TRUE(GcDue(-1, 5000, 4999));
  EXPECT_FALSE(GcDue(1, 14000, 4000));
  EXPECT_TRUE(GcDue(1, 14001, 4000));
}

TEST(ParentSetDecisions, RestoreResultWalk) {
  struct Case {
    std::map<uint32_t, int32_t> results;
    bool done;
    uint32_t result;
    size_t left;
  } cases[] = {
      {{{1, -1}, {2, -1}}, false, 0xFFFFFFFF, 2},
      {{{1, 5}, {2, -1}}, false, 0xFFFFFFFF, 1},       // the failure is erased, the pending one walked last
      {{{1, -1}, {2, 0}, {3, -1}}, true, 0, 0},        // a success empties the map
      {{{1, 7}, {2, 9}}, true, 9, 0},                  // all failed: the last one walked
      {{}, true, 0xFFFFFFFF, 0},
  };
  for (Case& c : cases) {
    ResultWalk walk = WalkRestoreResults(c.results);
    EXPECT_EQ(walk.done, c.done);
    EXPECT_EQ(walk.result, c.result);
    EXPECT_EQ(c.results.size(), c.left);
  }
}

TEST(ParentSetDecisions, ConnectResultWalk) {
  std::map<uint32_t, int32_t> results{{1, 0}, {2, -1}, {3, 7}, {4, 8}};
  ResultWalk walk = WalkConnectResults(results, 0);
  EXPECT_FALSE(walk.done);
  EXPECT_EQ(walk.result, 7u);  // the first failure ends the pass
  EXPECT_EQ(results.size(), 2u);
  results[2] = 0;
  walk = WalkConnectResults(results, walk.result);
  EXPECT_EQ(walk.result, 8u);
  EXPECT_TRUE(walk.done);
}

TEST(ParentSetDecisions, RandomSubsetDropsByPosition) {
  uint32_t draws[] = {1, 5, 0};
  size_t next = 0;
  auto random = [&] { return draws[next++]; };
  // 0 1 2 3 4: drop position 1, then 5 % 4 = 1 (element 2), then 0.
  EXPECT_EQ(RandomSubset(5, 2, random), (std::vector<size_t>{3, 4}));
  EXPECT_TRUE(RandomSubset(5, 0, [] { return 0u; }).empty());
  EXPECT_EQ(RandomSubset(2, 9, [] { return 0u; }), (std::vector<size_t>{0, 1}));
}

class ParentSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start("127.0.0.1"));
    channel = std::make_unique<ParentsChannel>(server.port());
  }
  void TearDown() override {
    if (parents) parents->Stop();
    parents.reset();
  }

  void MakeSet(CQVLPeerParents::Options options = {}) {
    parents = std::make_unique<CQVLPeerParents>(channel.get(), std::move(options));
    channel->parents = parents.get();
  }

  // Opens every sub-stream from the server, a little behind the live edge.
  void OpenFromServer() {
    const int64_t from = server.Media()->last_sequence() - 40;
    channel->request_sequence = from;
    std::vector<const CQVLPeer*> candidates(kSubStreams, &channel->server);
    ASSERT_EQ(parents->OpenAllStreams(channel->Streams(), candidates, from), kResultOk);
  }

  QvlServerImitation server;
  std::unique_ptr<ParentsChannel> channel;
  std::unique_ptr<CQVLPeerParents> parents;
};

TEST_F(ParentSetTest, OneCandidateForEveryStreamMakesOneLinkCarryingThemAll) {
  MakeSet();
  OpenFromServer();
  EXPECT_EQ(parents->Count(), 1u);
  EXPECT_EQ(server.Messages(QvlMsg::QVL_SVC_REQ_EX).size(), 1u);
  for (int i = 0; i < kSubStreams; ++i) EXPECT_TRUE(parents->Carries(i));
  EXPECT_EQ(parents->GetAttachedStreamCount(), kSubStreams);
  EXPECT_TRUE(parents->IsServerOnly());
  EXPECT_TRUE(WaitUntil([&] { return channel->in_streams[3]->final_sequence() > 0; }));
}

TEST_F(ParentSetTest, FirstAcceptedRestoreWinsAndTheLoserStaysACandidate) {
  QvlServerImitation first, second;
  ASSERT_TRUE(first.Start("127.0.0.2"));
  ASSERT_TRUE(second.Start("127.0.0.3"));
  MakeSet();
  OpenFromServer();
  CQVLPeer a = channel->Peer(u"127.0.0.2", first.port());
  CQVLPeer b = channel->Peer(u"127.0.0.3", second.port());
  CQVLInStream* stream = channel->in_streams[2].get();
  // A sub-stream restores from its next unit once it has had one.
  ASSERT_TRUE(WaitUntil([&] { return stream->final_sequence() > 0; }));
  ASSERT_EQ(parents->RestoreParent(stream, {&a, &b}), kResultOk);

  // Both agreed to serve; exactly one acknowledgement took the sub-stream.
  ASSERT_TRUE(first.WaitForMessages(QvlMsg::QVL_SVC_ACK, 1, 20s));
  ASSERT_TRUE(second.WaitForMessages(QvlMsg::QVL_SVC_ACK, 1, 20s));
  uint32_t ack_a = std::get<SvcAckBody>(first.Messages(QvlMsg::QVL_SVC_ACK).front().message).ack_code;
  uint32_t ack_b = std::get<SvcAckBody>(second.Messages(QvlMsg::QVL_SVC_ACK).front().message).ack_code;
  EXPECT_EQ((ack_a == kSvcAckOk) + (ack_b == kSvcAckOk), 1);
  EXPECT_EQ((ack_a == kSvcAckDiscard) + (ack_b == kSvcAckDiscard), 1);
  const uint16_t winner = ack_a == kSvcAckOk ? first.port() : second.port();
  EXPECT_EQ(stream->Parent().port, winner);
  // The request asked from the sub-stream's next unit.
  auto request = std::get<SvcReqExBody>(first.Messages(QvlMsg::QVL_SVC_REQ_EX).front().message);
  EXPECT_EQ(request.stream_mask, 1u << 2);
  EXPECT_EQ(request.start_sequence % kSubStreams, 2u);

  // The server and the winner; the loser's link ends on its own after the discard.
  EXPECT_TRUE(WaitUntil([&] {
    parents->gcParentList();
    return parents->Count() == 2u;
  })) << parents->Count();
  EXPECT_TRUE(channel->Forgotten().empty());
  // A later restore avoids the two parents the sub-stream had and the two tried.
  EXPECT_EQ(stream->ExcludedPeers(false).size(), 2u);
  EXPECT_EQ(stream->ExcludedPeers(true).size(), 4u);
}

TEST_F(ParentSetTest, FailedPeerIsForgottenAsACandidate) {
  MakeSet();
  OpenFromServer();
  QvlServerImitation gone;
  ASSERT_TRUE(gone.Start("127.0.0.4"));
  const uint16_t port = gone.port();
  gone.Stop();  // nothing listens there any more
  CQVLPeer peer = channel->Peer(u"127.0.0.4", port);
  EXPECT_NE(parents->RestoreParent(channel->in_streams[1].get(), {&peer}), kResultOk);
  parents->gcParentList();
  EXPECT_EQ(channel->Forgotten(), (std::vector<uint16_t>{port}));
  EXPECT_EQ(parents->Count(), 1u);
}

TEST_F(ParentSetTest, RestoreThatDecidesNothingInTimeGivesMinusOne) {
  // A listener that never accepts: the connection is made and the request sent, and no
  // answer ever comes.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7F000005);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  CQVLPeerParents::Options options;
  // 300 passes of 1 ms: well inside the link's 3 s receive time-out also on a loaded machine
  options.wait_pass_ms = 1;
  options.restore_wait_passes = 300;
  MakeSet(options);
  CQVLPeer peer = channel->Peer(u"127.0.0.5", ntohs(address.sin_port));
  EXPECT_EQ(parents->RestoreParent(channel->in_streams[0].get(), {&peer}), kRestoreTimedOut);
  parents->Stop();  // the pending attempt ends with the set
  close(listener);
}

TEST_F(ParentSetTest, RefusalsOfARestore) {
  MakeSet();
  EXPECT_EQ(parents->RestoreParent(channel->in_streams[0].get(), {}), kResultParentUnavailable);
  EXPECT_EQ(parents->RestoreParent(nullptr, {}), kResultInvalidArgument);
  EXPECT_TRUE(parents->IsAlreadyEstablished(0));   // no restore made a token
  EXPECT_TRUE(parents->IsAlreadyEstablished(32));  // no such sub-stream
  parents->Stop();
  EXPECT_EQ(parents->RestoreParent(channel->in_streams[0].get(), {&channel->server}), kResultAlreadyStopped);
  std::vector<uint8_t> message(20, 0);
  EXPECT_EQ(parents->RandomBroadcastMsgEx(message, nullptr, 4), kResultAlreadyStopped);
}

TEST_F(ParentSetTest, RandomBroadcastReachesServingLinksUpToTheCount) {
  QvlServerImitation peer_parent;
  ASSERT_TRUE(peer_parent.Start("127.0.0.2"));
  MakeSet();
  OpenFromServer();
  CQVLPeer peer = channel->Peer(u"127.0.0.2", peer_parent.port());
  ASSERT_EQ(parents->RestoreParent(channel->in_streams[1].get(), {&peer}), kResultOk);
  std::vector<uint8_t> message;
  ASSERT_EQ(BuildMessage(QvlMsg::QVL_SVC_ACK, kChannel, SvcAckBody{0}, message), kResultOk);
  EXPECT_EQ(parents->RandomBroadcastMsgEx(message, nullptr, 0), kResultOk);
  EXPECT_EQ(parents->RandomBroadcastMsgEx(message, nullptr, 5), kResultOk);
  // The server and the peer each read one more acknowledgement than their start's.
  EXPECT_TRUE(server.WaitForMessages(QvlMsg::QVL_SVC_ACK, 2, 20s));
  EXPECT_TRUE(peer_parent.WaitForMessages(QvlMsg::QVL_SVC_ACK, 2, 20s));
  // Left out: the peer itself, and with a non-empty list the channel server too.
  std::vector<const CQVLPeer*> leave_out{&peer};
  EXPECT_EQ(parents->RandomBroadcastMsgEx(message, &leave_out, 5), kResultOk);
  EXPECT_FALSE(peer_parent.WaitForMessages(QvlMsg::QVL_SVC_ACK, 3, 300ms));
  EXPECT_FALSE(server.WaitForMessages(QvlMsg::QVL_SVC_ACK, 3, 300ms));
}

TEST_F(ParentSetTest, AfterAResurrectionTheOtherServersAreLeft) {
  QvlServerImitation relay;
  ASSERT_TRUE(relay.Start("127.0.0.2"));
  MakeSet();
  OpenFromServer();
  CQVLPeer other = channel->Peer(u"127.0.0.2", relay.port());
  other.peerId = 0;  // a relay server from a list
  ASSERT_EQ(parents->RestoreParent(channel->in_streams[3].get(), {&other}), kResultOk);
  parents->CheckResurrect();  // not resurrected: nothing changes
  parents->gcParentList();
  EXPECT_EQ(parents->Count(), 2u);
  channel->resurrected = true;
  parents->CheckResurrect();
  EXPECT_FALSE(channel->resurrected.load());
  EXPECT_TRUE(relay.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 20s));
  parents->gcParentList();
  EXPECT_EQ(parents->Count(), 1u);  // the own server stays
  EXPECT_TRUE(parents->IsServerOnly());
}

}  // namespace
}  // namespace qvl

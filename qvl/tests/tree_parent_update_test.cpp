// Changing the sub-streams of a serving parent link, against the server imitation as a
// server parent that records what it receives: an attach to a serving link sends
// QVL_SVC_ADD_EX and its units start to arrive, a detach sends QVL_SVC_DEL_EX, the last
// detach ends the link untold, and asking again for everything carries the channel's
// audio-only flag; a link that is not serving is told nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "settings/system_parameters.h"
#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "tree/peer_parent.h"
#include "tree_parents_test_channel.h"
#include "wire/stream_service_messages.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using testsupport::qvl::QvlServerImitation;

constexpr uint64_t kChannel = 0x0000000100000088ull;
constexpr uint64_t kSession = 0x0102030405060708ull;
constexpr int kSubStreams = 4;

// The shared fake with the bandwidth the parent is charged and has left.
class UpdateChannel : public testing_parents::ParentsChannel {
 public:
  explicit UpdateChannel(uint16_t port) : ParentsChannel(port, CQVLSysParam::GetInstance(), kChannel, kSession) {
    open_tick = 1;
    video_gap = 0;
    established = false;
  }
  // One sub-stream costs a parent 800 x 1.5 / 4 = 300 kbps.
  int32_t MediaQualityKbps() override { return 800; }
  void CalibrateParentBW(const CQVLPeer&, int32_t delta) override {
    std::lock_guard hold(charges_lock);
    charges.push_back(delta);
  }
  int32_t ParentRemainingBW(const CQVLPeer&) override { return remaining.load(); }
  std::vector<int32_t> Charges() {
    std::lock_guard hold(charges_lock);
    return charges;
  }

  std::atomic<int32_t> remaining{-1};
  std::mutex charges_lock;
  std::vector<int32_t> charges;
};

constexpr int32_t kNeed = 300;

class ParentUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imitation.Start());
    channel = std::make_unique<UpdateChannel>(imitation.port());
    link = std::make_unique<CQVLPeerParent>(channel->server, channel.get());
  }
  void TearDown() override { link.reset(); }

  // Served with sub-streams 0 and 1 from a little behind the live edge.
  void StartWithTwo() {
    ASSERT_EQ(link->AttachSubStream(channel->in_streams[0].get()), kResultOk);
    ASSERT_EQ(link->AttachSubStream(channel->in_streams[1].get()), kResultOk);
    link->reqSeq = static_cast<uint64_t>(imitation.Media()->last_sequence() - 40);
    ASSERT_EQ(link->Start(link->reqSeq), kResultOk);
  }

  template <typename Body>
  std::vector<std::pair<uint8_t, Body>> Received(uint16_t code) {
    std::vector<std::pair<uint8_t, Body>> out;
    for (const auto& message : imitation.Messages(code)) {
      if (const auto* body = std::get_if<Body>(&message.message)) out.emplace_back(message.header.param, *body);
    }
    return out;
  }

  QvlServerImitation imitation;
  std::unique_ptr<UpdateChannel> channel;
  std::unique_ptr<CQVLPeerParent> link;
};

TEST_F(ParentUpdate, AnAttachToAServingLinkAsksForTheSubStreamAndItsUnitsArrive) {
  StartWithTwo();
  CQVLInStream& third = *channel->in_streams[2];
  const uint64_t from = static_cast<uint64_t>(imitation.Media()->last_sequence());
  ASSERT_EQ(link->AttachSubStream(&third, from), kResultOk);
  EXPECT_EQ(link->GetStreamMask(), 0x7u);
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_ADD_EX, 1, 30s));
  auto adds = Received<SvcAddExBody>(QvlMsg::QVL_SVC_ADD_EX);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].second, (SvcAddExBody{kSession, 0x4, from}));
  EXPECT_EQ(adds[0].first, 0u) << "no key frame asked once started, no audio-only flag";
  EXPECT_TRUE(WaitUntil([&] { return third.final_sequence() != 0; }, 30s));
  EXPECT_EQ(third.final_sequence() % kSubStreams, 2);
  // The same sub-stream again: nothing is sent.
  EXPECT_EQ(link->AttachSubStream(&third, from), kResultOk);
  EXPECT_EQ(imitation.Messages(QvlMsg::QVL_SVC_ADD_EX).size(), 1u);
}

TEST_F(ParentUpdate, ADetachTellsTheParentAndTheLastOneEndsTheLinkUntold) {
  StartWithTwo();
  link->DetachSubStream(channel->in_streams[0].get());
  EXPECT_EQ(link->GetStreamMask(), 0x2u);
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_DEL_EX, 1, 30s));
  auto deletes = Received<SvcDelExBody>(QvlMsg::QVL_SVC_DEL_EX);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].second, (SvcDelExBody{kSession, 0x1}));
  // A slot already empty: nothing.
  link->DetachSubStream(channel->in_streams[0].get());

  link->DetachSubStream(channel->in_streams[1].get());
  EXPECT_EQ(link->state(), CQVLPeerParent::kDead);
  EXPECT_TRUE(link->stopped());
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_VIEWER_STOP_EX, 1, 30s));
  auto stops = Received<ViewerStopExBody>(QvlMsg::QVL_VIEWER_STOP_EX);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].second.reason, 5u);
  EXPECT_EQ(imitation.Messages(QvlMsg::QVL_SVC_DEL_EX).size(), 1u);
}

TEST_F(ParentUpdate, AskingAgainForEverythingCarriesTheAudioOnlyFlagFromEachNextSequence) {
  StartWithTwo();
  CQVLInStream& first = *channel->in_streams[0];
  CQVLInStream& second = *channel->in_streams[1];
  ASSERT_TRUE(WaitUntil([&] { return first.final_sequence() != 0 && second.final_sequence() != 0; }, 30s));
  // Final sequences only grow: each request starts past the one seen here.
  channel->audio_only = true;
  const int64_t before_first = first.final_sequence();
  const int64_t before_second = second.final_sequence();
  link->UpdateAllSubStream();
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_ADD_EX, 2, 30s));
  auto adds = Received<SvcAddExBody>(QvlMsg::QVL_SVC_ADD_EX);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].first, kSvcParamAudioOnly);
  EXPECT_EQ(adds[1].first, kSvcParamAudioOnly);
  EXPECT_EQ(adds[0].second.stream_bits, 0x1u);
  EXPECT_EQ(adds[1].second.stream_bits, 0x2u);
  EXPECT_GE(adds[0].second.start_sequence, static_cast<uint64_t>(before_first + kSubStreams));
  EXPECT_GE(adds[1].second.start_sequence, static_cast<uint64_t>(before_second + kSubStreams));
  EXPECT_EQ(adds[0].second.start_sequence % kSubStreams, 0u);
  EXPECT_EQ(adds[1].second.start_sequence % kSubStreams, 1u);
}

// Each attached sub-stream is charged against the parent's remaining estimate and given
// back when it is detached while others remain, or all at once.
TEST_F(ParentUpdate, AttachingChargesTheParentsEstimateAndDetachingGivesItBack) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(link->AttachSubStream(channel->in_streams[static_cast<size_t>(i)].get()), kResultOk);
  EXPECT_EQ(channel->Charges(), (std::vector<int32_t>{-kNeed, -kNeed, -kNeed}));
  link->DetachSubStream(channel->in_streams[1].get());
  link->DetachSubStream(channel->in_streams[1].get());  // already empty: nothing
  link->DetachAllSubStream();
  EXPECT_EQ(channel->Charges(), (std::vector<int32_t>{-kNeed, -kNeed, -kNeed, kNeed, 2 * kNeed}));
}

// A peer parent whose remaining estimate cannot carry one more sub-stream is not asked for
// it; an estimate that can, or none at all, lets the attach through.
TEST_F(ParentUpdate, APeerParentThatCannotServePotentiallyIsNotAskedForMore) {
  CQVLPeer peer = channel->server;
  peer.peerId = 0x77;
  channel->server.port = static_cast<uint16_t>(imitation.port() + 1);  // the link is a peer parent
  link = std::make_unique<CQVLPeerParent>(peer, channel.get());
  StartWithTwo();
  const int64_t receiving_since_ms = link->clock()() / 1'000'000;  // the receive thread runs
  // Admission weighs the reception of a link that has received for a while: wait until
  // the sub-streams have figures and the link has received for half a second.
  ASSERT_TRUE(WaitUntil([&] {
    double nominal = 0;
    double arrival = 0;
    return channel->in_streams[0]->GetCurQuality(&nominal, &arrival) == kResultOk &&
           channel->in_streams[1]->GetCurQuality(&nominal, &arrival) == kResultOk;
  }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return link->clock()() / 1'000'000 > receiving_since_ms + 500; }, 60s));
  const uint64_t from = static_cast<uint64_t>(imitation.Media()->last_sequence());
  channel->remaining = kNeed - 1;
  EXPECT_EQ(link->AttachSubStream(channel->in_streams[2].get(), from), kResultParentUnavailable);
  EXPECT_EQ(link->GetStreamMask(), 0x3u);
  EXPECT_TRUE(imitation.Messages(QvlMsg::QVL_SVC_ADD_EX).empty());
  channel->remaining = kNeed;
  EXPECT_EQ(link->AttachSubStream(channel->in_streams[2].get(), from), kResultOk);
  channel->remaining = -1;
  EXPECT_EQ(link->AttachSubStream(channel->in_streams[3].get(), from), kResultOk);
  EXPECT_EQ(link->GetStreamMask(), 0xFu);
  ASSERT_TRUE(imitation.WaitForMessages(QvlMsg::QVL_SVC_ADD_EX, 2, 30s));
}

TEST_F(ParentUpdate, ALinkThatIsNotServingIsToldNothing) {
  CQVLInStream& first = *channel->in_streams[0];
  ASSERT_EQ(link->AttachSubStream(&first), kResultOk);
  EXPECT_EQ(link->UpdateInfo(&first, true), wex::kSocketCreateFailed) << "no connection yet";
  EXPECT_EQ(link->UpdateInfo(nullptr, true), kResultInvalidArgument);
  link->Stop(0);
  EXPECT_EQ(link->AttachSubStream(channel->in_streams[1].get(), 5), kResultAlreadyStopped);
  EXPECT_TRUE(imitation.Messages().empty());
}

}  // namespace
}  // namespace qvl

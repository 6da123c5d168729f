// The channel object: construction of both kinds, ids over sub-channels, the failed-peer
// list, socket time-outs and the in-stream depths.
#include <gtest/gtest.h>

#include "../../wex/tests/log_capture.h"
#include "channel/channel.h"
#include "channel_test_env.h"
#include "settings/engine_tasks.h"

namespace qvl {
namespace {

using testing_channel::ChannelEnv;

// Counts occurrences that do not overlap, going on behind each match. The text searched for must
// not be empty, or the position would not advance.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(ChannelObject, AFreshChannelHasItsInitialValues) {
  // Both values are given explicitly, so the expectations 20 and 45 show that the constructor
  // reads the parameters.
  ChannelEnv env("<QVL_MAX_SUB_STREAM>20</QVL_MAX_SUB_STREAM><QVL_PERIOD_GET_PEER_LIST>45</QVL_PERIOD_GET_PEER_LIST>");
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "light");
    auto channel = env.Make(full);
    EXPECT_EQ(channel->GetChID(), kUnsetId);
    EXPECT_EQ(channel->GetPChID(), kUnsetId);
    EXPECT_EQ(channel->GetRChID(), kUnsetId);
    EXPECT_EQ(channel->SessionIdValue(), -1);
    EXPECT_EQ(channel->SubStreamCount(), 20);
    EXPECT_EQ(channel->PeerListPeriod(), 45);
    EXPECT_EQ(channel->LastError(), 0u);
    EXPECT_FALSE(channel->IsStopped());
    EXPECT_TRUE(channel->CandidateWait().load());
    EXPECT_EQ(channel->ServerSocket().m_connectTimeout, 15000);
    EXPECT_EQ(channel->ServerSocket().m_selectTimeout, 500);
    // The light kind has no candidate list, member information or sub-channel lock; these three
    // accessors return null for it, so callers have to test them.
    EXPECT_EQ(channel->Candidates() != nullptr, full);
    EXPECT_EQ(channel->MemberInfo() != nullptr, full);
    EXPECT_EQ(channel->SubChannelLock() != nullptr, full);
    EXPECT_EQ(channel->Info().WithRecord([](const QVL_CHANNEL_INFO& r) { return r.mediaTypeCount; }), 0u);
  }
}

TEST(ChannelObject, DestroyingAChannelWhoseThreadsEndedSaysSoOnce) {
  ChannelEnv env;
  for (bool full : {true, false}) {
    auto channel = env.Make(full);
    // The capture starts after the channel is made and is still open while reset destroys it, so
    // it holds the destructor's lines.
    wextest::LogCapture log(kWexLogInfo);
    channel.reset();
    // The full kind reports its ended threads in one line; the light kind writes no such line.
    EXPECT_EQ(Count(log.Text(), "thread clear"), full ? 1u : 0u) << log.Text();
    EXPECT_EQ(Count(log.Text(), "thread still alive"), 0u);
  }
}

TEST(ChannelObject, AnOutOfRangeSubStreamCountFallsBackTo16) {
  ChannelEnv env("<QVL_MAX_SUB_STREAM>40</QVL_MAX_SUB_STREAM>");
  // A count of 40 is replaced by 16 and not clamped to the nearest allowed value, whereas the 20
  // in the first test is taken as it is.
  EXPECT_EQ(env.Make()->SubStreamCount(), 16);
}

TEST(ChannelObject, IsAlreadyStoppedOnNullAnswersFalse) { EXPECT_FALSE(CQVLChannel::IsAlreadyStopped(nullptr)); }

TEST(ChannelObject, IdsComeFromTheFirstSubChannelDownTheTree) {
  ChannelEnv env;
  auto top = env.Make();
  top->SetChannelIds(1, 2, 3);
  EXPECT_EQ(top->GetChID(), 1u) << "no sub-channels: its own ids";

  auto middle = env.Make();
  middle->SetChannelIds(10, 20, 30);
  auto leaf = env.Make();
  leaf->SetChannelIds(100, 200, 300);
  auto second = env.Make();
  second->SetChannelIds(7, 8, 9);
  middle->SubChannels().push_back(std::move(leaf));
  // The raw pointer is kept because the next move hands middle over to top, which owns it from
  // then on.
  CQVLChannel* middle_ptr = middle.get();
  top->SubChannels().push_back(std::move(middle));
  top->SubChannels().push_back(std::move(second));

  // The lookup follows the first sub-channel at each level: top to middle to leaf gives 100. The
  // second sub-channel, with 7, has no say.
  EXPECT_EQ(top->GetChID(), 100u);
  EXPECT_EQ(top->GetPChID(), 200u);
  EXPECT_EQ(top->GetRChID(), 300u);
  EXPECT_EQ(middle_ptr->GetChID(), 100u);
  // OwnChID does not go down the tree, so it still gives the id set on the channel itself.
  EXPECT_EQ(top->OwnChID(), 1u);
}

TEST(ChannelObject, TheFailedPeerListMatchesAddressPortChannelAndSession) {
  ChannelEnv env;
  auto channel = env.Make();
  CQVLPeer failed;
  failed.ipv4 = u"127.0.0.5";
  failed.port = 4000;
  failed.channelId = 77;
  failed.peerId = 9;
  channel->AddNotifiedPeer(&failed);
  // The second add finds an equal entry and the null add is ignored, which leaves a list of one.
  channel->AddNotifiedPeer(&failed);
  channel->AddNotifiedPeer(nullptr);
  EXPECT_EQ(channel->NotifiedPeers().size(), 1u) << "once, however often it fails";

  struct Case {
    const char* name;
    void (*change)(CQVLPeer&);
    bool found;
  };
  const Case kCases[] = {
      {"the same peer", [](CQVLPeer&) {}, true},
      {"another port", [](CQVLPeer& p) { p.port = 4001; }, false},
      {"another address", [](CQVLPeer& p) { p.ipv4 = u"127.0.0.6"; }, false},
      {"another channel", [](CQVLPeer& p) { p.channelId = 78; }, false},
      {"another session word", [](CQVLPeer& p) { p.peerId = 10; }, false},
  };
  for (const Case& c : kCases) {
    // The probe starts as a copy, so each row differs from the stored peer in exactly one field
    // and shows that this field alone decides.
    CQVLPeer probe(failed);
    c.change(probe);
    EXPECT_EQ(channel->FindNotifiedPeer(&probe) != nullptr, c.found) << c.name;
  }
  EXPECT_EQ(channel->FindNotifiedPeer(nullptr), nullptr);
  channel->ClearNotifiedPeers();
  EXPECT_EQ(channel->FindNotifiedPeer(&failed), nullptr);
}

TEST(ChannelObject, SocketTimeoutsByMode) {
  struct Case {
    const char* name;
    const char* parameters;
    int mode;
    int connect, send, receive, select;
  };
  // The old buffer strategy raises only the media connect and receive times, from 250 to 1000;
  // sending stays at 500 and select at 100. Mode 7 gets the same values as mode 0.
  const Case kCases[] = {
      {"short", "", 1, 3000, 3000, 3000, 500},
      {"media", "", 2, 250, 500, 250, 100},
      {"media, old buffer strategy", "<QVL_OLD_BUF_STRATEGY>1</QVL_OLD_BUF_STRATEGY>", 2, 1000, 500, 1000, 100},
      {"server", "", 0, 15000, 15000, 15000, 500},
      {"any other", "", 7, 15000, 15000, 15000, 500},
  };
  for (const Case& c : kCases) {
    ChannelEnv env(c.parameters);
    auto channel = env.Make();
    CWexSocket socket;
    channel->SetSocketTimeouts(socket, c.mode);
    EXPECT_EQ(socket.m_connectTimeout, c.connect) << c.name;
    EXPECT_EQ(socket.m_sendTimeout, c.send) << c.name;
    EXPECT_EQ(socket.m_recvTimeout, c.receive) << c.name;
    EXPECT_EQ(socket.m_selectTimeout, c.select) << c.name;
  }
}

TEST(ChannelObject, DepthsOverTheInStreams) {
  ChannelEnv env;
  auto channel = env.Make();
  // With no in-streams the minimum stays at its ceiling of 128 and the maximum at 0, so here the
  // minimum is larger than the maximum.
  EXPECT_EQ(channel->GetMinDepth(), 128);
  EXPECT_EQ(channel->GetMaxDepth(), 0) << "no in-streams";
  for (int i = 0; i < 3; ++i) channel->InStreams().push_back(std::make_unique<CQVLInStream>(channel.get(), i));
  EXPECT_EQ(channel->GetMinDepth(), 128);
  EXPECT_EQ(channel->GetMaxDepth(), 128) << "no unit yet: every in-stream at 128";
  EXPECT_EQ(channel->InStream(2), channel->InStreams()[2].get());
  // An index one past the end and a negative one both give null, so callers may pass an unchecked
  // index but must test the result.
  EXPECT_EQ(channel->InStream(3), nullptr);
  EXPECT_EQ(channel->InStream(-1), nullptr);
}

TEST(ChannelObject, ARedirectChainKeepsEveryIdItHad) {
  ChannelEnv env;
  auto channel = env.Make();
  channel->SetChannelIds(1);
  // Each call names the id being left and the new one. The history grows by the new id, while the
  // channel and its server entry both move on to it.
  channel->TakeRedirectedId(1, 2);
  channel->TakeRedirectedId(2, 3);
  EXPECT_EQ(channel->ChannelIdHistory(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(channel->OwnChID(), 3u);
  EXPECT_EQ(channel->ServerEntry().channelId, 3u);
}

TEST(ChannelObject, ViewerAttributeSwitchesAudioAndVideoOnly) {
  ChannelEnv env;
  auto channel = env.Make();
  struct Step {
    uint64_t attribute;
    bool changed, audio, video;
  };
  // The steps build on each other, since the return value compares with the state before. Bit
  // 0x8000 means audio only and 0x10000 video only; adding 0x80 changes neither and returns false,
  // yet the whole word is stored.
  const Step kSteps[] = {
      {0x8000, true, true, false},
      {0x8000 | 0x80, false, true, false},  // the same two bits: nothing to update
      {0x10000, true, false, true},
      {0, true, false, false},
  };
  for (const Step& s : kSteps) {
    EXPECT_EQ(channel->SetViewerAttr(s.attribute), s.changed) << std::hex << s.attribute;
    EXPECT_EQ(channel->IsAudioOnly(), s.audio);
    EXPECT_EQ(channel->IsVideoOnly(), s.video);
    EXPECT_EQ(channel->ViewerAttribute(), s.attribute);
  }
}

// The user statistic that notices carry covers QVL_PERIOD_USER_STAT seconds.
TEST(ChannelObject, TheUserStatisticCoversTheParametersPeriod) {
  ChannelEnv env("<QVL_PERIOD_USER_STAT>10</QVL_PERIOD_USER_STAT>");
  auto channel = env.Make();
  channel->Statistics().AddDiscontinue();
  EXPECT_EQ(channel->Notice().NotifyFields().quality, 0x100);
  // The clock counts nanoseconds, and it is the environment's own, so the 20 seconds pass without
  // waiting.
  env.clock.Advance(int64_t{20} * 1'000'000'000);
  EXPECT_EQ(channel->Notice().NotifyFields().quality, 0) << "a discontinuity 20 s old is outside 10 s";
}

// The probes' economic rule reads the network mode the engine holds.
TEST(ChannelObject, TheNetworkIsMeteredByTheEnginesMode) {
  ChannelEnv env;
  auto channel = env.Make();
  CQVLEngine& engine = CQVLEngine::GetInstance();
  // The engine is shared by the whole process, so its mode is saved here and put back at the end.
  const int32_t saved = engine.GetNetworkMode();
  CandidateListChannel& candidates_side = *channel;
  // Going from 2 back to 0 on one channel shows that the mode is read at each call and not kept
  // from construction.
  for (int32_t mode : {1, 2, 0}) {
    engine.SetNetworkMode(mode);
    EXPECT_EQ(candidates_side.IsMeteredNetwork(), mode >= 1) << mode;
  }
  engine.SetNetworkMode(saved);
}

}  // namespace
}  // namespace qvl

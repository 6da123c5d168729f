// The blocking probe against a scripted peer on its own loopback address: the answer's
// fields and the bandwidth sample, a lying answer that changes nothing, and the probe
// thread's measuring rhythm, including the repeat of a failed first measurement.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/qvl/scripted_peer.h"
#include "tree/candidate_probe.h"
#include "tree/peer_candidates.h"
#include "tree_test_channel.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

constexpr uint64_t kChannel = testing_tree::kChannelId;

using testsupport::qvl::ScriptedPeer;

constexpr InfoState kState{3000, 5000, 2, 1, 10, 20, 0x40, 3};

// A peer on `address` that answers with kState.
std::unique_ptr<ScriptedPeer> PeerOn(const char* address) {
  auto peer = std::make_unique<ScriptedPeer>();
  EXPECT_TRUE(peer->Start(address)) << address;
  peer->SetInfoState(kState);
  return peer;
}

CQVLPeer PeerAt(const char* address, uint16_t port) {
  CQVLPeer peer;
  std::string text(address);
  peer.ipv4 = std::u16string(text.begin(), text.end());
  peer.port = port;
  return peer;
}

ProbeChannel Channel() {
  ProbeChannel channel;
  channel.chid = kChannel;
  return channel;
}

TEST(TreeProbe, MeasuringProbeTakesTheAnswerAndASample) {
  auto peer = PeerOn("127.0.0.2");
  CQVLPeerCandidate candidate(PeerAt("127.0.0.2", peer->port()));
  candidate.infoFlags = kInfoFlagPayload;
  ASSERT_EQ(ProbeOnce(candidate, Channel()), 0u);
  EXPECT_EQ(candidate.firstSeq, 3000);
  EXPECT_EQ(candidate.lastSeq, 5000);
  EXPECT_EQ(candidate.depth, 2);
  EXPECT_EQ(candidate.nServing, 1);
  EXPECT_EQ(candidate.cpu, 10u);
  EXPECT_EQ(candidate.memory, 20u);
  EXPECT_EQ(candidate.attr, 0x40u);
  EXPECT_EQ(candidate.isp, 3);
  EXPECT_EQ(candidate.payloadLen, 65536u);
  EXPECT_EQ(candidate.sampleCount, 1u);
  EXPECT_EQ(candidate.updateCount, 1u);
  EXPECT_GT(candidate.aveBW, 0u);
  EXPECT_EQ(candidate.socket->m_socket, -1);  // closed after the exchange
}

TEST(TreeProbe, AnswerForAnotherChannelChangesNothing) {
  auto peer = PeerOn("127.0.0.3");
  peer->SetAnswerChannel(0x78);
  CQVLPeerCandidate candidate(PeerAt("127.0.0.3", peer->port()));
  candidate.infoFlags = kInfoFlagPayload;
  EXPECT_EQ(ProbeOnce(candidate, Channel()), kResultInvalidHeader);
  EXPECT_EQ(candidate.firstSeq, 0);
  EXPECT_EQ(candidate.updateCount, 0u);
  EXPECT_EQ(candidate.sampleCount, 0u);
}

TEST(TreeProbe, ThreadMeasuresEverySixthProbeAndRepeatsAFailedFirst) {
  auto peer = PeerOn("127.0.0.4");
  peer->DropFirstInfoRequests(1);
  {
    CQVLPeerCandidate candidate(PeerAt("127.0.0.4", peer->port()));
    candidate.probePeriod = 0;  // back to back, so the test needs no waiting
    candidate.Start(Channel());
    std::vector<uint32_t> flags = peer->WaitForInfoRequests(9);
    ASSERT_GE(flags.size(), 9u);
    flags.resize(9);
    // The first measuring probe went unanswered and is measured again.
    EXPECT_EQ(flags, (std::vector<uint32_t>{1, 1, 0, 0, 0, 0, 0, 1, 0}));
    candidate.Stop();
  }  // the destructor waits for the thread
  EXPECT_GE(peer->WaitForInfoRequests(9).size(), 9u);
}

CQVLPeer Listed(const char* address, uint16_t port, uint64_t peer_id) {
  CQVLPeer peer = PeerAt(address, port);
  peer.channelId = kChannel;
  peer.peerId = peer_id;
  return peer;
}

TEST(TreeProbeLoop, OneLoopProbesEveryCandidate) {
  auto fast = PeerOn("127.0.0.2");
  auto slow = PeerOn("127.0.0.3");
  InfoState slow_state = kState;
  slow_state.first_seq = 100;
  slow->SetInfoState(slow_state);
  CQVLSettings settings;
  CQVLSysParam params(settings);
  testing_tree::FakeChannel channel;
  CQVLPeerCandidates list(&channel, settings, params);
  ASSERT_TRUE(list.useNio);
  list.AddCandidate(Listed("127.0.0.2", fast->port(), 2));
  list.AddCandidate(Listed("127.0.0.3", slow->port(), 3));
  // Nothing listens here: its probes fail and it is never updated.
  list.AddCandidate(Listed("127.0.0.4", slow->port(), 4));
  list.ForEachCandidate([](CQVLPeerCandidate& c) { c.probePeriod = 0; });
  list.Start();
  std::vector<uint32_t> flags = fast->WaitForInfoRequests(7);
  ASSERT_GE(flags.size(), 7u);
  flags.resize(7);
  // Measuring probes also name the length they want.
  EXPECT_EQ(flags, (std::vector<uint32_t>{3, 0, 0, 0, 0, 0, 3}));
  EXPECT_GE(slow->WaitForInfoRequests(1).size(), 1u);
  list.Stop();
  list.ForEachCandidate([&](CQVLPeerCandidate& c) {
    std::lock_guard<std::mutex> hold(c.figuresLock);
    if (c.peerId == 4) {
      EXPECT_EQ(c.updateCount, 0u);
    } else {
      EXPECT_GE(c.updateCount, 1u) << c.ToString();
      EXPECT_GE(c.sampleCount, 1u) << c.ToString();
      EXPECT_EQ(c.firstSeq, c.peerId == 2 ? 3000 : 100);
    }
  });
}

// Between probes the loop sleeps until the next one is due: a candidate probed every 5 s
// costs a few wake-ups a second, not one every 10 ms, and a newcomer is probed at once.
TEST(TreeProbeLoop, AnIdleLoopSleepsUntilAProbeIsDueOrACandidateComes) {
  auto peer = PeerOn("127.0.0.2");
  auto newcomer = PeerOn("127.0.0.3");
  CQVLSettings settings;
  CQVLSysParam params(settings);
  testing_tree::FakeChannel channel;
  CQVLPeerCandidates list(&channel, settings, params);
  ASSERT_TRUE(list.useNio);
  list.AddCandidate(Listed("127.0.0.2", peer->port(), 2));
  list.ForEachCandidate([](CQVLPeerCandidate& c) { c.probePeriod = 5; });
  list.Start();
  ASSERT_EQ(peer->WaitForInfoRequests(1).size(), 1u);

  const uint64_t before = list.idle_probe_waits();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(list.idle_probe_waits() - before, 10u);

  list.AddCandidate(Listed("127.0.0.3", newcomer->port(), 3));
  EXPECT_EQ(newcomer->WaitForInfoRequests(1).size(), 1u);
  list.Stop();
}

// Four scripted peers at 2000, 1800 and 900 kbps and one that is gone, probed one at a
// time on a manual clock: the window gives the speeds, the silent one is collected after
// 15 s, the figures give the opening's assignment, and one peer's member list adds a fifth.
TEST(TreeSwarm, ScriptedPeersThroughProbeQualificationSelectionAndGossip) {
  wex::ManualSteadyClock clock;
  auto a = PeerOn("127.0.0.2");
  auto b = PeerOn("127.0.0.3");
  auto c = PeerOn("127.0.0.4");
  const struct {
    ScriptedPeer* peer;
    uint32_t kbps;
    int64_t last;
  } live[] = {{a.get(), 2000, 5000}, {b.get(), 1800, 4900}, {c.get(), 900, 4800}};
  for (const auto& row : live) {
    row.peer->SetProbeSpeed(&clock, row.kbps);
    InfoState state = kState;
    state.last_seq = row.last;
    row.peer->SetInfoState(state);
  }
  a->SetMembers(MemberListResExBody{{{"127.0.0.6", "", 6006, 0, 0, 6}}});

  CQVLSettings settings;
  CQVLSysParam params(settings);
  testing_tree::FakeChannel channel;
  CQVLPeerCandidates list(&channel, settings, params, clock.clock());
  CandidateServerRecord server{u"127.0.0.1", u"", 3300, kChannel, 1000, 5000, 0};
  list.SetServerRecord(server);
  list.AddCandidate(Listed("127.0.0.2", a->port(), 2));
  list.AddCandidate(Listed("127.0.0.3", b->port(), 3));
  list.AddCandidate(Listed("127.0.0.4", c->port(), 4));
  list.AddCandidate(Listed("127.0.0.5", a->port(), 5));  // nobody listens there

  auto probe_all = [&](uint32_t flags) {
    list.ForEachCandidate([&](CQVLPeerCandidate& candidate) {
      candidate.infoFlags = flags;
      ProbeOnce(candidate, Channel());
    });
  };
  for (int i = 0; i < 7; ++i) probe_all(kInfoFlagPayload);
  std::vector<uint32_t> averages;
  list.ForEachCandidate([&](CQVLPeerCandidate& candidate) { averages.push_back(candidate.aveBW); });
  EXPECT_EQ(averages, (std::vector<uint32_t>{2000, 1800, 900, 0}));

  // 15 s later the live peers have answered again; the silent one has not since it came.
  clock.Advance(15'000'000'000);
  probe_all(0);
  list.gcCandidateList();
  EXPECT_EQ(list.CandidateCount(), 3u);
  EXPECT_EQ(list.ReleasedCount(), 1u);

  std::vector<std::unique_ptr<CQVLPeer>> out;
  int64_t req = 0;
  ASSERT_EQ(list.GetCandidatesEx(out, &req, 1), 0u);
  ASSERT_EQ(out.size(), 4u);
  std::vector<uint64_t> ids;
  for (const auto& peer : out) ids.push_back(peer->peerId);
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 4, 2}));
  EXPECT_EQ(req, 4400);

  CQVLPeer gossip = Listed("127.0.0.2", a->port(), 2);
  EXPECT_EQ(RequestMemberList(gossip, list, channel), 0u);
  EXPECT_EQ(list.CandidateCount(), 4u);
}

TEST(TreeProbeLoop, EconomicAudioOnlyProbesTakeNoSample) {
  auto peer = PeerOn("127.0.0.2");
  CQVLSettings settings;
  CQVLSysParam params(settings);
  testing_tree::FakeChannel channel;
  channel.audio_only = true;
  channel.metered = true;
  CQVLPeerCandidates list(&channel, settings, params);
  list.AddCandidate(Listed("127.0.0.2", peer->port(), 2));
  list.ForEachCandidate([](CQVLPeerCandidate& c) { c.probePeriod = 0; });
  list.Start();
  std::vector<uint32_t> flags = peer->WaitForInfoRequests(2);
  ASSERT_GE(flags.size(), 2u);
  EXPECT_EQ(flags[0], kInfoFlagLength);
  list.Stop();
  list.ForEachCandidate([](CQVLPeerCandidate& c) {
    std::lock_guard<std::mutex> hold(c.figuresLock);
    EXPECT_EQ(c.sampleCount, 0u);
  });
}

}  // namespace
}  // namespace qvl

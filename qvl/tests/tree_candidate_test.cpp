// The candidate's figures after probe answers: the answer's state fields, the bandwidth
// sample of a measuring probe and its weighted window, and what a plain probe leaves.
#include <gtest/gtest.h>

#include "tree/peer_candidate.h"

namespace qvl {
namespace {

CQVLPeer Probed() {
  CQVLPeer peer;
  peer.ipv4 = u"127.0.0.2";
  peer.port = 6000;
  return peer;
}

TEST(TreeCandidate, AnswerFillsTheStateFieldsItCarries) {
  CQVLPeerCandidate candidate(Probed());
  EXPECT_EQ(candidate.socket->m_connectTimeout, 3000);
  EXPECT_EQ(candidate.socket->m_sendTimeout, 3000);
  EXPECT_EQ(candidate.socket->m_recvTimeout, 3000);
  candidate.isp = 4;
  InfoState state{3000, 5000, 2, 3, 40, 50, 0x8000000000000000ull, 0};
  std::string text = MakeInfoStateText(state).text();
  text.resize(text.find(";ISPINDEX"));
  candidate.ProcessInfoRes(InfoResBody{text, 65536, 65536});
  EXPECT_EQ(candidate.firstSeq, 3000);
  EXPECT_EQ(candidate.lastSeq, 5000);
  EXPECT_EQ(candidate.depth, 2);
  EXPECT_EQ(candidate.nServing, 3);
  EXPECT_EQ(candidate.cpu, 40u);
  EXPECT_EQ(candidate.memory, 50u);
  EXPECT_EQ(candidate.attr, 0x8000000000000000ull);
  EXPECT_EQ(candidate.isp, 4);  // no ISPINDEX: kept
  EXPECT_EQ(candidate.payloadLen, 65536u);
}

TEST(TreeCandidate, MeasuringProbesFeedTheWindow) {
  wex::ManualSteadyClock clock;
  CQVLPeerCandidate candidate(Probed(), clock.clock());
  candidate.infoFlags = kInfoFlagPayload;
  candidate.payloadLen = 65536;
  candidate.ActionUpdate(0.5);
  EXPECT_EQ(candidate.upBW, 1024u);  // 65536 B in 0.5 s
  EXPECT_EQ(candidate.aveBW, 1024u);
  EXPECT_EQ(candidate.curBW, 1024);

  // Samples 100, 900, 200, 300, 400, 500, 600: 900 and 100 dropped, the rest weighted.
  CQVLPeerCandidate weighted(Probed(), clock.clock());
  weighted.infoFlags = kInfoFlagPayload;
  const uint32_t samples[] = {100, 900, 200, 300, 400, 500, 600};
  for (uint32_t kbps : samples) {
    weighted.payloadLen = kbps * 128;  // kbps x 1024 / 8 bytes in one second
    weighted.ActionUpdate(1.0);
  }
  EXPECT_EQ(weighted.aveBW, 460u);
  EXPECT_EQ(weighted.sampleCount, 7u);

  CQVLPeerCandidate plain_mean(Probed(), clock.clock());
  plain_mean.infoFlags = kInfoFlagPayload;
  for (uint32_t kbps : {100u, 200u, 600u}) {
    plain_mean.payloadLen = kbps * 128;
    plain_mean.ActionUpdate(1.0);
  }
  EXPECT_EQ(plain_mean.aveBW, 300u);
}

TEST(TreeCandidate, PlainProbesRefreshOnlyTheUpdate) {
  wex::ManualSteadyClock clock;
  CQVLPeerCandidate candidate(Probed(), clock.clock());
  candidate.infoFlags = kInfoFlagPayload;
  candidate.payloadLen = 65536;
  candidate.ActionUpdate(0.5);
  candidate.curBW = 200;  // a parent's charge, kept until the next measuring probe
  clock.Advance(5'000'000'000);
  candidate.infoFlags = 0;
  candidate.ActionUpdate(0.5);
  EXPECT_EQ(candidate.sampleCount, 1u);
  EXPECT_EQ(candidate.updateCount, 2u);
  EXPECT_EQ(candidate.curBW, 200);
  EXPECT_EQ(candidate.tmLastUpdate, static_cast<uint64_t>(clock.now() / 1'000'000));
  candidate.infoFlags = kInfoFlagPayload;
  candidate.ActionUpdate(0.0);  // no duration: no sample
  EXPECT_EQ(candidate.sampleCount, 1u);
  candidate.ActionUpdate(0.5);
  EXPECT_EQ(candidate.curBW, 1024);  // the charge is overwritten by the fresh sample
}

}  // namespace
}  // namespace qvl

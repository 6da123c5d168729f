// Member-list exchanges against a scripted peer on its own loopback address: the listed
// peers become candidates, wrong or empty replies add nothing, and the monitor asks on
// its own while the list is short.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "testing/qvl/scripted_peer.h"
#include "testing/process.h"
#include "tree/peer_candidates.h"
#include "tree_test_channel.h"
#include "wire/message_dispatch.h"

namespace qvl {
namespace {

using testing_tree::kChannelId;
using Bytes = std::vector<uint8_t>;

using testsupport::qvl::ScriptedPeer;

std::unique_ptr<ScriptedPeer> StartedPeer() {
  auto peer = std::make_unique<ScriptedPeer>();
  EXPECT_TRUE(peer->Start("127.0.0.5"));
  return peer;
}

uint64_t AskedSession(const ScriptedPeer& peer) {
  auto asked = peer.Messages(QvlMsg::QVL_MEMBER_LIST_REQ_EX);
  if (asked.empty()) return 0;
  const auto* body = std::get_if<MemberListReqExBody>(&asked.back().message);
  return body != nullptr ? body->session_id : 0;
}

using testing_tree::FakeChannel;

Bytes Reply(uint16_t code, const MessageBody& body) {
  Bytes out;
  BuildMessage(code, kChannelId, body, out);
  return out;
}

MemberListResExBody Listing() {
  return MemberListResExBody{{{"127.0.0.6", "", 6006, 0, 0, 61},
                              {"127.0.0.9", "", 5000, 0, 0, 900},  // the asking viewer itself
                              {"127.0.0.7", "", 6007, 0, 0x10, 71}}};
}

CQVLPeer Target(uint16_t port) {
  CQVLPeer peer;
  peer.ipv4 = u"127.0.0.5";
  peer.port = port;
  peer.channelId = kChannelId;
  peer.peerId = 51;
  return peer;
}

struct TreeMemberListExchange : ::testing::Test {
  // Member-list tests probe nothing: candidates wait for the shared probe loop.
  TreeMemberListExchange() : params(settings), list(&channel, settings, params) {}
  CQVLSettings settings;
  CQVLSysParam params;
  FakeChannel channel;
  CQVLPeerCandidates list;
};

TEST_F(TreeMemberListExchange, ListedPeersBecomeCandidates) {
  auto peer = StartedPeer();
  peer->SetMembers(Listing());
  EXPECT_EQ(RequestMemberList(Target(peer->port()), list, channel), 0u);
  EXPECT_EQ(AskedSession(*peer), 0x1122334455667788ull);
  EXPECT_EQ(list.CandidateCount(), 2u);  // not itself
  CQVLPeer listed;
  listed.ipv4 = u"127.0.0.7";
  listed.channelId = kChannelId;
  listed.peerId = 71;
  std::lock_guard<CQVLPeerCandidates::CWexMutexLock> hold(list.candidatesLock);
  ASSERT_NE(list.FindCandidate(listed), nullptr);
  EXPECT_EQ(list.FindCandidate(listed)->port, 6007);
}

TEST_F(TreeMemberListExchange, WrongOrEmptyRepliesAddNothing) {
  struct Case {
    const char* name;
    Bytes reply;
    uint32_t result;
  };
  Bytes empty = Reply(QvlMsg::QVL_MEMBER_LIST_RES_EX, MemberListResExBody{});
  empty.resize(kHeaderSize);
  empty[19] = 0;  // a header that announces no body
  Bytes other_channel;
  BuildMessage(QvlMsg::QVL_MEMBER_LIST_RES_EX, 78, Listing(), other_channel);
  Bytes cut = Reply(QvlMsg::QVL_MEMBER_LIST_RES_EX, Listing());
  cut[kHeaderSize + 3] = 9;  // nine entries announced, three sent
  const Case cases[] = {
      {"code 97", Reply(QvlMsg::QVL_CHANNEL_LIST_REQ, RawBody{Bytes(4, 0)}), kResultUnexpectedMessage},
      {"no body", empty, kResultInvalidLength},
      {"another channel", other_channel, kResultInvalidHeader},
      {"entries cut short", cut, kResultInvalidLength},
  };
  for (const Case& c : cases) {
    auto peer = StartedPeer();
    peer->SetRawAnswer(QvlMsg::QVL_MEMBER_LIST_REQ_EX, c.reply);
    EXPECT_EQ(RequestMemberList(Target(peer->port()), list, channel), c.result) << c.name;
    EXPECT_EQ(list.CandidateCount(), 0u) << c.name;
  }
}

TEST_F(TreeMemberListExchange, MonitorAsksWhileTheListIsShort) {
  auto peer = StartedPeer();
  peer->SetMembers(Listing());
  ASSERT_EQ(list.AddCandidate(Target(peer->port())), 0u);
  list.Start();
  // The first pass comes after one monitor period; wait for its effect, not for a time.
  for (int i = 0; i < 400 && list.CandidateCount() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(list.CandidateCount(), 3u);
  EXPECT_GE(peer->Messages(QvlMsg::QVL_MEMBER_LIST_REQ_EX).size(), 1u);
  list.Stop();
}

// While the list stays short the monitor asks every pass; one candidate is asked once in
// kMemberListRequestGapMs however often the passes come.
TEST_F(TreeMemberListExchange, OneCandidateIsAskedOnceInItsGap) {
  auto peer = StartedPeer();
  peer->SetMembers(MemberListResExBody{});
  ASSERT_EQ(list.AddCandidate(Target(peer->port())), 0u);
  for (int pass = 0; pass < 5; ++pass) {
    list.ReqMemberList();
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return list.MemberListRequestsRunning() == 0; }, std::chrono::seconds(60)));
  }
  EXPECT_EQ(peer->Messages(QvlMsg::QVL_MEMBER_LIST_REQ_EX).size(), 1u);
  list.Stop();
}

}  // namespace
}  // namespace qvl

// The candidate list: admission (limits, itself, its server), the qualification table,
// the bandwidth charge, member gossip, clean-up, the final-sequence check, and selection
// through the list. Time is a manual clock; the channel is a table of figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "../../wex/tests/log_capture.h"
#include "tree/peer_candidates.h"
#include "tree_test_channel.h"

namespace qvl {
namespace {

using testing_tree::kChannelId;

using testing_tree::FakeChannel;

// Copies char by char into char16_t, which is a correct widening because digits and dots are plain
// ASCII. Address(2) gives 127.0.1.2.
std::u16string Address(int n) {
  std::string text = "127.0.1." + std::to_string(n);
  return std::u16string(text.begin(), text.end());
}

// The default port matches the one Member() uses, so a member promoted to candidate can be looked
// up with a peer built here.
CQVLPeer Listed(std::u16string ipv4, uint64_t peer_id, uint16_t port = 6000) {
  CQVLPeer peer;
  peer.ipv4 = std::move(ipv4);
  peer.port = port;
  peer.channelId = kChannelId;
  peer.peerId = peer_id;
  return peer;
}

// Declaration order matters: members are initialised in the order they are declared, so clock,
// settings, params and channel exist before the list that is built from them. Destruction runs in
// reverse, so the list goes first, while the channel it points to is still alive.
class TreeCandidates : public ::testing::Test {
 protected:
  TreeCandidates() : params(settings), list(&channel, settings, params, clock.clock()) {}

  // Address and peer id run in step but from different bases: index i gets Address(i + 1) and id
  // 100 + i, so Address(2) belongs to id 101. Results are ignored on purpose, which lets a test
  // push past the admission limit.
  void Add(int count) {
    for (int i = 0; i < count; ++i) list.AddCandidate(Listed(Address(i + 1), 100 + i));
  }
  // The lock covers the lookup and is released on return, while the pointer still refers to the
  // list's own candidate. Use it before any call that may release or delete that candidate, and
  // look it up again afterwards.
  CQVLPeerCandidate* Find(const CQVLPeer& peer) {
    std::lock_guard<CQVLPeerCandidates::CWexMutexLock> hold(list.candidatesLock);
    return list.FindCandidate(peer);
  }
  // The clock counts nanoseconds and the tests think in milliseconds: 2500 becomes 2,500,000,000.
  void Advance(uint64_t ms) { clock.Advance(static_cast<int64_t>(ms) * 1'000'000); }
  // The same millisecond scale as tmLastUpdate and the server record's tick, so values from here
  // can be stored in or subtracted from them.
  uint64_t NowMs() const { return static_cast<uint64_t>(clock.now() / 1'000'000); }

  wex::ManualSteadyClock clock;
  CQVLSettings settings;
  CQVLSysParam params;
  FakeChannel channel;
  CQVLPeerCandidates list;
};

// The limit is 15 on an open channel and 3 x 15 = 45 while it opens, so the last of the 46
// additions is refused. Once the channel is open, TruncateCandidates cuts the 45 down to 15, and
// the next addition is refused at the smaller limit.
TEST_F(TreeCandidates, AdmissionLimitIsThreeTimesLargerWhileOpening) {
  channel.opened = false;
  Add(46);
  EXPECT_EQ(list.CandidateCount(), 45u);
  EXPECT_EQ(list.AddCandidate(Listed(u"127.0.2.1", 1)), kResultInvalidLength);
  channel.opened = true;
  list.TruncateCandidates();
  EXPECT_EQ(list.CandidateCount(), 15u);
  EXPECT_EQ(list.AddCandidate(Listed(u"127.0.2.1", 1)), kResultInvalidLength);
}

TEST_F(TreeCandidates, AdmissionRefusals) {
  list.AddCandidate(Listed(u"127.0.0.2", 10));
  struct Case {
    const char* name;
    CQVLPeer peer;
    uint32_t result;
  };
  // The rows run in order against one list, so they depend on each other. Peer 10 is already in;
  // row two adds peer 11 at the same address, and that is why row three meets an address with two
  // peers and is refused. Reordering the rows changes the expected results.
  Case cases[] = {
      {"known peer on another port", Listed(u"127.0.0.2", 10, 7000), kResultInvalidLength},
      {"same address, another peer id", Listed(u"127.0.0.2", 11), 0},
      {"a third peer at that address: dialled too often", Listed(u"127.0.0.2", 14, 6001), kResultInvalidLength},
      {"itself on another port", Listed(u"127.0.0.9", 900, 1234), kResultInvalidLength},
      {"its server on another port", Listed(u"127.0.0.1", 0, 3301), kResultInvalidLength},
      {"its server's address under a peer id", Listed(u"127.0.0.1", 5), 0},
      {"no address", Listed(u"", 12), kResultInvalidLength},
      {"a host name", Listed(u"peer.example", 13), kResultInvalidLength},
  };
  for (const Case& c : cases) EXPECT_EQ(list.AddCandidate(c.peer), c.result) << c.name;
  // The peer added at the start plus the two rows that expect 0.
  EXPECT_EQ(list.CandidateCount(), 3u);

  // In relay mode the call reports success but stores nothing, so a result of 0 does not prove
  // that the peer was listed.
  settings.SetOpMode(kOpModeRelay);
  EXPECT_EQ(list.AddCandidate(Listed(u"127.0.0.3", 20)), 0u);
  EXPECT_EQ(list.CandidateCount(), 3u);
}

TEST_F(TreeCandidates, QualificationTable) {
  channel.own_first = 10000;
  struct Case {
    const char* name;
    std::function<void(CQVLPeerCandidate&)> set;
    uint64_t age_ms;
    bool qualified;
  };
  // The limits are inclusive: 798 passes as bandwidth, 128 as depth, 100 as cpu. The dead row
  // carries a huge bandwidth to show that it does not make up for silence. In the buffer map rows
  // the newest unit is projected forward by the age: 9000 + 60 = 9060 stays short of 10000, while
  // 9950 + 60 = 10010 gets past it.
  const Case cases[] = {
      {"fresh", [](CQVLPeerCandidate&) {}, 0, true},
      {"silent 14.999 s", [](CQVLPeerCandidate&) {}, 14999, true},
      {"dead at 15 s", [](CQVLPeerCandidate& c) { c.aveBW = 90000; }, 15000, false},
      {"5 samples, low bandwidth", [](CQVLPeerCandidate& c) { c.sampleCount = 5, c.aveBW = 100; }, 0, true},
      {"6 samples, low bandwidth", [](CQVLPeerCandidate& c) { c.sampleCount = 6, c.aveBW = 797; }, 0, false},
      {"6 samples, at the need", [](CQVLPeerCandidate& c) { c.sampleCount = 6, c.aveBW = 798; }, 0, true},
      // 4 updates, newest unit 9000 against our oldest 10000: 2 s at rate 30 reach 60.
      {"buffer map out of reach",
       [](CQVLPeerCandidate& c) { c.updateCount = 4, c.lastSeq = 9000; }, 2000, false},
      {"buffer map within reach",
       [](CQVLPeerCandidate& c) { c.updateCount = 4, c.lastSeq = 9950; }, 2000, true},
      {"buffer map, too few updates",
       [](CQVLPeerCandidate& c) { c.updateCount = 3, c.lastSeq = 9000; }, 2000, true},
      {"depth 128", [](CQVLPeerCandidate& c) { c.depth = 128; }, 0, true},
      {"depth 129", [](CQVLPeerCandidate& c) { c.depth = 129; }, 0, false},
      {"cpu 100", [](CQVLPeerCandidate& c) { c.cpu = 100; }, 0, true},
      {"cpu 101", [](CQVLPeerCandidate& c) { c.cpu = 101; }, 0, false},
      {"memory 101", [](CQVLPeerCandidate& c) { c.memory = 101; }, 0, false},
  };
  for (const Case& c : cases) {
    CQVLPeerCandidate candidate(Listed(u"127.0.0.2", 1), clock.clock());
    // Well ahead of the channel's oldest unit, 10000, so the buffer map rule stays out of the way
    // unless a row lowers the value.
    candidate.lastSeq = 20000;
    c.set(candidate);
    // Stamped after the row's own changes, so the age in the table is what decides how silent the
    // candidate looks.
    candidate.tmLastUpdate = NowMs() - c.age_ms;
    EXPECT_EQ(list.IsCandidateQualtified(candidate), c.qualified) << c.name;
  }
}

TEST_F(TreeCandidates, GarbageCollectionReleasesLazilyThenDeletes) {
  Add(3);
  CQVLPeerCandidate* silent = Find(Listed(Address(2), 101));
  ASSERT_NE(silent, nullptr);
  Advance(10000);
  // At 10 s the other two are refreshed. Five seconds later they have been silent for 5 s and peer
  // 101 for the full 15 s, so one candidate is dead when the clean-up runs.
  list.ForEachCandidate([this](CQVLPeerCandidate& c) {
    if (c.peerId != 101) c.tmLastUpdate = NowMs();
  });
  Advance(5000);
  // The first pass takes the candidate off the list, where lookups no longer find it, and parks it
  // among the released ones. It takes a second pass to delete it.
  list.gcCandidateList();
  EXPECT_EQ(list.CandidateCount(), 2u);
  EXPECT_EQ(list.ReleasedCount(), 1u);
  EXPECT_EQ(Find(Listed(Address(2), 101)), nullptr);
  list.gcCandidateList();  // no probe thread runs for it any more
  EXPECT_EQ(list.ReleasedCount(), 0u);
}

// The charge is added to curBW and the result is held between 0 and 102400: 1000 - 798 = 202, then
// 202 - 798 would be -596 and becomes 0. At the upper end 102400 + 798 stays at 102400.
TEST_F(TreeCandidates, ChargesStayWithinRange) {
  CQVLPeer peer = Listed(u"127.0.0.2", 1);
  list.AddCandidate(peer);
  Find(peer)->curBW = 1000;
  list.CalibrateBW(peer, -798);
  EXPECT_EQ(Find(peer)->curBW, 202);
  list.CalibrateBW(peer, -798);
  EXPECT_EQ(Find(peer)->curBW, 0);
  list.CalibrateBW(peer, 102400);
  list.CalibrateBW(peer, 798);
  EXPECT_EQ(Find(peer)->curBW, 102400);
  // Added directly to 102400, this would exceed what an int32_t can hold.
  list.CalibrateBW(peer, 0x7FFFFFFF);  // no overflow on the way
  EXPECT_EQ(Find(peer)->curBW, 102400);
}

TEST_F(TreeCandidates, TruncationKeepsTheLargestRemainingBandwidth) {
  channel.opened = false;  // up to 45 while opening
  Add(20);
  channel.opened = true;
  int i = 0;
  // Hands out 100, 200, up to 2000 in list order, so the strongest candidates start at the back
  // and truncation has to reorder, not just cut the tail.
  list.ForEachCandidate([&i](CQVLPeerCandidate& c) { c.curBW = 100 * (++i); });
  list.TruncateCandidates();
  std::vector<int32_t> kept;
  // The 15 largest remain, from 2000 down to 600; the five from 100 to 500 move to the released
  // list. Sorted when read backwards means descending in the list.
  list.ForEachCandidate([&kept](CQVLPeerCandidate& c) { kept.push_back(c.curBW); });
  ASSERT_EQ(kept.size(), 15u);
  EXPECT_EQ(kept.front(), 2000);
  EXPECT_EQ(kept.back(), 600);
  EXPECT_TRUE(std::is_sorted(kept.rbegin(), kept.rend()));
  EXPECT_EQ(list.ReleasedCount(), 5u);
}

// The session id becomes the peer id on promotion, so Member(1, ...) turns up as candidate 501.
// The tests keep ownership and pass a raw pointer to UpdateMember; the list holds its own copy,
// since it still reports members whose originals have been destroyed.
std::unique_ptr<CQVLMemberInfo> Member(int n, uint32_t version, uint32_t bw, wex::SteadyClock clock) {
  MemberPeer peer;
  peer.ipv4 = Address(n);
  peer.port = 6000;
  peer.session_id = 500 + static_cast<uint64_t>(n);
  auto member = std::make_unique<CQVLMemberInfo>(peer, clock);
  member->version = version;
  member->bandwidth = bw;
  return member;
}

TEST_F(TreeCandidates, MemberGossipByVersion) {
  auto first = Member(1, 3, 1000, clock.clock());
  EXPECT_TRUE(list.UpdateMember(first.get()));
  // Moves time on, so that a tick wrongly refreshed by the redundant update would differ from the
  // earlier one.
  Advance(1000);
  std::vector<std::unique_ptr<CQVLMemberInfo>> before;
  list.GetMemberList(&before);
  // Same version but another bandwidth: the version alone decides, so the 5000 is ignored until it
  // arrives under version 4.
  auto same = Member(1, 3, 5000, clock.clock());
  EXPECT_FALSE(list.UpdateMember(same.get()));  // redundant: nothing changes, not even the tick
  std::vector<std::unique_ptr<CQVLMemberInfo>> after;
  list.GetMemberList(&after);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->bandwidth, 1000u);
  EXPECT_EQ(after[0]->update_tick, before[0]->update_tick);
  auto newer = Member(1, 4, 5000, clock.clock());
  EXPECT_TRUE(list.UpdateMember(newer.get()));
  after.clear();
  list.GetMemberList(&after);
  EXPECT_EQ(after[0]->bandwidth, 5000u);
}

TEST_F(TreeCandidates, FullMemberListKeepsTheStrongest) {
  // Fills the list to its limit of 50 with bandwidths 1000 to 1049. A newcomer then has to beat
  // the weakest entry: 999 is turned away, 9000 takes the place of 1000.
  for (int i = 0; i < 50; ++i) {
    auto member = Member(i + 1, 1, 1000 + static_cast<uint32_t>(i), clock.clock());
    ASSERT_TRUE(list.UpdateMember(member.get()));
  }
  auto weak = Member(60, 1, 999, clock.clock());
  EXPECT_FALSE(list.UpdateMember(weak.get()));
  auto strong = Member(61, 1, 9000, clock.clock());
  EXPECT_TRUE(list.UpdateMember(strong.get()));
  std::vector<std::unique_ptr<CQVLMemberInfo>> members;
  list.GetMemberList(&members);
  ASSERT_EQ(members.size(), 50u);
  EXPECT_EQ(members.back()->bandwidth, 9000u);  // placed last
  EXPECT_EQ(members.front()->bandwidth, 1049u);  // sorted, the weakest (1000) gone
  for (const auto& m : members) EXPECT_NE(m->bandwidth, 1000u);
}

TEST_F(TreeCandidates, PromotionAndPruning) {
  auto strong = Member(1, 1, 2000, clock.clock());
  auto weak = Member(2, 1, 700, clock.clock());
  list.UpdateMember(strong.get());
  list.UpdateMember(weak.get());
  // Promotion moves the member: 2000 leaves the member list and becomes a candidate, while 700
  // stays behind as a member.
  list.PromoteMemberToCandidate();
  EXPECT_EQ(list.CandidateCount(), 1u);
  EXPECT_EQ(list.MemberCount(), 1u);
  CQVLPeer promoted = Listed(Address(1), 501);
  EXPECT_NE(Find(promoted), nullptr);
  list.PruneMembers();  // the weak member is below the need
  EXPECT_EQ(list.MemberCount(), 0u);
}

TEST_F(TreeCandidates, FinalSequenceCheck) {
  CandidateServerRecord server;
  server.lastSeq = 1000;
  server.tick = NowMs();
  list.SetServerRecord(server);
  // With unit 1000 reported 2.5 s ago, 1630 is the highest final sequence still accepted. After
  // Stop even 0 is refused.
  Advance(2500);
  EXPECT_EQ(list.IsValidLastSeq(1630), 0);
  EXPECT_EQ(list.IsValidLastSeq(1631), -1);
  list.Stop();
  EXPECT_EQ(list.IsValidLastSeq(0), -1);
}

TEST_F(TreeCandidates, SelectionThroughTheList) {
  const struct {
    int n;
    uint32_t bw;
    int64_t last;
  } rows[] = {{1, 2000, 5000}, {2, 1800, 4900}, {3, 900, 4800}};
  for (const auto& row : rows) {
    CQVLPeer peer = Listed(Address(row.n), 100 + static_cast<uint64_t>(row.n));
    list.AddCandidate(peer);
    CQVLPeerCandidate* c = Find(peer);
    // Average and remaining bandwidth are set alike, as if no child had been charged to the peer
    // yet.
    c->aveBW = c->curBW = static_cast<int32_t>(row.bw);
    c->firstSeq = 3000;
    c->lastSeq = row.last;
  }
  CandidateServerRecord server{u"127.0.0.1", u"", 3300, kChannelId, 1000, 5000, NowMs()};
  list.SetServerRecord(server);

  std::vector<std::unique_ptr<CQVLPeer>> out;
  int64_t req = 0;
  // Four sub-streams share three peers, so peer 101, the one with the most bandwidth, is returned
  // a second time. The start sequence 4400 lies 400 below the lowest newest unit, 4800, and so
  // inside the span of all three.
  EXPECT_EQ(list.GetCandidatesEx(out, &req, 1), 0u);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->ToString(), "101@[127.0.1.1()]:6000");
  EXPECT_EQ(out[1]->ToString(), "102@[127.0.1.2()]:6000");
  EXPECT_EQ(out[2]->ToString(), "103@[127.0.1.3()]:6000");
  EXPECT_EQ(out[3]->ToString(), "101@[127.0.1.1()]:6000");
  EXPECT_EQ(req, 4400);

  out.clear();
  EXPECT_EQ(list.GetCandidateEx(1, 4500, 0, nullptr, &out, kModeAlternatives, nullptr, 3, 1), 0u);
  EXPECT_EQ(out.size(), 3u);
  // The output vector is required: a null one is an argument error, not an empty answer.
  EXPECT_EQ(list.GetCandidateEx(1, 4500, 0, nullptr, nullptr, 0, nullptr, 3, 1), kResultInvalidArgument);

  // Nothing eligible (no span): the server fills every sub-stream, each with peer id 0.
  list.ForEachCandidate([](CQVLPeerCandidate& c) { c.firstSeq = c.lastSeq; });
  out.clear();
  EXPECT_EQ(list.GetCandidatesEx(out, &req, 1), 0u);
  ASSERT_EQ(out.size(), 4u);
  for (const auto& peer : out) EXPECT_EQ(peer->ToString(), "0@[127.0.0.1()]:3300");

  list.Stop();
  EXPECT_EQ(list.GetCandidatesEx(out, &req, 1), kResultAlreadyStopped);
  EXPECT_EQ(list.AddCandidate(Listed(u"127.0.0.4", 4)), kResultAlreadyStopped);
}

// A restore reads this node's own depth on the sub-stream from the channel: fed by the
// server (depth 1), it refuses a peer at depth 3, which may be fed through it, and stays
// on the server; an alternative for a refused child may be at any depth.
TEST_F(TreeCandidates, RestoreRefusesAPeerDeeperOnTheSubStream) {
  CQVLPeer peer = Listed(Address(1), 101);
  list.AddCandidate(peer);
  CQVLPeerCandidate* c = Find(peer);
  // Bandwidth and span are ample, so the depth of 3 is what decides in the calls below.
  c->aveBW = c->curBW = 5000;
  c->firstSeq = 3000;
  c->lastSeq = 5000;
  c->depth = 3;
  list.SetServerRecord(CandidateServerRecord{u"127.0.0.1", u"", 3300, kChannelId, 1000, 5000, NowMs()});
  channel.stream_depth = 1;

  std::vector<std::unique_ptr<CQVLPeer>> out;
  EXPECT_EQ(list.GetCandidateEx(0, 4500, 1, nullptr, &out, 0, nullptr, -1, 1), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->ToString(), "0@[127.0.0.1()]:3300");

  // Now this node is at depth 3 as well. An equal depth is not deeper, so the same peer is
  // accepted.
  channel.stream_depth = 3;
  out.clear();
  EXPECT_EQ(list.GetCandidateEx(0, 4500, 1, nullptr, &out, 0, nullptr, -1, 3), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->ToString(), "101@[127.0.1.1()]:6000");

  // Back to the own depth that made the restore refuse this peer; in alternatives mode it is
  // returned all the same.
  channel.stream_depth = 1;
  out.clear();
  EXPECT_EQ(list.GetCandidateEx(-1, 4500, 1, nullptr, &out, kModeAlternatives, nullptr, 3, 128), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->ToString(), "101@[127.0.1.1()]:6000");
}

TEST(TreeMemberList, AnswersBecomePeersOfTheReceivingChannel) {
  MemberListResExBody ex;
  ex.entries.push_back({"127.0.0.3", "::3", 3302, 1, 0x10, 0x0102030405060708ull});
  ex.entries.push_back({"peer.example", "", 3303, 0, 0, 5});  // no numeric address: left out
  ex.entries.push_back({"", "::4", 3304, 0, 0, 6});
  auto peers = MemberListPeers(ex, nullptr, kChannelId);
  ASSERT_EQ(peers.size(), 2u);
  // The decimal form of 0x0102030405060708, which shows that all eight bytes of the id survive.
  EXPECT_EQ(peers[0]->ToString(), "72623859790382856@[127.0.0.3(::3)]:3302");
  EXPECT_EQ(peers[0]->attr, 0x10u);  // a server bit in a member list is not a server
  EXPECT_EQ(peers[0]->channelId, kChannelId);
  EXPECT_EQ(peers[1]->ToString(), "6@[(::4)]:3304");

  // The plain form packs the IPv4 address into a number with the first octet highest, so
  // 0x7F000002 reads 127.0.0.2. Its id has 32 bits; a sign extension to 64 would print
  // 18446744073709551615 instead.
  MemberListResBody plain{{{0x7F000002, 3301, 0xFFFF, 0xFFFFFFFF}}};
  auto from_plain = MemberListPeers(plain, nullptr, kChannelId);
  ASSERT_EQ(from_plain.size(), 1u);
  EXPECT_EQ(from_plain[0]->ToString(), "4294967295@[127.0.0.2()]:3301");  // zero-extended
  EXPECT_EQ(from_plain[0]->attr, 0xFFFFu);
}

// A member-list answer as long as its size bound allows: a few of its entries are read,
// and what they make the node log stays as small.
TEST(TreeMemberList, OnlyTheFirstEntriesOfAHugeAnswerAreRead) {
  MemberListResExBody ex;
  // The index is spread over the last three octets, so 19999 becomes 10.0.78.31. All addresses are
  // distinct and numeric, which leaves the cap as the reason for the small result.
  for (uint32_t i = 0; i < 20000; ++i) {
    ex.entries.push_back({"10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xFF) + "." +
                              std::to_string(i & 0xFF),
                          "", 3302, 0, 0, i});
  }
  MemberListResBody plain;
  for (uint32_t i = 0; i < 20000; ++i) plain.entries.push_back({0x0A000000 + i, 3301, 0, i});
  // Must be in place before the two calls, whose log lines are counted below.
  wextest::LogCapture log(kWexLogInfo);
  EXPECT_EQ(MemberListPeers(ex, nullptr, kChannelId).size(), kMaxMemberListPeersTaken);
  EXPECT_EQ(MemberListPeers(plain, nullptr, kChannelId).size(), kMaxMemberListPeersTaken);
  const std::string text = log.Text();
  // Room for one line per peer taken in each of the two calls, plus two more. The bound does not
  // grow with the 20000 entries.
  EXPECT_LE(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 2 * kMaxMemberListPeersTaken + 2);
}

TEST(TreeMemberList, RepliesCarryWhatEachFormHolds) {
  wex::ManualSteadyClock clock;
  std::vector<std::unique_ptr<CQVLMemberInfo>> members;
  members.push_back(Member(2, 1, 1000, clock.clock()));
  // The digits differ throughout, so the expected values show which part is kept: the plain form
  // holds the low 16 bits of the attribute, 0xCDEF, and the low 32 bits of the session id,
  // 0x55667788. The extended form carries both whole.
  members.back()->attribute = 0x1234567890ABCDEFull;
  members.back()->peer.session_id = 0x1122334455667788ull;
  MemberListResBody plain = MakeMemberListRes(members);
  ASSERT_EQ(plain.entries.size(), 1u);
  EXPECT_EQ(plain.entries[0], (QVL_PEER_ENTRY{0x7F000102, 6000, 0xCDEF, 0x55667788}));
  MemberListResExBody ex = MakeMemberListResEx(members);
  EXPECT_EQ(ex.entries[0], (QVL_PEER_ENTRY_EX{"127.0.1.2", "", 6000, 0, 0x1234567890ABCDEFull, 0x1122334455667788ull}));
}

}  // namespace
}  // namespace qvl

/*
 * Checks the rules that decide which peers to cut off, what cutting off does to a connection
 * state, and which slot holder makes way for a newcomer. The rules take peer data and the current
 * time as arguments, so the tests need no sockets, threads or clock. Decide applies the silence
 * rule and then the bandwidth rule to a list of peers; the log tests call those two rules directly
 * and turn their decisions into text. Times are in nanoseconds, limits in milliseconds.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "peer/choking.h"

namespace vesk {
namespace {

// Large enough that the oldest offset used below, 90 s, still leaves a positive time.
constexpr int64_t kNow = 500'000'000'000;  // the monitoring pass's clock value
constexpr int64_t kSec = 1'000'000'000;
using S = PeerStateKind;

TEST(PeerChoking, DecisionsFromPeerStates) {
  struct Case {
    const char* name;
    ChokingInput peer;
    std::optional<PeerErrorCode> expected;
  };
  // The table pins this threshold from both sides: 1'747'626 is slow and 1'747'627 is not, while a
  // rate equal to it is kept.
  const double kLow = ChokingRules::kLowBandwidthBps;
  // A rate of 0.0 means nothing has been measured and is not treated as slow. The rows that are
  // not examined carry a last-heard time of 0 and a rate of 1.0, which would trip both rules if
  // their state were Connected.
  const Case cases[] = {
      {"heard exactly 20 s ago", {"a", S::Connected, true, kNow - 20 * kSec, 0.0}, std::nullopt},
      {"heard 20 s and 1 ns ago", {"b", S::Connected, true, kNow - 20 * kSec - 1, 0.0}, PeerErrorCode::NoResponse},
      {"never heard, not established", {"c", S::Connected, false, kNow - 30 * kSec, 0.0}, PeerErrorCode::NoResponse},
      {"silent and slow: silence wins", {"d", S::Connected, true, kNow - 21 * kSec, 1000.0}, PeerErrorCode::NoResponse},
      {"slow", {"e", S::Connected, true, kNow, 1'747'626.0}, PeerErrorCode::LowBandwidth},
      {"slow, not established", {"f", S::Connected, false, kNow, 1.0}, PeerErrorCode::LowBandwidth},
      {"just fast enough", {"g", S::Connected, true, kNow, 1'747'627.0}, std::nullopt},
      {"at the threshold", {"h", S::Connected, true, kNow, kLow}, std::nullopt},
      {"no rate yet", {"i", S::Connected, true, kNow, 0.0}, std::nullopt},
      {"clock behind the sample", {"j", S::Connected, true, kNow + kSec, 0.0}, std::nullopt},
      {"unchoked is not examined", {"k", S::Unchoked, false, 0, 1.0}, std::nullopt},
      {"shutdown is not examined", {"l", S::Shutdown, false, 0, 1.0}, std::nullopt},
      {"closed is not examined", {"m", S::Closed, false, 0, 1.0}, std::nullopt},
      {"disconnected is not examined", {"n", S::Disconnected, false, 0, 1.0}, std::nullopt},
  };
  std::vector<ChokingInput> all;
  std::vector<std::string> expected_order;
  for (const Case& c : cases) all.push_back(c.peer);
  const auto decisions = ChokingRules::Decide(all, kNow, 20000);
  // Silence decisions come first (the first rule runs over all peers), then bandwidth.
  for (const Case& c : cases) {
    if (c.expected == PeerErrorCode::NoResponse) expected_order.push_back(c.peer.peer_id);
  }
  for (const Case& c : cases) {
    if (c.expected == PeerErrorCode::LowBandwidth) expected_order.push_back(c.peer.peer_id);
  }
  // Stops the test on a size mismatch, because the loop below indexes both lists with the same
  // counter.
  ASSERT_EQ(decisions.size(), expected_order.size());
  for (std::size_t i = 0; i < decisions.size(); ++i) EXPECT_EQ(decisions[i].peer_id, expected_order[i]);
  for (const Case& c : cases) {
    // Judging each peer alone as well shows that its outcome does not depend on the others in the
    // list.
    const ChokingInput one[] = {c.peer};
    const auto d = ChokingRules::Decide(one, kNow, 20000);
    if (!c.expected) {
      EXPECT_TRUE(d.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(d.size(), 1u) << c.name;
    EXPECT_EQ(d[0].code, *c.expected) << c.name;
  }
}

TEST(PeerChoking, LogTexts) {
  const ChokingInput silent{"peer-1", S::Connected, true, kNow - 20 * kSec - 1, 0.0};
  const auto d1 = ChokingRules::NoResponse(silent, kNow, 20000);
  ASSERT_TRUE(d1);
  // 20 s and 1 ns of silence, kept in nanoseconds and printed unrounded in the log text.
  EXPECT_EQ(d1->silent_ns, 20'000'000'001);
  EXPECT_EQ(ChokingRules::LogText(*d1), "\tUnchokeNoResponse - SetUnchoked : peer-1 20000000001");
  const auto d2 = ChokingRules::LowBandwidth({"peer-2", S::Connected, true, kNow, 1'747'626.0});
  ASSERT_TRUE(d2);
  // The rate is padded to five columns, so the separator and two padding spaces make three before
  // 1.7.
  EXPECT_EQ(ChokingRules::LogText(*d2), "\tUnchokeLowBandwidth - SetUnchoked : peer-2   1.7 Mbps");
}

TEST(PeerChoking, TimeTestIsStrictAndCannotWrap) {
  EXPECT_FALSE(ChokingRules::MoreThanAgo(0, 5000 * 1'000'000LL, 5000));
  EXPECT_TRUE(ChokingRules::MoreThanAgo(0, 5000 * 1'000'000LL + 1, 5000));
  // UINT64_MAX milliseconds does not fit in 64 bits once converted to nanoseconds. A wrapped limit
  // could turn small and make this true.
  EXPECT_FALSE(ChokingRules::MoreThanAgo(0, INT64_MAX, UINT64_MAX));
  // The gap here is 2^64 - 1 ns, more than a signed 64-bit value holds. A signed subtraction would
  // overflow, so the answer must not rely on one.
  EXPECT_TRUE(ChokingRules::MoreThanAgo(INT64_MIN, INT64_MAX, 0));
}

TEST(PeerChoking, WhatCuttingOffDoesToAState) {
  struct Case {
    S state;
    bool established;
    bool changed;
    bool close_socket;
  };
  // Only a connected peer with a completed handshake has its socket closed. Closed and Shutdown
  // still change state, whereas Disconnected and Unchoked are left as they are.
  const Case cases[] = {
      {S::Connected, true, true, true},   {S::Connected, false, true, false}, {S::Shutdown, false, true, false},
      {S::Closed, false, true, false},    {S::Disconnected, false, false, false}, {S::Unchoked, false, false, false},
  };
  for (const Case& c : cases) {
    const UnchokeOutcome o = ChokingRules::ApplyUnchoke(c.state, c.established);
    EXPECT_EQ(o.changed, c.changed) << static_cast<int>(c.state);
    EXPECT_EQ(o.close_socket, c.close_socket) << static_cast<int>(c.state);
  }
}

TEST(PeerChoking, FirstRefusalCodeWins) {
  std::map<std::string, uint32_t> refused;
  ChokingRules::RecordRefusal(refused, "p", 1001);
  // A later refusal of the same peer must not overwrite the code already stored, so 1001 survives.
  ChokingRules::RecordRefusal(refused, "p", 1002);
  ChokingRules::RecordRefusal(refused, "", 1003);
  EXPECT_EQ(refused.at("p"), 1001u);
  EXPECT_EQ(refused.at(""), 1003u);
}

// Whom a newcomer replaces when every slot is taken: the holder that gives least among
// those past their trial and below the low-bandwidth rate, the longest held among
// equals; nobody while all are new or give well.
TEST(PeerChoking, SlotGoesFromWhoGivesLeast) {
  constexpr uint64_t kTrialMs = 20000;
  struct Case {
    const char* name;
    std::vector<SlotHolder> holders;
    std::optional<std::string> expected;
  };
  // Unlike in the bandwidth rule, a rate of 0.0 counts here as giving least. With 1.5e6 against
  // 1e6, both below the threshold, the slower holder goes although the other has held its slot for
  // 90 s rather than 30 s. Holding time decides only between equal rates, as with first and
  // second.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"all still on trial", {{"a", kNow - 5 * kSec, 0.0}, {"b", kNow - 19 * kSec, 0.0}}, std::nullopt},
      {"exactly the trial is not past it", {{"a", kNow - 20 * kSec, 0.0}}, std::nullopt},
      {"keep-alive only, first come goes first",
       {{"first", kNow - 90 * kSec, 0.0}, {"second", kNow - 60 * kSec, 0.0}},
       "first"},
      {"the one that answers pieces stays",
       {{"giver", kNow - 90 * kSec, 4e6}, {"idler", kNow - 30 * kSec, 0.0}},
       "idler"},
      {"the slower of two slow givers goes",
       {{"fast", kNow - 90 * kSec, 1.5e6}, {"slow", kNow - 30 * kSec, 1e6}},
       "slow"},
      {"givers above the low-bandwidth rate keep their slots",
       {{"giver", kNow - 90 * kSec, 4e6}, {"fresh", kNow - 1 * kSec, 0.0}},
       std::nullopt},
  };
  // An empty result means no slot is freed, which the table expects for an empty list too.
  for (const Case& c : cases) EXPECT_EQ(ChokingRules::SlotToFree(c.holders, kNow, kTrialMs), c.expected) << c.name;
}

}  // namespace
}  // namespace vesk

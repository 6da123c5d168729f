// A channel family: the query against the server imitation on loopback, and the two walks
// over a family as tables (which member the peer farm may take, which one a quality
// switch tries).
#include "tree/channel_family.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/qvl/qvl_server_imitation.h"
#include "wire/body_reader.h"

namespace qvl {
namespace {

using testsupport::qvl::QvlServerImitation;

// Serves as both root id and default parent id, so a member built without a parent argument sits
// directly below the root.
constexpr uint64_t kRoot = 0x0A0B0C0D0E0F1011ull;

// Only the id, the rate and the parent differ between test members. The rate goes into qV, the
// field that the lowest-quality search and the switch walk compare.
ListedChannel Member(uint64_t chid, uint16_t kbps, uint64_t pchid = kRoot) {
  ListedChannel member;
  member.ipv4 = "127.0.0.2";
  member.port = 3300;
  member.chid = chid;
  member.pchid = pchid;
  member.rchid = kRoot;
  member.settings.qV = kbps;
  return member;
}

// Ids count up from 1 in the order of the rates, so Family({500, 0, 300}) gives member 1 with 500,
// member 2 with 0 and member 3 with 300.
std::vector<ListedChannel> Family(std::initializer_list<uint16_t> rates) {
  std::vector<ListedChannel> family;
  uint64_t chid = 1;
  for (uint16_t rate : rates) family.push_back(Member(chid++, rate));
  return family;
}

TEST(ChannelFamily, TheQueryAsksForTheRecordsFamilyAndKeepsTheServersOrder) {
  QvlServerImitation server;
  ASSERT_TRUE(server.Start("127.0.0.1"));
  ChannelListResExBody reply;
  const uint16_t heights[] = {1080, 720, 480};
  const uint16_t rates[] = {4000, 2000, 800};
  for (int i = 0; i < 3; ++i) {
    ChannelListEntryEx entry;
    entry.ipv4 = "127.0.0.2";
    entry.port = 3300;
    entry.chid = 100 + static_cast<uint64_t>(i);
    entry.pchid = kRoot;
    entry.rchid = kRoot;
    // The width is integer arithmetic: 1080 gives 1920, 720 gives 1280, and 480 gives 7680 / 9 =
    // 853 with the fraction dropped.
    entry.settings = {static_cast<uint16_t>(heights[i] * 16 / 9), heights[i], rates[i], 30, 2, 4, 128};
    reply.entries.push_back(entry);
  }
  BodyWriter writer;
  EncodeBody(reply, writer);
  // The reply goes in as a message type plus encoded bytes, which lets the same call put an answer
  // of a different type in its place further down.
  server.SetChannelListRaw(QvlMsg::QVL_CHANNEL_LIST_RES_EX, writer.Take());

  // The record supplies both the address to ask and the ids to ask with: chid 101 is expected in
  // the request's header, the parent and root ids in its body.
  OwnChannelRecord record;
  record.ipv4 = u"127.0.0.1";
  record.port = server.port();
  record.chid = 101;
  record.pchid = kRoot;
  record.rchid = kRoot;
  std::vector<ListedChannel> family;
  ASSERT_EQ(GetList(record, family, kFamilyForSwitching), 0u);
  ASSERT_EQ(family.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(family[i].chid, 100 + i);
    EXPECT_EQ(family[i].settings.qV, rates[i]);
    EXPECT_EQ(family[i].settings.resV, heights[i]);
  }
  const auto asked = server.Messages(QvlMsg::QVL_CHANNEL_LIST_REQ_EX);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header.chid, 101u);
  const auto* body = std::get_if<ChannelListReqExBody>(&asked[0].message);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body, (ChannelListReqExBody{kRoot, kRoot, kFamilyForSwitching}));

  // Another answer, or none at all, leaves the family as it was.
  server.SetChannelListRaw(QvlMsg::QVL_LIST_RES_EX, std::vector<uint8_t>(4, 0));
  // The failed query must return before it touches the output, since a caller may go on using the
  // family it fetched earlier.
  EXPECT_NE(GetList(record, family, kFamilyForPeerFarm), 0u);
  EXPECT_EQ(family.size(), 3u);
  server.Stop();
  EXPECT_NE(GetList(record, family, kFamilyForPeerFarm), 0u);
  EXPECT_EQ(family.size(), 3u);
}

// The cases fit a running minimum in which a held 0 gives way to the next rate. For 500, 0, 300 it
// goes 500, then 0, then 300; for 1200, 800, 0 it ends on the 0 because nothing follows. An empty
// family gives 0.
TEST(ChannelFamily, LowestQuality) {
  struct Case {
    std::vector<ListedChannel> family;
    uint16_t lowest;
  } cases[] = {
      {{}, 0},
      {Family({0, 0, 0}), 0},
      {Family({500, 0, 300}), 300},  // the 0 is replaced by the next rate
      {Family({0, 800, 1200}), 800},
      {Family({1200, 800, 0}), 0},  // a 0 after a rate is the smaller one
  };
  for (const Case& c : cases) EXPECT_EQ(LowestQuality(c.family), c.lowest);
}

TEST(ChannelFamily, PeerFarmRulesInTheirOrder) {
  std::set<uint64_t> watching, siblings, overlays, overlay_parents;
  // The lookups capture the four outer sets by reference, so one FarmLookups serves the whole
  // table. Watched channels and overlays are matched by the entry's own id, siblings and overlay
  // parents by its parent id.
  const FarmLookups lookups{[&](uint64_t id) { return watching.count(id) != 0; },
                            [&](uint64_t id) { return siblings.count(id) != 0; },
                            [&](uint64_t id) { return overlays.count(id) != 0; },
                            [&](uint64_t id) { return overlay_parents.count(id) != 0; }};
  struct Case {
    const char* name;
    ListedChannel entry;
    uint16_t lowest;
    size_t family_size;
    uint64_t own_peer;
    // The first number is the family size from which every peer may farm, the second the modulus
    // used below it. With {2, 2}, size 1 and own peer 4, entry 5 is left out because 5 % 2 = 1
    // differs from 4 % 2 = 0, while entry 6 matches. A modulus of 0 turns this division of work
    // off.
    FarmRules rules;
    std::set<uint64_t> watching, siblings, overlays, overlay_parents;
    FarmSkip expected;
  } cases[] = {
      {"lowest quality", Member(4, 300), 300, 3, 4, {2, 2}, {}, {}, {}, {}, FarmSkip::kFarm},
      {"above the lowest", Member(4, 500), 300, 3, 4, {2, 2}, {}, {}, {}, {}, FarmSkip::kNotNecessary},
      {"all rates 0", Member(4, 500), 0, 3, 4, {2, 2}, {}, {}, {}, {}, FarmSkip::kFarm},
      {"watched", Member(4, 300), 300, 3, 4, {2, 2}, {4}, {}, {}, {}, FarmSkip::kNowWatching},
      {"watched wins over sibling", Member(4, 300), 300, 3, 4, {2, 2}, {4}, {7}, {}, {}, FarmSkip::kNowWatching},
      {"sibling", Member(4, 300, 7), 300, 3, 4, {2, 2}, {}, {7}, {}, {}, FarmSkip::kMySibling},
      {"no parent is nobody's sibling", Member(4, 300, kUnsetId), 300, 3, 4, {2, 2}, {}, {kUnsetId}, {}, {kUnsetId},
       FarmSkip::kFarm},
      {"farmed already", Member(4, 300), 300, 3, 4, {2, 2}, {}, {}, {4}, {}, FarmSkip::kAlready},
      {"same parent farmed", Member(4, 300, 7), 300, 3, 4, {2, 2}, {}, {}, {}, {7}, FarmSkip::kAlreadySameParent},
      {"small family, other residue", Member(5, 300), 300, 1, 4, {2, 2}, {}, {}, {}, {}, FarmSkip::kNotForMe},
      {"small family, own residue", Member(6, 300), 300, 1, 4, {2, 2}, {}, {}, {}, {}, FarmSkip::kFarm},
      {"modulus 0", Member(5, 300), 300, 1, 4, {2, 0}, {}, {}, {}, {}, FarmSkip::kFarm},
      {"family at the threshold", Member(5, 300), 300, 2, 4, {2, 2}, {}, {}, {}, {}, FarmSkip::kFarm},
  };
  for (const Case& c : cases) {
    // The sets must be refilled before the call, because the lookups read these variables and not
    // the case's own copies.
    watching = c.watching;
    siblings = c.siblings;
    overlays = c.overlays;
    overlay_parents = c.overlay_parents;
    EXPECT_EQ(CheckFarmEntry(c.entry, c.lowest, c.family_size, c.own_peer, c.rules, lookups), c.expected) << c.name;
  }
}

TEST(ChannelFamily, SwitchWalkTable) {
  struct Case {
    const char* name;
    // In order: direction up, own rate, available bandwidth, fast shift, and whether the last
    // switch went up. Bandwidth plays no part on the way down, where the cases pass 0. Fast shift
    // skips one member only if the last switch went the same way, and takes the nearest one when
    // nothing lies beyond it.
    SwitchWalk walk;
    std::vector<uint16_t> rates;
    std::set<uint64_t> refused;  // members whose switch fails
    std::vector<uint64_t> tried;
    // A switch that succeeds ends the walk as stopped, and running out of members ends it as
    // exhausted. Going up, a candidate above the bandwidth ends it at once: with 3000 available
    // and 2000 refused, 4000 is not tried.
    WalkEnd end;
  } cases[] = {
      {"up to the next higher", {true, 800, 10000, false, true}, {800, 2000, 4000}, {}, {2}, WalkEnd::kStopped},
      {"a failed switch tries the next", {true, 800, 10000, false, true}, {800, 2000, 4000}, {2}, {2, 3},
       WalkEnd::kStopped},
      {"every switch failed", {true, 800, 10000, false, true}, {800, 2000, 4000}, {2, 3}, {2, 3},
       WalkEnd::kExhausted},
      {"up from the highest", {true, 4000, 10000, false, true}, {800, 2000, 4000}, {}, {}, WalkEnd::kExhausted},
      {"too little bandwidth", {true, 800, 1999, false, true}, {800, 2000, 4000}, {}, {}, WalkEnd::kLackOfBw},
      {"enough for the first only", {true, 800, 3000, false, true}, {800, 2000, 4000}, {2}, {2}, WalkEnd::kLackOfBw},
      {"fast shift skips one", {true, 800, 10000, true, true}, {800, 2000, 4000}, {}, {3}, WalkEnd::kStopped},
      {"fast shift only after an up", {true, 800, 10000, true, false}, {800, 2000, 4000}, {}, {2}, WalkEnd::kStopped},
      {"fast shift at the end", {true, 2000, 10000, true, true}, {800, 2000, 4000}, {}, {3}, WalkEnd::kStopped},
      {"down from the last", {false, 4000, 0, false, false}, {800, 2000, 4000}, {}, {2}, WalkEnd::kStopped},
      {"down, failed, next lower", {false, 4000, 0, false, false}, {800, 2000, 4000}, {2}, {2, 1}, WalkEnd::kStopped},
      {"down from the lowest", {false, 800, 0, false, false}, {800, 2000, 4000}, {}, {}, WalkEnd::kExhausted},
      {"fast shift down", {false, 4000, 0, true, false}, {800, 2000, 4000}, {}, {1}, WalkEnd::kStopped},
      {"fast shift down at the first", {false, 2000, 0, true, false}, {800, 2000, 4000}, {}, {1}, WalkEnd::kStopped},
      {"empty family", {true, 800, 10000, false, true}, {}, {}, {}, WalkEnd::kExhausted},
  };
  for (const Case& c : cases) {
    std::vector<ListedChannel> family;
    uint64_t chid = 1;
    for (uint16_t rate : c.rates) family.push_back(Member(chid++, rate));
    std::vector<uint64_t> tried;
    // Returning true tells the walk that the switch took and ends it; false sends it on to the
    // next candidate. The id is noted first, so refused members show up in the tried list too.
    const WalkEnd end = WalkFamily(c.walk, family, [&](const ListedChannel& target) {
      tried.push_back(target.chid);
      return c.refused.count(target.chid) == 0;
    });
    EXPECT_EQ(end, c.end) << c.name;
    EXPECT_EQ(tried, c.tried) << c.name;
  }
}

}  // namespace
}  // namespace qvl

// Candidate selection from snapshots: the opening's assignment with its start sequence
// and the replacement search, each case a row of figures and the expected choice.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tree/candidate_selection.h"

namespace qvl {
namespace {

// Runs the opening's assignment, the replacement search and the bandwidth sort on fixed figures,
// with no sockets, threads or real clock. A row of Figures becomes a peer and its selection entry
// inside a Snapshot, Defaults supplies the context a test then adjusts, and Names turns the chosen
// entries back into text to compare. The time is this constant tick in milliseconds, and a row's
// age is subtracted from it, so an age must stay below it or the unsigned result wraps. A choice
// holds pointers to entries, which in turn point to peers, so a Snapshot has to outlive the choice
// made from it.
constexpr uint64_t kNow = 1'000'000;

// Defaults: W = 600, n = 4, need = (2000 + 128) x 1.5 / 4 = 798.
SelectionContext Defaults() {
  SelectionContext context;
  context.now = kNow;
  context.need = PerStreamNeed(2000, 128, 1.5f, 4);
  context.subStreams = 4;
  // Sequences per second, used to estimate how far a peer has moved since its last update: 2 s of
  // age count as 60 sequences.
  context.seqRate = 30;
  context.window = InitialCopyWindow(10000);
  // A server span of 4000 is well over 2W = 1200; the assignment table overrides both ends to try
  // short spans.
  context.serverFirstSeq = 1000;
  context.serverLastSeq = 5000;
  return context;
}

// Rows are filled by position, so the order of the fields matters and a new one belongs at the end
// with a default. The defaults describe a fresh, lightly loaded peer at depth 1, which lets a row
// spell out little more than the figure it tests.
struct Figures {
  const char* name;
  uint32_t bw;  // aveBW and curBW
  int64_t first;
  int64_t last;
  uint64_t age_ms = 0;
  uint32_t cpu = 10;
  uint32_t memory = 10;
  int32_t depth = 1;
  int32_t isp = 0;
  bool child = false;
  bool connected_parent = false;
};

// Peers and entries for a row of figures; names become the peers' IPv4 texts.
struct Snapshot {
  // Keeps peers and entries in step, row i giving element i of both. The entries point into this
  // object's own peers, so a copied Snapshot would still point at the original's; the tables
  // therefore build theirs in place.
  explicit Snapshot(std::initializer_list<Figures> rows) {
    uint64_t id = 1;
    for (const Figures& row : rows) {
      CQVLPeer& peer = peers.emplace_back();
      // Widens the name character by character, which Names reverses with a narrowing cast; this
      // round trip holds for plain ASCII names only.
      peer.ipv4 = std::u16string(row.name, row.name + std::char_traits<char>::length(row.name));
      peer.channelId = 77;
      // Ids run from 1, so the peers differ in id as well as in address; the test of failed peers
      // relies on the id being part of a peer's identity.
      peer.peerId = id++;
      SelectionEntry entry;
      entry.aveBW = row.bw;
      entry.curBW = static_cast<int32_t>(row.bw);
      entry.firstSeq = row.first;
      entry.lastSeq = row.last;
      entry.tmLastUpdate = kNow - row.age_ms;
      entry.cpu = row.cpu;
      entry.memory = row.memory;
      entry.depth = row.depth;
      entry.isp = row.isp;
      entry.isChild = row.child;
      entry.isConnectedParent = row.connected_parent;
      entries.push_back(entry);
    }
    for (size_t i = 0; i < entries.size(); ++i) entries[i].peer = &peers[i];
  }
  // Joins the names in the order of the choice, so a comparison checks the ranking as well as the
  // membership. An empty choice gives an empty string; a null entry is not allowed, as each one is
  // dereferenced.
  std::string Names(const std::vector<const SelectionEntry*>& chosen) const {
    std::string out;
    for (const SelectionEntry* entry : chosen) {
      if (!out.empty()) out += ",";
      for (char16_t c : entry->peer->ipv4) out.push_back(static_cast<char>(c));
    }
    return out;
  }
  // A deque keeps its elements in place as it grows at the end, so pointers to peers stay valid
  // where a vector's could dangle.
  std::deque<CQVLPeer> peers;
  std::vector<SelectionEntry> entries;
};

// The first round gives one sub-stream to each of a, b and c. The fourth goes to a again, which
// still has 2000 - 798 = 1202, more than the need. The start sequence is W behind the newest peer:
// 5000 - 600 = 4400.
TEST(TreeSelection, WorkedExampleDealsTheSubStreamsInTurn) {
  Snapshot snapshot{{"a", 2000, 3000, 5000}, {"b", 1800, 3000, 4900}, {"c", 900, 3000, 4800}};
  CandidatesChoice choice = SelectCandidates(snapshot.entries, Defaults(), 1);
  EXPECT_EQ(choice.result, 0u);
  EXPECT_EQ(snapshot.Names(choice.peers), "a,b,c,a");
  EXPECT_EQ(choice.serverCopies, 0);
  EXPECT_EQ(choice.reqInitSeq, 4400);
  // Budgets left: 2000 - 2 x 798, 1800 - 798, 900 - 798.
  EXPECT_FLOAT_EQ(snapshot.entries[0].selectBW, 404);
  EXPECT_FLOAT_EQ(snapshot.entries[1].selectBW, 1002);
  EXPECT_FLOAT_EQ(snapshot.entries[2].selectBW, 102);
}

// With flags 1 or 2 the peers and server copies add up to the 4 sub-streams; with flags 5 each
// peer is dealt at most one and the server fills nothing. The limits are exact: a span of 1100
// fails 2W = 1200, and a lag of 600 passes where 601 fails.
TEST(TreeSelection, AssignmentTable) {
  struct Case {
    const char* name;
    Snapshot snapshot;
    uint32_t flags;
    int64_t server_first;
    int64_t server_last;
    std::string peers;
    int32_t server_copies;
    int64_t req_init_seq;
    uint32_t result = 0;
  };
  // Without candidates the start depends on the flags: for a server span of 1000 to 1500, flags 1
  // raise 1500 - 600 = 900 to the server's first sequence, 1000, while flags 2 keep 900. When W
  // exceeds the reference itself, as with 500, the start is the server's first, 100. An empty
  // snapshot under flags 2 still returns result 0, unlike a peer that is too far behind the
  // server.
  Case cases[] = {
      // A budget carries the largest k with k x need < aveBW: 2394 = 3 x 798 carries 2.
      {"budget per sub-stream", Snapshot{{"a", 2394, 3000, 5000}}, 1, 1000, 5000, "a,a", 2, 4400},
      {"budget just above three needs", Snapshot{{"a", 2395, 3000, 5000}}, 1, 1000, 5000, "a,a,a", 1, 4400},
      {"at the need carries none", Snapshot{{"a", 798, 3000, 5000}}, 1, 1000, 5000, "", 4, 4400},
      {"span below 2W", Snapshot{{"fast", 9000, 3900, 5000}, {"b", 1000, 3000, 5000}}, 1, 1000, 5000, "b", 3, 4400},
      {"more than W behind the newest", Snapshot{{"a", 2000, 1000, 5000}, {"late", 2000, 1000, 4399}}, 1, 1000, 5000,
       "a,a", 2, 4400},
      {"W behind the newest is common", Snapshot{{"a", 900, 1000, 5000}, {"w", 900, 1000, 4400}}, 1, 1000, 5000,
       "a,w", 2, 4400},
      {"more than W behind the server", Snapshot{{"a", 2000, 1000, 4000}}, 2, 1000, 5000, "", 4, 4400,
       kResultNoCommonCandidate},
      {"within W of the server", Snapshot{{"a", 2000, 1000, 4500}}, 2, 1000, 5000, "a,a", 2, 4400},
      {"cpu at the limit", Snapshot{{"busy", 2000, 1000, 5000, 0, 100}}, 1, 1000, 5000, "", 4, 4400},
      {"memory at the limit", Snapshot{{"full", 2000, 1000, 5000, 0, 10, 100}}, 1, 1000, 5000, "", 4, 4400},
      {"single pass, no fill", Snapshot{{"a", 2000, 3000, 5000}}, 5, 1000, 5000, "a", 0, 4400},
      {"no candidates, single pass", Snapshot{}, 5, 1000, 5000, "", 0, 4400},
      {"no candidates, long server span", Snapshot{}, 1, 1000, 5000, "", 4, 4400},
      {"no candidates, short server span", Snapshot{}, 1, 1000, 1500, "", 4, 1000},
      {"no candidates, server reference", Snapshot{}, 2, 1000, 1500, "", 4, 900},
      {"reference below W", Snapshot{}, 2, 100, 500, "", 4, 100},
  };
  // The rows are not const because the selection writes the budget left into the entries, as the
  // worked example reads back.
  for (Case& c : cases) {
    SelectionContext context = Defaults();
    context.serverFirstSeq = c.server_first;
    context.serverLastSeq = c.server_last;
    CandidatesChoice choice = SelectCandidates(c.snapshot.entries, context, c.flags);
    EXPECT_EQ(c.snapshot.Names(choice.peers), c.peers) << c.name;
    EXPECT_EQ(choice.serverCopies, c.server_copies) << c.name;
    EXPECT_EQ(choice.reqInitSeq, c.req_init_seq) << c.name;
    EXPECT_EQ(choice.result, c.result) << c.name;
  }
}

// With 3 of the 4 sub-streams already placed only one remains, so a gets a single one although
// 9000 would carry all four, and nothing is left for the server.
TEST(TreeSelection, PeersAlreadyChosenCountTowardsTheSubStreams) {
  Snapshot snapshot{{"a", 9000, 3000, 5000}};
  CandidatesChoice choice = SelectCandidates(snapshot.entries, Defaults(), 1, 3);
  EXPECT_EQ(snapshot.Names(choice.peers), "a");
  EXPECT_EQ(choice.serverCopies, 0);
}

// The bounds are tested on both sides where they matter: a bandwidth equal to the need is refused,
// an update 5 s old is accepted and one 6 s old is not. A peer whose first sequence equals the
// wanted one counts as no longer holding it. At 4900 with 2 s of age a peer is expected at 4960,
// still short of 5000.
TEST(TreeSelection, ReplacementTable) {
  const CQVLPeer* none = nullptr;
  struct Case {
    const char* name;
    Snapshot snapshot;
    int32_t stream;
    int64_t wanted;
    int32_t mode;
    std::string peers;
    Fallback fallback;
    // Zero sets no limit. With 3, the five-peer row drops a and c, the two with the least
    // bandwidth, and lists the rest from the highest down.
    int32_t max_count = 0;
    bool isp_bonus = false;
    uint64_t hold_on_age = 0;  // 0: no notice
  };
  // A wanted sequence inside [3000, 5000] that every fresh row below holds.
  Case cases[] = {
      {"best remaining bandwidth first", Snapshot{{"a", 1000, 3000, 5000}, {"b", 3000, 3000, 5000}}, 2, 4500, 0, "b,a",
       Fallback::kNone},
      {"at or below the need", Snapshot{{"slow", 798, 3000, 5000}}, 2, 4500, 0, "", Fallback::kServer},
      {"updated 6 s ago", Snapshot{{"stale", 3000, 3000, 5000, 6000}}, 2, 4500, 0, "", Fallback::kServer},
      {"updated 5 s ago", Snapshot{{"fresh", 3000, 3000, 5000, 5000}}, 2, 4500, 0, "fresh", Fallback::kNone},
      {"too deep", Snapshot{{"deep", 3000, 3000, 5000, 0, 10, 10, 129}}, 2, 4500, 0, "", Fallback::kServer},
      {"cpu at the limit", Snapshot{{"busy", 3000, 3000, 5000, 0, 100}}, 2, 4500, 0, "", Fallback::kServer},
      {"wanted no longer held", Snapshot{{"a", 3000, 4500, 5000}}, 2, 4500, 0, "", Fallback::kServer},
      // Updated 2 s ago at rate 30 it can have moved 60 on: 4960 + 60 > 5000.
      {"reaches the wanted sequence by its age", Snapshot{{"a", 3000, 3000, 4960, 2000}}, 2, 5000, 0, "a",
       Fallback::kNone},
      {"does not reach it", Snapshot{{"a", 3000, 3000, 4900, 2000}}, 2, 5000, 0, "", Fallback::kServer},
      {"a restore skips children", Snapshot{{"kid", 3000, 3000, 5000, 0, 10, 10, 1, 0, true}}, 2, 4500, 0, "",
       Fallback::kServer},
      {"alternatives keep children", Snapshot{{"kid", 3000, 3000, 5000, 0, 10, 10, 1, 0, true}}, -1, 4500,
       kModeAlternatives, "kid", Fallback::kNone},
      {"no server for alternatives", Snapshot{}, -1, 4500, kModeAlternatives, "", Fallback::kNotNecessary},
      {"no server without restore", Snapshot{}, 2, 4500, kModeNoRestore, "", Fallback::kNotNecessary},
      {"no data goes to the server", Snapshot{{"a", 3000, 3000, 5000}}, 2, 4500, kModeNoData, "", Fallback::kServer},
      {"hold-on 1 s ago", Snapshot{}, 2, 4500, 0, "", Fallback::kHoldingOn, 0, false, 1000},
      {"hold-on 1.5 s ago", Snapshot{}, 2, 4500, 0, "", Fallback::kHoldingOn, 0, false, 1500},
      {"hold-on 2 s ago", Snapshot{}, 2, 4500, 0, "", Fallback::kServer, 0, false, 2000},
      {"the largest capacities", Snapshot{{"a", 1000, 3000, 5000}, {"b", 5000, 3000, 5000}, {"c", 2000, 3000, 5000},
                                          {"d", 4000, 3000, 5000}, {"e", 3000, 3000, 5000}},
       2, 4500, 0, "b,d,e", Fallback::kNone, 3},
      // 4000 kbps carries 5 sub-streams, 2400 carries 3, plus 5 for the same ISP.
      {"same ISP ranks higher", Snapshot{{"far", 4000, 3000, 5000, 0, 10, 10, 1, 2}, {"near", 2400, 3000, 5000, 0, 10, 10, 1, 7}},
       2, 4500, 0, "near,far", Fallback::kNone, 0, true},
      {"without the bonus", Snapshot{{"far", 4000, 3000, 5000, 0, 10, 10, 1, 2}, {"near", 2400, 3000, 5000, 0, 10, 10, 1, 7}},
       2, 4500, 0, "far,near", Fallback::kNone},
  };
  for (Case& c : cases) {
    SelectionContext context = Defaults();
    context.ispBonus = c.isp_bonus;
    // Matches the "near" peer's ISP in both rows that use it, so the bonus switch alone reverses
    // their order.
    context.ownIsp = 7;
    // Turns the age into the tick of the notice; without one the context keeps its default. A
    // notice holds the search back at 1.5 s but no longer at 2 s.
    if (c.hold_on_age != 0) context.holdOnTick = kNow - c.hold_on_age;
    CandidateRequest request;
    request.stream = c.stream;
    request.wanted = c.wanted;
    request.mode = c.mode;
    request.maxCount = c.max_count;
    request.exclude = none;
    CandidateChoice choice = SelectCandidate(c.snapshot.entries, context, request);
    EXPECT_EQ(c.snapshot.Names(choice.peers), c.peers) << c.name;
    EXPECT_EQ(choice.fallback, c.fallback) << c.name;
  }
}

TEST(TreeSelection, RefusesTheCurrentParentAndFailedPeers) {
  Snapshot snapshot{{"a", 3000, 3000, 5000}, {"b", 2000, 3000, 5000}, {"c", 1000, 3000, 5000}};
  // A copy at another address, so the refusal of b has to come from comparing the peers' values,
  // not their pointers.
  CQVLPeer failed_b(snapshot.peers[1]);
  CQVLPeer other_id(snapshot.peers[2]);
  other_id.peerId = 99;  // the same address under another id is another peer
  const CQVLPeer* failed[] = {&failed_b, &other_id};
  CandidateRequest request;
  request.stream = 1;
  request.wanted = 4500;
  // The best peer by bandwidth is the current parent, and b is refused as failed, which leaves c:
  // its 1000 is still above the need of 798.
  request.exclude = &snapshot.peers[0];
  request.failed = failed;
  CandidateChoice choice = SelectCandidate(snapshot.entries, Defaults(), request);
  EXPECT_EQ(snapshot.Names(choice.peers), "c");
}

// A node that is pushed off the server (its depth 1 on the sub-stream, the depth limit 1
// standing for none) must not take the sub-stream from a peer below it: that peer would
// get it back through this node, and the sub-stream would circle with no source.
TEST(TreeSelection, ARestoreRefusesPeersDeeperThanThisNodeOnTheSubStream) {
  // Grandchild has the higher bandwidth, so it comes first wherever depth allows it; its absence
  // from a result shows the depth rule at work and not the ranking.
  struct Case {
    const char* name;
    int32_t stream;
    int32_t mode;
    int32_t stream_depth;
    int32_t depth_limit;
    bool sibling_listed;
    std::string peers;
    Fallback fallback;
  };
  // "grandchild" is fed through this node (depth 3), "sibling" by the server too (depth 1).
  const Case cases[] = {
      {"fed by the server: only peers fed by the server", 0, 0, 1, 1, true, "sibling", Fallback::kNone},
      {"fed by the server: with none of those it stays", 0, 0, 1, 1, false, "", Fallback::kServer},
      {"at depth 3 the peers at 3 or above", 0, 0, 3, 3, true, "grandchild,sibling", Fallback::kNone},
      {"no unit yet on the sub-stream", 0, 0, 128, 1, true, "grandchild,sibling", Fallback::kNone},
      {"alternatives for a refused child are any depth", -1, kModeAlternatives, 1, 128, true, "grandchild,sibling",
       Fallback::kNone},
  };
  for (const Case& c : cases) {
    Snapshot snapshot = c.sibling_listed ? Snapshot{{"grandchild", 5000, 3000, 5000, 0, 10, 10, 3},
                                                    {"sibling", 3000, 3000, 5000, 0, 10, 10, 1}}
                                         : Snapshot{{"grandchild", 5000, 3000, 5000, 0, 10, 10, 3}};
    CandidateRequest request;
    request.stream = c.stream;
    request.wanted = 4500;
    request.mode = c.mode;
    request.depthLimit = c.depth_limit;
    // This figure decides the refusal, not the limit above: with a limit of 1 the grandchild at
    // depth 3 is refused at stream depth 1 but accepted at 128, which stands for no unit received
    // yet.
    request.streamDepth = c.stream_depth;
    CandidateChoice choice = SelectCandidate(snapshot.entries, Defaults(), request);
    EXPECT_EQ(snapshot.Names(choice.peers), c.peers) << c.name;
    EXPECT_EQ(choice.fallback, c.fallback) << c.name;
  }
}

// The single entry is a connected parent, which the first search passes over under onlyNewbie. The
// second search admits it, so the node gets a peer instead of a fallback.
TEST(TreeSelection, OnlyNewbiesSearchesAgainForConnectedParents) {
  Snapshot snapshot{{"parent", 3000, 3000, 5000, 0, 10, 10, 1, 0, false, true}};
  SelectionContext context = Defaults();
  context.onlyNewbie = true;
  CandidateRequest request;
  request.stream = 0;
  request.wanted = 4500;
  CandidateChoice choice = SelectCandidate(snapshot.entries, context, request);
  EXPECT_TRUE(choice.searchedAgain);
  EXPECT_EQ(snapshot.Names(choice.peers), "parent");
}

TEST(TreeSelection, QueueAllowanceIsDroppedWhenTheChannelIsLate) {
  // Updated now, 100 behind the wanted sequence: only the caller's 5 s (150) bridge it.
  Snapshot snapshot{{"a", 3000, 3000, 4900}};
  // One snapshot and request serve three calls with one setting changed before each repeat, so a
  // different result comes from that setting alone.
  CandidateRequest request;
  request.stream = 0;
  request.wanted = 5000;
  request.aQTime = 5;
  SelectionContext context = Defaults();
  EXPECT_EQ(snapshot.Names(SelectCandidate(snapshot.entries, context, request).peers), "a");
  // Without the allowance the peer stays at 4900, short of 5000, and its age of zero adds nothing.
  context.tooLate = true;
  EXPECT_EQ(snapshot.Names(SelectCandidate(snapshot.entries, context, request).peers), "");
  // In this mode the allowance counts even when the channel is late: 4900 + 150 = 5050 reaches the
  // wanted sequence again.
  request.mode = kModeNoRestore;
  EXPECT_EQ(snapshot.Names(SelectCandidate(snapshot.entries, context, request).peers), "a");
}

// Among equal bandwidths the later entry goes first, so c precedes a at 1000 each; a plain stable
// sort would give b,a,c.
TEST(TreeSelection, SortByBandwidthPutsLaterEqualsFirstAndSetsCapacity) {
  Snapshot snapshot{{"a", 1000, 0, 0}, {"b", 2000, 0, 0}, {"c", 1000, 0, 0}};
  // The null entry has to be gone after the sort, since Names would dereference it.
  std::vector<SelectionEntry*> order = {&snapshot.entries[0], nullptr, &snapshot.entries[1], &snapshot.entries[2]};
  SortByBW(order, 798.0f);
  std::vector<const SelectionEntry*> shown(order.begin(), order.end());
  EXPECT_EQ(snapshot.Names(shown), "b,c,a");
  // Capacity is the whole number of needs the bandwidth holds: 2000 / 798 gives 2 and 1000 / 798
  // gives 1.
  EXPECT_EQ(order[0]->capacity, 2);
  EXPECT_EQ(order[2]->capacity, 1);
  // A need of zero gives the largest 32-bit value instead of a division by zero, and a negative
  // bandwidth gives 0, not a negative capacity.
  EXPECT_EQ(CapacityOf(1000, 0.0f), 2147483647);
  EXPECT_EQ(CapacityOf(-5, 798.0f), 0);
}

}  // namespace
}  // namespace qvl

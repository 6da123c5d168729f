/*
 * Exercises the store that merges what the host, peers and pre-announcements say about a segment
 * into one context per index. The large table drives Add, AddV2 and AddPreHave step by step, then
 * compares the stored context, the record handed in last and the peers blamed on the way. Later
 * tests cover location, spot checks, pre-announcement times, seeking, trimming by count and
 * setting a size. Order carries the meaning throughout: the same announcements in another order
 * can leave another source, checksum or level of trust, so each case starts from an empty store.
 */
#include "segment/segment_contexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Both are 32 lowercase hex characters, a form the store takes from a peer. The table shows "XYZ"
// and the uppercase spelling of kA refused, so a replacement value must keep this form.
constexpr const char* kA = "0123456789abcdef0123456789abcdef";
constexpr const char* kB = "fedcba9876543210fedcba9876543210";

// Host and Peer go through Add, the V2 pair through AddV2, and the two pre-announcements through
// AddPreHave, which differ only in the flag that says whether it came directly.
enum class Op { Host, Peer, HostV2, PeerV2, PreHave, RelayedPreHave };

// One call on the store. A host step that leaves size at 0 and checksum empty announces a segment
// whose content is not known yet; in a peer step size 0 makes the announcement unusable.
// Pre-announcement steps use only the time and the expected return value.
struct Step {
  Op op;
  int64_t time;
  uint32_t size = 0;
  const char* checksum = "";
  bool expected = true;
};

// The state of the stored context after the last step. host_added defaults to 1, so a case in
// which only peers announce has to give 0 itself.
struct Expect {
  bool stored = true;
  SegmentSource source = SegmentSource::Local;
  int64_t created_time = 0;
  const char* checksum = "";
  uint32_t size = 0;
  uint8_t host_added = 1;
};

// Whom the stored checksum is believed from, whether the segment is disputed, and the
// peers named liars on the way (peer steps announce as "p<step>").
struct Trusting {
  // None goes with an empty checksum, Peer with one a peer filled in, and Trusted with one the
  // host gave. Trust and dispute are separate: a settled dispute ends as Trusted with disputed
  // still true.
  Trust checksum_trust = Trust::None;
  bool disputed = false;
  std::vector<std::string> liars = {};
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  Expect stored;
  // The record handed to the last Add/AddV2 step, as the store left it.
  std::optional<SegmentSource> last_source = std::nullopt;
  const char* last_checksum = nullptr;  // not checked when null
  std::optional<Trusting> trusting = std::nullopt;  // not checked when absent
};

// Builds the record a step announces. Name and origin are the same for host and peer, so the table
// says nothing about location; OnlyTheHostSaysWhereASegmentLives does that.
std::shared_ptr<SegmentContext> Make(const Step& step, uint32_t index, size_t step_number) {
  bool host = step.op == Op::Host || step.op == Op::HostV2;
  auto context = std::make_shared<SegmentContext>(index, step.size, 2000000, false, step.time,
                                                  host ? SegmentSource::Local : SegmentSource::Peer, host ? 1 : 0,
                                                  "seg", step.checksum, "origin/seg.ts");
  // The claim ties a peer's name to the checksum and size it announced, and is the only place the
  // name enters. The step number counts from 0, so a liar "p1" is the second step of its case.
  if (!host) context->AddClaim("p" + std::to_string(step_number), step.checksum, step.size);
  return context;
}

// Add returning false does not mean that nothing changed. When p0 announces kA and p1 then kB, the
// second call returns false but empties the checksum and marks the dispute. A host record with kA
// then also returns false, yet restores kA as Trusted, sets host_added to 1 and names p1. Source
// and created_time stay those of the first record, Peer and 100. A size the host gave is firm too:
// after 2000, a peer's 1000 is refused, and a later 2000 fills in the checksum.
const Case kCases[] = {
    {"a direct PHAVE before the host makes it PreHaveDirect",
     {{Op::PreHave, 100}, {Op::Host, 101}},
     {true, SegmentSource::PreHaveDirect, 101},
     SegmentSource::PreHaveDirect},
    {"a relayed PHAVE before the host makes it Peer",
     {{Op::RelayedPreHave, 100}, {Op::Host, 101}},
     {true, SegmentSource::Peer, 101},
     SegmentSource::Peer},
    {"a host time before the PHAVE stays Local",
     {{Op::PreHave, 100}, {Op::Host, 99}},
     {true, SegmentSource::Local, 99},
     SegmentSource::Local},
    {"a PHAVE moves a stored context's time back; an equal one changes nothing",
     {{Op::Host, 100}, {Op::PreHave, 50}, {Op::RelayedPreHave, 50, 0, "", false}},
     {true, SegmentSource::PreHaveDirect, 50}},
    {"the host adds twice: the second record comes back as Peer",
     {{Op::Host, 100}, {Op::Host, 200, 0, "", false}},
     {true, SegmentSource::Local, 100},
     SegmentSource::Peer},
    {"a HAVE fills in checksum and size of a host context",
     {{Op::Host, 100}, {Op::Peer, 150, 1000, kA}},
     {true, SegmentSource::Local, 100, kA, 1000}},
    {"a HAVE of size 0 is refused before it changes anything, a good one still fills in",
     {{Op::Host, 100}, {Op::Peer, 150, 0, kA, false}, {Op::Peer, 160, 1000, kA}},
     {true, SegmentSource::Local, 100, kA, 1000}},
    {"a HAVE whose checksum can never match is refused",
     {{Op::Host, 100},
      {Op::Peer, 150, 1000, "XYZ", false},
      {Op::Peer, 150, 1000, "0123456789ABCDEF0123456789ABCDEF", false},
      {Op::Peer, 160, 1000, kB}},
     {true, SegmentSource::Local, 100, kB, 1000}},
    {"an unusable first HAVE stores nothing; the next one does",
     {{Op::Peer, 150, 0, kA, false}, {Op::Peer, 160, 1000, kA}},
     {true, SegmentSource::Peer, 160, kA, 1000, 0}},
    {"a peer does not replace the size the host gave",
     {{Op::Host, 100, 2000}, {Op::Peer, 150, 1000, kA, false}, {Op::Peer, 160, 2000, kA}},
     {true, SegmentSource::Local, 100, kA, 2000}},
    {"the host's own checksum takes the place of a peer's, and names it",
     {{Op::Peer, 100, 1000, kA}, {Op::Host, 200, 1200, kB, false}},
     {true, SegmentSource::Peer, 100, kB, 1200, 1},
     std::nullopt,
     nullptr,
     Trusting{Trust::Trusted, false, {"p0"}}},
    // Two peers, two checksums: neither is kept, and the origin's bytes will decide.
    {"a later HAVE with another checksum disputes the segment",
     {{Op::Peer, 100, 1000, kA}, {Op::Peer, 150, 1000, kB, false}},
     {true, SegmentSource::Peer, 100, "", 1000, 0},
     std::nullopt,
     nullptr,
     Trusting{Trust::None, true}},
    {"a later HAVE with another size disputes it too",
     {{Op::Peer, 100, 1000, kA}, {Op::Peer, 150, 1200, kA, false}},
     {true, SegmentSource::Peer, 100, "", 1000, 0},
     std::nullopt,
     nullptr,
     Trusting{Trust::None, true}},
    {"a HAVE that agrees leaves the peers' checksum as it was",
     {{Op::Peer, 100, 1000, kA}, {Op::Peer, 150, 1000, kA, false}},
     {true, SegmentSource::Peer, 100, kA, 1000, 0},
     std::nullopt,
     nullptr,
     Trusting{Trust::Peer, false}},
    {"after a dispute a HAVE fills in nothing",
     {{Op::Peer, 100, 1000, kA}, {Op::Peer, 150, 1000, kB, false}, {Op::Peer, 160, 1000, kA, false}},
     {true, SegmentSource::Peer, 100, "", 1000, 0},
     std::nullopt,
     nullptr,
     Trusting{Trust::None, true}},
    {"the host settles a dispute and names the peer that disagreed",
     {{Op::Peer, 100, 1000, kA}, {Op::Peer, 150, 1000, kB, false}, {Op::Host, 200, 1000, kA, false}},
     {true, SegmentSource::Peer, 100, kA, 1000, 1},
     std::nullopt,
     nullptr,
     Trusting{Trust::Trusted, true, {"p1"}}},
    {"a HAVE against the host's checksum changes nothing and names its peer",
     {{Op::Host, 100, 1000, kA}, {Op::Peer, 150, 1000, kB, false}, {Op::Peer, 160, 1000, kA, false}},
     {true, SegmentSource::Local, 100, kA, 1000},
     std::nullopt,
     nullptr,
     Trusting{Trust::Trusted, false, {"p1"}}},
    {"a HAVE with another size than the host's names its peer",
     {{Op::Host, 100, 2000}, {Op::Peer, 150, 1000, kA, false}},
     {true, SegmentSource::Local, 100, "", 2000},
     std::nullopt,
     nullptr,
     Trusting{Trust::None, false, {"p1"}}},
    {"a HAVE filling in the host's context is believed from the peer only",
     {{Op::Host, 100}, {Op::Peer, 150, 1000, kA}},
     {true, SegmentSource::Local, 100, kA, 1000},
     std::nullopt,
     nullptr,
     Trusting{Trust::Peer, false}},
    {"AddV2: HAVE first answers false, the host then gets the stored values",
     {{Op::PeerV2, 100, 1000, kA, false}, {Op::HostV2, 200, 0, "", true}},
     {true, SegmentSource::Peer, 100, kA, 1000, 1},
     SegmentSource::Peer,
     kA},
    {"AddV2: a HAVE for a host context answers true",
     {{Op::HostV2, 100}, {Op::PeerV2, 150, 1000, kA}},
     {true, SegmentSource::Local, 100, kA, 1000}},
    {"AddV2: a bad HAVE for a host context changes nothing",
     {{Op::HostV2, 100}, {Op::PeerV2, 150, 0, kA, false}, {Op::PeerV2, 160, 1000, kA}},
     {true, SegmentSource::Local, 100, kA, 1000}},
    {"AddV2: the host asks after a HAVE without checksum, a later HAVE makes it work",
     {{Op::PeerV2, 100, 0, "", false}, {Op::HostV2, 200, 0, "", false}, {Op::PeerV2, 300, 1000, kA}},
     {true, SegmentSource::Peer, 100, kA, 1000, 1}},
};

// Runs the table. The trace puts the case name into a failure message, as the step number alone
// would not tell the cases apart.
TEST(SegmentContextsTest, RulesFromTable) {
  constexpr uint32_t kIndex = 7;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SegmentContexts store("channel");
    // Kept after the call because Add and AddV2 also write into the record they are handed. A
    // second host record is made as Local and comes back as Peer, while the stored context stays
    // Local.
    std::shared_ptr<SegmentContext> last;
    ContextVerdict verdict;
    // Gathers the names over all steps of a case, in step order. The final comparison is of whole
    // vectors, so a peer named twice or in another order fails the case.
    std::vector<std::string> liars;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      bool result = false;
      switch (step.op) {
        case Op::PreHave:
        case Op::RelayedPreHave:
          // The flag is true only for a direct pre-announcement. That is what later makes a host
          // context PreHaveDirect instead of Peer, provided the pre-announcement's time is before
          // the host's.
          result = store.AddPreHave(kIndex, step.time, step.op == Op::PreHave);
          break;
        case Op::Host:
        case Op::Peer:
          last = Make(step, kIndex, i);
          // Starts each step with an empty verdict, so names from an earlier step cannot be
          // appended to liars a second time, whether or not the store clears what it is given.
          verdict = {};
          result = store.Add(last, &verdict);
          liars.insert(liars.end(), verdict.liars.begin(), verdict.liars.end());
          break;
        case Op::HostV2:
        case Op::PeerV2:
          last = Make(step, kIndex, i);
          verdict = {};
          result = store.AddV2(last, &verdict);
          liars.insert(liars.end(), verdict.liars.begin(), verdict.liars.end());
          break;
      }
      EXPECT_EQ(result, step.expected) << "step " << i;
    }
    auto stored = store.Get(kIndex);
    // ASSERT leaves the whole test on a mismatch, so later cases do not run; the EXPECT checks
    // around it let the loop go on.
    ASSERT_EQ(stored != nullptr, c.stored.stored);
    if (!stored) continue;
    EXPECT_EQ(stored->source.load(), c.stored.source);
    EXPECT_EQ(stored->created_time.load(), c.stored.created_time);
    EXPECT_EQ(stored->checksum(), c.stored.checksum);
    EXPECT_EQ(stored->size.load(), c.stored.size);
    EXPECT_EQ(stored->host_added.load(), c.stored.host_added);
    if (c.trusting) {
      EXPECT_EQ(stored->checksum_trust(), c.trusting->checksum_trust);
      EXPECT_EQ(stored->disputed.load(), c.trusting->disputed);
      EXPECT_EQ(liars, c.trusting->liars);
    }
    // Stays null in a case made of pre-announcements alone, as those hand no record to the store.
    if (last) {
      // Shows what the caller reads back. In the AddV2 case the host hands in an empty checksum
      // after a peer's kA, and its own record then carries kA and the source Peer.
      if (c.last_source) {
        EXPECT_EQ(last->source.load(), *c.last_source);
      }
      if (c.last_checksum != nullptr) {
        EXPECT_EQ(last->checksum(), c.last_checksum);
      }
    }
  }
}

// A peer's announcement names a segment, not where it lives: the origin is asked only at
// the location the host gives, whichever came first, and the host's word tells the
// channel that a segment waiting for the origin can now be fetched.
TEST(SegmentContextsTest, OnlyTheHostSaysWhereASegmentLives) {
  // The location rule has to hold on both ways in, so the same sequence runs once through Add and
  // once through AddV2.
  for (bool add_v2 : {false, true}) {
    SCOPED_TRACE(add_v2 ? "AddV2" : "Add");
    SegmentContexts store("channel");
    // Takes the pointer by value and moves that copy into the store, so the caller's own pointer
    // stays valid after the call.
    auto add = [&](std::shared_ptr<SegmentContext> context, ContextVerdict& verdict) {
      return add_v2 ? store.AddV2(std::move(context), &verdict) : store.Add(std::move(context), &verdict);
    };
    // The peer gives seg3.ts for index 7 where the host will give seg7.ts. With equal names, a
    // location wrongly taken from the peer would go unnoticed.
    auto peer = std::make_shared<SegmentContext>(7, 1000, 2000000, false, 100, SegmentSource::Peer, 0, "seg3.ts", kA,
                                                 "https://origin.test/seg3.ts");
    peer->AddClaim("p1", kA, 1000);
    ContextVerdict verdict;
    add(peer, verdict);
    // Fetched before the host announces and used to the end. The later checks through this same
    // pointer show that the host's location goes into the existing context and not into a new one.
    auto stored = store.Get(7);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->located());
    EXPECT_EQ(stored->origin(), "");
    auto host = std::make_shared<SegmentContext>(7, 0, 2000000, false, 200, SegmentSource::Local, 1, "seg7.ts", "",
                                                 "https://origin.test/seg7.ts");
    verdict = {};
    add(host, verdict);
    EXPECT_TRUE(verdict.located);
    EXPECT_TRUE(stored->located());
    EXPECT_EQ(stored->origin(), "https://origin.test/seg7.ts");
    EXPECT_EQ(stored->name(), "seg7.ts");
    // The host gave size 0 and no checksum, so nothing it said contradicts the peer's claim.
    EXPECT_TRUE(verdict.liars.empty());
    // A peer that comes later moves it nowhere.
    auto later = std::make_shared<SegmentContext>(7, 1000, 2000000, false, 300, SegmentSource::Peer, 0, "x.ts", kA,
                                                  "https://origin.test/x.ts");
    later->AddClaim("p2", kA, 1000);
    // Without the reset, located could still be true from the host's step and the check below
    // would prove nothing.
    verdict = {};
    add(later, verdict);
    EXPECT_FALSE(verdict.located);
    EXPECT_EQ(stored->origin(), "https://origin.test/seg7.ts");
  }
}

// A checksum that only a spot check backs is no proof against a peer that disagrees: the
// segment becomes disputed (the origin's whole copy will say), nobody is named, and the
// checksum it went out with stays until then.
TEST(SegmentContextsTest, ClaimAgainstASpotCheckDisputesWithoutBlame) {
  // The steps build up the trust level: the host leaves the checksum open, p1 fills in kA, and the
  // check then confirms it. Only after that does p2 claim kB.
  SegmentContexts store("channel");
  auto host = std::make_shared<SegmentContext>(7, 0, 2000000, false, 100, SegmentSource::Local, 1, "seg7.ts", "",
                                               "https://origin.test/seg7.ts");
  store.Add(host);
  auto first = std::make_shared<SegmentContext>(7, 1000, 2000000, false, 200, SegmentSource::Peer, 0, "seg7.ts", kA,
                                                "");
  first->AddClaim("p1", kA, 1000);
  store.Add(first);
  auto stored = store.Get(7);
  // Raises kA from a peer's word to Checked. Without this step p2's claim would be one peer
  // against another, and the table shows that such a dispute empties the checksum instead of
  // keeping it.
  stored->SetChecked(kA, 1000);
  auto other = std::make_shared<SegmentContext>(7, 1000, 2000000, false, 300, SegmentSource::Peer, 0, "seg7.ts", kB,
                                                "");
  other->AddClaim("p2", kB, 1000);
  ContextVerdict verdict;
  store.Add(other, &verdict);
  EXPECT_TRUE(verdict.liars.empty());
  EXPECT_TRUE(verdict.disputed);
  EXPECT_TRUE(stored->disputed.load());
  EXPECT_EQ(stored->checksum(), kA);
  EXPECT_EQ(stored->checksum_trust(), Trust::Checked);
  // The disagreeing claim is stored with its peer's name although the verdict blames nobody, so
  // the peer can still be found by checksum once the dispute is settled.
  EXPECT_EQ(stored->ClaimantsOf(kB), std::vector<std::string>{"p2"});
}

// An earlier time replaces the record together with its direct flag: 10 relayed becomes 5 direct.
// The third call has the equal time 5, so it returns false and cannot turn direct back to relayed.
// A pre-announcement alone creates no context.
TEST(SegmentContextsTest, PreHaveRecordKeepsTheEarliestTime) {
  SegmentContexts store("channel");
  EXPECT_TRUE(store.AddPreHave(9, 10, false));
  EXPECT_TRUE(store.AddPreHave(9, 5, true));
  EXPECT_FALSE(store.AddPreHave(9, 5, false));
  int64_t time = 0;
  bool direct = false;
  ASSERT_TRUE(store.GetPreHave(9, time, direct));
  EXPECT_EQ(time, 5);
  EXPECT_TRUE(direct);
  EXPECT_EQ(store.Get(9), nullptr);
}

// The least a host can announce: no size, checksum, name or origin. It serves the tests in which
// only the index matters.
std::shared_ptr<SegmentContext> HostContext(uint32_t index) {
  return std::make_shared<SegmentContext>(index, 0, 0, false, 1, SegmentSource::Local, 1, "", "", "");
}

// With 5 and 8 stored, erasing before 10 removes nothing, since no context reaches 10. Once 10 is
// stored, 5 and 8 go and 10 itself stays, as the bound is exclusive.
TEST(SegmentContextsTest, EraseBeforeNeedsAContextAtOrAboveTheIndex) {
  struct EraseCase {
    std::vector<uint32_t> stored;
    uint32_t erase_before;
    std::vector<uint32_t> left;
  };
  const EraseCase cases[] = {
      {{5, 8, 12}, 10, {12}},
      {{5, 8}, 10, {5, 8}},
      {{5, 8, 10}, 10, {10}},
      {{}, 3, {}},
  };
  for (const EraseCase& c : cases) {
    SegmentContexts store("channel");
    for (uint32_t index : c.stored) store.Add(HostContext(index));
    store.EraseBefore(c.erase_before);
    std::vector<uint32_t> left;
    for (uint32_t index : c.stored) {
      if (store.Get(index)) left.push_back(index);
    }
    EXPECT_EQ(left, c.left) << "erase before " << c.erase_before;
  }
}

TEST(SegmentContextsTest, CountTrimDropsOneOfEachPerCompletion) {
  SegmentContexts store("channel");
  for (uint32_t index = 1; index <= 4; ++index) store.Add(HostContext(index));
  // Pre-announcements get indexes apart from the contexts, so the two counts below move
  // independently; size() counts contexts only.
  for (uint32_t index = 11; index <= 14; ++index) store.AddPreHave(index, 1, true);

  store.TrimToCount(3, 2);  // 3 is above the completed index: nothing yet
  EXPECT_EQ(store.size(), 4u);
  // A count of 0 trims nothing, even with a completed index far above the stored ones.
  store.TrimToCount(0, 20);
  EXPECT_EQ(store.size(), 4u);
  // Four contexts exceed the count of 3, so the smallest, 1, goes. One pre-announcement goes in
  // the same call, although 11 to 14 all lie above the completed index 4. The next call finds
  // three of each and removes nothing.
  store.TrimToCount(3, 4);
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.pre_have_count(), 3u);
  EXPECT_EQ(store.Get(1), nullptr);
  store.TrimToCount(3, 5);
  EXPECT_EQ(store.size(), 3u);
}

// Segments complete out of order (the seek's urgent ones, a peer's later ones first): the
// trim must not take the context of one the player still waits for, or the origin's answer
// for it finds no context and is dropped. Behind the player and the count it goes.
TEST(SegmentContextsTest, CountTrimKeepsTheContextOfASegmentStillOnItsWay) {
  // completed lists the finished segments, and completed_index is the one whose completion starts
  // the trim. playback_from is where the player stands; without it the smallest context goes,
  // complete or not.
  struct TrimCase {
    std::vector<uint32_t> stored;
    std::vector<uint32_t> completed;
    uint32_t completed_index;
    std::optional<uint32_t> playback_from;
    uint32_t erased;  // 0: none
  };
  // In the first row seven contexts exceed the count of 5. Segment 2 is neither complete nor
  // before the player at 2, so the trim passes over it and takes 3, the smallest complete one. In
  // the fourth row 1 is not complete either, but lies before the player and goes. Even with eight
  // stored, one call removes a single context.
  const TrimCase cases[] = {
      {{2, 3, 4, 5, 6, 7, 8}, {3, 4, 5}, 5, 2, 3},                 // 2 still on its way
      {{2, 3, 4, 5, 6, 7, 8}, {2, 3, 4, 5}, 5, 2, 2},              // the smallest, complete
      {{1, 2, 3, 4, 5, 6, 7, 8}, {2, 3, 4, 5, 6, 7}, 7, 1, 2},     // the start, answered last
      {{1, 2, 3, 4, 5, 6, 7, 8}, {3, 4, 5, 6, 7, 8}, 8, 2, 1},     // 1 is before the player
      {{5, 6, 7, 8, 9, 10, 11, 12}, {12}, 12, std::nullopt, 5},    // the count rule's own case
      {{5, 6, 7, 8, 9, 10, 11, 12}, {12}, 12, 5, 12},              // ... the player waits for 5
      {{2, 3, 4, 5, 6}, {2, 3, 4, 5, 6}, 6, 2, 0},                 // not more than the count
      {{2, 3, 4, 5, 6, 7}, {}, 7, 2, 0},                           // nothing complete or behind
  };
  for (const TrimCase& c : cases) {
    SegmentContexts store("channel");
    for (uint32_t index : c.stored) store.Add(HostContext(index));
    const auto completed = [&](uint32_t index) {
      return std::find(c.completed.begin(), c.completed.end(), index) != c.completed.end();
    };
    store.TrimToCount(5, c.completed_index, completed, c.playback_from);
    // Collects whatever is missing and not just the expected index, so a trim that takes a second
    // context fails too.
    std::vector<uint32_t> gone;
    for (uint32_t index : c.stored)
      if (!store.Get(index)) gone.push_back(index);
    EXPECT_EQ(gone, c.erased == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{c.erased})
        << "completed index " << c.completed_index;
  }
}

// Size 100 and kA make this a usable announcement. With size 0 the store would refuse it for that
// reason, and the test below could not tell whether the index was the cause.
std::shared_ptr<SegmentContext> PeerContext(uint32_t index) {
  return std::make_shared<SegmentContext>(index, 100, 0, false, 1, SegmentSource::Peer, 0, "", kA, "");
}

// What a seek or the count trim let go stays gone for peers: a late announcement makes
// no context again (the host already gave its location and never gives it again), while
// the host's own announcement, a segment ahead and one a seek back wants again are taken.
TEST(SegmentContextsTest, PeersCannotBringBackWhatASeekOrTheTrimLetGo) {
  // Seek stands for EraseBefore, Trim for the plain count trim, and TrimCompleted for the trim
  // that also gets the completed segments and a player position.
  enum class Let { Seek, Trim, TrimCompleted };
  struct PastCase {
    const char* name;
    std::vector<uint32_t> stored;
    std::vector<std::pair<Let, uint32_t>> steps;  // seek to / trim with completed index
    std::vector<uint32_t> completed;
    uint32_t announced;
    bool by_host;
    bool taken;
  };
  // The bound is remembered even where nothing is erased: with 5 and 6 stored, a seek to 9 still
  // keeps a peer's 7 out. A later seek to 3 lowers it again, so 5 is taken. A trim moves it past
  // the dropped context only if that was the smallest: dropping 3 while 2 is stored leaves even 1
  // open to peers.
  const PastCase cases[] = {
      {"sought past", {5, 6, 7, 8}, {{Let::Seek, 7}}, {}, 5, false, false},
      {"sought past, by the host", {5, 6, 7, 8}, {{Let::Seek, 7}}, {}, 5, true, true},
      {"sought past, ahead", {5, 6, 7, 8}, {{Let::Seek, 7}}, {}, 9, false, true},
      {"sought past, never stored", {5, 6}, {{Let::Seek, 9}}, {}, 7, false, false},
      {"sought back", {5, 6, 7, 8}, {{Let::Seek, 7}, {Let::Seek, 3}}, {}, 5, false, true},
      {"trimmed", {1, 2, 3, 4, 5, 6, 7}, {{Let::Trim, 7}}, {}, 1, false, false},
      {"trimmed, below it", {2, 3, 4, 5, 6, 7}, {{Let::Trim, 7}}, {}, 1, false, false},
      {"trimmed, still stored", {1, 2, 3, 4, 5, 6, 7}, {{Let::Trim, 7}}, {}, 2, false, true},
      // 3 completed out of order while 2 is on its way: segments below 3 are not past.
      {"completed out of order", {2, 3, 4, 5, 6, 7}, {{Let::TrimCompleted, 7}}, {3}, 1, false, true},
      {"completed smallest", {2, 3, 4, 5, 6, 7}, {{Let::TrimCompleted, 7}}, {2}, 2, false, false},
  };
  for (const PastCase& c : cases) {
    SegmentContexts store("channel");
    for (uint32_t index : c.stored) store.Add(HostContext(index));
    const auto completed = [&](uint32_t index) {
      return std::find(c.completed.begin(), c.completed.end(), index) != c.completed.end();
    };
    // Applied in the order given, since a second seek replaces the bound the first one set.
    for (const auto& [let, index] : c.steps) {
      if (let == Let::Seek) store.EraseBefore(index);
      if (let == Let::Trim) store.TrimToCount(5, index);
      if (let == Let::TrimCompleted) store.TrimToCount(5, index, completed, 2);
    }
    store.Add(c.by_host ? HostContext(c.announced) : PeerContext(c.announced));
    // Looks at the store and not at what Add returned, so an index that was never dropped, such as
    // 2 in "trimmed, still stored", counts as taken too.
    EXPECT_EQ(store.Get(c.announced) != nullptr, c.taken) << c.name;
    // Nor is a pre-announcement of it recorded (and relayed).
    if (!c.taken) EXPECT_FALSE(store.AddPreHave(c.announced, 0, true)) << c.name;
  }
}

// The stored context starts with size 0 and takes 4096. For index 4 the call returns false, as
// there is no context to hold the size.
TEST(SegmentContextsTest, SetSizeOnlyForStoredIndexes) {
  SegmentContexts store("channel");
  store.Add(HostContext(3));
  EXPECT_TRUE(store.SetSize(3, 4096));
  EXPECT_EQ(store.Get(3)->size.load(), 4096u);
  EXPECT_FALSE(store.SetSize(4, 1));
}

}  // namespace
}  // namespace vesk

#include "segment/segment_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_pool.h"
#include "segment/piece_map.h"
#include "segment/proven_peers.h"
#include "util/hex.h"

namespace vesk {
namespace {

constexpr uint32_t kWhole = 0xFFFFFFFF;

std::vector<uint8_t> Bytes(uint32_t size, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

std::string Md5(const std::vector<uint8_t>& bytes) {
  return HexDigest("md5", bytes.data(), bytes.size());
}

struct Fixture {
  Fixture(uint32_t size, uint32_t piece_size, std::string checksum, uint32_t budget = 1)
      : pool(&pool_size, nullptr),
        context(std::make_shared<SegmentContext>(3, size, 1000, false, 0, SegmentSource::Local, 1, "s",
                                                 std::move(checksum), "o")),
        builder(context, &pool, budget, {}) {
    uint32_t count = size == 0 ? 0 : (size - 1) / piece_size + 1;
    EXPECT_TRUE(builder.Initialize(count, piece_size, 200));
    EXPECT_TRUE(builder.AllocateIfEmpty());
  }
  uint32_t pool_size = 0;  // heap blocks
  MemoryPool pool;
  std::shared_ptr<SegmentContext> context;
  SegmentBuilder builder;
};

TEST(PieceMapTest, BitsAreMostSignificantFirstWithASpareByte) {
  PieceMap map(8);
  EXPECT_FALSE(map.Complete());
  for (uint32_t p = 0; p < 8; ++p) map.Set(p);
  EXPECT_TRUE(map.Complete());
  map.Set(8);  // beyond the count: ignored
  EXPECT_FALSE(map.Has(8));
  PieceMap three(3);
  three.Set(0);
  three.Set(2);
  EXPECT_FALSE(three.Complete());
  three.Set(1);
  EXPECT_TRUE(three.Complete());
}

// Which pieces are written (1) and what GetMissingRanges then answers.
TEST(SegmentBuilderTest, MissingRangesFromTable) {
  struct Case {
    const char* written;  // one character per piece
    uint32_t size;
    RangePairs expected;
  };
  const Case cases[] = {
      {"01100", 450, {{0, 99}, {300, 449}}},
      {"10110", 450, {{100, 199}, {400, 449}}},
      {"11100", 450, {{300, 449}}},
      {"01001", 450, {{0, 99}, {200, 399}}},
      {"00000", 450, {{0, kWhole}}},
      {"11110", 450, {{400, 449}}},
      {"0111", 400, {{0, 99}}},
      {"1110", 400, {{300, 399}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Fixture f(c.size, 100, "");
    std::vector<uint8_t> bytes = Bytes(c.size);
    std::string written = c.written;
    for (uint32_t p = 0; p < written.size(); ++p) {
      if (written[p] != '1') continue;
      uint32_t length = std::min<uint32_t>(100, c.size - p * 100);
      EXPECT_TRUE(f.builder.AddPiece(p, bytes.data() + p * 100, length).accepted);
    }
    EXPECT_EQ(f.builder.MissingRanges(), c.expected);
  }
}

TEST(SegmentBuilderTest, MissingRangesByState) {
  std::vector<uint8_t> bytes = Bytes(250);
  {
    Fixture f(250, 100, Md5(bytes));
    for (uint32_t p = 0; p < 3; ++p) f.builder.AddPiece(p, bytes.data() + p * 100, p == 2 ? 50 : 100);
    EXPECT_EQ(f.builder.state(), BuilderState::Completed);
    EXPECT_TRUE(f.builder.MissingRanges().empty());
  }
  {
    Fixture f(250, 100, Md5(Bytes(250, 9)));
    for (uint32_t p = 0; p < 3; ++p) f.builder.AddPiece(p, bytes.data() + p * 100, p == 2 ? 50 : 100);
    EXPECT_EQ(f.builder.state(), BuilderState::Failed);
    EXPECT_EQ(f.builder.MissingRanges(), (RangePairs{{0, kWhole}}));
  }
  {
    uint32_t no_pool = 0;
    MemoryPool pool(&no_pool, nullptr);
    auto context = std::make_shared<SegmentContext>(1, 250, 0, false, 0, SegmentSource::Local, 1, "", "", "");
    SegmentBuilder uninitialised(context, &pool, 1, {});
    EXPECT_EQ(uninitialised.MissingRanges(), (RangePairs{{0, kWhole}}));
  }
}

// Nothing from outside may write past the buffer or count as a piece it is not.
TEST(SegmentBuilderTest, RefusesPiecesAndRangesOutsideTheSegment) {
  std::vector<uint8_t> bytes = Bytes(250);
  std::vector<uint8_t> big(1000, 0xEE);
  Fixture f(250, 100, Md5(bytes));
  struct Refusal {
    const char* name;
    std::function<BuildResult()> write;
  };
  const Refusal refusals[] = {
      {"piece beyond the count", [&] { return f.builder.AddPiece(3, big.data(), 100); }},
      {"huge piece number", [&] { return f.builder.AddPiece(0xFFFFFFFF, big.data(), 100); }},
      {"last piece too long", [&] { return f.builder.AddPiece(2, big.data(), 100); }},
      {"piece too short", [&] { return f.builder.AddPiece(0, big.data(), 99); }},
      {"range past the end", [&] { return f.builder.AddRanges(big.data(), 1000, {{200, 250}}); }},
      {"range reversed", [&] { return f.builder.AddRanges(big.data(), 1000, {{20, 10}}); }},
      {"ranges longer than the data", [&] { return f.builder.AddRanges(big.data(), 10, {{0, 9}, {20, 29}}); }},
      {"no ranges", [&] { return f.builder.AddRanges(big.data(), 10, {}); }},
      {"whole data too long", [&] { return f.builder.AddData(big.data(), 251); }},
      {"whole data too short", [&] { return f.builder.AddData(big.data(), 249); }},
  };
  for (const Refusal& r : refusals) {
    BuildResult result = r.write();
    EXPECT_FALSE(result.accepted) << r.name;
    EXPECT_FALSE(result.finished) << r.name;
  }
  EXPECT_EQ(f.builder.MissingRanges(), (RangePairs{{0, kWhole}}));
  // The buffer is still usable: the real bytes complete it.
  for (uint32_t p = 0; p < 3; ++p) f.builder.AddPiece(p, bytes.data() + p * 100, p == 2 ? 50 : 100);
  EXPECT_EQ(f.builder.state(), BuilderState::Completed);
}

// Ranged origin data marks only the pieces it covers, so the peer pieces already written
// stay and the segment completes when the rest arrives.
TEST(SegmentBuilderTest, RangesMarkOnlyWhatTheyCover) {
  std::vector<uint8_t> bytes = Bytes(450);
  Fixture f(450, 100, Md5(bytes));
  ASSERT_TRUE(f.builder.AddPiece(1, bytes.data() + 100, 100).accepted);
  // Piece 0 arrives in two ranges that meet inside it, and half of piece 3.
  std::vector<uint8_t> data;
  data.insert(data.end(), bytes.begin(), bytes.begin() + 40);
  data.insert(data.end(), bytes.begin() + 40, bytes.begin() + 100);
  data.insert(data.end(), bytes.begin() + 300, bytes.begin() + 350);
  BuildResult result =
      f.builder.AddRanges(data.data(), static_cast<uint32_t>(data.size()), {{0, 39}, {40, 99}, {300, 349}});
  EXPECT_TRUE(result.accepted);
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(f.builder.MissingRanges(), (RangePairs{{200, 449}}));

  std::vector<uint8_t> rest(bytes.begin() + 200, bytes.end());
  result = f.builder.AddRanges(rest.data(), static_cast<uint32_t>(rest.size()), {{200, 449}});
  EXPECT_TRUE(result.completed);
  ASSERT_TRUE(result.segment);
  EXPECT_EQ(0, std::memcmp(result.segment->data, bytes.data(), bytes.size()));
}

TEST(SegmentBuilderTest, EmptyChecksumTakesTheComputedDigest) {
  std::vector<uint8_t> bytes = Bytes(100);
  Fixture f(100, 100, "");
  BuildResult result = f.builder.AddData(bytes.data(), 100);
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(f.context->checksum(), Md5(bytes));
  // A completed builder refuses further writes.
  BuildResult again = f.builder.AddPiece(0, bytes.data(), 100);
  EXPECT_FALSE(again.accepted);
  EXPECT_TRUE(again.completed);
}

TEST(SegmentBuilderTest, UppercaseChecksumNeverMatches) {
  std::vector<uint8_t> bytes = Bytes(100);
  std::string upper = Md5(bytes);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  Fixture f(100, 100, upper);
  BuildResult result = f.builder.AddData(bytes.data(), 100);
  EXPECT_TRUE(result.finished);
  EXPECT_FALSE(result.completed);
}

TEST(SegmentBuilderTest, ReinitialiseBudgetRunsOut) {
  std::vector<uint8_t> bytes = Bytes(100);
  std::vector<uint8_t> wrong = Bytes(100, 5);
  Fixture f(100, 100, Md5(bytes), 1);
  EXPECT_TRUE(f.builder.AddData(wrong.data(), 100).finished);
  EXPECT_TRUE(f.builder.Reinitialize());
  EXPECT_EQ(f.builder.state(), BuilderState::Empty);
  EXPECT_TRUE(f.builder.AllocateIfEmpty());
  EXPECT_TRUE(f.builder.AddData(wrong.data(), 100).finished);
  EXPECT_FALSE(f.builder.Reinitialize());
  EXPECT_EQ(f.builder.state(), BuilderState::Failed);
  // Peers' pieces are refused from now on; the origin's whole copy is the way out.
  BuildResult refused = f.builder.AddPiece(0, bytes.data(), 100);
  EXPECT_FALSE(refused.accepted);
  EXPECT_TRUE(refused.finished);
  BuildResult origin = f.builder.AddData(bytes.data(), 100);
  EXPECT_TRUE(origin.completed);
  ASSERT_TRUE(origin.segment);
  EXPECT_EQ(0, std::memcmp(origin.segment->data, bytes.data(), 100));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// The origin's bytes of `ranges`, concatenated as a ranged answer carries them.
std::vector<uint8_t> RangesOf(const std::vector<uint8_t>& bytes, const RangePairs& ranges) {
  std::vector<uint8_t> data;
  for (const auto& [first, last] : ranges) data.insert(data.end(), bytes.begin() + first, bytes.begin() + last + 1);
  return data;
}

uint64_t Covered(const RangePairs& ranges) {
  uint64_t bytes = 0;
  for (const auto& [first, last] : ranges) bytes += uint64_t{last} - first + 1;
  return bytes;
}

// What a spot check fetches: one range in each sixteenth of the segment, an eighth of it
// in all and at least kSpotCheckBytes, all of a small segment; wherever the random
// offsets fall.
TEST(SegmentBuilderTest, SpotCheckRangesSpreadOverTheSegment) {
  struct Case {
    uint32_t size;
    uint64_t covered;
    size_t ranges;
  };
  const Case cases[] = {
      {0, 0, 0}, {1000, 1000, 1}, {4096, 4096, 1}, {20000, 4096, 16}, {150000, 16 * 1171, 16}, {2000000, 250000, 16},
  };
  for (const Case& c : cases) {
    for (bool at_end : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (at_end ? " last offsets" : " first offsets"));
      const RangePairs ranges = SpotCheckRanges(c.size, [at_end](uint64_t n) { return at_end ? n : 0; });
      ASSERT_EQ(ranges.size(), c.ranges);
      EXPECT_EQ(Covered(ranges), c.covered);
      for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_LE(ranges[i].first, ranges[i].second);
        EXPECT_LT(ranges[i].second, c.size);
        if (c.ranges > 1) {
          // Inside its own sixteenth.
          const uint64_t stretch = c.size / kSpotCheckRanges;
          EXPECT_GE(ranges[i].first, i * stretch);
          if (i + 1 < ranges.size()) EXPECT_LT(ranges[i].second, (i + 1) * stretch);
        }
      }
    }
  }
}

// A segment assembled from one peer's pieces against that peer's checksum, then the
// origin's answer to the spot check (or its whole copy): whether the segment goes out,
// whose bytes it carries, how far its checksum is believed and whom the builder names a
// liar.
TEST(SegmentBuilderTest, SpotCheckFromTable) {
  enum class Answer { kRanges, kRangesOtherTotal, kRangesNoTotal, kFewRanges, kWhole };
  struct Case {
    const char* name;
    bool honest;           // the peer's bytes are the origin's
    Answer answer;
    bool passed;           // the peer's bytes went out after the answer
    bool liar;             // the peer was named
    Trust trust;           // of the checksum, when the peer's bytes went out
  };
  const Case cases[] = {
      {"honest bytes, the ranges agree", true, Answer::kRanges, true, false, Trust::Checked},
      {"forged bytes, the ranges differ", false, Answer::kRanges, false, true, Trust::None},
      {"honest bytes under a size the origin does not give", true, Answer::kRangesOtherTotal, false, true, Trust::None},
      {"an answer without a total blames nobody yet", true, Answer::kRangesNoTotal, false, false, Trust::None},
      {"an answer with less than was asked proves nothing", true, Answer::kFewRanges, false, false, Trust::None},
      {"honest bytes, the whole copy agrees", true, Answer::kWhole, true, false, Trust::Trusted},
      {"forged bytes, the whole copy takes their place", false, Answer::kWhole, false, true, Trust::None},
  };
  constexpr uint32_t kSize = 20000;
  constexpr uint32_t kPiece = 1000;
  const std::vector<uint8_t> origin = Bytes(kSize, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> sent = c.honest ? origin : Bytes(kSize, 2);
    uint32_t pool_size = 0;
    MemoryPool pool(&pool_size, nullptr);
    auto context = std::make_shared<SegmentContext>(3, kSize, 1000, false, 0, SegmentSource::Peer, 0, "s", Md5(sent),
                                                    "o");
    context->AddClaim("p1", Md5(sent), kSize);
    SegmentBuilder builder(context, &pool, 1, {});
    ASSERT_TRUE(builder.Initialize(kSize / kPiece, kPiece, 200));
    ASSERT_TRUE(builder.AllocateIfEmpty());
    BuildResult last;
    for (uint32_t p = 0; p < kSize / kPiece; ++p) last = builder.AddPiece(p, sent.data() + p * kPiece, kPiece, "p1");
    // Held back: nothing goes out before the origin's answer.
    EXPECT_FALSE(last.completed);
    EXPECT_FALSE(last.segment);
    ASSERT_TRUE(last.spot_check);
    const RangePairs asked = *last.spot_check;
    EXPECT_EQ(asked.size(), kSpotCheckRanges);
    EXPECT_EQ(Covered(asked), kSpotCheckBytes);
    EXPECT_EQ(builder.state(), BuilderState::Checking);
    EXPECT_EQ(builder.MissingRanges(), asked);
    EXPECT_FALSE(builder.AddPiece(0, sent.data(), kPiece, "p1").accepted);

    BuildResult answered;
    uint32_t origin_size = kSize;
    if (c.answer == Answer::kWhole) {
      answered = builder.AddData(origin.data(), kSize);
    } else {
      const uint64_t total = c.answer == Answer::kRangesOtherTotal ? kSize + 5
                             : c.answer == Answer::kRangesNoTotal  ? 0
                                                                   : kSize;
      if (total != 0) origin_size = static_cast<uint32_t>(total);
      const RangePairs ranges = c.answer == Answer::kFewRanges ? RangePairs(asked.begin(), asked.begin() + 1) : asked;
      const std::vector<uint8_t> data = RangesOf(origin, ranges);
      answered = builder.AddRanges(data.data(), static_cast<uint32_t>(data.size()), ranges, total);
    }
    EXPECT_EQ(answered.liars, c.liar ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
    if (c.answer == Answer::kFewRanges) {
      EXPECT_FALSE(answered.accepted);
      EXPECT_EQ(builder.state(), BuilderState::Checking);
      continue;
    }
    if (c.passed) {
      ASSERT_TRUE(answered.completed);
      ASSERT_TRUE(answered.segment);
      EXPECT_EQ(0, std::memcmp(answered.segment->data, sent.data(), kSize));
      EXPECT_EQ(context->checksum_trust(), c.trust);
      continue;
    }
    if (c.answer != Answer::kWhole) {
      // The bytes are thrown away; the origin's whole copy comes next, at its size.
      EXPECT_FALSE(answered.completed);
      EXPECT_TRUE(answered.origin_copy_needed);
      EXPECT_TRUE(context->disputed.load());
      EXPECT_EQ(context->size.load(), origin_size);
      EXPECT_EQ(builder.MissingRanges(), (RangePairs{{0, 0xFFFFFFFF}}));
      EXPECT_FALSE(builder.AddPiece(0, origin.data(), kPiece, "p1").accepted);
      const std::vector<uint8_t> copy = Bytes(origin_size, 1);
      answered = builder.AddData(copy.data(), origin_size);
      ASSERT_TRUE(answered.completed);
      EXPECT_EQ(answered.segment->size, origin_size);
      EXPECT_EQ(0, std::memcmp(answered.segment->data, copy.data(), origin_size));
      EXPECT_EQ(context->checksum(), Md5(copy));
    } else {
      ASSERT_TRUE(answered.completed);
      EXPECT_EQ(0, std::memcmp(answered.segment->data, origin.data(), kSize));
      EXPECT_EQ(context->checksum(), Md5(origin));
    }
    EXPECT_EQ(context->checksum_trust(), Trust::Trusted);
  }
}

// A peer new to the channel gets its segment compared whole with the origin's copy; once
// its bytes proved good, a spot check suffices. A peer whose bytes proved wrong is never
// proven.
// Segments of 20000 bytes in two pieces, each from one peer, against the checksum it
// announced, with the channel's record of proven peers.
struct PeerSegments {
  static constexpr uint32_t kSize = 20000;
  static constexpr uint32_t kPiece = 10000;

  // Segment `index` from `sent`, of a builder made for it; `located`: the host said
  // where it lives. Every piece but the last when `last` is false.
  BuildResult Assemble(uint32_t index, const std::vector<uint8_t>& sent, const std::string& peer,
                       std::unique_ptr<SegmentBuilder>& builder, bool located = true, bool last = true) {
    auto context = std::make_shared<SegmentContext>(index, kSize, 1000, false, 0, SegmentSource::Peer, 0, "s",
                                                    Md5(sent), "");
    if (located) context->Locate("s", "o");
    context->AddClaim(peer, Md5(sent), kSize);
    builder = std::make_unique<SegmentBuilder>(context, &pool, 1, wex::SteadyClock{}, &proven);
    EXPECT_TRUE(builder->Initialize(2, kPiece, 200));
    EXPECT_TRUE(builder->AllocateIfEmpty());
    BuildResult result = builder->AddPiece(0, sent.data(), kPiece, peer);
    if (!last) return result;
    return Finish(*builder, sent, peer);
  }
  BuildResult Finish(SegmentBuilder& builder, const std::vector<uint8_t>& sent, const std::string& peer) {
    return builder.AddPiece(1, sent.data() + kPiece, kPiece, peer);
  }

  uint32_t pool_size = 0;
  MemoryPool pool{&pool_size, nullptr};
  ProvenPeers proven;
};

TEST(SegmentBuilderTest, PeerNotYetProvenIsComparedWhole) {
  constexpr uint32_t kSize = PeerSegments::kSize;
  const std::vector<uint8_t> origin = Bytes(kSize, 1);
  PeerSegments segments;
  ProvenPeers& proven = segments.proven;
  auto assemble = [&](uint32_t index, const std::vector<uint8_t>& sent, const std::string& peer,
                      std::unique_ptr<SegmentBuilder>& builder) {
    return segments.Assemble(index, sent, peer, builder);
  };
  std::unique_ptr<SegmentBuilder> first;
  BuildResult checked = assemble(1, origin, "p1", first);
  ASSERT_TRUE(checked.spot_check);
  EXPECT_EQ(*checked.spot_check, (RangePairs{{0, 0xFFFFFFFF}}));
  BuildResult passed = first->AddData(origin.data(), kSize);
  EXPECT_TRUE(passed.completed);
  EXPECT_EQ(first->context()->checksum_trust(), Trust::Trusted);
  EXPECT_TRUE(proven.AllProven({"p1"}));

  std::unique_ptr<SegmentBuilder> second;
  checked = assemble(2, origin, "p1", second);
  ASSERT_TRUE(checked.spot_check);
  EXPECT_EQ(checked.spot_check->size(), kSpotCheckRanges);

  // Another peer's forgery fails the whole comparison: named, and never proven. Its
  // next segment, assembled while that comparison runs, waits for the verdict.
  std::unique_ptr<SegmentBuilder> third;
  checked = assemble(3, Bytes(kSize, 2), "p2", third);
  EXPECT_EQ(*checked.spot_check, (RangePairs{{0, 0xFFFFFFFF}}));
  std::unique_ptr<SegmentBuilder> fourth;
  BuildResult waiting = assemble(4, origin, "p2", fourth);
  EXPECT_TRUE(waiting.accepted);
  EXPECT_FALSE(waiting.spot_check);
  EXPECT_EQ(fourth->state(), BuilderState::Checking);
  EXPECT_TRUE(fourth->MissingRanges().empty());
  EXPECT_FALSE(fourth->Replan());
  BuildResult caught = third->AddData(origin.data(), kSize);
  EXPECT_TRUE(caught.completed);
  EXPECT_TRUE(caught.trial_ended);
  EXPECT_EQ(caught.liars, std::vector<std::string>{"p2"});
  proven.Prove({"p2"});
  EXPECT_FALSE(proven.AllProven({"p2"}));
  // The waiting segment is compared whole in its turn.
  EXPECT_EQ(fourth->Replan(), (RangePairs{{0, 0xFFFFFFFF}}));
}

// A segment waits for another segment's whole comparison with the same unproven sender
// only while that comparison can conclude and its own reader can wait: once the origin
// is asked for it, it is compared whole itself; and a segment the host has not located
// (the origin cannot be asked for it) holds no comparison that others wait for.
TEST(SegmentBuilderTest, SegmentWaitsForAnotherSegmentsComparisonOnlyWhileItCan) {
  constexpr uint32_t kSize = PeerSegments::kSize;
  const std::vector<uint8_t> origin = Bytes(kSize, 1);
  const RangePairs whole = {{0, 0xFFFFFFFF}};
  {
    SCOPED_TRACE("the origin is asked for the waiting segment");
    PeerSegments segments;
    std::unique_ptr<SegmentBuilder> trial;
    std::unique_ptr<SegmentBuilder> waiting;
    std::unique_ptr<SegmentBuilder> asked_early;
    EXPECT_EQ(segments.Assemble(1, origin, "p1", trial).spot_check, whole);
    EXPECT_FALSE(segments.Assemble(2, origin, "p1", waiting).spot_check);
    EXPECT_TRUE(waiting->MissingRanges().empty());
    // Asked before its last piece came: it does not wait at all.
    segments.Assemble(3, origin, "p1", asked_early, true, false);
    asked_early->OnOriginRequested();
    EXPECT_EQ(segments.Finish(*asked_early, origin, "p1").spot_check, whole);

    waiting->OnOriginRequested();
    EXPECT_EQ(waiting->MissingRanges(), whole);
    EXPECT_FALSE(waiting->Replan());  // planned already
    BuildResult passed = waiting->AddData(origin.data(), kSize);
    ASSERT_TRUE(passed.completed);
    EXPECT_TRUE(passed.liars.empty());
    EXPECT_TRUE(segments.proven.AllProven({"p1"}));
  }
  {
    SCOPED_TRACE("the first segment is not located");
    PeerSegments segments;
    std::unique_ptr<SegmentBuilder> early;
    std::unique_ptr<SegmentBuilder> located;
    const BuildResult held = segments.Assemble(1, origin, "p1", early, false);
    EXPECT_TRUE(held.accepted);
    EXPECT_FALSE(held.spot_check);
    EXPECT_TRUE(early->MissingRanges().empty());
    EXPECT_FALSE(early->Replan());
    EXPECT_EQ(segments.Assemble(2, origin, "p1", located).spot_check, whole);
    ASSERT_TRUE(located->AddData(origin.data(), kSize).completed);
    // Located now, with its sender proven: a spot check suffices.
    early->context()->Locate("s", "o");
    const std::optional<RangePairs> plan = early->Replan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->size(), kSpotCheckRanges);
  }
}

// A segment that went out on a spot check alone blames nobody who disagrees; the origin's
// whole copy settles the dispute: it names whoever announced other bytes than its own,
// and takes the place of the segment when that was not the origin's.
TEST(SegmentBuilderTest, SpotCheckPassBlamesNobodyAndTheWholeCopySettlesADispute) {
  constexpr uint32_t kSize = 20000;
  constexpr uint32_t kPiece = 10000;
  const std::vector<uint8_t> origin = Bytes(kSize, 1);
  std::vector<uint8_t> forged = origin;
  for (uint32_t i = 5000; i < 5004; ++i) forged[i] ^= 0x5a;
  for (bool went_out_forged : {true, false}) {
    SCOPED_TRACE(went_out_forged ? "the forgery went out" : "the origin's bytes went out");
    const std::vector<uint8_t>& sent = went_out_forged ? forged : origin;
    const std::vector<uint8_t>& other = went_out_forged ? origin : forged;
    uint32_t pool_size = 0;
    MemoryPool pool(&pool_size, nullptr);
    auto context = std::make_shared<SegmentContext>(3, kSize, 1000, false, 0, SegmentSource::Peer, 0, "s", Md5(sent),
                                                    "o");
    context->AddClaim("p1", Md5(sent), kSize);
    SegmentBuilder builder(context, &pool, 1, {});
    ASSERT_TRUE(builder.Initialize(2, kPiece, 200));
    ASSERT_TRUE(builder.AllocateIfEmpty());
    builder.AddPiece(0, sent.data(), kPiece, "p1");
    const BuildResult checking = builder.AddPiece(1, sent.data() + kPiece, kPiece, "p1");
    ASSERT_TRUE(checking.spot_check);
    // The check looked where the two agree (the forged bytes lie elsewhere, or none).
    const std::vector<uint8_t> data = RangesOf(sent, *checking.spot_check);
    BuildResult out = builder.AddRanges(data.data(), static_cast<uint32_t>(data.size()), *checking.spot_check, kSize);
    ASSERT_TRUE(out.completed);
    EXPECT_TRUE(out.liars.empty());
    EXPECT_EQ(context->checksum_trust(), Trust::Checked);

    // Another peer announces the other bytes: a claim against a spot check, not a lie yet.
    context->AddClaim("p2", Md5(other), kSize);
    ASSERT_TRUE(builder.ResetForOrigin());
    EXPECT_TRUE(builder.WaitsForOrigin());
    EXPECT_EQ(builder.MissingRanges(), (RangePairs{{0, 0xFFFFFFFF}}));
    BuildResult settled = builder.AddData(origin.data(), kSize);
    EXPECT_EQ(settled.liars, std::vector<std::string>{went_out_forged ? "p1" : "p2"});
    EXPECT_EQ(context->checksum(), Md5(origin));
    EXPECT_EQ(context->checksum_trust(), Trust::Trusted);
    EXPECT_EQ(settled.corrected, went_out_forged);
    if (went_out_forged) {
      ASSERT_TRUE(settled.segment);
      EXPECT_EQ(0, std::memcmp(settled.segment->data, origin.data(), kSize));
    } else {
      EXPECT_FALSE(settled.segment);
    }
    EXPECT_FALSE(builder.WaitsForOrigin());
  }
}

// Each piece's sender answers for it: a piece already present is not written over, and
// when a segment fails the host's checksum, the good bytes that follow name the sender of
// the pieces that differed, and only that sender.
TEST(SegmentBuilderTest, GoodBytesNameTheSenderOfThePiecesThatFailed) {
  const std::vector<uint8_t> bytes = Bytes(300);
  const std::vector<uint8_t> wrong = Bytes(300, 9);
  Fixture f(300, 100, Md5(bytes), 1);
  ASSERT_TRUE(f.builder.AddPiece(0, bytes.data(), 100, "p1").accepted);
  EXPECT_FALSE(f.builder.AddPiece(0, wrong.data(), 100, "p3").accepted);
  ASSERT_TRUE(f.builder.AddPiece(1, bytes.data() + 100, 100, "p1").accepted);
  BuildResult failed = f.builder.AddPiece(2, wrong.data() + 200, 100, "p2");
  EXPECT_TRUE(failed.finished);
  EXPECT_FALSE(failed.completed);
  EXPECT_TRUE(failed.liars.empty());  // which piece was wrong is not known yet
  ASSERT_TRUE(f.builder.Reinitialize());
  ASSERT_TRUE(f.builder.AllocateIfEmpty());
  BuildResult good;
  for (uint32_t p = 0; p < 3; ++p) good = f.builder.AddPiece(p, bytes.data() + p * 100, 100, "p1");
  ASSERT_TRUE(good.completed);
  EXPECT_EQ(good.liars, std::vector<std::string>{"p2"});
}

// What needs no spot check: peer bytes against the host's checksum, and the origin's
// own bytes, which also overrule a checksum peers announced and name who announced it.
TEST(SegmentBuilderTest, NoSpotCheckForTheHostsChecksumOrTheOriginsBytes) {
  const std::vector<uint8_t> bytes = Bytes(300);
  {
    Fixture f(300, 100, Md5(bytes));
    BuildResult last;
    for (uint32_t p = 0; p < 3; ++p) last = f.builder.AddPiece(p, bytes.data() + p * 100, 100);
    EXPECT_TRUE(last.completed);
    EXPECT_FALSE(last.spot_check);
  }
  {
    uint32_t pool_size = 0;
    MemoryPool pool(&pool_size, nullptr);
    const std::string forged = Md5(Bytes(300, 4));
    auto context = std::make_shared<SegmentContext>(3, 300, 1000, false, 0, SegmentSource::Peer, 0, "s", forged, "o");
    context->AddClaim("p1", forged, 300);
    SegmentBuilder builder(context, &pool, 1, {});
    ASSERT_TRUE(builder.Initialize(3, 100, 200));
    ASSERT_TRUE(builder.AllocateIfEmpty());
    BuildResult result = builder.AddData(bytes.data(), 300);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.liars, std::vector<std::string>{"p1"});
    EXPECT_EQ(context->checksum(), Md5(bytes));
    EXPECT_EQ(context->checksum_trust(), Trust::Trusted);
  }
  {
    // A disputed segment takes no peer piece at all.
    Fixture f(300, 100, "");
    f.context->disputed = true;
    EXPECT_FALSE(f.builder.AddPiece(0, bytes.data(), 100).accepted);
  }
}

}  // namespace
}  // namespace vesk

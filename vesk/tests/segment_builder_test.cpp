#include "segment/segment_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_pool.h"
#include "segment/piece_map.h"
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

// A segment assembled from one peer's pieces against that peer's checksum, then the
// origin's answer to the spot check (or its whole copy): whether the segment goes out,
// whose bytes it carries and whom the builder names a liar.
TEST(SegmentBuilderTest, SpotCheckFromTable) {
  enum class Answer { kRange, kRangeOtherTotal, kRangeNoTotal, kWhole };
  struct Case {
    const char* name;
    bool honest;           // the peer's bytes are the origin's
    Answer answer;
    bool passed;           // the peer's bytes went out after the answer
    bool liar;             // the peer was named
  };
  const Case cases[] = {
      {"honest bytes, the range agrees", true, Answer::kRange, true, false},
      {"forged bytes, the range differs", false, Answer::kRange, false, true},
      {"honest bytes under a size the origin does not give", true, Answer::kRangeOtherTotal, false, true},
      {"an answer without a total blames nobody yet", true, Answer::kRangeNoTotal, false, false},
      {"honest bytes, the whole copy agrees", true, Answer::kWhole, true, false},
      {"forged bytes, the whole copy takes their place", false, Answer::kWhole, false, true},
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
    for (uint32_t p = 0; p < kSize / kPiece; ++p) last = builder.AddPiece(p, sent.data() + p * kPiece, kPiece);
    // Held back: nothing goes out before the origin's answer.
    EXPECT_FALSE(last.completed);
    EXPECT_FALSE(last.segment);
    ASSERT_TRUE(last.spot_check);
    const auto [first, end] = *last.spot_check;
    EXPECT_EQ(end - first + 1, kSpotCheckBytes);
    EXPECT_LT(end, kSize);
    EXPECT_EQ(builder.state(), BuilderState::Checking);
    EXPECT_EQ(builder.MissingRanges(), (RangePairs{{first, end}}));
    EXPECT_FALSE(builder.AddPiece(0, sent.data(), kPiece).accepted);

    BuildResult answered;
    uint32_t origin_size = kSize;
    if (c.answer == Answer::kWhole) {
      answered = builder.AddData(origin.data(), kSize);
    } else {
      const uint64_t total = c.answer == Answer::kRange ? kSize : c.answer == Answer::kRangeOtherTotal ? kSize + 5 : 0;
      if (total != 0) origin_size = static_cast<uint32_t>(total);
      answered = builder.AddRanges(origin.data() + first, kSpotCheckBytes, {{first, end}}, total);
    }
    EXPECT_EQ(answered.liars, c.liar ? std::vector<std::string>{"p1"} : std::vector<std::string>{});
    if (c.passed) {
      ASSERT_TRUE(answered.completed);
      ASSERT_TRUE(answered.segment);
      EXPECT_EQ(0, std::memcmp(answered.segment->data, sent.data(), kSize));
      EXPECT_EQ(context->checksum_trust(), Trust::Trusted);
      continue;
    }
    if (c.answer != Answer::kWhole) {
      // The bytes are thrown away; the origin's whole copy comes next, at its size.
      EXPECT_FALSE(answered.completed);
      EXPECT_TRUE(answered.origin_copy_needed);
      EXPECT_TRUE(context->disputed.load());
      EXPECT_EQ(context->size.load(), origin_size);
      EXPECT_EQ(builder.MissingRanges(), (RangePairs{{0, 0xFFFFFFFF}}));
      EXPECT_FALSE(builder.AddPiece(0, origin.data(), kPiece).accepted);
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

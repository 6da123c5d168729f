/*
 * Feeds a segment generator with contexts, pieces and whole data, and checks which builders it
 * keeps and what it reports to its observer. A context has to come first, because pieces for an
 * index without a builder are refused. Once the bytes are complete and accepted, the observer
 * receives the segment. The fixture's manual clock turns restart delays and idle times into exact
 * steps, while tests that make their own generator pass no clock.
 */
#include "segment/segment_generator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "memory/memory_pool.h"
#include "segment_test_support.h"
#include "testing/process.h"
#include "wex/steady_clock.h"

namespace vesk {
namespace {

using test::HostContext;
using test::Md5Of;
using test::PatternBytes;

class SegmentGeneratorTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the settings, pool, clock and observer handed
  // to the generator exist before it and outlive it.
  SegmentGeneratorTest() : pool(&pool_size, nullptr), generator("ch", &settings, &observer, &pool, clock.clock()) {}

  // Cuts bytes into pieces of the configured size and adds them in order, the last one short:
  // 100000 bytes at 65536 give 65536 and 34464. The optional results show which piece was refused.
  void FeedPieces(uint32_t index, const std::vector<uint8_t>& bytes, std::vector<bool>* results = nullptr) {
    uint32_t piece_size = settings.piece_default_size;
    for (uint32_t p = 0; p * piece_size < bytes.size(); ++p) {
      uint32_t length = std::min<uint32_t>(piece_size, static_cast<uint32_t>(bytes.size()) - p * piece_size);
      bool ok = generator.AddPiece(index, p, bytes.data() + p * piece_size, length);
      if (results != nullptr) results->push_back(ok);
    }
  }

  test::LiveConfig live;
  SegmentGeneratorSettings& settings = live.config.segment_generator;
  uint32_t pool_size = 0;
  MemoryPool pool;
  wex::ManualSteadyClock clock;
  test::RecordingGeneratorObserver observer;
  SegmentGenerator generator;
};

TEST_F(SegmentGeneratorTest, PieceCountFollowsTheSize) {
  struct Case {
    uint32_t size;
    RangePairs after_first_piece;
  };
  // These sizes need one, two and three pieces. After piece 0 the rest comes back as one inclusive
  // range, so 65537 bytes lack 65536 to 65536, and 150000 bytes lack 65536 to 149999 although that
  // spans two pieces.
  const Case cases[] = {{65536, {}}, {65537, {{65536, 65536}}}, {150000, {{65536, 149999}}}};
  uint32_t index = 1;
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = PatternBytes(c.size);
    generator.AddContext(HostContext(index, c.size, Md5Of(bytes)));
    ASSERT_EQ(observer.initialized.back(), std::make_pair(index, 65536u));
    // Before the first piece the answer is an open range up to the 32-bit maximum, not one cut to
    // the segment's size.
    EXPECT_EQ(generator.GetMissingRanges(index), (RangePairs{{0, 0xFFFFFFFF}}));
    EXPECT_TRUE(generator.AddPiece(index, 0, bytes.data(), 65536));
    EXPECT_EQ(generator.GetMissingRanges(index), c.after_first_piece) << c.size;
    ++index;
  }
  EXPECT_EQ(observer.completed_count(), 1u);
  // The one-byte last piece.
  std::vector<uint8_t> bytes = PatternBytes(65537);
  // The last piece must have exactly the remaining length, 65537 - 65536 = 1. A refused piece
  // leaves its place open for the right one.
  EXPECT_FALSE(generator.AddPiece(2, 1, bytes.data() + 65536, 2));
  EXPECT_TRUE(generator.AddPiece(2, 1, bytes.data() + 65536, 1));
  EXPECT_EQ(observer.completed_count(), 2u);
}

TEST_F(SegmentGeneratorTest, EmptySegmentCompletesOnce) {
  generator.AddContext(HostContext(4, 0, kEmptySegmentChecksum));
  ASSERT_EQ(observer.completed_count(), 1u);
  EXPECT_EQ(observer.completed[0]->size, 0u);
  EXPECT_EQ(observer.completed[0]->data, nullptr);
  generator.AddContext(HostContext(4, 0, kEmptySegmentChecksum));
  EXPECT_EQ(observer.completed_count(), 1u);
  // Size 0 with another checksum waits for origin data.
  generator.AddContext(HostContext(5, 0, ""));
  EXPECT_EQ(observer.completed_count(), 1u);
  EXPECT_TRUE(observer.initialized.empty());
}

TEST_F(SegmentGeneratorTest, OriginDataCompletesAContextOfUnknownSize) {
  auto context = HostContext(6, 0, "");
  generator.AddContext(context);
  std::vector<uint8_t> bytes = PatternBytes(70000);
  context->size = 70000;  // what the channel's origin handler does first
  // The size changed on the shared context after it was added, so the generator has to use the
  // current value, not the earlier 0.
  EXPECT_TRUE(generator.AddData(6, bytes.data(), 70000));
  ASSERT_EQ(observer.completed_count(), 1u);
  EXPECT_EQ(0, std::memcmp(observer.completed[0]->data, bytes.data(), bytes.size()));
  EXPECT_EQ(context->checksum(), Md5Of(bytes));
}

TEST_F(SegmentGeneratorTest, BudgetOfOneAllowsOneRestart) {
  // This setting counts restarts here, not time: 1 lets the builder start over once after a
  // checksum mismatch.
  settings.checksum_timeout = 1;
  std::vector<uint8_t> bytes = PatternBytes(100000);
  std::vector<uint8_t> wrong = PatternBytes(100000, 3);
  generator.AddContext(HostContext(8, 100000, Md5Of(bytes)));

  std::vector<bool> results;
  FeedPieces(8, wrong, &results);
  // Piece 1 makes the segment whole, so the mismatch is found there and turns that result false.
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(observer.reinitialized.size(), 1u);

  results.clear();
  FeedPieces(8, wrong, &results);
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(observer.reinitialized.size(), 1u);
  EXPECT_EQ(generator.builders().Get(8, false)->state(), BuilderState::Failed);

  results.clear();
  // Failed is final here: even the right bytes are refused, from the first piece on.
  FeedPieces(8, bytes, &results);
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_EQ(observer.completed_count(), 0u);
}

TEST_F(SegmentGeneratorTest, CompletedBuilderStartsOverOnlyAfterTheDelay) {
  std::vector<uint8_t> bytes = PatternBytes(1000);
  auto context = HostContext(9, 1000, Md5Of(bytes));
  generator.AddContext(context);
  ASSERT_TRUE(generator.AddData(9, bytes.data(), 1000));
  ASSERT_EQ(observer.completed_count(), 1u);
  EXPECT_FALSE(generator.AddData(9, bytes.data(), 1000));  // already delivered

  // The restart delay is 200 ms, boundary included: at 199 ms the context changes nothing, one
  // millisecond later it initialises the builder again.
  clock.Advance(199 * wex::kNsPerMs);
  generator.AddContext(context);
  EXPECT_EQ(observer.initialized.size(), 1u);
  clock.Advance(wex::kNsPerMs);
  generator.AddContext(context);
  EXPECT_EQ(observer.initialized.size(), 2u);
  EXPECT_TRUE(generator.AddData(9, bytes.data(), 1000));
  EXPECT_EQ(observer.completed_count(), 2u);
}

TEST_F(SegmentGeneratorTest, IdleBuildersAreDropped) {
  settings.builder_timeout = 1000;
  std::vector<uint8_t> bytes = PatternBytes(100000);
  generator.AddContext(HostContext(10, 100000, Md5Of(bytes)));
  generator.AddContext(HostContext(11, 100000, Md5Of(bytes)));
  clock.Advance(600 * wex::kNsPerMs);
  EXPECT_TRUE(generator.AddPiece(11, 0, bytes.data(), 65536));  // activity keeps 11
  // At 1000 ms builder 10 has been idle for the full timeout, and reaching the limit is enough to
  // drop it. Builder 11 was last active at 600 ms, so it has been idle for 400 ms.
  clock.Advance(400 * wex::kNsPerMs);
  generator.builders().SweepIdle();
  EXPECT_EQ(generator.builders().Get(10, false), nullptr);
  EXPECT_NE(generator.builders().Get(11, false), nullptr);
  EXPECT_FALSE(generator.AddPiece(10, 0, bytes.data(), 65536));
  EXPECT_TRUE(generator.GetMissingRanges(10).empty());
}

TEST(SegmentGeneratorMonitorTest, MonitorThreadDropsIdleBuilders) {
  test::LiveConfig live;
  SegmentGeneratorSettings& settings = live.config.segment_generator;
  settings.builder_timeout = 50;
  settings.builder_monitoring_interval = 20;
  uint32_t pool_size = 0;
  MemoryPool pool(&pool_size, nullptr);
  test::RecordingGeneratorObserver observer;
  SegmentGenerator generator("ch", &settings, &observer, &pool);
  // Initialize starts the monitoring, so the timeout and interval are set before it and the test
  // never calls the sweep itself.
  generator.Initialize();
  generator.AddContext(HostContext(1, 1000, ""));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return generator.builders().size() == 0; }, std::chrono::seconds(5)));
}

// The generator goes while a builder holds a whole comparison that other segments of its
// sender would wait for: the builder ends it as it goes, before the record of it does.
TEST(SegmentGeneratorReleaseTest, GoesWhileABuilderHoldsAWholeComparison) {
  test::LiveConfig live;
  uint32_t pool_size = 0;
  MemoryPool pool(&pool_size, nullptr);
  test::RecordingGeneratorObserver observer;
  const std::vector<uint8_t> bytes = PatternBytes(100000);
  auto context = std::make_shared<SegmentContext>(1, 100000, 2000000, false, 0, SegmentSource::Peer, 0, "seg",
                                                  Md5Of(bytes), "");
  context->Locate("seg", "origin/seg.ts");
  auto generator = std::make_unique<SegmentGenerator>("ch", &live.config.segment_generator, &observer, &pool);
  generator->AddContext(context);
  // Both pieces name the same sender, and with this Peer context the matching bytes do not
  // complete the segment at once: the builder stays in Checking.
  EXPECT_TRUE(generator->AddPiece(1, 0, bytes.data(), 65536, "p1"));
  EXPECT_TRUE(generator->AddPiece(1, 1, bytes.data() + 65536, 100000 - 65536, "p1"));
  ASSERT_EQ(generator->builders().Get(1, false)->state(), BuilderState::Checking);
  EXPECT_EQ(generator->GetMissingRanges(1), (RangePairs{{0, 0xFFFFFFFF}}));
  generator.reset();
  EXPECT_EQ(observer.completed_count(), 0u);
}

TEST(SegmentGeneratorPoolTest, NoBufferFromThePoolRefusesTheWrite) {
  test::LiveConfig live;
  SegmentGeneratorSettings& settings = live.config.segment_generator;
  uint32_t pool_size = 1000;
  MemoryPool pool(&pool_size, nullptr);
  pool.Initialize();
  test::RecordingGeneratorObserver observer;
  SegmentGenerator generator("ch", &settings, &observer, &pool);
  std::vector<uint8_t> bytes = PatternBytes(2000);
  generator.AddContext(HostContext(1, 2000, ""));
  // The segment needs 2000 bytes and the pool is limited to 1000, so the write is refused and the
  // builder is left Empty, not Failed.
  EXPECT_FALSE(generator.AddData(1, bytes.data(), 2000));
  EXPECT_EQ(generator.builders().Get(1, false)->state(), BuilderState::Empty);
  EXPECT_FALSE(generator.AddPiece(99, 0, bytes.data(), 10));  // no builder
}

}  // namespace
}  // namespace vesk

/*
 * Exercises a process-wide store of payload buffers, sorted by power-of-two size, through its
 * take, give, resize and copy calls. The tests share that store, so they compare its count of kept
 * blocks before and after rather than with fixed totals.
 */
#include "wire/payload_blocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qvl {
namespace {

TEST(PayloadBlocks, AGivenBackBlockServesTheNextTakeOfItsClass) {
  // Counted before the take, so the later +1 holds only if that take found no kept block of its
  // class.
  const size_t kept = KeptPayloadBlocks();
  uint8_t* first = TakePayloadBlock(60000);
  ASSERT_NE(first, nullptr);
  std::memset(first, 0xAB, 65536);  // the whole class is usable
  GivePayloadBlock(first);
  EXPECT_EQ(KeptPayloadBlocks(), kept + 1);
  // Any size of the same power-of-two class takes it again.
  uint8_t* again = TakePayloadBlock(65536);
  EXPECT_EQ(again, first);
  EXPECT_EQ(KeptPayloadBlocks(), kept);
  GivePayloadBlock(again);

  EXPECT_EQ(TakePayloadBlock(0), nullptr);
  GivePayloadBlock(nullptr);
}

TEST(PayloadBlocks, KeepsABoundedNumberPerClassAndNoLargeBlocks) {
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(TakePayloadBlock(256 * 1024));
  // Counted after 200 takes have drained the class; the bound is in bytes, so dividing by 256 KiB
  // gives blocks.
  const size_t kept = KeptPayloadBlocks();
  for (uint8_t* block : blocks) GivePayloadBlock(block);
  EXPECT_EQ(KeptPayloadBlocks() - kept, kPayloadBlockKeptPerClass / (256 * 1024));

  const size_t before = KeptPayloadBlocks();
  GivePayloadBlock(TakePayloadBlock(kPayloadBlockKeptMax + 1));
  EXPECT_EQ(KeptPayloadBlocks(), before);
}

TEST(PayloadBlocks, ResizeKeepsTheBytesAndCopiesFollowBinSetLimits) {
  uint8_t* block = nullptr;
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(CopyToPayloadBlock(bytes, sizeof(bytes), &block), 0);
  uint8_t* grown = ResizePayloadBlock(block, 3 * 1024 * 1024);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, bytes, sizeof(bytes)), 0);
  grown[3 * 1024 * 1024 - 1] = 7;
  GivePayloadBlock(grown);

  // A non-null start shows that an empty copy really writes null.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(CopyToPayloadBlock(bytes, 0, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CopyToPayloadBlock(nullptr, 4, &out), -1);
  EXPECT_EQ(CopyToPayloadBlock(bytes, 0x40000000, &out), -1);
}

}  // namespace
}  // namespace qvl

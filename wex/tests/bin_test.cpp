/*
 * Tests the three functions that fill a BIN: allocating, setting and appending. Each test captures
 * the log, because a refused call must both return -1 and leave a line naming the bad arguments.
 * The BIN's block comes from malloc's family, so the tests release it with free.
 */
#include "wex/bin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "log_capture.h"

namespace {

std::string Bytes(const BIN& b) { return std::string(reinterpret_cast<char*>(b.data), b.length); }

TEST(BINAlloc, SizesAndFill) {
  wextest::LogCapture log;
  // A junk pointer and length show that the old fields are overwritten: freeing or reading address
  // 1 would crash.
  BIN b{7, reinterpret_cast<uint8_t*>(1)};
  EXPECT_EQ(BINAlloc(&b, 0, 0xAB), 0);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.data, nullptr);

  ASSERT_EQ(BINAlloc(&b, 5, 0xAB), 0);
  EXPECT_EQ(Bytes(b), std::string(5, '\xAB'));
  std::free(b.data);

  BIN big{0, nullptr};
  // 0x40000000 is the 1073741824 expected in the log below.
  EXPECT_EQ(BINAlloc(&big, 0x40000000, 0), -1);
  EXPECT_EQ(big.data, nullptr);
  EXPECT_EQ(BINAlloc(nullptr, 4, 0), -1);
  EXPECT_TRUE(log.Contains("error:invalid argument(1073741824)")) << log.Text();
  EXPECT_TRUE(log.Contains("error:invalid argument(null)")) << log.Text();
  EXPECT_TRUE(log.Contains("|EOPR|")) << log.Text();
}

TEST(BINSet, CopiesAndRefuses) {
  wextest::LogCapture log;
  BIN b{0, nullptr};
  ASSERT_EQ(BINSet(&b, "hello", 5), 0);
  EXPECT_EQ(Bytes(b), "hello");
  std::free(b.data);

  // b still holds the pointer just freed, so BINSet must replace it without freeing it again; zero
  // bytes leave null.
  EXPECT_EQ(BINSet(&b, nullptr, 0), 0);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(BINSet(&b, nullptr, 3), -1);
  EXPECT_EQ(BINSet(&b, "x", 0x40000000), -1);
  EXPECT_EQ(BINSet(nullptr, "x", 1), -1);
  EXPECT_TRUE(log.Contains("error:invalid argument(3,null)")) << log.Text();
  // The second field reports the pointer only as null or OK, so the log shows which argument was
  // at fault.
  EXPECT_TRUE(log.Contains("error:invalid argument(1073741824,OK)")) << log.Text();
}

TEST(BINAppend, GrowsAndKeepsTheBufferOnFailure) {
  wextest::LogCapture log;
  BIN b{0, nullptr};
  ASSERT_EQ(BINAppend(&b, "ab", 2), 0);
  ASSERT_EQ(BINAppend(&b, "cde", 3), 0);
  ASSERT_EQ(BINAppend(&b, nullptr, 0), 0);
  EXPECT_EQ(Bytes(b), "abcde");
  // Appending the buffer's own bytes survives the move that realloc may make.
  ASSERT_EQ(BINAppend(&b, b.data + 1, 3), 0);
  EXPECT_EQ(Bytes(b), "abcdebcd");

  uint8_t* before = b.data;
  EXPECT_EQ(BINAppend(&b, nullptr, 1), -1);
  // The source holds far fewer bytes than the length claims, so the refusal has to come before any
  // copying.
  EXPECT_EQ(BINAppend(&b, "x", kBinMaxLength), -1);  // the total would pass the bound
  EXPECT_EQ(BINAppend(nullptr, "x", 1), -1);
  // A failed append leaves the caller owning the same block, which still has to be freed.
  EXPECT_EQ(b.data, before);
  EXPECT_EQ(Bytes(b), "abcdebcd");
  std::free(b.data);
  EXPECT_TRUE(log.Contains("error:invalid argument(1,null)")) << log.Text();
}

}  // namespace

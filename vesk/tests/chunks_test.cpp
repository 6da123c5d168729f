/*
 * Checks a store of media chunks keyed by index: what a chunk copies, which push wins, what a trim
 * removes and what gets logged. Chunks go in through Push and leave through Pop or Evict, and Pop
 * hands ownership to the caller, so looking at a chunk means taking it out. The table of trims
 * holds the exact arithmetic of Evict. The last test lets a producer, a trimmer and a reader work
 * on one store at once.
 */
#include "chunk/chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "openssl_cli.h"
#include "testing/process.h"

namespace {

// Passing a temporary string is fine, since the chunk copies the bytes before the call returns.
std::unique_ptr<vesk::Chunk> MakeChunk(uint32_t index, uint32_t tag = 0, const std::string& bytes = "x") {
  return std::make_unique<vesk::Chunk>(index, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       static_cast<uint32_t>(bytes.size()), tag);
}

// Finds out what is stored by popping each candidate and pushing it back, so the store ends as it
// began. It suits a single thread only, as an index is absent between the two calls, and it sees
// nothing outside the candidates.
std::set<uint32_t> Stored(vesk::Chunks& chunks, const std::set<uint32_t>& candidates) {
  std::set<uint32_t> stored;
  for (uint32_t index : candidates) {
    if (auto chunk = chunks.Pop(index)) {
      stored.insert(index);
      chunks.Push(index, std::move(chunk));
    }
  }
  return stored;
}

TEST(Chunk, CopiesTheProducersBytes) {
  std::string bytes = "segment bytes";
  vesk::Chunk chunk(4, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), 99);
  bytes[0] = 'X';
  EXPECT_EQ(std::string(chunk.bytes.begin(), chunk.bytes.end()), "segment bytes");
  EXPECT_EQ(chunk.index, 4u);
  EXPECT_EQ(chunk.size, 13u);
  EXPECT_EQ(chunk.tag, 99u);

  // A null pointer is accepted together with size 0.
  vesk::Chunk empty(5, nullptr, 0, 1);
  EXPECT_TRUE(empty.bytes.empty());
  EXPECT_EQ(empty.size, 0u);
}

TEST(Chunks, PushKeepsTheFirstAndPopTakesOnce) {
  vesk::Chunks chunks;
  chunks.Push(3, MakeChunk(3, 111));
  // The tags tell the two chunks apart: 111 must survive and 222 must be dropped.
  chunks.Push(3, MakeChunk(3, 222));
  chunks.Push(4, MakeChunk(4, 0, ""));  // size 0 is stored like any other
  EXPECT_EQ(chunks.size(), 2u);
  auto first = chunks.Pop(3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->tag, 111u);
  EXPECT_EQ(chunks.Pop(3), nullptr);
  auto empty = chunks.Pop(4);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(chunks.Pop(7), nullptr);
  EXPECT_EQ(chunks.size(), 0u);
}

TEST(Chunks, EvictTrimsAroundTheReader) {
  // The surplus is the stored count, minus the unbroken run from start, minus keep, plus reserve.
  // For {1, 2, 5, 6, 9} with start 5 that is 5 - 2 = 3: first 1 and 2 behind the reader go, then 9
  // from the top.
  struct Case {
    const char* name;
    std::set<uint32_t> stored;
    uint32_t start, keep, reserve;
    // First index after the run, or start itself when start is not stored. After 0xFFFFFFFF it
    // wraps to 0.
    uint32_t next;
    std::set<uint32_t> left;
  } cases[] = {
      {"surplus 0 removes nothing", {3, 4, 5, 8}, 4, 2, 0, 6, {3, 4, 5, 8}},
      {"behind the reader first", {3, 4, 5, 8}, 4, 1, 0, 6, {4, 5, 8}},
      {"start stored: from the top", {5, 6, 9, 10}, 5, 0, 0, 7, {5, 6}},
      {"start not stored: lowest first", {7, 8}, 5, 0, 0, 5, {}},
      {"behind, then the top", {1, 2, 5, 6, 9}, 5, 0, 0, 7, {5, 6}},
      {"reserve adds to the surplus", {4, 5, 6, 9}, 4, 1, 1, 7, {4, 5, 6}},
      {"keep larger than the store", {1, 2}, 1, 10, 0, 3, {1, 2}},
      {"run is never removed by keep 0 alone", {10, 11, 12}, 10, 0, 0, 13, {10, 11, 12}},
      {"reserve can empty the run", {10, 11, 12}, 10, 0, 2, 13, {10}},
      {"empty store", {}, 0, 0, 5, 0, {}},
      {"run up to the top of the index range", {0xFFFFFFFEu, 0xFFFFFFFFu}, 0xFFFFFFFEu, 0, 0, 0,
       {0xFFFFFFFEu, 0xFFFFFFFFu}},
  };
  for (const Case& c : cases) {
    vesk::Chunks chunks;
    for (uint32_t index : c.stored) chunks.Push(index, MakeChunk(index));
    EXPECT_EQ(chunks.Evict(c.start, c.keep, c.reserve), c.next) << c.name;
    EXPECT_EQ(Stored(chunks, c.stored), c.left) << c.name;
  }
}

TEST(Chunks, LogsPushAndPopAtInfo) {
  testsupport::TempDir dir("chunks");
  auto previous = std::filesystem::current_path();
  // Makes the temporary directory current before the logger starts, and the old one is restored
  // once the logger has been released.
  std::filesystem::current_path(dir.path());
  vesk::Logger::GetInstance().Initialize(0, "chunks");
  std::filesystem::path log = vesk::Logger::GetInstance().file_path();
  {
    vesk::Chunks chunks;
    chunks.set_owner_number(7);
    chunks.Push(5, MakeChunk(5));
    chunks.Push(6, MakeChunk(6));
    chunks.Push(6, MakeChunk(6));  // not stored, not logged
    chunks.Pop(5);
    chunks.Pop(9);  // absent: no line
  }
  vesk::Logger::Release();
  std::filesystem::current_path(previous);

  std::string text = vesk_test::ReadFile(log);
  const std::string tabs(10, '\t');
  // The count is taken after the operation: 1 and 2 for the pushes, back to 1 after the pop.
  EXPECT_NE(text.find(tabs + "BUFFERING[7]\tCount : 1\tPush: 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find(tabs + "BUFFERING[7]\tCount : 2\tPush: 6\n"), std::string::npos);
  EXPECT_NE(text.find(tabs + "BUFFERING[7]\tCount : 1\t\tPop : 5\n"), std::string::npos);
  // Searches again from one character past the first hit, so a second line for the repeated push
  // would be found.
  EXPECT_EQ(text.find("Push: 6", text.find("Push: 6") + 1), std::string::npos);
  EXPECT_EQ(text.find("Pop : 9"), std::string::npos);
}

TEST(Chunks, ProducerReaderAndTrimmerRunTogether) {
  vesk::Chunks chunks;
  constexpr uint32_t kCount = 2000;
  std::atomic<bool> done{false};
  std::atomic<uint32_t> popped{0};
  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount; ++i) chunks.Push(i, MakeChunk(i, i));
    done = true;
  });
  std::thread trimmer([&] {
    while (!done) chunks.Evict(kCount / 2, 64, 0);
  });
  std::thread reader([&] {
    // A single pass that does not wait for the producer: an index not yet pushed is skipped and
    // may remain in the store.
    for (uint32_t i = 0; i < kCount; ++i) {
      if (auto chunk = chunks.Pop(i)) {
        EXPECT_EQ(chunk->tag, i);
        ++popped;
      }
    }
  });
  producer.join();
  trimmer.join();
  reader.join();
  // Whatever is left is consistent: every stored index pops exactly once.
  uint32_t left = 0;
  for (uint32_t i = 0; i < kCount; ++i) left += chunks.Pop(i) != nullptr;
  EXPECT_EQ(chunks.size(), 0u);
  // Not an equality, because the trimmer may have removed chunks that neither side counted.
  EXPECT_LE(popped + left, kCount);
}

}  // namespace

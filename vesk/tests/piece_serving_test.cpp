// Which requested pieces are served, and the per-peer serving budget that bounds how many
// are on their way to one peer at once.
#include "scheduler/piece_serving.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "msg/message.h"
#include "peer/log_allowance.h"
#include "peer/packet.h"
#include "peer/peer.h"
#include "peer/peer_message.h"
#include "peer/serving_budget.h"
#include "testing/process.h"

namespace vesk {
namespace {

TEST(PieceServingTest, PieceCount) {
  struct Case {
    uint64_t size;
    uint32_t piece_size;
    uint32_t expected;
  };
  const Case kCases[] = {{0, 65536, 0}, {1, 65536, 1}, {65536, 65536, 1}, {65537, 65536, 2},
                         {150000, 65536, 3}, {150000, 0, 0}, {uint64_t{1} << 40, 1, UINT32_MAX}};
  for (const Case& c : kCases) EXPECT_EQ(PieceCount(c.size, c.piece_size), c.expected) << c.size << "/" << c.piece_size;
}

TEST(PieceServingTest, ServablePieces) {
  struct Case {
    const char* name;
    std::vector<uint8_t> requested;
    uint32_t piece_count;
    std::vector<uint32_t> expected;
  };
  const Case kCases[] = {
      {"in order", {0, 1, 2}, 3, {0, 1, 2}},
      {"request order kept", {2, 0, 1}, 3, {2, 0, 1}},
      {"repeats dropped", {0, 0, 1, 0, 1}, 3, {0, 1}},
      {"past the end dropped", {1, 3, 255, 2}, 3, {1, 2}},
      {"segment not stored", {0, 1}, 0, {}},
      {"empty", {}, 3, {}},
      {"every index of a 256-piece segment", {255, 0, 255, 128}, 256, {255, 0, 128}},
  };
  for (const Case& c : kCases) EXPECT_EQ(ServablePieces(c.requested, c.piece_count), c.expected) << c.name;
  const std::vector<uint8_t> flood(100000, 0);
  EXPECT_EQ(ServablePieces(flood, 3), std::vector<uint32_t>{0});
}

// What the MPREQ line lists (what was received, bounded) and what "GetPiece fail" names.
TEST(PieceServingTest, RequestedListAndUnservablePieces) {
  struct Case {
    const char* name;
    std::vector<uint8_t> requested;
    uint32_t piece_count;
    std::string list;
    std::optional<uint32_t> first_unservable;
    size_t unservable = 0;
  };
  const Case kCases[] = {
      {"all servable, in the order received", {2, 0, 1}, 3, "2 0 1 ", std::nullopt},
      {"repeats and pieces past the end listed as received", {0, 0, 3, 255}, 3, "0 0 3 255 ", 3, 2},
      {"segment not stored", {0, 1}, 0, "0 1 ", 0, 2},
      {"empty", {}, 3, "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RequestedPieceList(c.requested), c.list);
    const std::optional<UnservablePieces> unservable = FindUnservable(c.requested, c.piece_count);
    ASSERT_EQ(unservable.has_value(), c.first_unservable.has_value());
    if (unservable) {
      EXPECT_EQ(unservable->first, *c.first_unservable);
      EXPECT_EQ(unservable->count, c.unservable);
    }
  }
  const std::vector<uint8_t> flood(100000, 7);
  const std::string list = RequestedPieceList(flood);
  EXPECT_EQ(list.size(), 2 * kListedPieces + std::string("(+99744)").size());
  EXPECT_TRUE(list.ends_with("7 (+99744)"));
}

TEST(PieceServingTest, BatchRequestCount) {
  struct Case {
    const char* name;
    std::vector<uint8_t> requested;
    std::optional<uint32_t> expected;
  };
  const Case kCases[] = {
      {"a batch from piece 0", {0, 1, 2}, 3},
      {"two pieces", {0, 1}, 2},
      {"a single piece tells nothing", {0}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"not from piece 0", {1, 2, 3}, std::nullopt},
      {"repeats count once", {0, 1, 0, 1, 1}, 2},
      {"at most every index once", std::vector<uint8_t>(100000, 0), 1},
  };
  for (const Case& c : kCases) EXPECT_EQ(BatchRequestCount(c.requested), c.expected) << c.name;
  std::vector<uint8_t> all(512);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(BatchRequestCount(all), 256u);
}

TEST(PieceServingTest, BudgetTakesPiecesUntilFullAndAgainOnceReleased) {
  struct Step {
    const char* name;
    int release;  // pieces released before the take
    bool taken;
    uint32_t after;
  };
  // A budget of three 64 KiB pieces.
  const Step kSteps[] = {
      {"first", 0, true, 1},          {"second", 0, true, 2},         {"third fills it", 0, true, 3},
      {"fourth refused", 0, false, 3}, {"one left: room", 1, true, 3}, {"release past zero", 9, true, 1},
  };
  ServingBudget budget;
  for (const Step& s : kSteps) {
    if (s.release > 0) budget.Release(static_cast<uint32_t>(s.release));
    EXPECT_EQ(budget.TryTake(65536, 3 * 65536), s.taken) << s.name;
    EXPECT_EQ(budget.pieces(), s.after) << s.name;
  }
  EXPECT_FALSE(budget.TryTake(0, 3 * 65536)) << "no piece size, nothing served";
  EXPECT_FALSE(ServingBudget().TryTake(65536, 65535)) << "budget below one piece";
}

Packet PieceResponsePacket() {
  PieceResponse response;
  response.piece = Bytes(100, 7);
  return FrameMessage(BuildPieceResponse(std::move(response)));
}

// A piece leaves the budget when its response is refused by the send queue, and when it
// left the queue (here: the send fails, the peer has no socket).
TEST(PieceServingTest, PeerReleasesPiecesThatLeaveOrMissItsQueue) {
  PeerConfig config;
  config.send_retry_max_count = 1;
  config.send_retry_interval = 0;
  PeerSendLimits refusing;
  refusing.max_packets = 0;
  refusing.serving_bytes = 2 * 65536;
  auto full = Peer::Create(nullptr, &config, nullptr, "ch", refusing);
  ASSERT_TRUE(full->TakeServingPiece(65536));
  ASSERT_TRUE(full->TakeServingPiece(65536));
  EXPECT_FALSE(full->TakeServingPiece(65536));
  EXPECT_FALSE(full->PushPacket(PieceResponsePacket()));
  EXPECT_EQ(full->serving_pieces(), 1u);
  EXPECT_FALSE(full->Push(BuildKeepAlive()));
  EXPECT_EQ(full->serving_pieces(), 1u) << "other messages do not count";

  PeerSendLimits sending;
  sending.serving_bytes = 65536;
  auto peer = Peer::Create(nullptr, &config, nullptr, "ch", sending);
  ASSERT_TRUE(peer->TakeServingPiece(65536));
  EXPECT_FALSE(peer->TakeServingPiece(65536));
  ASSERT_TRUE(peer->PushPacket(PieceResponsePacket()));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return peer->serving_pieces() == 0; }, std::chrono::seconds(20)));
  EXPECT_TRUE(peer->TakeServingPiece(65536));
}

// One Take per step: what it returns is the left-out count to report, or nothing when the line is left out.
struct LogStep {
  const char* key;
  int64_t now_ms;
  std::optional<uint64_t> expected;
};

template <size_t N>
void ExpectSteps(LogAllowance& allowance, const LogStep (&steps)[N]) {
  constexpr int64_t kMs = 1'000'000;
  for (const LogStep& s : steps) EXPECT_EQ(allowance.Take(s.key, s.now_ms * kMs), s.expected) << s.key << "@" << s.now_ms;
}

// Lines about one remote end: a few per window, the left-out count with the next one.
TEST(LogAllowanceTest, AFewLinesPerWindowPerKey) {
  const LogStep kSteps[] = {
      {"a", 0, 0},   {"a", 1, 0},    {"a", 2, std::nullopt}, {"a", 3, std::nullopt},
      {"b", 4, 0},   {"a", 999, std::nullopt}, {"a", 1000, 3}, {"a", 1001, 0}, {"a", 1002, std::nullopt},
  };
  LogAllowance allowance(2, 1000);
  ExpectSteps(allowance, kSteps);
}

// Bounded over all keys too: a line left out for the total is counted for its own key.
TEST(LogAllowanceTest, AllKeysTogetherAreBoundedToo) {
  const LogStep kSteps[] = {
      {"a", 0, 0}, {"b", 1, 0}, {"c", 2, 0}, {"d", 3, std::nullopt}, {"a", 4, std::nullopt},
      {"d", 1000, 1}, {"a", 1001, 1}, {"e", 1002, 0}, {"f", 1003, std::nullopt},
  };
  LogAllowance allowance(2, 1000, 3);
  ExpectSteps(allowance, kSteps);
}

}  // namespace
}  // namespace vesk

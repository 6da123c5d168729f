/*
 * Pins down what moving, copying and taking do to a Message. Append adds an argument at the end of
 * args and Take removes one from that same end, so a receiver reads arguments in the reverse of
 * the order in which they were appended.
 */
#include "msg/message.h"

#include <gtest/gtest.h>

#include <variant>

namespace vesk {
namespace {

TEST(MessageTest, IdOnlyMessageMovesOutItsContentButKeepsItsId) {
  Message built(7);
  EXPECT_TRUE(built.from.empty());
  EXPECT_TRUE(built.to.empty());
  EXPECT_TRUE(built.args.empty());

  built.from = "Scheduler";
  built.to = "a-fairly-long-channel-name-beyond-small-string-size";
  built.Append<uint32_t>(5u);
  Message moved(std::move(built));
  EXPECT_EQ(moved.id, 7);
  EXPECT_EQ(moved.from, "Scheduler");
  ASSERT_EQ(moved.args.size(), 1u);
  // The id survives in the moved-from message while its strings and arguments must be gone.
  EXPECT_EQ(built.id, 7);
  EXPECT_TRUE(built.from.empty());
  EXPECT_TRUE(built.to.empty());
  EXPECT_TRUE(built.args.empty());

  Message assigned(9);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.id, 7);
  EXPECT_EQ(moved.id, 7);
  EXPECT_TRUE(moved.args.empty());
  EXPECT_TRUE(moved.to.empty());
}

TEST(MessageTest, KindsFollowTheExactTypeAndReceiversTakeFromTheEnd) {
  Message m(1);
  m.Append<uint32_t>(5u);
  m.Append<std::string>("abc");
  ASSERT_EQ(m.args.size(), 2u);
  EXPECT_EQ(KindOf(m.args[0]), MessageKind::kUInt32);
  EXPECT_EQ(KindOf(m.args[1]), MessageKind::kString);
  EXPECT_EQ(m.Take<std::string>(), "abc");
  EXPECT_EQ(m.Take<uint32_t>(), 5u);
  // Both arguments are taken by now, and a Take on an empty list throws instead of returning a
  // default.
  EXPECT_THROW(m.Take<uint32_t>(), std::out_of_range);
}

TEST(MessageTest, TakingTheWrongKindThrowsAndLeavesTheArgument) {
  Message m(1);
  m.Append<uint16_t>(uint16_t{11000});
  // The kind must match exactly: a uint16_t is not widened to uint32_t, and the failed Take must
  // not consume it.
  EXPECT_THROW(m.Take<uint32_t>(), std::bad_variant_access);
  ASSERT_EQ(m.args.size(), 1u);
  EXPECT_EQ(m.Take<uint16_t>(), 11000);
}

TEST(MessageTest, KindNoneIsAValidListMember) {
  Message m;
  m.args.emplace_back();
  EXPECT_EQ(KindOf(m.args[0]), MessageKind::kNone);
}

TEST(MessageTest, CopyOwnsItsOwnBytes) {
  Message original(3);
  original.Append<Bytes>(Bytes{1, 2, 3});
  Message copy = original;
  std::get<Bytes>(copy.args[0])[0] = 99;
  EXPECT_EQ(std::get<Bytes>(original.args[0]), (Bytes{1, 2, 3}));
  EXPECT_EQ(copy.id, 3);
}

}  // namespace
}  // namespace vesk

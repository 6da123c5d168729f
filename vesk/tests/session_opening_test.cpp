// The session opening on the way out: what the accepting side sends a peer before its
// handshake answer has gone waits for the answer and follows it in order.
#include "channel/session_opening.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

struct Step {
  uint16_t id;        // peer message id (1 the handshake answer, 4 HAVE, 3 PHAVE, 6 PRES ...)
  uint32_t tag;       // names the message in the result
  bool established;   // the peer's session as the peer manager sees it
  std::vector<uint32_t> sent;  // tags handed on by this step, in order
};

Message Tagged(uint16_t id, uint32_t tag) {
  Message message(id);
  message.Append<uint32_t>(tag);
  message.Append<std::string>("peer");
  return message;
}

std::vector<uint32_t> Tags(const std::vector<Message>& messages) {
  std::vector<uint32_t> tags;
  for (const Message& message : messages) tags.push_back(std::get<uint32_t>(message.args.front()));
  return tags;
}

TEST(SessionOpeningTest, TheAnswerGoesFirstAndTheHeldFollowInOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"announcements overtaking the answer wait for it",
       {{4, 3, false, {}}, {4, 4, false, {}}, {3, 9, false, {}}, {1, 100, false, {100, 3, 4, 9}}, {4, 5, false, {5}}}},
      {"after the answer nothing waits, established or not",
       {{1, 100, false, {100}}, {4, 3, false, {3}}, {4, 4, true, {4}}}},
      {"an established session (the requesting side) never waits",
       {{4, 3, true, {3}}, {6, 7, true, {7}}}},
      {"handshake request, refusal and close are never held",
       {{0, 1, false, {1}}, {2, 2, false, {2}}, {5, 3, false, {3}}}},
  };
  for (const Case& c : cases) {
    SessionOpening opening;
    for (const Step& step : c.steps)
      EXPECT_EQ(Tags(opening.Route(Tagged(step.id, step.tag), "peer", step.established)), step.sent)
          << c.name << ", tag " << step.tag;
  }
}

TEST(SessionOpeningTest, AGonePeerTakesItsHeldMessagesAndANewSessionWaitsAgain) {
  SessionOpening opening;
  EXPECT_TRUE(opening.Route(Tagged(4, 1), "peer", false).empty());
  EXPECT_TRUE(opening.Route(Tagged(4, 2), "other", false).empty());
  opening.Forget("peer");
  EXPECT_EQ(opening.held_count("peer"), 0u);
  EXPECT_EQ(opening.held_count("other"), 1u);
  EXPECT_EQ(Tags(opening.Route(Tagged(1, 10), "peer", false)), std::vector<uint32_t>{10});
  opening.Forget("peer");
  EXPECT_TRUE(opening.Route(Tagged(4, 3), "peer", false).empty());
}

TEST(SessionOpeningTest, HoldsABoundedNumber) {
  SessionOpening opening;
  for (uint32_t i = 0; i < SessionOpening::kMaxHeld + 10; ++i) opening.Route(Tagged(4, i), "peer", false);
  EXPECT_EQ(opening.held_count("peer"), SessionOpening::kMaxHeld);
  const auto sent = opening.Route(Tagged(1, 9999), "peer", false);
  ASSERT_EQ(sent.size(), SessionOpening::kMaxHeld + 1);
  EXPECT_EQ(Tags(sent).back(), SessionOpening::kMaxHeld - 1);
}

}  // namespace
}  // namespace vesk

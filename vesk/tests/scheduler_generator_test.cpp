// The generators' messages field by field, as the channel's endpoint receives them from
// the router: sender "Scheduler", receiver the channel, id the peer message type, the
// catalogue's arguments and the target peer last.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "peer/peer_message.h"
#include "recording_endpoint.h"
#include "scheduler/generator/generator_log.h"
#include "scheduler/scheduler.h"

namespace vesk {
namespace {

// A completed segment for tests where only the index matters; the name, checksum and address
// strings stay empty.
std::shared_ptr<SegmentContext> Completed(uint32_t index) {
  return std::make_shared<SegmentContext>(index, 0, 0, false, 0, SegmentSource::Local, 1, "", "", "");
}

using namespace std::chrono_literals;

constexpr int64_t kMs = 1'000'000;

// Runs a real Scheduler against the real router, with only the clocks, version and client id
// replaced. Jobs run on the test's own thread through RunOnce, while delivery to the endpoint
// happens on a router worker.
class GeneratorTest : public ::testing::Test {
 protected:
  // The callbacks are filled in before the Scheduler is built, because it is handed the
  // environment in its constructor. The steady clock reads now_ through this, so time stands still
  // unless a test changes the field.
  GeneratorTest() {
    environment_.steady_ns = [this] { return now_; };
    environment_.server_now_us = [] { return int64_t{1'700'000'000'000'000}; };
    environment_.library_version = [] { return uint16_t{0x1203}; };
    environment_.client_id = [] { return std::string("local-client"); };
    scheduler_ = std::make_unique<Scheduler>(kChannel, &config_, environment_);
  }

  // Runs every ready job and returns what reached the channel.
  std::vector<Message> RunAll(size_t expected) {
    // The limit of 100 keeps a job that stays ready from hanging the test.
    for (int i = 0; i < 100 && scheduler_->RunOnce(); ++i) {
    }
    EXPECT_TRUE(endpoint_.WaitFor(expected, 5s));
    // The router keeps no order between messages: sort by id, then by content.
    auto received = endpoint_.Received();
    // Tests index the result by this order, not by the order of the Add calls. Among equal ids the
    // serialized content decides, which puts the HAVE of seg5 ahead of that of seg6.
    std::sort(received.begin(), received.end(), [](const Message& a, const Message& b) {
      return a.id != b.id ? a.id < b.id : a.Serialize() < b.Serialize();
    });
    for (const Message& message : received) {
      EXPECT_EQ(message.from, "Scheduler");
      EXPECT_EQ(message.to, kChannel);
    }
    return received;
  }

  static constexpr const char* kChannel = "gen-channel-1";
  // Declared before the scheduler, so the channel name is registered before anything can be sent
  // to it and is released only after the scheduler is gone.
  test::RecordingEndpoint endpoint_{kChannel};
  SchedulerConfig config_;
  int64_t now_ = 5'000 * kMs;
  SchedulerEnvironment environment_;
  std::unique_ptr<Scheduler> scheduler_;
};

// Checks the argument's type as well as its place: std::get throws when the variant holds another
// type, and at throws past the end.
template <typename T>
const T& Arg(const Message& message, size_t index) {
  return std::get<T>(message.args.at(index));
}

TEST_F(GeneratorTest, HandshakeRequestCarriesIdentityKeyStartIndexAndPort) {
  auto key = std::make_shared<const Bytes>(Bytes{'P', 'E', 'M', 'x', 'x'});
  scheduler_->OnSegmentCompleted(Completed(41));
  // The last argument limits the key: five bytes are given, and only the first 3 go out.
  scheduler_->AddHSREQ("peer-b", 23456, key, 3);
  auto got = RunAll(1);
  ASSERT_EQ(got.size(), 1u);
  const Message& m = got[0];
  EXPECT_EQ(m.id, 0);
  ASSERT_EQ(m.args.size(), 8u);
  EXPECT_EQ(Arg<uint16_t>(m, 0), 0x1203);
  EXPECT_EQ(Arg<uint16_t>(m, 1), 0x1203);
  EXPECT_EQ(Arg<std::string>(m, 2), kChannel);
  EXPECT_EQ(Arg<Bytes>(m, 3), (Bytes{'P', 'E', 'M'}));
  EXPECT_EQ(Arg<std::string>(m, 4), "local-client");
  EXPECT_EQ(Arg<uint32_t>(m, 5), 42u);  // moved past the completed segment
  EXPECT_EQ(Arg<uint16_t>(m, 6), 23456);
  EXPECT_EQ(Arg<std::string>(m, 7), "peer-b");
}

TEST_F(GeneratorTest, HandshakeResponseAndItsAnnouncements) {
  // Index 7 is left out on purpose, and only segment 6 carries the flag that HAVE argument 5
  // repeats.
  for (uint32_t index : {5u, 6u, 8u}) {
    scheduler_->OnSegmentCompleted(std::make_shared<SegmentContext>(index, 1000 + index, 4, index == 6, 0,
                                                                    SegmentSource::Local, 1, "seg" + std::to_string(index),
                                                                    "cafe", "http://127.0.0.1/o"));
  }
  // The peer starts at 5, so the announcements run from there and stop at the missing 7, although
  // 8 is complete.
  scheduler_->AddHSRES("peer-b", 5, Bytes(256, 0xab), 256, 77);
  auto got = RunAll(3);
  ASSERT_EQ(got.size(), 3u);  // HSRES, then HAVE 5 and 6; nothing after the gap
  const Message& hsres = got[0];
  EXPECT_EQ(hsres.id, 1);
  ASSERT_EQ(hsres.args.size(), 7u);
  EXPECT_EQ(Arg<uint16_t>(hsres, 0), 0x1203);
  EXPECT_EQ(Arg<std::string>(hsres, 2), kChannel);
  EXPECT_EQ(Arg<Bytes>(hsres, 3), Bytes(256, 0xab));
  EXPECT_EQ(Arg<std::string>(hsres, 4), "local-client");
  // One past the highest completed segment, 8 + 1; the gap at 7 does not hold it back.
  EXPECT_EQ(Arg<uint32_t>(hsres, 5), 9u);  // the current start index, not the caller's 77
  EXPECT_EQ(Arg<std::string>(hsres, 6), "peer-b");
  for (size_t i = 1; i < 3; ++i) {
    const Message& have = got[i];
    // The message at 1 is for segment 5 and the one at 2 for segment 6.
    const uint32_t index = static_cast<uint32_t>(4 + i);
    EXPECT_EQ(have.id, 4);
    ASSERT_EQ(have.args.size(), 8u);
    EXPECT_EQ(Arg<std::string>(have, 0), "seg" + std::to_string(index));
    EXPECT_EQ(Arg<std::string>(have, 1), "cafe");
    EXPECT_EQ(Arg<std::string>(have, 2), "http://127.0.0.1/o");
    EXPECT_EQ(Arg<uint32_t>(have, 3), 1000 + index);
    EXPECT_EQ(Arg<uint32_t>(have, 4), 4u);
    EXPECT_EQ(Arg<bool>(have, 5), index == 6);
    EXPECT_EQ(Arg<uint32_t>(have, 6), index);
    EXPECT_EQ(Arg<std::string>(have, 7), "peer-b");
  }
}

TEST_F(GeneratorTest, RequesterSideSendsNoResponseOnlyAnnouncements) {
  scheduler_->OnSegmentCompleted(Completed(3));
  // With an empty key of length 0 the response is left out, but segment 3 is still announced to
  // the peer.
  scheduler_->AddHSRES("peer-a", 3, {}, 0, 0);
  auto got = RunAll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 4);
}

TEST_F(GeneratorTest, RefusalPreAnnouncementAndPieceResponse) {
  scheduler_->AddHSREF("peer-c", 1003);
  // The message carries these numbers in reverse order, 2, -5, 12, and the negative time must pass
  // unchanged.
  scheduler_->AddPHAVE("peer-c", 12, -5, 2);
  // Segment 12, piece 3, and a size of 4 that cuts the five given bytes down to four. In the
  // message the piece index comes before the segment index.
  scheduler_->AddPRES("peer-c", 12, 3, 4, Bytes{1, 2, 3, 4, 5});
  auto got = RunAll(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 2);
  ASSERT_EQ(got[0].args.size(), 2u);
  EXPECT_EQ(Arg<uint32_t>(got[0], 0), 1003u);
  EXPECT_EQ(got[1].id, 3);
  ASSERT_EQ(got[1].args.size(), 4u);
  EXPECT_EQ(Arg<uint32_t>(got[1], 0), 2u);
  EXPECT_EQ(Arg<int64_t>(got[1], 1), -5);
  EXPECT_EQ(Arg<uint32_t>(got[1], 2), 12u);
  EXPECT_EQ(got[2].id, 6);
  ASSERT_EQ(got[2].args.size(), 5u);
  EXPECT_EQ(Arg<Bytes>(got[2], 0), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Arg<uint32_t>(got[2], 1), 3u);
  EXPECT_EQ(Arg<uint32_t>(got[2], 2), 12u);
  // The stamp is the fixture's server clock, not the steady clock that times the jobs.
  EXPECT_EQ(Arg<int64_t>(got[2], 3), 1'700'000'000'000'000);
  for (const Message& m : got) EXPECT_EQ(std::get<std::string>(m.args.back()), "peer-c");
}

TEST_F(GeneratorTest, HaveForAnUncompletedSegmentSendsNothing) {
  // A message that never comes cannot be waited for, so the refusal added next gives RunAll
  // something to wait on.
  scheduler_->AddHAVE("peer-d", 99, 0);
  scheduler_->AddHSREF("peer-d", 0);  // a marker that does go out
  auto got = RunAll(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 2);
}

// A batch lists each piece index in one byte, so 3 and 4 share an MPREQ while 260, above 255,
// needs a request of its own.
TEST_F(GeneratorTest, PiecesPastOneByteGoAsSingleRequests) {
  scheduler_->peer_table().Activate("peer-e");
  scheduler_->peer_table().Add("peer-e", 20);
  // Sized at 300 so that piece 260 is among the ready requests.
  auto request = std::make_shared<JobSREQ>(20, 300, 300, 10);
  auto ready = request->GetReadyRequests(now_);
  auto list = std::make_shared<PieceRequestList>();
  // The test keeps the list it hands to the job, so it can read each request's state after
  // sending.
  for (uint32_t piece : {3u, 4u, 260u}) list->push_back(ready->at(piece));
  scheduler_->Add(std::make_shared<JobMPREQ>("peer-e", 20, list));
  auto got = RunAll(2);
  ASSERT_EQ(got.size(), 2u);
  // The batch has id 8 and the single request id 7, so sorting puts the single one first.
  EXPECT_EQ(got[1].id, 8);
  ASSERT_EQ(got[1].args.size(), 3u);
  EXPECT_EQ(Arg<Bytes>(got[1], 0), (Bytes{3, 4}));
  EXPECT_EQ(Arg<uint32_t>(got[1], 1), 20u);
  EXPECT_EQ(Arg<std::string>(got[1], 2), "peer-e");
  EXPECT_EQ(got[0].id, 7);
  ASSERT_EQ(got[0].args.size(), 3u);
  EXPECT_EQ(Arg<std::string>(got[0], 2), "peer-e");
  Message single_message = got[0];
  // Works on a copy, since the target peer is taken off the end before the rest is decoded as a
  // piece request.
  ASSERT_TRUE(TakeTargetPeer(single_message));
  auto single = DecodePieceRequest(single_message);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->segment_index, 20u);
  EXPECT_EQ(single->piece_index, 260u);
  // Batched or single, each piece counts as issued exactly once, stamped with the fixture's
  // unmoving clock.
  for (const auto& piece : *list) {
    EXPECT_EQ(piece->state(), JobState::Issued);
    EXPECT_EQ(piece->attempts(), 1u);
    EXPECT_EQ(piece->last_timed_issue_ns(), now_);
  }
}

// Client ids are cut to four characters, so abcdefghij shows as abcd while ab stays whole. An
// error code without a name, such as 4242, leaves the text after the colon empty, and each listed
// piece is followed by a space, the last one too.
TEST(GeneratorLog, LinesAsWritten) {
  const uint32_t pieces[] = {3, 4, 260};
  struct Case { std::string got, expected; };
  const Case cases[] = {
      {generator_log::HsreqLine("ab", 5, "p"), "[P2P][ab]   >> [HSREQ][5] p"},
      {generator_log::HsresLine("abcdefghij", "p", 6), "[P2P][abcd]   >> [HSRES] p / start_index : 6"},
      {generator_log::HsrefLine("abcd", "p", 4242), "[P2P][abcd]   >> [HSREF] p / error_code : "},
      {generator_log::HsrefLine("abcd", "p", 1003), "[P2P][abcd]   >> [HSREF] p / error_code : InvalidChannel"},
      {generator_log::PhaveLine("abcd", 7, "p", 123, 2), "[P2P][abcd]   >> [PHAVE][7] p / created_time : 123 2"},
      {generator_log::HaveLine("abcd", 7, "p"), "[P2P][abcd]   >> [HAVE ][7] p"},
      {generator_log::PresLine("abcd", 7, 9, "p"), "[P2P][abcd]   >> [P RES][7][9] p"},
      {generator_log::MpreqLine("abcd", 7, "p", pieces), "[P2P][abcd]   >> [MPREQ][7] p\tcount : 3\tlist : 3 4 260 "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace vesk

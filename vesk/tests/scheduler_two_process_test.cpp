// Two engine processes on loopback whose channels send through the scheduler: the
// handshake jobs, HAVE for the completed run from the peer's start index, MPREQ (and
// PREQ past piece 255), sealed PRES opened to the sent bytes, the start index moving
// on, the delayed HAVE beyond the immediate count, and capacity growing on fast answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "two_process_node.h"

namespace {

using nlohmann::json;
using testsupport::WaitUntil;

constexpr auto kWait = vesk::test::kTwoProcessWait;
// A quarter of the channel's default piece size: segment 6 needs 300 pieces, and a
// loaded machine under a sanitizer seals and opens some 20 MB of default pieces slowly.
constexpr uint32_t kPieceSize = 16384;

class SchedulerNode : public vesk::test::NodeProcess {
 public:
  SchedulerNode(const std::string& id, const std::string& tracker_url, json settings)
      : NodeProcess("vesk_scheduler_node", "scheduler_node.json", id, tracker_url, Settings(std::move(settings))) {}

  // Lets the node complete its late segment.
  void CompleteLate() const { std::ofstream(dir() / "complete_late") << "go"; }
  bool HasCompleted(uint32_t index) const {
    for (const auto& i : Status().value("completed", json::array()))
      if (i == index) return true;
    return false;
  }

 private:
  static json Settings(json settings) {
    settings["channel_id"] = "live_ch1";
    settings["piece_size"] = kPieceSize;
    return settings;
  }
};

using SchedulerTwoProcessTest = vesk::test::TwoProcessTest;

TEST_F(SchedulerTwoProcessTest, CompletedRunIsAnnouncedRequestedAndOpened) {
  // B accepts and starts at 5. A holds 5 (four pieces, the last one short), 6 (300
  // pieces: more than one byte can name) and 8; 9 completes on A later and reaches B
  // only after the HAVE delay, as the immediate count is 0.
  SchedulerNode b("schedb1", tracker_.base_url(),
                  {{"start_index", 5},
                   // A loaded machine under a sanitizer answers in more than the live 300 ms
                   // now and then; within 2 s counts as fast here.
                   {"scheduler", {{"piece_download_timeout", 2000}}},
                   // B only accepts, so it needs no monitoring pass during the test, and
                   // none runs: the pass applies the low-bandwidth rule, a fixed rate that a
                   // loaded machine under a sanitizer (sealing and opening run slowly
                   // there) falls below, and then B rightly cuts A off. The rule has its
                   // own tests; this one is about the scheduler.
                   {"peer_manager", {{"min_candidates", 0}, {"monitoring_interval", 600000}}}});
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(WaitUntil([&] { return Registered("schedb1"); }, kWait));
  SchedulerNode a("scheda1", tracker_.base_url(),
                  {{"start_index", 0},
                   {"segments", json::array({{{"index", 5}, {"size", 3 * kPieceSize + 100}},
                                             {{"index", 6}, {"size", 300 * kPieceSize}},
                                             {{"index", 8}, {"size", kPieceSize}}})},
                   {"late_segments", json::array({{{"index", 9}, {"size", 2 * kPieceSize}, {"after_ms", 200}}})},
                   {"scheduler", {{"have_transfer_immediate_count", 0}, {"have_transfer_timeout", 400}}},
                   {"peer_manager", {{"min_candidates", 10}, {"monitoring_interval", 200}}}});
  ASSERT_TRUE(a.Start());

  ASSERT_TRUE(WaitUntil([&] { return b.HasCompleted(5) && b.HasCompleted(6); }, kWait))
      << "A: " << a.Status().dump() << "\nB: " << b.Status().dump();
  // A notes a request after answering it: wait for its record of the last piece.
  const auto a_saw_last_piece = [&] {
    const json status = a.Status();  // held: the loop below walks a part of it
    for (const auto& request : status.value("preq_received", json::array()))
      if (request["segment"] == 6 && request["piece"] == 299) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(a_saw_last_piece, kWait));
  const json a_status = a.Status();
  json b_status = b.Status();
  // HAVE for 5 and 6, the run from B's start index; never for 8, after the gap.
  std::set<uint32_t> announced;
  for (const auto& have : b_status["have_received"]) announced.insert(have["index"].get<uint32_t>());
  EXPECT_TRUE(announced.count(5) && announced.count(6));
  EXPECT_FALSE(announced.count(8));
  EXPECT_FALSE(b.HasCompleted(8));
  // Segment 5's four pieces went in MPREQs (as many per request as B's capacity for A
  // allowed); segment 6's pieces past 255 as PREQ.
  std::set<uint32_t> five;
  std::set<uint32_t> six;
  for (const auto& request : a_status["mpreq_received"]) {
    if (request["segment"] == 5)
      for (const auto& piece : request["pieces"]) five.insert(piece.get<uint32_t>());
    if (request["segment"] == 6)
      for (const auto& piece : request["pieces"]) six.insert(piece.get<uint32_t>());
  }
  std::set<uint32_t> six_single;
  for (const auto& request : a_status["preq_received"])
    if (request["segment"] == 6) six_single.insert(request["piece"].get<uint32_t>());
  EXPECT_EQ(five, (std::set<uint32_t>{0, 1, 2, 3})) << a_status["mpreq_received"].dump();
  EXPECT_TRUE(six.count(0) && six.count(255));
  EXPECT_TRUE(six_single.count(256) && six_single.count(299)) << a_status["preq_received"].dump();
  EXPECT_EQ(*six.rbegin(), 255u);
  // Every opened piece matched what A sealed.
  EXPECT_EQ(b_status.value("mismatched", 1), 0);
  // Neither side cut the other off or lost the connection.
  EXPECT_TRUE(b_status.value("removed_peers", json::array({"?"})).empty()) << b_status.dump();
  EXPECT_TRUE(a_status.value("removed_peers", json::array({"?"})).empty()) << a_status.dump();
  EXPECT_GE(b_status.value("pres_opened", 0), 304);
  // Fast answers (within B's piece time-out) grew the capacity beyond its base of 2; the
  // exact doubling and halving rule is checked against a table in the peer-choice tests.
  EXPECT_GT(b_status["capacity"].value("scheda1", 0), 2) << b_status.dump();

  // The late segment completes on A only now, after 6 is complete on B.
  a.CompleteLate();

  // The late segment: announced after the delay, fetched, and the start index follows.
  ASSERT_TRUE(WaitUntil([&] { return b.HasCompleted(9); }, kWait)) << b.Status().dump();
  b_status = b.Status();
  const int64_t completed_on_a = a.Status()["completed_at"].value("9", int64_t{0});
  int64_t announced_on_b = 0;
  for (const auto& have : b_status["have_received"])
    if (have["index"] == 9) announced_on_b = have["at"].get<int64_t>();
  ASSERT_GT(completed_on_a, 0);
  EXPECT_GE(announced_on_b - completed_on_a, 390);  // one system clock, the 400 ms delay
  // The node stores a segment before its scheduler moves the start index on, so a status
  // may show 9 complete and the old index: wait for the index.
  EXPECT_TRUE(WaitUntil([&] { return b.Status().value("start_index", 0u) == 10u; }, kWait))
      << b.Status().value("start_index", 0u);

  EXPECT_TRUE(a.Stop());
  EXPECT_TRUE(b.Stop());
}

}  // namespace

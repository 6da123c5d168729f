// The peer status report's JSON shape and the status lines, from snapshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer/peer_status.h"

namespace vesk {
namespace {

// Fills status snapshots by hand and checks the text and JSON made from them, with no manager or
// socket involved. The report is built first, and its log lines are then made from the snapshot
// and the report together; the speed lines need only the snapshot. This helper sets id, state and
// code and leaves the other fields at their defaults, so each test sets just the values it is
// about.
PeerStatusEntry Entry(std::string id, PeerStatusState state, uint32_t code = 0) {
  PeerStatusEntry entry;
  entry.id = std::move(id);
  entry.state = state;
  entry.unchoke_code = code;
  return entry;
}

TEST(PeerStatusReport, EmptyReportIsAnEmptyArrayAndTwoNulls) {
  PeerStatusSnapshot snapshot;
  snapshot.channel_id = "chan";
  const PeerStatusReport report = BuildPeerStatusReport(snapshot);
  EXPECT_EQ(report.peers.dump(), "[]");
  // Null is distinct from an empty container here: is_null() is false for both {} and [].
  EXPECT_TRUE(report.candidates.is_null());
  EXPECT_TRUE(report.unchoked.is_null());
}

TEST(PeerStatusReport, ObjectsCarryEveryMemberInNameOrder) {
  PeerStatusSnapshot snapshot;
  snapshot.channel_id = "channel-x";
  snapshot.epoch_time_ms = 1700000000123;
  PeerStatusEntry peer = Entry("peer-1", PeerStatusState::Established, 1002);
  peer.uploaded = 10;
  peer.downloaded = 20;
  // The fraction is dropped, not rounded: 1234.9 appears as 1234 under "bandwidth".
  peer.response_rate_bps = 1234.9;
  peer.connect_fail = 1;
  peer.send_fail = 2;
  peer.receive_fail = 3;
  snapshot.peers = {peer, Entry("peer-2", PeerStatusState::Connected)};
  // Just the first of these three reaches the report, after the two named peers, which makes 2 + 1
  // = 3 entries. The Connected one and the Unchoked one with code 1 are left out.
  snapshot.accepted = {Entry("127.0.0.1:4000", PeerStatusState::Unchoked, 1000),
                       Entry("127.0.0.1:4001", PeerStatusState::Connected),
                       Entry("127.0.0.1:4002", PeerStatusState::Unchoked, 1)};
  // A code without a name keeps its entry and gets an empty string, as 4242 does below.
  snapshot.refused = {{"bad-peer", 1001}, {"odd-peer", 4242}};
  snapshot.candidates = nlohmann::json::object({{"c1", {{"ip", "127.0.0.1"}}}});
  const PeerStatusReport report = BuildPeerStatusReport(snapshot);
  ASSERT_EQ(report.peers.size(), 3u);
  EXPECT_EQ(report.peers[0].dump(),
            R"({"bandwidth":1234,"channel":"channel-x","connect_fail":1,"downloaded":20,"epoch_time":1700000000123,)"
            R"("id":"peer-1","receive_fail":3,"send_fail":2,"state":"Established","unchoke_code":"NoError",)"
            R"("uploaded":10})");
  EXPECT_EQ(report.peers[1]["state"], "Connected");
  EXPECT_EQ(report.peers[2]["id"], "127.0.0.1:4000");
  EXPECT_EQ(report.peers[2]["unchoke_code"], "IncompatibleVersion");
  EXPECT_EQ(report.peers[2]["epoch_time"], 1700000000123);
  EXPECT_EQ(report.candidates, snapshot.candidates);
  EXPECT_EQ(report.unchoked.dump(), R"({"bad-peer":"NoResponse","odd-peer":""})");

  // The lines cut the channel id to four characters, so channel-x prints as chan, while the JSON
  // keeps it whole. The peer count is 2, not the report's 3, because the accepted connection is
  // not listed.
  const std::vector<std::string> lines = PeerStatusReportLines(snapshot, report);
  const std::vector<std::string> expected = {
      "[P2P][chan] Peers : 2",         "[P2P][chan]          - peer-1",
      "[P2P][chan]          - peer-2", "[P2P][chan] Candidate : 1",
      "[P2P][chan]          - c1",     "[P2P][chan] Unchoked  : 2",
      "[P2P][chan]          - bad-peer(NoResponse)", "[P2P][chan]          - odd-peer()",
  };
  EXPECT_EQ(lines, expected);
}

TEST(PeerStatusPrint, LinesForPeersThatMovedData) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> peers;  // id, upload bps (download 0)
    size_t lines;
  };
  // Each peer that moved data gets a line, and a total follows when the snapshot holds more than
  // one peer, idle or not. So 100 and 200 give 2 + 1 = 3 lines, and 100 and 0 give 1 + 1 = 2.
  const Case cases[] = {
      {"idle peer gets no line", {{"a", 0}}, 0},
      {"single peer, no total", {{"a", 100}}, 1},
      {"two peers and a total", {{"a", 100}, {"b", 200}}, 3},
      {"idle second peer still totals", {{"a", 100}, {"b", 0}}, 2},
  };
  for (const Case& c : cases) {
    PeerStatusSnapshot snapshot;
    snapshot.channel_id = "ch";
    for (const auto& [id, up] : c.peers) {
      PeerStatusEntry entry = Entry(id, PeerStatusState::Established);
      entry.upload_bps = up;
      snapshot.peers.push_back(entry);
    }
    EXPECT_EQ(PeerStatusPrintLines(snapshot).size(), c.lines) << c.name;
  }
}

TEST(PeerStatusPrint, NameIsCutToTenAndPadded) {
  PeerStatusSnapshot snapshot;
  snapshot.channel_id = "channel";
  PeerStatusEntry entry = Entry("0123456789abcde", PeerStatusState::Established);
  // Below the step to the next unit the value stays in bps, so 512 prints as 512.0, while the
  // 1234.9 of the next line prints as 1.2 kbps.
  entry.download_bps = 512;
  entry.response_rate_bps = 1234.9;
  snapshot.peers = {entry};
  const auto lines = PeerStatusPrintLines(snapshot);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[P2P][chan][STAT] 0123456789  upload speed:   0.0  bps download speed: 512.0  bps "
                      "bandwidth:   1.2 kbps");
}

}  // namespace
}  // namespace vesk

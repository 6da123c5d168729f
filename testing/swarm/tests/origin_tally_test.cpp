// The origin's load over time: each segment counts in the window of its first answered
// engine request, with every answer for it, whenever that came.
#include "testing/swarm/origin_tally.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport::swarm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One request the origin recorded, timed in milliseconds from the test's start. A status of 0
// stands for a request not yet answered.
struct Get {
  const char* path;
  int at_ms;
  int status = 200;
  const char* agent = "";  // "User-Agent": the direct path names its library
};

std::vector<imitation::RecordedRequest> Requests(Clock::time_point start, const std::vector<Get>& gets) {
  std::vector<imitation::RecordedRequest> requests;
  for (const Get& get : gets) {
    imitation::RecordedRequest request;
    request.path = get.path;
    request.status = get.status;
    request.received = start + std::chrono::milliseconds(get.at_ms);
    // A plain entry gets no User-Agent header at all, so only the entry that names an agent can be
    // told apart as the direct path.
    if (*get.agent != '\0') request.headers.emplace_back("User-Agent", get.agent);
    requests.push_back(request);
  }
  return requests;
}

TEST(ServedPerSegmentOverTime, ByTheFirstAnswerOfEachSegment) {
  struct Window {
    int64_t from_ms;
    uint64_t segments;
    double served;
  };
  struct Case {
    const char* name;
    std::vector<Get> gets;
    std::vector<Window> expected;
  };
  // In the second case /s1.ts is answered at 100 and 1200 ms, and both answers count in window 0
  // because the first fell there: 2 for one segment. Window 1000 then holds only /s2.ts. In the
  // unanswered case the 404 at 1100 ms places the segment in window 1000, and the 200 at 2200 ms
  // counts there, so no window 2000 appears. A window without segments reads 0 instead of dividing
  // by zero.
  const Case cases[] = {
      {"once each", {{"/s1.ts", 100}, {"/s2.ts", 1500}, {"/s3.ts", 2500}}, {{0, 1, 1}, {1000, 1, 1}, {2000, 1, 1}}},
      {"served again later counts where it began",
       {{"/s1.ts", 100}, {"/s1.ts", 1200}, {"/s2.ts", 1300}},
       {{0, 1, 2}, {1000, 1, 1}}},
      {"an empty window between", {{"/s1.ts", 100}, {"/s2.ts", 2100}}, {{0, 1, 1}, {1000, 0, 0}, {2000, 1, 1}}},
      {"the direct path and playlists are not the engines' load",
       {{"/s1.ts", 100}, {"/s1.ts", 200, 200, "cpp-httplib/0.11"}, {"/index.m3u8", 300}},
       {{0, 1, 1}}},
      {"a request still unanswered does not place it; a refused one places it but serves nothing",
       {{"/s1.ts", 100, 0}, {"/s1.ts", 1100, 404}, {"/s1.ts", 2200}},
       {{0, 0, 0}, {1000, 1, 1}}},
      {"nothing", {}, {}},
  };
  const Clock::time_point start = Clock::now();
  // Every path has the same size, so the expected ratio is simply full answers per segment. The
  // playlist has a size here too, so it has to be left out for another reason than an unknown
  // size.
  const auto size_of = [](const std::string&) -> std::optional<uint64_t> { return 1000; };
  for (const Case& c : cases) {
    const auto windows = ServedPerSegmentOverTime(Requests(start, c.gets), size_of, start, 1000ms);
    // The loop below indexes the expected windows by position, so a different count must end the
    // test first.
    ASSERT_EQ(windows.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < windows.size(); ++i) {
      EXPECT_EQ(windows[i].from_ms, c.expected[i].from_ms) << c.name << " " << i;
      EXPECT_EQ(windows[i].segments, c.expected[i].segments) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(windows[i].served_per_segment, c.expected[i].served) << c.name << " " << i;
    }
  }
}

// The manager's VeskLive is one more peer of the swarm: its bytes count, and so does it
// in the ceiling (four peers: 75%, not the 66.7% of the three swarm agents).
TEST(SwarmShare, EveryPeerCountsInTheTotalsAndTheCeiling) {
  // The last three numbers are bytes from peers, bytes from the origin and late pieces. "other" is
  // in no case's peer list, so its 999s would show up in any total that summed the whole map.
  const std::map<std::string, ReportTally> tallies = {
      {"s1", {10, 0, 300, 1}}, {"s2", {10, 200, 100, 0}}, {"s3", {10, 300, 0, 2}}, {"k1", {10, 100, 0, 0}},
      {"other", {10, 999, 999, 9}}};
  struct Case {
    const char* name;
    std::vector<std::string> peers;
    uint64_t peer_bytes, origin_bytes, late;
    // The share is peer bytes over all bytes, 600 / (600 + 400) = 0.6, and the ceiling is (n - 1)
    // / n for n peers, 3 / 4 = 0.75. Both are 0 when there are no peers.
    double share, ceiling;
  };
  const Case cases[] = {
      {"the swarm agents and the manager's", {"s1", "s2", "s3", "k1"}, 600, 400, 3, 0.6, 0.75},
      {"the swarm agents alone", {"s1", "s2", "s3"}, 500, 400, 3, 5.0 / 9.0, 2.0 / 3.0},
      {"a peer that reported nothing yet still counts in the ceiling", {"s1", "s9"}, 0, 300, 1, 0.0, 0.5},
      {"no peer", {}, 0, 0, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const SwarmShare share = ShareOf(tallies, c.peers);
    EXPECT_EQ(share.peer_bytes, c.peer_bytes) << c.name;
    EXPECT_EQ(share.origin_bytes, c.origin_bytes) << c.name;
    EXPECT_EQ(share.late, c.late) << c.name;
    // This counts the names asked for, not the tallies found: s9 has none and still makes two
    // peers.
    EXPECT_EQ(share.peers, c.peers.size()) << c.name;
    EXPECT_DOUBLE_EQ(share.share, c.share) << c.name;
    EXPECT_DOUBLE_EQ(share.ceiling, c.ceiling) << c.name;
  }
}

}  // namespace
}  // namespace testsupport::swarm

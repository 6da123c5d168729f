// The origin's load over time: each segment counts in the window of its first answered
// engine request, with every answer for it, whenever that came.
#include "testing/swarm/origin_tally.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport::swarm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
  const auto size_of = [](const std::string&) -> std::optional<uint64_t> { return 1000; };
  for (const Case& c : cases) {
    const auto windows = ServedPerSegmentOverTime(Requests(start, c.gets), size_of, start, 1000ms);
    ASSERT_EQ(windows.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < windows.size(); ++i) {
      EXPECT_EQ(windows[i].from_ms, c.expected[i].from_ms) << c.name << " " << i;
      EXPECT_EQ(windows[i].segments, c.expected[i].segments) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(windows[i].served_per_segment, c.expected[i].served) << c.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace testsupport::swarm

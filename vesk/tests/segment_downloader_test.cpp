/*
 * Calls three downloaders and checks the messages that reach a recording endpoint bearing the name
 * of the server they send to. Delivery runs apart from the caller, so a test waits for a count of
 * messages, sorts them where their contents differ, and then compares them. For calls that must
 * send nothing, a short sleep comes before the count is checked. The byte span calculation is
 * tested on its own, without the router.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/message_handler.h"
#include "core/message_router.h"
#include "server/fennlive_downloader.h"
#include "server/vasp_downloader.h"
#include "server/yarro_downloader.h"
#include "testing/process.h"
#include "recording_endpoint.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Five seconds is plenty for a loopback origin.
class Endpoint : public test::RecordingEndpoint {
 public:
  using RecordingEndpoint::RecordingEndpoint;
  bool WaitFor(size_t count) { return RecordingEndpoint::WaitFor(count, 5s); }
};

class SegmentDownloaderTest : public ::testing::Test {
 protected:
  // Endpoints and downloaders are locals of the test body and are destroyed before TearDown runs,
  // so the router is released after its users.
  void TearDown() override { MessageRouter::Release(); }
};

TEST_F(SegmentDownloaderTest, FennLiveSendsSegmentAndRangeRequests) {
  Endpoint origin("FennLive Server");
  FennLiveDownloader downloader;
  downloader.Download("origin.test/live/42.ts", "ignored", "ch1", 42, 1000);
  ASSERT_TRUE(origin.WaitFor(1));
  downloader.DownloadRanges("o", "ch1", 7, {{0, 99}, {200, 299}});
  downloader.DownloadRanges("o", "ch1", 8, {{65536, 131071}});
  downloader.DownloadRanges("o", "ch1", 9, {});  // asks for nothing
  ASSERT_TRUE(origin.WaitFor(3));
  auto received = origin.Received();
  // Arrival order is not fixed, so sort by segment index, which is argument 1 in both message
  // kinds. The segment request for 42, sent first, ends up last.
  std::sort(received.begin(), received.end(), [](const Message& a, const Message& b) {
    return std::get<uint32_t>(a.args.at(1)) < std::get<uint32_t>(b.args.at(1));
  });
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].id, 1002);
  EXPECT_EQ(received[0].from, "ch1");
  EXPECT_EQ(received[0].args, (std::vector<MessageValue>{std::string("o"), uint32_t{7}, std::string("0-99,200-299")}));
  EXPECT_EQ(received[1].args, (std::vector<MessageValue>{std::string("o"), uint32_t{8}, std::string("65536-131071")}));
  EXPECT_EQ(received[2].id, 1001);
  EXPECT_EQ(received[2].to, "FennLive Server");
  EXPECT_EQ(received[2].args, (std::vector<MessageValue>{std::string("origin.test/live/42.ts"), uint32_t{42}}));
  std::this_thread::sleep_for(100ms);  // nothing more is on its way
  EXPECT_EQ(origin.Received().size(), 3u);
}

TEST(YarroByteSpanTest, SpansIn64BitsAndRefusesWhatDoesNotFit) {
  using Span = std::optional<std::pair<uint32_t, uint32_t>>;
  // The span is inclusive: start is segment_size * index and end is start + size - 1, so 262144 *
  // 3 gives 786432 and 1000 bytes end at 787431. A segment size of 0 starts at 0 whatever the
  // index. Index 16383 starts at 4294705152, and 262144 bytes from there end on the largest 32-bit
  // value.
  struct Case {
    uint32_t segment_size, index, size;
    Span span;
  } cases[] = {
      {262144, 3, 1000, Span({786432, 787431})},
      {0, 9, 1000, Span({0, 999})},
      {1000, 0, 1, Span({0, 0})},
      {262144, 3, 0, std::nullopt},                 // no bytes to ask for
      {262144, 16384, 1000, std::nullopt},          // starts at 4 GiB
      {262144, 16383, 262144, Span({4294705152u, 4294967295u})},
      {262144, 16383, 262145, std::nullopt},        // ends one past 4 GiB
      {4294967295u, 4294967295u, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(YarroByteSpan(c.segment_size, c.index, c.size), c.span) << c.segment_size << " " << c.index << " " << c.size;
  }
}

TEST_F(SegmentDownloaderTest, YarroSendsTheSpanWithTheLiveSetting) {
  Endpoint yarro("Yarro Server");
  LiveU32 segment_size{262144};
  LiveText version("3.1.0.7");
  YarroDownloader downloader(&segment_size, &version);
  downloader.Download("file.mp4", "ctl", "vod1", 3, 1000);
  ASSERT_TRUE(yarro.WaitFor(1));
  // The downloader holds pointers to the settings, so this store affects the next request; the
  // same call now asks for bytes 0 to 999.
  segment_size.store(0);
  downloader.Download("file.mp4", "ctl", "vod1", 3, 1000);
  ASSERT_TRUE(yarro.WaitFor(2));
  segment_size.store(262144);
  downloader.Download("file.mp4", "ctl", "vod1", 16384, 1000);  // past 4 GiB: refused
  downloader.DownloadRanges("file.mp4", "vod1", 3, {{0, 1}});
  std::this_thread::sleep_for(100ms);
  auto received = yarro.Received();
  ASSERT_EQ(received.size(), 2u);
  // Descending by start byte puts the request made with the 262144 setting first.
  std::sort(received.begin(), received.end(), [](const Message& a, const Message& b) {
    return std::get<uint32_t>(a.args.at(4)) > std::get<uint32_t>(b.args.at(4));
  });
  EXPECT_EQ(received[0].from, "vod1");
  EXPECT_EQ(received[0].id, 1001);
  EXPECT_EQ(received[0].args, (std::vector<MessageValue>{std::string("file.mp4"), uint32_t{3}, std::string("ctl"),
                                                        std::string("3.1.0.7"), uint32_t{786432}, uint32_t{787431}}));
  EXPECT_EQ(std::get<uint32_t>(received[1].args.at(4)), 0u);
  EXPECT_EQ(std::get<uint32_t>(received[1].args.at(5)), 999u);
}

TEST_F(SegmentDownloaderTest, VaspSendsIndexAndStoragePathOnly) {
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  // 25 characters before the id, 40 for the id and 9 for the ending make 74.
  EXPECT_EQ(VaspStoragePath(id).size(), 74u);
  EXPECT_TRUE(IsVaspAccessId(id));
  for (std::string_view bad : {"", "0123456789ABCDEF0123456789abcdef01234567", "0123", "../../../../../../../../../../../../etc0"}) {
    EXPECT_FALSE(IsVaspAccessId(bad)) << bad;
  }
  Endpoint vasp("Vasp");
  VaspDownloader downloader(id);
  downloader.Download("origin-a", "", "ch1", 5, 10);
  downloader.Download("origin-b", "", "ch1", 5, 20);
  downloader.DownloadRanges("origin-a", "ch1", 5, {{0, 1}});
  VaspDownloader unconfigured("");
  unconfigured.Download("origin-a", "", "ch1", 5, 10);
  ASSERT_TRUE(vasp.WaitFor(2));
  std::this_thread::sleep_for(100ms);
  auto received = vasp.Received();
  ASSERT_EQ(received.size(), 2u);
  // Neither origin nor size is part of the message, so both downloads of segment 5 give equal
  // arguments and need no sorting.
  const std::vector<MessageValue> expected{uint32_t{5}, std::string("/yarro/sandbox/202010270/" + id + "/segment/")};
  EXPECT_EQ(received[0].args, expected);
  EXPECT_EQ(received[1].args, expected);
  EXPECT_EQ(received[0].from, "ch1");
}

}  // namespace
}  // namespace vesk

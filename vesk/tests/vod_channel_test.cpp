// The VOD channel: metadata documents (good, empty, not JSON, incomplete), completion of
// the content, cache and storage messages, and the cache notices.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "channel/vod_channel.h"
#include "channel_test_support.h"
#include "recording_endpoint.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The tests call a VODChannel directly, feeding it metadata text or hand-built messages, then read
// back its segment contexts, byte total and completion count. What the channel sends out is seen
// through a recording endpoint that takes the cache's name and is created before the channel, so
// that it outlives it. State changes are checked right after each call, while notices arrive
// asynchronously and have to be waited for.
ChannelEnvironment TestEnvironment() { return test::TestChannelEnvironment("self01", 0x1000, ""); }

// Parallel arrays: element i of each describes segment i, so the sizes give 10 + 20 = 30 content
// bytes.
constexpr const char* kTwo = R"({"segment_count": 2, "name": ["a", "b"], "origin": ["https://o/a", "https://o/b"],
  "size": [10, 20], "checksum": ["", ""], "duration": [1000, 2000], "server_download_only": [false, true]})";

// The order of args matters: the tests put the payload bytes first and the zero-based segment
// index second.
Message From(std::string from, uint16_t id, std::vector<MessageValue> args) {
  Message m(id);
  m.from = std::move(from);
  m.args = std::move(args);
  return m;
}

TEST(VodChannelTest, MetadataDocuments) {
  struct Case {
    std::string text;
    bool result;
    size_t contexts;
    uint64_t bytes;
  };
  // A count of zero with empty arrays is a valid document, unlike empty text. Rejected documents
  // must leave no contexts and no bytes behind.
  const std::vector<Case> cases = {
      {kTwo, true, 2, 30},
      {R"({"segment_count": 0, "name": [], "origin": [], "size": [], "checksum": [], "duration": [],
          "server_download_only": []})",
       true, 0, 0},
      {"", false, 0, 0},
      {"not json", false, 0, 0},
      {R"({"segment_count": 3, "name": ["a"], "origin": ["o"], "size": [1], "checksum": [""], "duration": [1],
          "server_download_only": [false]})",
       false, 0, 0},  // arrays shorter than the count
      {R"({"segment_count": 1, "name": [1], "origin": ["o"], "size": [1], "checksum": [""], "duration": [1],
          "server_download_only": [false]})",
       false, 0, 0},  // a mistyped element
      {R"({"name": ["a"]})", false, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh channel for each case keeps one document's contexts and bytes out of the next case's
    // totals.
    VODChannel channel(nullptr, kServiceFennVod, "vod_meta", TestEnvironment());
    EXPECT_EQ(channel.ProcessMetadata(c.text, true), c.result) << c.text;
    EXPECT_EQ(channel.segment_contexts()->size(), c.contexts) << c.text;
    EXPECT_EQ(channel.config().content_bytes.load(), c.bytes) << c.text;
  }
  VODChannel channel(nullptr, kServiceFennVod, "vod_meta", TestEnvironment());
  ASSERT_TRUE(channel.ProcessMetadata(kTwo, true));
  // Get takes a zero-based index, so 1 is segment "b" with 20 bytes.
  auto second = channel.segment_contexts()->Get(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->source.load(), SegmentSource::Local);
  EXPECT_TRUE(second->server_download_only);
  EXPECT_EQ(second->size.load(), 20u);
}

TEST(VodChannelTest, RepeatedDocumentsCountEachSegmentOnce) {
  VODChannel channel(nullptr, kServiceFennVod, "vod_again", TestEnvironment());
  ASSERT_TRUE(channel.ProcessMetadata(kTwo, true));
  ASSERT_TRUE(channel.ProcessMetadata(kTwo, false));  // as the cache hands it back
  EXPECT_EQ(channel.config().content_bytes.load(), 30u);
  constexpr const char* kThree = R"({"segment_count": 3, "name": ["a", "b", "c"], "origin": ["o/a", "o/b", "o/c"],
    "size": [10, 20, 40], "checksum": ["", "", ""], "duration": [1, 1, 1], "server_download_only": [false, false, false]})";
  // Segments 0 and 1 are already counted, so only the third adds its size: 30 + 40 = 70, not 30 +
  // 70 = 100.
  ASSERT_TRUE(channel.ProcessMetadata(kThree, true));
  EXPECT_EQ(channel.config().content_bytes.load(), 70u);
  // A rejected document must not reset or change the total already built up.
  EXPECT_FALSE(channel.ProcessMetadata("not json", true));
  EXPECT_EQ(channel.config().content_bytes.load(), 70u);
}

TEST(VodChannelTest, CompletionOnceAndCacheNotices) {
  test::RecordingEndpoint cache("Cache Manager");
  VODChannel channel(nullptr, kServiceFennVod, "vod_done", TestEnvironment());
  // The notices counted below depend on caching being on, which is how the channel starts out.
  ASSERT_TRUE(channel.config().base.caching.load());
  ASSERT_TRUE(channel.Initialize(""));  // notice 3: the stored metadata is asked for
  channel.AddMetadata("not json", true);  // still forwarded (notice 1)
  channel.AddMetadata(kTwo, false);
  // A cached segment of length 0 changes nothing; storage and cache data complete.
  channel.OnMessage(From("Cache Manager", 2, {MessageValue(Bytes{}), MessageValue(uint32_t{0})}));
  EXPECT_EQ(channel.completed_count(), 0u);
  // The payloads of 10 and 20 bytes match the sizes in kTwo, and either sender can complete a
  // segment.
  channel.OnMessage(From("Cache Manager", 2, {MessageValue(Bytes(10, 1)), MessageValue(uint32_t{0})}));
  channel.OnMessage(From("Vasp", 1001, {MessageValue(Bytes(20, 2)), MessageValue(uint32_t{1})}));
  EXPECT_EQ(channel.completed_count(), 2u);
  // A repeat changes nothing: completion was declared once.
  channel.OnMessage(From("Vasp", 1001, {MessageValue(Bytes(20, 2)), MessageValue(uint32_t{1})}));
  // The notices come from the channel's lanes in no fixed order: wait for the last kind.
  std::map<uint16_t, int> ids;
  const auto tally = [&] {
    // The tally may run many times while waiting, so it recounts from scratch; otherwise one
    // notice would be counted again at each poll.
    ids.clear();
    for (const Message& m : cache.Received()) ++ids[m.id];
    return ids[3] >= 1 && ids[1] >= 1 && ids[4] >= 1 && ids[0] >= 2;
  };
  EXPECT_TRUE(testsupport::WaitUntil(tally, 10s));
  // The wait accepts a surplus, so these exact counts are what catches a duplicate notice. A
  // single notice 1 also means that AddMetadata with false forwarded nothing.
  EXPECT_EQ(ids[3], 1);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[4], 1);
  EXPECT_EQ(ids[0], 2);
  channel.Release();
}

TEST(VodChannelTest, NonEmptyLocationAsksTheCacheNothing) {
  test::RecordingEndpoint cache("Cache Manager");
  VODChannel channel(nullptr, kServiceFennVod, "vod_loc", TestEnvironment());
  ASSERT_TRUE(channel.Initialize("content/1"));
  // Caching goes off only after Initialize, so the silence there is due to the location alone, and
  // the silence of AddMetadata to this switch.
  channel.config().base.caching = false;
  channel.AddMetadata(kTwo, true);
  channel.Release();
  // Counting after Release also covers notices recorded while the channel shuts down.
  EXPECT_EQ(cache.Count(), 0u);
}

}  // namespace
}  // namespace vesk

#include "coordinator/hls_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "coordinator/https_get.h"
#include "fake_engine_link.h"
#include "test_origin.h"

namespace {

using namespace std::chrono_literals;
using vesk::HLSCoordinator;
using vesklive_test::FakeEngineLink;
using Answer = FakeEngineLink::Answer;

std::string Playlist(int sequence, int count, const std::string& prefix = "seg", bool ended = false) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" +
                     std::to_string(sequence) + "\n";
  for (int i = 0; i < count; ++i) {
    text += "#EXTINF:2.002,\n" + prefix + std::to_string(sequence + i) + ".ts\n";
  }
  if (ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

size_t EntryCount(const std::string& text) {
  size_t n = 0;
  for (size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1)) ++n;
  return n;
}

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = std::make_shared<FakeEngineLink>();
    link_->settings.domain = "127.0.0.1:1";  // refuses at once unless a test sets a real origin
    link_->settings.meta_timeout = 3000;
    link_->settings.segment_delay_time = 2000;
  }
  std::unique_ptr<HLSCoordinator> Make(HLSCoordinator::Clock clock = {}) {
    auto coordinator = std::make_unique<HLSCoordinator>("u1_main_p1", link_, std::move(clock));
    coordinator->SetLocation("/u1/main/p1/", "index.m3u8");
    return coordinator;
  }
  void AnswerWith(std::function<std::string(bool update)> body) {
    std::lock_guard lock(link_->mutex_);
    link_->answerer = [body](const std::string&, bool update) {
      return FakeEngineLink::Answer{FakeEngineLink::Answer::kBody, body(update), 0ms};
    };
  }
  std::shared_ptr<FakeEngineLink> link_;
};

TEST_F(CoordinatorTest, RewritesThroughTheBridgeAndAnnouncesEachEntryByItsSequence) {
  std::atomic<int> sequence{100};
  AnswerWith([&](bool) { return Playlist(sequence, 4); });
  link_->segments_available = true;
  auto coordinator = Make();
  EXPECT_EQ(link_->registered(), 1u);

  auto first = coordinator->GetPlaylist();
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:100\n"
            "#EXT-X-DISCONTINUITY-SEQUENCE:0\n#EXTINF:2.002000,\nseg100.ts\n#EXTINF:2.002000,\nseg101.ts\n");
  {
    std::lock_guard lock(link_->mutex_);
    EXPECT_EQ(link_->requests, 1);
    ASSERT_EQ(link_->contexts.size(), 4u);  // held-back entries are announced too
    EXPECT_EQ(link_->contexts[0].channel, "u1_main_p1");
    EXPECT_EQ(link_->contexts[0].index, 100u);
    EXPECT_EQ(link_->contexts[0].name, "seg100.ts");
    EXPECT_EQ(link_->contexts[0].origin, "127.0.0.1:1/u1/main/p1/seg100.ts");
    EXPECT_EQ(link_->contexts[0].duration_us, 2001999u);  // 2.002 s, truncated to whole microseconds
    EXPECT_EQ(link_->contexts[3].index, 103u);
  }

  sequence = 102;
  auto second = coordinator->GetPlaylist();
  EXPECT_EQ(EntryCount(second.text), 4u);  // 100..105 held, 104 and 105 withheld
  EXPECT_TRUE(second.text.ends_with("seg103.ts\n"));
  std::lock_guard lock(link_->mutex_);
  EXPECT_EQ(link_->requests, 1);
  ASSERT_EQ(link_->media_requests.size(), 2u);
  EXPECT_EQ(link_->media_requests[0], std::make_pair(std::string("/u1/main/p1/index.m3u8"), false));
  EXPECT_EQ(link_->media_requests[1].second, true);  // an update after the first reply
  ASSERT_EQ(link_->contexts.size(), 6u);
  EXPECT_EQ(link_->contexts[5].index, 105u);
}

// The server purged the first coordinator of a key while a request still held it, and
// made a second one, which the bridge refused. The first goes, a third is made and
// registered, and then the refused one goes: the third keeps its entry and its replies.
TEST_F(CoordinatorTest, ARefusedCoordinatorGoingLeavesTheLaterOnesEntry) {
  AnswerWith([](bool) { return Playlist(100, 4); });
  auto purged = Make();
  auto refused = Make();
  EXPECT_EQ(link_->registered(), 1u);
  purged.reset();
  EXPECT_EQ(link_->registered(), 0u);
  auto latest = Make();
  refused.reset();
  EXPECT_EQ(link_->registered(), 1u);
  // The bridge's reply reaches it: the origin itself ("127.0.0.1:1") refuses at once.
  auto playlist = latest->GetPlaylist();
  EXPECT_EQ(EntryCount(playlist.text), 2u) << playlist.text;
  EXPECT_EQ(link_->delivered.load(), 1);
}

// Names change digit count (seg9 -> seg10) without re-announcing anything, and names
// without a number in them get their own index.
TEST_F(CoordinatorTest, AnnouncesEveryNameOnceAcrossDigitChanges) {
  std::atomic<int> sequence{2};
  AnswerWith([&](bool) { return Playlist(sequence, 6, "chunk"); });
  auto coordinator = Make();
  for (int s = 2; s <= 14; ++s) {
    sequence = s;
    ASSERT_FALSE(coordinator->GetPlaylist().error);
  }
  std::lock_guard lock(link_->mutex_);
  ASSERT_EQ(link_->contexts.size(), 13u + 5u);  // sequences 2..19, each once
  for (size_t i = 0; i < link_->contexts.size(); ++i) {
    EXPECT_EQ(link_->contexts[i].index, 2 + i);
    EXPECT_EQ(link_->contexts[i].name, "chunk" + std::to_string(2 + i) + ".ts");
  }
}

TEST_F(CoordinatorTest, SegmentsComeFromTheSubscriptionByTheirPlaylistIndex) {
  link_->segments_available = true;
  link_->segments[7] = "engine bytes of 7";
  AnswerWith([](bool) { return std::string("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\nlive.ts\n#EXTINF:2,\nb_3.ts\n"); });
  auto coordinator = Make();
  ASSERT_FALSE(coordinator->GetPlaylist().error);
  EXPECT_EQ(coordinator->GetChunk("/u1/main/p1/live.ts"), "engine bytes of 7");
  EXPECT_EQ(coordinator->AnnouncedIndex("b_3.ts"), 8u);
  // Not in any playlist served: no engine wait, straight to the origin (which refuses).
  EXPECT_EQ(coordinator->GetChunk("/u1/main/p1/other_7.ts"), "");
  // Another stream's folder is not this coordinator's to fetch.
  EXPECT_EQ(coordinator->GetChunk("/u2/main/p1/live.ts"), "");
  std::lock_guard lock(link_->mutex_);
  EXPECT_EQ(link_->segment_reads, 1);
}

// A player's segment read that waits in the engine holds up neither the next playlist
// refresh nor the bridge's replies.
TEST_F(CoordinatorTest, ASegmentWaitHoldsUpNoRefreshAndNoReply) {
  link_->segments_available = true;
  link_->segments[100] = "engine bytes";
  std::atomic<int> sequence{100};
  AnswerWith([&](bool) { return Playlist(sequence, 4); });
  auto coordinator = Make();
  ASSERT_FALSE(coordinator->GetPlaylist().text.empty());

  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool reading = false;
  bool released = false;
  {
    std::lock_guard lock(link_->mutex_);
    link_->on_segment_read = [&](uint32_t) {
      std::unique_lock gate(gate_mutex);
      reading = true;
      gate_changed.notify_all();
      gate_changed.wait(gate, [&] { return released; });
    };
  }
  std::string chunk;
  std::thread player([&] { chunk = coordinator->GetChunk("/u1/main/p1/seg100.ts"); });
  {
    std::unique_lock gate(gate_mutex);
    gate_changed.wait(gate, [&] { return reading; });
  }
  sequence = 101;
  // Only the bridge's reply can hold seg102 (the origin itself refuses): it was handed
  // over and parsed while the segment wait went on.
  auto refreshed = coordinator->GetPlaylist();
  EXPECT_TRUE(refreshed.text.ends_with("seg102.ts\n")) << refreshed.text;
  {
    std::lock_guard gate(gate_mutex);
    released = true;
  }
  gate_changed.notify_all();
  player.join();
  EXPECT_EQ(chunk, "engine bytes");
}

// The engine refused the first subscription: each refresh asks again, and the one that
// opens gets the start index once and every entry still held.
TEST_F(CoordinatorTest, ASubscriptionOpenedLateLearnsTheStartAndEveryHeldEntry) {
  AnswerWith([](bool) { return Playlist(100, 4); });
  auto coordinator = Make();
  ASSERT_FALSE(coordinator->GetPlaylist().text.empty());
  ASSERT_FALSE(coordinator->GetPlaylist().text.empty());
  {
    std::lock_guard lock(link_->mutex_);
    EXPECT_EQ(link_->requests, 2);
    EXPECT_EQ(link_->contexts.size(), 4u);
    EXPECT_TRUE(link_->start_indexes.empty());
    link_->segments_available = true;
  }
  ASSERT_FALSE(coordinator->GetPlaylist().text.empty());
  ASSERT_FALSE(coordinator->GetPlaylist().text.empty());
  std::lock_guard lock(link_->mutex_);
  EXPECT_EQ(link_->requests, 3);
  EXPECT_EQ(link_->open_subscriptions, 1);
  EXPECT_EQ(link_->start_indexes, std::vector<uint32_t>{100});
  ASSERT_EQ(link_->contexts.size(), 8u);
  EXPECT_EQ(link_->contexts[4].index, 100u);
  EXPECT_EQ(link_->contexts[7].index, 103u);
}

TEST_F(CoordinatorTest, MalformedOriginNumberFailsTheRequest) {
  AnswerWith([](bool) { return std::string("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:x\n"); });
  auto coordinator = Make();
  auto result = coordinator->GetPlaylist();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "invalid stoi argument");
}

TEST_F(CoordinatorTest, LateReplyEndsTheNextWaitAtOnce) {
  link_->settings.meta_timeout = 300;
  {
    std::lock_guard lock(link_->mutex_);
    link_->answerer = [](const std::string&, bool) { return Answer{Answer::kBody, Playlist(1, 4), 1000ms}; };
  }
  auto coordinator = Make();
  EXPECT_EQ(coordinator->GetPlaylist().text, "");  // timed out; the origin is unreachable
  ASSERT_TRUE(testsupport::WaitUntil([&] { return link_->delivered == 1; }, 20s));
  link_->settings.meta_timeout = 60000;
  auto start = std::chrono::steady_clock::now();
  auto second = coordinator->GetPlaylist();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(EntryCount(second.text), 2u);
}

TEST_F(CoordinatorTest, ExpiresAfterTheServiceLifetimeOfItsLastPlaylistRequest) {
  std::atomic<int64_t> now{1'000'000'000};
  link_->settings.service_lifetime = 10000;
  link_->settings.meta_timeout = 0;
  auto coordinator = Make([&] { return now.load(); });
  struct Step {
    int64_t advance_ms;
    bool touch;
    bool expired;
  } steps[] = {{0, false, false}, {10000, false, false}, {1, false, true}, {0, true, false}, {9999, false, false},
               {2, false, true}};
  for (const Step& step : steps) {
    now += step.advance_ms * 1'000'000;
    if (step.touch) coordinator->Touch();
    EXPECT_EQ(coordinator->IsExpired(), step.expired) << step.advance_ms;
  }
  link_->settings.service_lifetime = 0;
  coordinator->Touch();
  EXPECT_FALSE(coordinator->IsExpired());
  now += 1;
  EXPECT_TRUE(coordinator->IsExpired());
}

TEST_F(CoordinatorTest, HoldBackFollowsTheDelaySetting) {
  struct Case {
    uint32_t delay_ms;
    size_t shown_of_eight;
  } cases[] = {{2500, 5}, {999, 5}, {0, 5}, {4000, 4}};  // hold-back 2, 0, 0, 4 of windows 7, 5, 5, 9
  for (const Case& c : cases) {
    link_->settings.segment_delay_time = c.delay_ms;
    AnswerWith([](bool) { return Playlist(0, 8); });
    auto coordinator = Make();
    EXPECT_EQ(EntryCount(coordinator->GetPlaylist().text), c.shown_of_eight) << c.delay_ms;
  }
}

// The origin over real HTTPS: the engine answers nothing and holds nothing.
class FallbackTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    origin_.SetFile("/u1/main/p1/index.m3u8", Playlist(40, 4), "application/vnd.apple.mpegurl");
    for (int i = 40; i < 44; ++i) origin_.SetFile("/u1/main/p1/seg" + std::to_string(i) + ".ts", Segment(i));
    domain_ = vesklive_test::StartOrigin(origin_);
    ASSERT_FALSE(domain_.empty());
    link_->settings.domain = domain_;
    link_->settings.meta_timeout = 100;
  }
  static std::string Segment(int i) { return std::string(100000 + i, static_cast<char>('a' + i % 26)); }
  testsupport::imitation::MediaOrigin origin_;
  std::string domain_;
};

TEST_F(FallbackTest, PlaylistAndSegmentsComeStraightFromTheOrigin) {
  auto coordinator = Make();
  auto result = coordinator->GetPlaylist();
  EXPECT_EQ(EntryCount(result.text), 2u);
  EXPECT_EQ(coordinator->GetChunk("/u1/main/p1/seg41.ts"), Segment(41));
  {
    std::lock_guard lock(link_->mutex_);
    ASSERT_EQ(link_->buffer_logs.size(), 1u);
    EXPECT_EQ(link_->buffer_logs[0].channel, "u1_main_p1");
    EXPECT_EQ(link_->buffer_logs[0].index, 41u);
    EXPECT_EQ(link_->buffer_logs[0].size, Segment(41).size());
    EXPECT_EQ(link_->contexts.size(), 4u);
    EXPECT_EQ(link_->contexts[0].origin, domain_ + "/u1/main/p1/seg40.ts");
  }
  // The bridge never answered, so every refresh asks the origin itself.
  origin_.SetFile("/u1/main/p1/index.m3u8", Playlist(41, 4), "application/vnd.apple.mpegurl");
  origin_.SetFile("/u1/main/p1/seg44.ts", Segment(44));
  EXPECT_TRUE(coordinator->GetPlaylist().text.ends_with("seg42.ts\n"));
  EXPECT_EQ(origin_.RequestCount(), 3u);

  // A segment the origin refuses is empty, and no buffer record is sent.
  origin_.RemoveFile("/u1/main/p1/seg44.ts");
  EXPECT_EQ(coordinator->GetChunk("/u1/main/p1/seg44.ts"), "");
  std::lock_guard lock(link_->mutex_);
  EXPECT_EQ(link_->buffer_logs.size(), 1u);
}

// Whatever the announced table holds, a segment of the stream the engine cannot give
// comes from the origin; only what the origin lacks is empty.
TEST_F(FallbackTest, EverySegmentOfTheStreamFallsBackToTheOrigin) {
  link_->segments_available = true;  // a subscription that never has the segment
  for (int i = 40; i < 62; ++i) origin_.SetFile("/u1/main/p1/seg_" + std::to_string(i) + ".ts", Segment(i));
  origin_.SetFile("/u1/main/p1/seg_99.ts", Segment(99));
  auto coordinator = Make();
  // Refreshes slide the table (14 names) past the first entries.
  for (int s = 40; s <= 58; ++s) {
    origin_.SetFile("/u1/main/p1/index.m3u8", Playlist(s, 4, "seg_"), "application/vnd.apple.mpegurl");
    ASSERT_FALSE(coordinator->GetPlaylist().text.empty()) << s;
  }
  struct Case {
    const char* what;
    int segment;
    bool announced;
    bool served;
  } cases[] = {
      {"in the table", 58, true, true},
      {"expired from the table", 40, false, true},
      {"never in the table", 99, false, true},
      {"not at the origin either", 98, false, false},
  };
  for (const Case& c : cases) {
    std::string name = "seg_" + std::to_string(c.segment) + ".ts";
    EXPECT_EQ(coordinator->AnnouncedIndex(name).has_value(), c.announced) << c.what;
    size_t records = 0;
    {
      std::lock_guard lock(link_->mutex_);
      records = link_->buffer_logs.size();
    }
    EXPECT_EQ(coordinator->GetChunk("/u1/main/p1/" + name), c.served ? Segment(c.segment) : "") << c.what;
    std::lock_guard lock(link_->mutex_);
    ASSERT_EQ(link_->buffer_logs.size(), records + (c.served ? 1 : 0)) << c.what;
    if (c.served) {
      EXPECT_EQ(link_->buffer_logs.back().index, static_cast<uint32_t>(c.segment)) << c.what;
    }
  }
  std::lock_guard lock(link_->mutex_);
  EXPECT_EQ(link_->segment_reads, 1);  // only the announced name was asked of the engine
}

// A key the origin does not know costs no engine channel, and its coordinator asks to
// be dropped at once; a known one opens its channel once.
TEST_F(FallbackTest, AStreamTheOriginDoesNotKnowOpensNoChannel) {
  link_->segments_available = true;
  HLSCoordinator unknown("u9_main_p1", link_);
  unknown.SetLocation("/u9/main/p1/", "index.m3u8");
  EXPECT_FALSE(unknown.IsExpired());  // not asked yet
  EXPECT_EQ(unknown.GetPlaylist().text, "");
  EXPECT_TRUE(unknown.IsExpired());
  {
    // An origin that cannot be reached says nothing of the stream: it stays its lifetime.
    HLSCoordinator unreached("u8_main_p1", link_);
    unreached.SetLocation("/u8/main/p1/", "index.m3u8");
    link_->settings.domain = "127.0.0.1:1";
    EXPECT_EQ(unreached.GetPlaylist().text, "");
    EXPECT_FALSE(unreached.IsExpired());
    link_->settings.domain = domain_;
  }
  {
    std::lock_guard lock(link_->mutex_);
    EXPECT_EQ(link_->requests, 0);
    EXPECT_TRUE(link_->contexts.empty());
  }
  auto known = Make();
  EXPECT_EQ(EntryCount(known->GetPlaylist().text), 2u);
  EXPECT_EQ(EntryCount(known->GetPlaylist().text), 2u);
  EXPECT_FALSE(known->IsExpired());
  std::lock_guard lock(link_->mutex_);
  EXPECT_EQ(link_->requests, 1);
  EXPECT_EQ(link_->open_subscriptions, 1);
  EXPECT_EQ(link_->start_indexes, std::vector<uint32_t>{40});
}

TEST_F(FallbackTest, EngineFailureRepliesEndTheWaitAndTheOriginServes) {
  link_->settings.meta_timeout = 60000;
  {
    std::lock_guard lock(link_->mutex_);
    link_->answerer = [](const std::string&, bool) { return Answer{Answer::kFailure, "", 0ms}; };
  }
  auto coordinator = Make();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EntryCount(coordinator->GetPlaylist().text), 2u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(FallbackTest, UntrustedOrUnreachableOriginGivesNothing) {
  std::string out;
  EXPECT_EQ(vesk::HttpsGet(domain_, out, "/u1/main/p1/seg40.ts"), 200);
  EXPECT_EQ(out, Segment(40));
  // Trust only the system store: the test CA's certificate is refused.
  vesk::SetDeploymentSettings({});
  out.clear();
  int status = vesk::HttpsGet(domain_, out, "/u1/main/p1/seg40.ts");
  EXPECT_NE(status, 200);
  EXPECT_TRUE(out.empty());
  out.clear();
  EXPECT_NE(vesk::HttpsGet("127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()), out, "/x"), 200);
  EXPECT_NE(vesk::HttpsGet("http://127.0.0.1:1", out, "/x"), 200);
  EXPECT_TRUE(out.empty());
}

// An answer past the bound is refused whether its length is declared (then before any
// of its body arrives) or not, and nothing of it is kept; one at the bound is whole.
TEST_F(FallbackTest, AnAnswerPastTheBoundIsRefusedAndNothingKept) {
  using testsupport::imitation::OriginFault;
  constexpr size_t kBound = 256 * 1024;
  const std::string path = "/u1/main/p1/large.ts";
  OriginFault chunked;
  chunked.chunked = true;
  OriginFault never_sent;
  never_sent.drop_after = 0;
  struct Case {
    const char* name;
    size_t size;
    OriginFault fault;
    int status;
  };
  const Case cases[] = {
      {"length at the bound", kBound, {}, 200},
      {"chunks up to the bound", kBound, chunked, 200},
      {"length past the bound", kBound + 1, {}, vesk::kHttpsAnswerTooLong},
      {"length past the bound, body never sent", kBound + 1, never_sent, vesk::kHttpsAnswerTooLong},
      {"chunks past the bound", kBound + 1, chunked, vesk::kHttpsAnswerTooLong},
  };
  for (const Case& c : cases) {
    const std::string content(c.size, 'v');
    origin_.SetFile(path, content);
    origin_.SetOriginFault(path, c.fault);
    std::string out = "kept:";
    EXPECT_EQ(vesk::HttpsGet(domain_, out, path, kBound), c.status) << c.name;
    const std::string expected = c.status == 200 ? "kept:" + content : "kept:";
    EXPECT_EQ(out.size(), expected.size()) << c.name;
    EXPECT_TRUE(out == expected) << c.name;
  }
}

TEST(OriginDomain, HostAndPort) {
  struct Case {
    const char* domain;
    bool ok;
    const char* host;
    int port;
  } cases[] = {{"live.example.net", true, "live.example.net", 443},
               {"live.example.net:8443", true, "live.example.net", 8443},
               {"https://127.0.0.1:4443", true, "127.0.0.1", 4443},
               {"[::1]:9443", true, "::1", 9443},
               {"http://live.example.net", false, "", 0},
               {"live.example.net/path", false, "", 0},
               {"live.example.net:0", false, "", 0},
               {"live.example.net:65536", false, "", 0},
               {"live.example.net:", false, "", 0},
               {":443", false, "", 0},
               {"", false, "", 0},
               {"user@host", false, "", 0}};
  for (const Case& c : cases) {
    auto address = vesk::ParseOriginDomain(c.domain);
    ASSERT_EQ(address.has_value(), c.ok) << c.domain;
    if (!address) continue;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

}  // namespace

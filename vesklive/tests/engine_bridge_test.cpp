// The engine bridge's own decisions: how replies reach coordinators, how many engine
// channels it opens, what it posts to the agent's media-origin client and
// log service, and the agent's user id. The engine is a fake with the library's calls.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bridge/vesk_main.h"
#include "coordinator/coordinator.h"
#include "server/fennlive_server.h"
#include "server/log_server.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using vesk::Bytes;
using vesk::Message;

// Everything the bridge did, in order, across the engine and the coordinators.
struct Journal {
  // Guards both `events` and `posted`, since replies are handled away from the test's thread.
  // `posted` has no accessor, so a test that reads it takes this mutex itself.
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<Message> posted;
  void Add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Hands out a copy, so a test can search or compare the list while another thread goes on adding
  // to it.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Turns each engine call into one line of text in the journal, so a test can check a call with all
// its arguments by comparing strings. `subscribe` decides whether Request yields a subscription or
// null.
class FakeEngine : public vesk::EngineApi {
 public:
  explicit FakeEngine(Journal& journal, bool subscribe) : journal_(journal), subscribe_(subscribe) {}
  std::unique_ptr<vesk::EngineSubscription> Request(vesk::ServiceType type, vesk::ServiceID service,
                                                    std::string_view channel, std::string_view location) override {
    // Written before the `subscribe_` check, so a refused request shows in the journal as well. A
    // missing line therefore means that the bridge never asked the engine.
    journal_.Add("request " + std::to_string(static_cast<int>(type)) + " " + std::to_string(service) + " " +
                 std::string(channel) + " " + std::string(location));
    if (!subscribe_) return nullptr;
    // Holds no segments: the tests only look at whether a subscription exists and how long it
    // lives.
    struct Empty : vesk::EngineSubscription {
      std::unique_ptr<vesk::Chunk> GetSegment(uint32_t, uint32_t) override { return nullptr; }
    };
    return std::make_unique<Empty>();
  }
  void AddContext(std::string_view channel, uint32_t index, std::string_view name, std::string_view checksum,
                  std::string_view origin, uint32_t size, uint32_t duration_us, bool server_download_only) override {
    // The brackets make an empty checksum visible as "[]", and the last word tells the flag:
    // "only" when it is true, "any" when it is false.
    journal_.Add("context " + std::string(channel) + " " + std::to_string(index) + " " + std::string(name) + " [" +
                 std::string(checksum) + "] " + std::string(origin) + " " + std::to_string(size) + " " +
                 std::to_string(duration_us) + " " + (server_download_only ? "only" : "any"));
  }
  void InitializeStartIndex(std::string_view channel, uint32_t index) override {
    journal_.Add("start " + std::string(channel) + " " + std::to_string(index));
  }

 private:
  Journal& journal_;
  bool subscribe_;
};

// Journals the replies it gets under its own `id_`. That name need not be the key it is registered
// under, so tests can register several for one key and see which of them was called. The other
// overrides return empty values.
class FakeCoordinator : public vesk::Coordinator {
 public:
  FakeCoordinator(Journal& journal, std::string id) : journal_(journal), id_(std::move(id)) {}
  void OnResponse(std::string_view body) override { journal_.Add(id_ + " response " + std::string(body)); }
  void OnFailed() override { journal_.Add(id_ + " failed"); }
  void SetLocation(std::string, std::string) override {}
  vesk::PlaylistResult GetPlaylist() override { return {}; }
  std::string GetChunk(std::string_view) override { return {}; }
  bool IsExpired() const override { return false; }

 private:
  Journal& journal_;
  std::string id_;
};

// A bridge over the fake engine whose posts land in the journal. It is initialised the
// way the program does it, in a folder without deployment settings, so the agent's own
// clients have nowhere to send anything.
struct Bridge {
  explicit Bridge(bool subscribe = false, unsigned log_level = 0) {
    // Both callbacks capture `this`, so a Bridge has to stay where it was built; a copy or a move
    // would leave them pointing at the old object.
    bridge = std::make_shared<vesk::VeskMain>(
        [this, subscribe](unsigned location, unsigned level) {
          journal.Add("engine " + std::to_string(location) + " " + std::to_string(level));
          return std::make_shared<FakeEngine>(journal, subscribe);
        },
        [this](Message message) {
          std::lock_guard lock(journal.mutex);
          journal.posted.push_back(std::move(message));
        });
    // Creates the fake engine, which journals its start. With the default log level that entry is
    // "engine 0 0", so it comes first wherever a test compares the whole event list.
    bridge->Initialize(0, log_level);
  }
  // Declared before `bridge` and so destroyed after it: the callbacks can still write here while
  // the bridge is being torn down.
  Journal journal;
  std::shared_ptr<vesk::VeskMain> bridge;
};

// Builds a reply with its arguments in the order the bridge reads them: the body as bytes, the
// coordinator's key, then a one-byte service number. A failure has no body, so its key moves to
// the front and two arguments remain instead of three.
Message Reply(uint16_t id, const std::string& coordinator, const std::optional<std::string>& body) {
  Message message(id);
  message.from = "FennLive Server";
  message.to = "Main";
  if (body) message.Append<Bytes>(body->begin(), body->end());
  message.Append<std::string>(coordinator);
  message.Append<uint8_t>(1);
  return message;
}

// Matches the whole line, not a part of it: "start ch 1" would not be found in "start ch 15".
bool Has(Journal& journal, const std::string& event) {
  auto events = journal.Events();
  return std::find(events.begin(), events.end(), event) != events.end();
}

// Only a non-empty string under "user" that is fit for a file name gives "agent-" plus that name.
// A missing file, broken JSON, another type or a path falls back to plain "agent".
TEST(AgentUserId, TakenFromUserJson) {
  testsupport::TempDir dir("bridge-user");
  struct Case {
    const char* content;  // null: no file
    const char* expected;
  } cases[] = {
      {nullptr, "agent"},
      {R"({"user":"abc"})", "agent-abc"},
      {R"({"user":"abc","agent_port":19092})", "agent-abc"},
      {R"({"agent_port":19092})", "agent"},
      {R"({"user":12})", "agent"},
      {R"({"user":""})", "agent"},
      {R"(["user","abc"])", "agent"},
      {"{not json", "agent"},
      // The id names the log file: it may not lead elsewhere.
      {R"({"user":"../../etc/x"})", "agent"},
      {R"({"user":".."})", "agent"},
  };
  for (const auto& c : cases) {
    auto file = dir.path() / "user.json";
    // The cases share one path, so the file of the case before has to go first; otherwise a case
    // without a file would read old content.
    std::filesystem::remove(file);
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before AgentUserId opens the file.
    if (c.content) std::ofstream(file) << c.content;
    EXPECT_EQ(vesk::AgentUserId(file), c.expected) << (c.content ? c.content : "(none)");
  }
}

TEST(BufferLogRecord, HoldsTheSegmentAndTheClock) {
  // Decoded before it is compared, so the test depends on the fields and their values and not on
  // how the bytes are laid out.
  auto record = nlohmann::json::from_msgpack(vesk::BufferLogRecord("u1_main_p1", 17, 123456, 1700000000123456));
  EXPECT_EQ(record, (nlohmann::json{{"channel", "u1_main_p1"},
                                    {"index", 17},
                                    {"buffer", 1},
                                    {"size", 123456},
                                    {"epoch_time", 1700000000123456}}));
  // A time of 0 means that no clock is known: the field is left out rather than sent as zero,
  // which leaves four of the five.
  auto without_clock = nlohmann::json::from_msgpack(vesk::BufferLogRecord("c", 1, 2, 0));
  EXPECT_FALSE(without_clock.contains("epoch_time"));
  EXPECT_EQ(without_clock.size(), 4u);
}

TEST(EngineBridge, StartsTheEngineWithTheLogLevel) {
  Bridge bridge(false, 0);
  // The whole list is compared, so this also shows that initialising creates the engine once and
  // asks nothing else of it.
  EXPECT_EQ(bridge.journal.Events(), std::vector<std::string>{"engine 0 0"});
  EXPECT_EQ(bridge.bridge->user_id(), "agent");
}

// The bridge reads no playlist: the coordinator parses each body once and gives the
// engine its start index itself.
TEST(EngineBridge, RepliesReachTheCoordinatorInArrivalOrder) {
  Bridge b;
  FakeCoordinator coordinator(b.journal, "u1_main_p1");
  b.bridge->RegisterCoordinator(&coordinator, "u1_main_p1");
  const std::string body = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1500\n#EXTINF:2.0,\nseg_1500.ts\n";
  b.bridge->Enqueue(Reply(vesk::kMediaRequest, "u1_main_p1", body));
  const std::string update = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1501\n";
  b.bridge->Enqueue(Reply(vesk::kMediaUpdateRequest, "u1_main_p1", update));
  b.bridge->Enqueue(Reply(vesk::kMediaRequestFailed, "u1_main_p1", std::nullopt));
  b.bridge->Enqueue(Reply(vesk::kMediaUpdateRequestFailed, "u1_main_p1", std::nullopt));
  // Replies are handled on another thread, so the test waits for five entries: the engine's start
  // and one for each of the four replies.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b.journal.Events().size() >= 5; }, 10s));
  // The first body names media sequence 1500, yet no "start" line stands in the list: passing on a
  // reply does not set the engine's start index.
  EXPECT_EQ(b.journal.Events(), (std::vector<std::string>{"engine 0 0", "u1_main_p1 response " + body,
                                                          "u1_main_p1 response " + update, "u1_main_p1 failed",
                                                          "u1_main_p1 failed"}));
  // Checked without a wait, because this call goes straight through to the engine on the caller's
  // thread.
  b.bridge->InitializeStartIndex("u1_main_p1", 1500);
  EXPECT_TRUE(Has(b.journal, "start u1_main_p1 1500"));
  // The coordinator is declared after the bridge and so destroyed before it. It is registered by
  // plain pointer and has to be taken out while it still exists.
  b.bridge->UnregisterCoordinator(&coordinator, "u1_main_p1");
}

TEST(EngineBridge, DiscardsWhatItCannotReadAndKeepsServing) {
  Bridge b;
  FakeCoordinator coordinator(b.journal, "ch");
  b.bridge->RegisterCoordinator(&coordinator, "ch");
  const std::string body = "#EXT-X-MEDIA-SEQUENCE:9\n";

  // Four malformed replies follow: the service number missing, the service number as text, the
  // body as text instead of bytes, and no arguments at all. All but the empty one carry `body`, so
  // a reply that slipped through would show in the journal.
  Message no_service = Reply(vesk::kMediaRequest, "ch", body);
  no_service.args.pop_back();
  Message service_as_text = Reply(vesk::kMediaRequest, "ch", body);
  service_as_text.args.back() = std::string("1");
  Message body_as_text(vesk::kMediaRequest);
  body_as_text.Append<std::string>(body);
  body_as_text.Append<std::string>("ch");
  body_as_text.Append<uint8_t>(1);
  Message empty(vesk::kMediaRequest);
  for (Message* m : {&no_service, &service_as_text, &body_as_text, &empty}) b.bridge->Enqueue(*m);
  b.bridge->Enqueue(Reply(1001, "ch", body));                      // not a playlist reply
  b.bridge->Enqueue(Reply(vesk::kMediaRequest, "gone", body));     // nobody registered
  // Well formed as a message although the playlist has no sequence number. It is delivered all the
  // same, as the bridge does not judge the body.
  b.bridge->Enqueue(Reply(vesk::kMediaRequest, "ch", "#EXTM3U\n"));
  b.bridge->Enqueue(Reply(vesk::kMediaRequest, "ch", "last"));
  // Replies are handled in arrival order, so once "last" is there, everything queued before it has
  // been delivered or dropped and the list can be compared without a further wait.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Has(b.journal, "ch response last"); }, 10s));
  EXPECT_EQ(b.journal.Events(),
            (std::vector<std::string>{"engine 0 0", "ch response #EXTM3U\n", "ch response last"}));
  b.bridge->UnregisterCoordinator(&coordinator, "ch");
}

TEST(EngineBridge, RegistryKeepsTheFirstCoordinatorOfAnId) {
  Bridge b;
  FakeCoordinator first(b.journal, "first");
  FakeCoordinator second(b.journal, "second");
  b.bridge->RegisterCoordinator(&first, "ch");
  // The key is taken, so this registration changes nothing: the count stays at 1 and the reply
  // below goes to `first`.
  b.bridge->RegisterCoordinator(&second, "ch");
  EXPECT_EQ(b.bridge->registered_count(), 1u);
  b.bridge->Enqueue(Reply(vesk::kMediaRequestFailed, "ch", std::nullopt));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Has(b.journal, "first failed"); }, 10s));
  b.bridge->UnregisterCoordinator(&first, "ch");
  EXPECT_EQ(b.bridge->registered_count(), 0u);
}

// A purged coordinator lives on while a request holds it; the one made for its key
// meanwhile is refused. Whichever of them goes, only its own entry may go with it.
TEST(EngineBridge, UnregisteringRemovesOnlyTheCoordinatorsOwnEntry) {
  Bridge b;
  FakeCoordinator old_one(b.journal, "old");
  FakeCoordinator refused(b.journal, "refused");
  FakeCoordinator latest(b.journal, "latest");
  b.bridge->RegisterCoordinator(&old_one, "ch");
  b.bridge->RegisterCoordinator(&refused, "ch");
  b.bridge->UnregisterCoordinator(&refused, "ch");  // refused, so it holds nothing to remove
  EXPECT_EQ(b.bridge->registered_count(), 1u);
  // The owner leaves and frees the key, so `latest` can take it on the next line. The removals
  // after that must all leave its entry alone.
  b.bridge->UnregisterCoordinator(&old_one, "ch");
  b.bridge->RegisterCoordinator(&latest, "ch");
  b.bridge->UnregisterCoordinator(&old_one, "ch");  // a second removal of a gone one
  b.bridge->UnregisterCoordinator(&refused, "ch");
  // The right coordinator under a key it does not hold: nothing is removed, so pointer and key
  // both have to match.
  b.bridge->UnregisterCoordinator(&latest, "other");
  EXPECT_EQ(b.bridge->registered_count(), 1u);
  b.bridge->Enqueue(Reply(vesk::kMediaRequestFailed, "ch", std::nullopt));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Has(b.journal, "latest failed"); }, 10s));
  EXPECT_FALSE(Has(b.journal, "old failed"));
  EXPECT_FALSE(Has(b.journal, "refused failed"));
  b.bridge->UnregisterCoordinator(&latest, "ch");
  EXPECT_EQ(b.bridge->registered_count(), 0u);
}

TEST(EngineBridge, SubscribesAndAsksTheOriginApart) {
  // Runs with an engine that refuses and with one that subscribes. The origin requests are posted
  // in both cases, so they do not depend on a subscription.
  for (bool subscribe : {false, true}) {
    Bridge b(subscribe);
    auto subscription = b.bridge->Subscribe("/u1/main/p1/index.m3u8", "u1_main_p1");
    EXPECT_EQ(subscription != nullptr, subscribe);
    b.bridge->RequestMedia("origin.test:8443", "/u1/main/p1/index.m3u8", "u1_main_p1", false);
    b.bridge->RequestMedia("origin.test:8443", "/u1/main/p1/index.m3u8", "u1_main_p1", true);
    EXPECT_TRUE(Has(b.journal, "request 1 1 u1_main_p1 /u1/main/p1/index.m3u8"));
    // Taken only after the last call to Has, which locks the same mutex and would deadlock under
    // this guard. It is released before `b` is destroyed, as it was declared later.
    std::lock_guard lock(b.journal.mutex);
    ASSERT_EQ(b.journal.posted.size(), 2u);
    // The posts keep the order of the calls: `update` false gives kMediaRequest, true gives
    // kMediaUpdateRequest. Their arguments are otherwise the same.
    uint16_t ids[] = {vesk::kMediaRequest, vesk::kMediaUpdateRequest};
    for (size_t i = 0; i < 2; ++i) {
      const Message& m = b.journal.posted[i];
      EXPECT_EQ(m.id, ids[i]);
      EXPECT_EQ(m.from, "Main");
      EXPECT_EQ(m.to, "FennLive Server");
      ASSERT_EQ(m.args.size(), 4u);
      EXPECT_EQ(std::get<std::string>(m.args[0]), "u1_main_p1");
      EXPECT_EQ(std::get<std::string>(m.args[1]), "/u1/main/p1/index.m3u8");
      EXPECT_EQ(std::get<std::string>(m.args[2]), "origin.test:8443");
      EXPECT_TRUE(std::holds_alternative<std::string>(m.args[3]));  // the engine's version text
    }
  }
}

TEST(EngineBridge, AnnouncesWithoutSizeOrChecksumAndReportsDownloads) {
  Bridge b;
  b.bridge->AddContext("ch", 5, "seg_5.ts", "ignored", "origin.test/u1/main/p1/seg_5.ts", 2000000);
  // The checksum "ignored" arrives empty and the size as 0, while the duration of 2000000
  // microseconds passes unchanged.
  EXPECT_TRUE(Has(b.journal, "context ch 5 seg_5.ts [] origin.test/u1/main/p1/seg_5.ts 0 2000000 any"));
  b.bridge->SendBufferLog("ch", 5, 4096);
  std::lock_guard lock(b.journal.mutex);
  ASSERT_EQ(b.journal.posted.size(), 1u);
  Message& m = b.journal.posted[0];
  EXPECT_EQ(m.from, "");
  EXPECT_EQ(m.to, "Log Server");
  EXPECT_EQ(m.id, vesk::LogServer::kAgentDownload);
  ASSERT_EQ(m.args.size(), 1u);
  auto record = nlohmann::json::from_msgpack(std::get<Bytes>(m.args[0]));
  EXPECT_EQ(record["channel"], "ch");
  EXPECT_EQ(record["index"], 5);
  EXPECT_EQ(record["size"], 4096);
  EXPECT_EQ(record["buffer"], 1);
  EXPECT_GT(record.value("epoch_time", int64_t{0}), int64_t{0});  // the system clock before a server time
}

// Each subscription is an engine channel: past the limit the bridge opens none, and a
// place comes free when a subscription goes.
TEST(EngineBridge, OpensNoMoreChannelsThanItsLimit) {
  // This engine grants every subscription, so a null below can only come from the bridge's limit.
  Bridge b(true);
  b.bridge->set_channel_limit(2);
  // Declared after `b`, so the subscriptions still held at the end go before the bridge does.
  std::vector<std::unique_ptr<vesk::EngineSubscription>> held;
  // With a limit of 2, key0 and key1 get a subscription and key2 to key4 get null.
  for (int i = 0; i < 5; ++i) held.push_back(b.bridge->Subscribe("/u/main/p/index.m3u8", "key" + std::to_string(i)));
  EXPECT_NE(held[0], nullptr);
  EXPECT_NE(held[1], nullptr);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(held[i], nullptr) << i;
  EXPECT_TRUE(Has(b.journal, "request 1 1 key1 /u/main/p/index.m3u8"));
  EXPECT_FALSE(Has(b.journal, "request 1 1 key2 /u/main/p/index.m3u8"));  // refused before the engine
  held[0].reset();
  // key5 takes the place that key0 has just freed; key1 still holds the other one.
  EXPECT_NE(b.bridge->Subscribe("/u/main/p/index.m3u8", "key5"), nullptr);
}

}  // namespace

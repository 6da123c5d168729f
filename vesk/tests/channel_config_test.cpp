// The channel settings record: defaults per kind, the reading rules, the key-by-key merge
// of configuration documents, the reply handling (refresh, pool, allocated figure) and
// the printout.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channel/channel_config.h"
#include "channel/channel_config_print.h"
#include "channel/channel_config_reader.h"
#include "channel/channel_config_updater.h"
#include "memory/memory_pool.h"
#include "recording_endpoint.h"
#include "server/log_record.h"

namespace vesk {
namespace {

using json = nlohmann::json;
using Outcome = ChannelConfigMerge::Outcome;

// Passed as the digest to the live defaults and to each merge, so a content key equal to it shows
// that the digest was taken over.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef";

// Everything the record holds, printed or not, as one comparable text.
std::string Snapshot(const ChannelConfig& c) {
  std::string text;
  for (const auto& line : ChannelConfigLines(c)) text += line + "\n";
  // These seven values do not appear in the printout. Without them a merge that altered only the
  // version or the content key, say, would still pass as "unchanged".
  text += "version=" + std::to_string(c.base.version.load()) + " alg=" +
          std::to_string(c.base.encryption_key_algorithm.load()) + " type=" +
          std::to_string(c.base.encryption_key_type.load()) + " key=" + c.base.content_key.Get() +
          " max=" + std::to_string(c.segment_manager.segment_max_count.load()) +
          " prehave=" + std::to_string(c.download_controller.prehave_waiting_timeout.load()) +
          " reinit=" + std::to_string(c.segment_generator.builder_reinitialize_delay.load());
  return text;
}

// The channel id set here comes back in the tests as the sender of the configuration request and
// as the channel of the error log.
void MakeLive(ChannelConfig& c) {
  c.channel_id = "cfg_test";
  SetLiveDefaultConfig(c, kDigest);
}

TEST(ChannelConfigDefaults, LiveAndVodColumns) {
  ChannelConfig live;
  SetLiveDefaultConfig(live, kDigest);
  ChannelConfig vod;
  SetVodDefaultConfig(vod);
  struct Row {
    const char* name;
    // Widening to uint64_t lets booleans, bytes and 32-bit words share one column type, so a flag
    // is compared as 0 or 1.
    std::function<uint64_t(const ChannelConfig&)> get;
    uint64_t live;
    uint64_t vod;
  };
  // Rows whose two columns differ catch a default written for the wrong kind. The VOD pool of
  // 5242880 is 5 * 1024 * 1024 and appears as 5 MB in the printout, while a live channel starts
  // with size 0 and gets its pool only once a document names a size.
  const Row rows[] = {
      {"base.timeout", [](auto& c) { return c.base.timeout.load(); }, 10000, 10000},
      {"base.caching", [](auto& c) { return c.base.caching.load(); }, 0, 1},
      {"base.active_download_flag", [](auto& c) { return c.base.active_download_flag.load(); }, 1, 1},
      {"base.config_update_interval", [](auto& c) { return c.base.config_update_interval.load(); }, 3600000,
       3600000},
      {"memory_pool.size", [](auto& c) { return c.memory_pool.size.load(); }, 0, 5242880},
      {"checksum_timeout", [](auto& c) { return c.segment_generator.checksum_timeout.load(); }, 1, 3},
      {"builder_timeout", [](auto& c) { return c.segment_generator.builder_timeout.load(); }, 20000, 30000},
      {"segment_default_size", [](auto& c) { return c.download_controller.segment_default_size.load(); }, 0,
       262144},
      {"non_initial", [](auto& c) { return c.download_controller.non_initial_segment_waiting_timeout.load(); },
       1000, 1500},
      {"prehave_waiting_timeout", [](auto& c) { return c.download_controller.prehave_waiting_timeout.load(); },
       200, 200},
      {"have_count_threshold", [](auto& c) { return c.scheduler.have_count_threshold.load(); }, 10, 0},
      {"connect_retry_interval", [](auto& c) { return c.peer_manager.peer.connect_retry_interval.load(); }, 100,
       10},
      {"send_retry_max_count", [](auto& c) { return c.peer_manager.peer.send_retry_max_count.load(); }, 5, 3},
      {"refuse_unchoked_peer", [](auto& c) { return c.peer_manager.refuse_unchoked_peer.load(); }, 1, 1},
      {"stat.monitoring_interval", [](auto& c) { return c.statistic_aggregator.monitoring_interval.load(); },
       10000, 60000},
      {"stat.content.timeout", [](auto& c) { return c.statistic_aggregator.content.timeout.load(); }, 1000, 0},
      {"stat.segment.aggregate_flag",
       [](auto& c) { return c.statistic_aggregator.segment.aggregate_flag.load(); }, 1, 0},
      {"stat.segment.report_interval",
       [](auto& c) { return c.statistic_aggregator.segment.report_interval.load(); }, 3, 60000},
      {"stat.segment.timeout", [](auto& c) { return c.statistic_aggregator.segment.timeout.load(); }, 10000, 0},
      {"stat.peer.report_interval", [](auto& c) { return c.statistic_aggregator.peer.report_interval.load(); },
       6, 2},
      {"stat.peer.report_flag", [](auto& c) { return c.statistic_aggregator.peer.report_flag.load(); }, 1, 1},
      {"encryption_key_algorithm", [](auto& c) { return c.base.encryption_key_algorithm.load(); }, 2, 2},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.get(live), row.live) << row.name;
    EXPECT_EQ(row.get(vod), row.vod) << row.name;
  }
  EXPECT_EQ(live.base.content_key.Get(), kDigest);
  // SetVodDefaultConfig takes no digest, so unlike the live record this one starts without a
  // content key.
  EXPECT_EQ(vod.base.content_key.Get(), "");
}

TEST(ChannelConfigReadingRules, Table) {
  // One JSON value and what each of the four reading rules makes of it. An empty optional means
  // that the rule refuses the type, which a merge reports as a bad type.
  struct Row {
    const char* json_text;
    std::optional<uint32_t> number;
    std::optional<bool> boolean;
    std::optional<bool> flag;
    std::optional<uint8_t> code;
  };
  // Integers keep their low bits: 4294967297 is 2^32 + 1 and reads as 1, and 256 reads as code 0
  // but as a true flag. Fractions are cut toward zero, so -0.5 is a false flag. 4294967296.0 is
  // held at 4294967295 by the number rule while the code rule gives 0, so a code is not the low
  // byte of the number result. Booleans pass as numbers and flags but not as codes, and the
  // boolean rule takes nothing else.
  const Row rows[] = {
      {"5", 5u, std::nullopt, true, 5},
      {"-1", 4294967295u, std::nullopt, true, 255},
      {"4294967297", 1u, std::nullopt, true, 1},
      {"18446744073709551615", 4294967295u, std::nullopt, true, 255},
      {"2.9", 2u, std::nullopt, true, 2},
      {"-0.5", 0u, std::nullopt, false, 0},
      {"-1.0", 4294967295u, std::nullopt, true, 255},
      {"4294967296.0", 4294967295u, std::nullopt, true, 0},
      {"300.7", 300u, std::nullopt, true, 44},
      {"256", 256u, std::nullopt, true, 0},
      {"0", 0u, std::nullopt, false, 0},
      {"true", 1u, true, true, std::nullopt},
      {"false", 0u, false, false, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    const json value = json::parse(row.json_text);
    // Comparing optionals keeps a refused value apart from a zero: null has to give an empty
    // optional, and a result of 0 would fail the row.
    EXPECT_EQ(ReadNumberRule(value), row.number) << row.json_text;
    EXPECT_EQ(ReadBooleanRule(value), row.boolean) << row.json_text;
    EXPECT_EQ(ReadNumberFlagRule(value), row.flag) << row.json_text;
    EXPECT_EQ(ReadCodeRule(value), row.code) << row.json_text;
  }
}

// One document merged into a live record: the outcome, the key that stopped it, and
// what the record then holds. `unchanged` means the whole record is as before.
struct MergeCase {
  const char* name;
  const char* document;
  Outcome outcome;
  // Dotted path of the key that ended the merge, such as "base.caching"; empty for the outcomes
  // that do not stop at a key.
  const char* bad_key;
  // May be null. It runs after the outcome checks and in addition to the comparison asked for by
  // `unchanged`.
  std::function<void(const ChannelConfig&)> check;
  // A row that leaves this false and has no check either would test only the outcome and the bad
  // key.
  bool unchanged = false;
};

TEST(ChannelConfigMergeTest, DocumentsMergeKeyByKey) {
  // Each row starts from a fresh live record, so a value that a document did not reach has to show
  // the live default: timeout 10000, caching false, context_preserve_count 5, pool size 0.
  const MergeCase cases[] = {
      {"empty object", "{}", Outcome::kMerged, "", nullptr, true},
      {"array", "[1, 2]", Outcome::kNotObject, "", nullptr, true},
      {"number", "17", Outcome::kNotObject, "", nullptr, true},
      {"wrapper not unwrapped", R"({"channel": {"base": {"timeout": 5}}})", Outcome::kMerged, "", nullptr, true},
      {"unknown members ignored", R"({"base": {"colour": 3}, "other": {}})", Outcome::kMerged, "", nullptr, true},
      {"timeout -1", R"({"base": {"timeout": -1}})", Outcome::kMerged, "",
       [](auto& c) { EXPECT_EQ(c.base.timeout.load(), 4294967295u); }},
      {"timeout 2.9", R"({"base": {"timeout": 2.9}})", Outcome::kMerged, "",
       [](auto& c) { EXPECT_EQ(c.base.timeout.load(), 2u); }},
      {"timeout true", R"({"base": {"timeout": true}})", Outcome::kMerged, "",
       [](auto& c) { EXPECT_EQ(c.base.timeout.load(), 1u); }},
      {"flag tests the whole word", R"({"peer_manager": {"refuse_unchoked_peer": 256, "forgive_unchoked_peer": 1}})",
       Outcome::kMerged, "",
       [](auto& c) {
         // 256 has a zero low byte, so narrowing it to a byte before the test would turn this flag
         // off. The live default is true already; the 1 for the other flag is what proves that a
         // false one gets switched on.
         EXPECT_TRUE(c.peer_manager.refuse_unchoked_peer.load());
         EXPECT_TRUE(c.peer_manager.forgive_unchoked_peer.load());
       }},
      {"code keeps the low byte", R"({"statistic_aggregator": {"segment": {"report_flag": 300}}})", Outcome::kMerged,
       "", [](auto& c) { EXPECT_EQ(c.statistic_aggregator.segment.report_flag.load(), 44); }},
      {"number where a boolean is read stops there",
       R"({"base": {"version": 7, "timeout": 3, "caching": 1, "context_preserve_count": 9},
           "memory_pool": {"size": 1048576}})",
       Outcome::kStoppedAtBadType, "base.caching",
       [](auto& c) {
         // A stopped merge is not rolled back. Version and timeout are visited before caching and
         // stay stored, while caching itself, context_preserve_count after it and the whole
         // memory_pool section keep their defaults. The 1 stops the merge because the boolean rule
         // accepts only true and false.
         EXPECT_EQ(c.base.version.load(), 7u);
         EXPECT_EQ(c.base.timeout.load(), 3u);
         EXPECT_FALSE(c.base.caching.load());
         EXPECT_EQ(c.base.context_preserve_count.load(), 5u);
         EXPECT_EQ(c.memory_pool.size.load(), 0u);
       }},
      {"boolean where a code is read stops there", R"({"base": {"encryption_key_algorithm": true}})",
       Outcome::kStoppedAtBadType, "base.encryption_key_algorithm", nullptr, true},
      {"string where a number is read", R"({"scheduler": {"executor": {"request_capacity_max": "32"}}})",
       Outcome::kStoppedAtBadType, "scheduler.executor.request_capacity_max", nullptr, true},
      {"null where a number is read", R"({"peer_manager": {"peer": {"send_retry_interval": null}}})",
       Outcome::kStoppedAtBadType, "peer_manager.peer.send_retry_interval", nullptr, true},
      {"visit order, not document order, decides what a bad member stops",
       R"({"statistic_aggregator": {"segment": {"report_flag": "x", "timeout": 5}, "peer": {"aggregate_flag": 0}}})",
       Outcome::kStoppedAtBadType, "statistic_aggregator.segment.report_flag",
       [](auto& c) {
         // The bad report_flag comes first in the document, yet both of these are visited before
         // it and are stored: timeout goes from 10000 to 5 and the peer flag from true to false.
         // Changing the visit order of the fields changes what survives a bad member.
         EXPECT_EQ(c.statistic_aggregator.segment.timeout.load(), 5u);
         EXPECT_FALSE(c.statistic_aggregator.peer.aggregate_flag.load());
       }},
      {"section that is not an object is skipped", R"({"base": 5, "memory_pool": {"size": 2097152}})",
       Outcome::kMerged, "",
       [](auto& c) {
         // A section of the wrong type is passed over like an absent one and, unlike a bad value
         // at a key, does not end the merge, so the memory_pool section is still read.
         EXPECT_EQ(c.base.timeout.load(), 10000u);
         EXPECT_EQ(c.memory_pool.size.load(), 2097152u);
       }},
      {"nested object that is not an object is skipped",
       R"({"segment_manager": {"subscriber": 7, "segment_max_count": 4}})", Outcome::kMerged, "",
       [](auto& c) {
         // The sibling key is read although the subscriber object is unusable, and
         // min_buffer_count inside that object keeps its default of 3.
         EXPECT_EQ(c.segment_manager.segment_max_count.load(), 4u);
         EXPECT_EQ(c.segment_manager.subscriber.min_buffer_count.load(), 3u);
       }},
      {"nested keys", R"({"scheduler": {"executor": {"have_count_threshold": 3}, "enable_end_game_protocol": true,
           "prehave_default_lifetime": 4},
           "download_controller": {"seeking_consecutive_count": 5, "prehave_waiting_timeout": 0}})",
       Outcome::kMerged, "",
       [](auto& c) {
         // The document has this key under scheduler.executor, but the record holds it directly in
         // scheduler, so key paths cannot be derived from the member names.
         EXPECT_EQ(c.scheduler.have_count_threshold.load(), 3u);
         EXPECT_TRUE(c.scheduler.enable_end_game_protocol.load());
         EXPECT_EQ(c.scheduler.prehave_default_lifetime.load(), 4u);
         EXPECT_EQ(c.download_controller.seeking_consecutive_count.load(), 5u);
         // Zero is stored like any other number and replaces the default of 200; it does not mean
         // "leave as is".
         EXPECT_EQ(c.download_controller.prehave_waiting_timeout.load(), 0u);
       }},
      {"key type 0 empties the content key", R"({"base": {"encryption_key_type": 0}})", Outcome::kMerged, "",
       [](auto& c) {
         // Storing the key type has a side effect on another field: type 0 clears the content key
         // that the live defaults had filled from the digest.
         EXPECT_EQ(c.base.content_key.Get(), "");
         EXPECT_EQ(c.base.encryption_key_type.load(), 0);
       }},
      {"key type 3 keeps the key", R"({"base": {"encryption_key_type": 3}})", Outcome::kMerged, "",
       [](auto& c) {
         // Only the type changes here. The digest put in by the defaults stays, although it is
         // passed to this merge as well.
         EXPECT_EQ(c.base.content_key.Get(), kDigest);
         EXPECT_EQ(c.base.encryption_key_type.load(), 3);
       }},
  };
  for (const MergeCase& test : cases) {
    ChannelConfig config;
    MakeLive(config);
    // Taken after the defaults are in place, so the later comparison shows the effect of the merge
    // alone.
    const std::string before = Snapshot(config);
    const ChannelConfigMerge result = ProcessChannelConfig(config, test.document, kDigest);
    EXPECT_EQ(result.outcome, test.outcome) << test.name;
    EXPECT_EQ(result.bad_key, test.bad_key) << test.name;
    if (test.unchanged) {
      EXPECT_EQ(Snapshot(config), before) << test.name;
    }
    // Calling an empty std::function throws std::bad_function_call, so rows with nullptr have to
    // be skipped.
    if (test.check) test.check(config);
  }
}

// The key is emptied through type 0 first. Otherwise the digest left by the defaults would satisfy
// the last check even if type 1 did nothing, which is also why the step in between is an ASSERT.
TEST(ChannelConfigMergeTest, KeyTypeOneTakesTheDigestAgain) {
  ChannelConfig config;
  MakeLive(config);
  ProcessChannelConfig(config, R"({"base": {"encryption_key_type": 0}})", kDigest);
  ASSERT_EQ(config.base.content_key.Get(), "");
  ProcessChannelConfig(config, R"({"base": {"encryption_key_type": 1}})", kDigest);
  EXPECT_EQ(config.base.content_key.Get(), kDigest);
}

TEST(ChannelConfigMergeTest, TextThatIsNotJsonLogsOneErrorAndChangesNothing) {
  // Set up before the merge, so that the error record it causes has a receiver.
  test::RecordingEndpoint log_server("Log Server");
  ChannelConfig config;
  MakeLive(config);
  const std::string before = Snapshot(config);
  // The text breaks off after a complete "timeout": 5, and still the timeout must not change: the
  // whole document has to parse before a field is stored.
  const ChannelConfigMerge result = ProcessChannelConfig(config, "{\"base\": {\"timeout\": 5", kDigest);
  EXPECT_EQ(result.outcome, Outcome::kNotJson);
  EXPECT_EQ(Snapshot(config), before);
  // Waits for the record to arrive instead of reading the list at once; the ASSERT on the size
  // then guards the access to the first element.
  ASSERT_TRUE(log_server.WaitFor(1, std::chrono::seconds(5)));
  const auto received = log_server.Received();
  ASSERT_EQ(received.size(), 1u);
  auto document = DecodeLogDocument(received[0]);
  ASSERT_TRUE(document.has_value());
  // "<discarded>" is how nlohmann::json prints the value left by a parse that failed without
  // throwing, so the message holds neither the faulty text nor the position of the error.
  EXPECT_EQ((*document)["message"], "JSON parsing error: <discarded>");
  EXPECT_EQ((*document)["channel"], "cfg_test");
}

// The reply handling, against a recording "Config Server".
class ChannelConfigUpdaterTest : public ::testing::Test {
 protected:
  // Runs after all members have been constructed, so pool_ and updater_ are built while config_
  // does not yet hold the live defaults.
  void SetUp() override { MakeLive(config_); }

  // Builds the answer the updater expects from the configuration server. With std::nullopt the
  // message carries no argument at all, which the updater reports as kNoDocument, as opposed to an
  // argument that is not JSON.
  Message Reply(std::optional<std::string> document) {
    Message reply(ChannelConfigUpdater::kGetChannelConfig);
    reply.from = "Config Server";
    reply.to = config_.channel_id;
    if (document) reply.Append<std::string>(*document);
    return reply;
  }

  test::RecordingEndpoint config_server_{"Config Server"};
  ChannelConfig config_;
  MemoryPool pool_{RawWord(config_.memory_pool.size), nullptr};
  // The sizes given to the updater's callback, in call order.
  std::vector<uint32_t> allocated_;
  // Taken both by the callback and by the test that reads the list, so the list stays consistent
  // whichever thread the callback runs on.
  std::mutex allocated_lock_;
  // Declared last because it holds pointers to config_ and pool_ and its callback uses the list
  // and the lock. Members are destroyed in reverse order, so the updater goes first, while all of
  // these still exist.
  ChannelConfigUpdater updater_{&config_, &pool_, nullptr, [this](uint32_t size) {
                                  std::lock_guard guard(allocated_lock_);
                                  allocated_.push_back(size);
                                }};
};

TEST_F(ChannelConfigUpdaterTest, StartAsksForTheDocumentWithTheServiceId) {
  updater_.Start();
  EXPECT_TRUE(updater_.refreshing());
  ASSERT_TRUE(config_server_.WaitFor(1, std::chrono::seconds(5)));
  const Message request = config_server_.Received()[0];
  // A literal on purpose: comparing with the named constant would not notice if the message number
  // itself changed.
  EXPECT_EQ(request.id, 4);
  EXPECT_EQ(request.from, "cfg_test");
  ASSERT_EQ(request.args.size(), 1u);
  // std::get throws when the argument has another type, so this pins the service id to a single
  // byte as well as to its value.
  EXPECT_EQ(std::get<uint8_t>(request.args[0]), kServiceFennLive);
}

TEST_F(ChannelConfigUpdaterTest, RefreshFollowsTheIntervalInForceAndZeroStopsIt) {
  updater_.Start();
  // The live default interval is 3600000, so the requests awaited further down have to come from
  // the interval of 30 set by the reply, not from the one in force at the start.
  ASSERT_TRUE(config_server_.WaitFor(1, std::chrono::seconds(5)));
  // The re-armed refresh asks again after the new interval.
  updater_.OnConfigServerMessage(Reply(R"({"base": {"config_update_interval": 30}})"));
  // Three instead of two shows that the refresh repeats: one request from Start, then two on the
  // new interval without another reply in between.
  EXPECT_TRUE(config_server_.WaitFor(3, std::chrono::seconds(5)));
  updater_.OnConfigServerMessage(Reply(R"({"base": {"config_update_interval": 0}})"));
  // Checked without waiting: the reply that carries the 0 has to stop the refresh before the call
  // returns, so the document is merged first and the interval read afterwards.
  EXPECT_FALSE(updater_.refreshing());
  // A reply without a document leaves the refresh as it is.
  updater_.OnConfigServerMessage(Reply(std::nullopt));
  EXPECT_FALSE(updater_.refreshing());
}

TEST_F(ChannelConfigUpdaterTest, ReplyWithoutDocumentKeepsTheRefreshRunning) {
  updater_.Start();
  // A reply without a document neither re-arms nor cancels, so the refresh begun by Start is still
  // running afterwards.
  const auto result = updater_.OnConfigServerMessage(Reply(std::nullopt));
  EXPECT_EQ(result.outcome, Outcome::kNoDocument);
  EXPECT_TRUE(updater_.refreshing());
  // Text that is not JSON re-arms with the unchanged interval.
  EXPECT_EQ(updater_.OnConfigServerMessage(Reply("not json")).outcome, Outcome::kNotJson);
  EXPECT_TRUE(updater_.refreshing());
  // This message has no document either, yet the outcome is kIgnored and not kNoDocument: whether
  // it is a configuration reply at all is decided first.
  Message other(7);
  EXPECT_EQ(updater_.OnConfigServerMessage(std::move(other)).outcome, Outcome::kIgnored);
}

// Four replies to one updater, whose order matters: an empty document, a first size, a larger size
// and zero. The pool takes its capacity from the first size that is not zero and keeps it from
// then on.
TEST_F(ChannelConfigUpdaterTest, PoolIsMadeOnceAndKeepsItsFirstCapacity) {
  updater_.OnConfigServerMessage(Reply("{}"));
  EXPECT_EQ(pool_.capacity(), 0u);  // the live default size is 0: no pool yet
  updater_.OnConfigServerMessage(Reply(R"({"memory_pool": {"size": 2097152}})"));
  EXPECT_EQ(pool_.capacity(), 2097152u);
  // The record accepts the new size and the callback is told of it, but the pool stays at 2097152,
  // so the configured size and the real capacity can differ from here on.
  updater_.OnConfigServerMessage(Reply(R"({"memory_pool": {"size": 4194304}})"));
  EXPECT_EQ(pool_.capacity(), 2097152u);
  updater_.OnConfigServerMessage(Reply(R"({"memory_pool": {"size": 0}})"));
  std::lock_guard guard(allocated_lock_);
  // Two entries for four replies: a size of 0 is not reported, neither at the start nor after a
  // pool exists. The second entry is the configured 4194304, not the capacity of the pool.
  EXPECT_EQ(allocated_, (std::vector<uint32_t>{2097152, 4194304}));
}

// The printout of the defaults (the tabs are real tab characters).
constexpr const char* kLiveGolden = R"(		[Base]
              - caching                      : false
              - timeout                      : 10000 ms
              - context_preserve_count       : 5
              - config_update_interval       : 3600000
              - active_download_flag         : true
		[Memory Pool]
              - size                         : 0 MB
		[Peer Manager]
              - peer.connect_retry_interval  : 100 ms
              - peer.connect_retry_max_count : 5
              - peer.send_retry_interval     : 100 ms
              - peer.send_retry_max_count    : 5
              - max_connection               : 10
              - min_candidates               : 10
              - monitoring_interval          : 10000 ms
              - keep_alive_interval          : 5000 ms
              - register_peer_retry_interval : 900000 ms
              - keep_alive_timeout           : 20000 ms
              - refuse_unchoked_peer         : true
              - forgive_unchoked_peer        : false
		[Scheduler]
		  [Executor]
              - have_count_threshold              : 10
              - request_capacity_base             : 2
              - request_capacity_min              : 1
              - request_capacity_max              : 16
              - request_capacity_update_interval  : 10
              - request_capacity_update_threshold : 9
		  [Base]
              - piece_download_timeout            : 300 ms
              - piece_download_timeout_max_count  : 10
              - enable_end_game_protocol          : false
              - have_transfer_immediate_count     : 2
              - have_transfer_timeout             : 100
              - prehave_default_lifetime          : 2
		[Segment Generator]
              - builder_monitoring_interval  : 20000 ms
              - builder_timeout              : 20000 ms
              - checksum_timeout             : 1 ms
              - piece_default_size           : 64 KB
		[Segment Manager - Subscriber]
              - base_buffering_interval      : 300 ms
              - fast_buffering_interval      : 10 ms
              - min_buffer_count             : 3
              - max_buffer_count             : 10
              - rebase_buffer_reserve_count  : 5
		[Download Controller]
              - initial_segment_waiting_timeout     : 0 ms
              - non_initial_segment_waiting_timeout : 1000 ms
              - segment_download_timeout            : 2000 ms
              - segment_default_size                : 0
              - segment_download_retry_max_count    : 0
              - seeking_consecutive_count           : 3
		[Statistic Aggregator]
              - monitoring_interval              : 10000 ms
		  [Content]
              - aggregate_flag                   : true
              - timeout                          : 1000 ms
		  [Segment]
              - aggregate_flag                   : true
              - timeout                          : 10000 ms
              - report_interval                  : 3
              - retention_flag                   : false
              - report_flag                      : 128
		  [Peer]
              - aggregate_flag                   : true
              - report_interval                  : 6
              - report_flag                      : 1
)";

// Laid out line for line like the live text, so a new line in the printout has to be added to
// both. Units and scaling belong to the single line: the pool size is shown in whole MB, while
// segment_default_size stays a plain 262144 and the segment report_interval a plain 60000 without
// "ms".
constexpr const char* kVodGolden = R"(		[Base]
              - caching                      : true
              - timeout                      : 10000 ms
              - context_preserve_count       : 5
              - config_update_interval       : 3600000
              - active_download_flag         : true
		[Memory Pool]
              - size                         : 5 MB
		[Peer Manager]
              - peer.connect_retry_interval  : 10 ms
              - peer.connect_retry_max_count : 3
              - peer.send_retry_interval     : 10 ms
              - peer.send_retry_max_count    : 3
              - max_connection               : 10
              - min_candidates               : 10
              - monitoring_interval          : 10000 ms
              - keep_alive_interval          : 5000 ms
              - register_peer_retry_interval : 900000 ms
              - keep_alive_timeout           : 20000 ms
              - refuse_unchoked_peer         : true
              - forgive_unchoked_peer        : false
		[Scheduler]
		  [Executor]
              - have_count_threshold              : 0
              - request_capacity_base             : 2
              - request_capacity_min              : 1
              - request_capacity_max              : 16
              - request_capacity_update_interval  : 10
              - request_capacity_update_threshold : 9
		  [Base]
              - piece_download_timeout            : 300 ms
              - piece_download_timeout_max_count  : 10
              - enable_end_game_protocol          : false
              - have_transfer_immediate_count     : 2
              - have_transfer_timeout             : 100
              - prehave_default_lifetime          : 2
		[Segment Generator]
              - builder_monitoring_interval  : 30000 ms
              - builder_timeout              : 30000 ms
              - checksum_timeout             : 3 ms
              - piece_default_size           : 64 KB
		[Segment Manager - Subscriber]
              - base_buffering_interval      : 300 ms
              - fast_buffering_interval      : 10 ms
              - min_buffer_count             : 3
              - max_buffer_count             : 10
              - rebase_buffer_reserve_count  : 5
		[Download Controller]
              - initial_segment_waiting_timeout     : 500 ms
              - non_initial_segment_waiting_timeout : 1500 ms
              - segment_download_timeout            : 2000 ms
              - segment_default_size                : 262144
              - segment_download_retry_max_count    : 0
              - seeking_consecutive_count           : 3
		[Statistic Aggregator]
              - monitoring_interval              : 60000 ms
		  [Content]
              - aggregate_flag                   : true
              - timeout                          : 0 ms
		  [Segment]
              - aggregate_flag                   : false
              - timeout                          : 0 ms
              - report_interval                  : 60000
              - retention_flag                   : true
              - report_flag                      : 128
		  [Peer]
              - aggregate_flag                   : true
              - report_interval                  : 2
              - report_flag                      : 1
)";

TEST(ChannelConfigPrint, GoldenLinesOfTheDefaults) {
  ChannelConfig live;
  SetLiveDefaultConfig(live, kDigest);
  const auto lines = ChannelConfigLines(live);
  ASSERT_EQ(lines.size(), 69u);
  // Setting lines are indented by 14 spaces, headings by two tabs, with two more spaces for a
  // subsection such as [Executor].
  const std::string pad(14, ' ');
  struct Golden {
    size_t line;  // 1-based, as the printout is numbered
    std::string text;
  };
  // A sample from different sections, because the names are padded to a width that changes with
  // the section: 28 characters in [Base], 33 in [Scheduler] and 35 in [Download Controller].
  const Golden golden[] = {
      {1, "\t\t[Base]"},
      {2, pad + "- caching                      : false"},
      {3, pad + "- timeout                      : 10000 ms"},
      {5, pad + "- config_update_interval       : 3600000"},
      {7, "\t\t[Memory Pool]"},
      {8, pad + "- size                         : 0 MB"},
      {10, pad + "- peer.connect_retry_interval  : 100 ms"},
      {20, pad + "- refuse_unchoked_peer         : true"},
      {23, "\t\t  [Executor]"},
      {28, pad + "- request_capacity_update_interval  : 10"},
      {31, pad + "- piece_download_timeout            : 300 ms"},
      {33, pad + "- enable_end_game_protocol          : false"},
      {40, pad + "- checksum_timeout             : 1 ms"},
      {41, pad + "- piece_default_size           : 64 KB"},
      {42, "\t\t[Segment Manager - Subscriber]"},
      {50, pad + "- non_initial_segment_waiting_timeout : 1000 ms"},
      {56, pad + "- monitoring_interval              : 10000 ms"},
      {65, pad + "- report_flag                      : 128"},
      {69, pad + "- report_flag                      : 1"},
  };
  for (const Golden& g : golden) EXPECT_EQ(lines[g.line - 1], g.text) << "line " << g.line;

  ChannelConfig vod;
  SetVodDefaultConfig(vod);
  EXPECT_EQ(ChannelConfigLines(vod)[7], pad + "- size                         : 5 MB");
  vod.segment_generator.piece_default_size = 1000;
  EXPECT_EQ(ChannelConfigLines(vod)[40], pad + "- piece_default_size           : 0 KB");
}

// The whole printout of each kind's defaults, byte for byte.
TEST(ChannelConfigPrint, GoldenTextOfBothKinds) {
  // Puts a newline after each line, the last included, to match the raw strings, whose closing
  // parenthesis stands on a line of its own.
  const auto text = [](const ChannelConfig& c) {
    std::string all;
    for (const auto& line : ChannelConfigLines(c)) all += line + "\n";
    return all;
  };
  ChannelConfig live;
  SetLiveDefaultConfig(live, kDigest);
  EXPECT_EQ(text(live), kLiveGolden);
  ChannelConfig vod;
  SetVodDefaultConfig(vod);
  EXPECT_EQ(text(vod), kVodGolden);
}

// A document that sets every key path of the field table with a value of its own: each
// is read, once, into its field.
TEST(ChannelConfigFieldsTest, EveryKeyPathOfTheTableIsRead) {
  // Starts from live defaults so that each flag has a known current value to be turned around. The
  // first loop builds the document and the list of expected values from the field table, the merge
  // runs once, and the second loop reads the fields back. A field added to the table with a path
  // is covered without a change here.
  ChannelConfig config;
  MakeLive(config);
  json document = json::object();
  std::vector<std::pair<std::string_view, uint32_t>> expected;
  uint32_t next = 100;
  for (const ChannelConfigField& f : ChannelConfigFields(config)) {
    // An entry without a path cannot be addressed by a document. The second loop skips the same
    // entries, which keeps its index in step with the expected values.
    if (f.path.empty()) continue;
    std::string pointer = "/" + std::string(f.path);
    // Turns a dotted path into a JSON pointer: "base.timeout" becomes "/base/timeout". Assigning
    // through the pointer creates the enclosing objects as needed.
    for (char& c : pointer) c = c == '.' ? '/' : c;
    // The table holds pointers to fields of different types in a variant; visiting it loads
    // whichever type is there and widens it to one comparable word.
    const uint32_t current = std::visit([](auto* field) { return static_cast<uint32_t>(field->load()); }, f.field);
    // Counts up from 101, so that a number stored in the wrong field does not match what is
    // expected there.
    uint32_t value = ++next;
    // A flag can only hold 0 or 1, so it gets the opposite of its current value. Otherwise a flag
    // that the merge never read could pass by already being right.
    if (f.rule == ConfigReadRule::kBoolean || f.rule == ConfigReadRule::kNumberFlag) value = current == 0 ? 1 : 0;
    // The code rule keeps the low byte only, so the expected value is cut the same way; 300 would
    // be stored as 44.
    if (f.rule == ConfigReadRule::kCode) value &= 0xFF;
    if (f.rule == ConfigReadRule::kBoolean) {
      // Has to be a real JSON boolean, since a 0 or 1 here would stop the merge as a bad type.
      // Number flags go through the other branch as plain 0 or 1.
      document[json::json_pointer(pointer)] = value != 0;
    } else {
      document[json::json_pointer(pointer)] = value;
    }
    expected.emplace_back(f.path, value);
  }
  const ChannelConfigMerge result = MergeChannelConfig(config, document, kDigest);
  EXPECT_EQ(result.outcome, Outcome::kMerged);
  // One store for each path: a smaller count means that a key was missed, a larger one that a key
  // was stored more than once.
  EXPECT_EQ(result.stored, expected.size());
  size_t i = 0;
  // Reads back only after the complete merge, so a field overwritten by a later key is noticed
  // too. The match by index relies on the table giving its entries in the same order on both
  // calls.
  for (const ChannelConfigField& f : ChannelConfigFields(config)) {
    if (f.path.empty()) continue;
    const uint32_t stored = std::visit([](auto* field) { return static_cast<uint32_t>(field->load()); }, f.field);
    EXPECT_EQ(stored, expected[i].second) << f.path;
    ++i;
  }
}

}  // namespace
}  // namespace vesk

/*
 * Checks the configuration table in its two stages: SetDefault fills it from deployment settings
 * and the host's identity, then ApplyVeskConfig lays JSON documents over it member by member.
 * Members that are missing or of an unsuitable type leave the current value alone, while an
 * unsupported cache key type ends the document at that point and keeps what was applied before.
 * The table-driven test starts each row from fresh defaults, so a check can also show which fields
 * stayed untouched.
 */
#include "server/config_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace vesk {
namespace {

using json = nlohmann::json;

// Each field has a different value, so a test can tell which of them a setting was filled from.
HostIdentity Identity() {
  return HostIdentity{"client-1", "device-1", 0x1234, "1.2.3.4", "/data/app"};
}

// Sets the addresses and leaves the two encryption keys alone, so tests that use it see the
// built-in keys.
DeploymentSettings Deployment() {
  DeploymentSettings d;
  d.config_server_address = "https://config.test";
  d.tracker_address = "https://tracker.test";
  d.log_server_address = "https://log.test";
  d.yarro_address = "https://contents.test";
  d.fennlive_address = "https://live.test";
  return d;
}

// A change to a default has to be made here too. The expected values are written out and not taken
// from the code under test, so an accidental change shows up.
TEST(ConfigManagerTest, DefaultsFillTheTable) {
  ConfigManager c;
  // The constructor alone supplies no timeouts, so SetDefault has to run before the table is used.
  EXPECT_EQ(c.tracker.request_timeout.load(), 0u);  // nothing before the defaults
  c.SetDefault(Deployment(), Identity());
  EXPECT_EQ(c.version.load(), 0u);
  EXPECT_EQ(c.client_id.Get(), "client-1");
  EXPECT_EQ(c.client_id_digest.Get(), "28224c5e84194032c76d2f93befc0410");
  EXPECT_EQ(c.device_id.Get(), "device-1");
  EXPECT_EQ(c.library_version.load(), 0x1234);
  EXPECT_EQ(c.library_version_text.Get(), "1.2.3.4");
  EXPECT_EQ(c.channel_manager.monitoring_interval.load(), 60000u);
  EXPECT_EQ(c.tracker.address.Get(), "https://tracker.test");
  EXPECT_EQ(c.tracker.request_timeout.load(), 2000u);
  // The tracker section holds its own copy of the client id and the version text, filled in the
  // same call.
  EXPECT_EQ(c.tracker.client_id.Get(), "client-1");
  EXPECT_EQ(c.tracker.library_version.Get(), "1.2.3.4");
  EXPECT_TRUE(c.tracker.client_ip.empty());
  EXPECT_EQ(c.log_server.address.Get(), "https://log.test");
  EXPECT_EQ(c.log_server.request_timeout.load(), 3000u);
  EXPECT_EQ(c.log_server.logging_interval.load(), 60000u);
  EXPECT_EQ(c.log_server.report_flag.load(), 1);
  EXPECT_EQ(c.config_server.address.Get(), "https://config.test");
  EXPECT_EQ(c.config_server.request_timeout.load(), 2000u);
  EXPECT_EQ(c.config_server.update_interval.load(), 300000u);
  EXPECT_EQ(c.key_store.size.load(), 10u);

  EXPECT_EQ(c.yarro.address.Get(), "https://contents.test");
  EXPECT_EQ(c.yarro.meta_request_timeout.load(), 2000u);
  EXPECT_EQ(c.yarro.segment_request_timeout.load(), 3000u);
  EXPECT_EQ(c.yarro.segment_encryption_key.Get(), "qorlen");
  EXPECT_EQ(c.yarro.segment_encryption_algorithm.load(), 2);
  // Built from the data folder in the identity, with the service's name as the last part.
  EXPECT_EQ(c.yarro.cache_folder.Get(), "/data/app/cache/yarro");
  EXPECT_EQ(c.yarro.cache_naming_encryption_key.Get(), "limpa");
  EXPECT_EQ(c.yarro.cache_naming_encryption_algorithm.load(), 1);
  EXPECT_EQ(c.yarro.cache_header_type.load(), 0);
  EXPECT_EQ(c.yarro.cache_encryption_key_type.load(), 1);
  // Follows from key type 1 above, which takes the client id as the key.
  EXPECT_EQ(c.yarro.cache_encryption_key.Get(), "client-1");
  EXPECT_EQ(c.yarro.cache_encryption_algorithm.load(), 2);
  EXPECT_EQ(c.yarro.cache_occupied_rate.load(), 15u);
  // The thresholds are 1 GiB and 4.5 GiB. The larger one exceeds 4294967295, so these fields need
  // 64 bits.
  EXPECT_EQ(c.yarro.cache_min_size_threshold.load(), 1073741824ull);
  EXPECT_EQ(c.yarro.cache_max_size_threshold.load(), 4831838208ull);
  EXPECT_EQ(c.yarro.cache_registration_unit.load(), 30u);

  EXPECT_EQ(c.fennlive.address.Get(), "https://live.test");
  EXPECT_EQ(c.fennlive.meta_request_timeout.load(), 2000u);
  EXPECT_EQ(c.fennlive.segment_request_timeout.load(), 2000u);
  EXPECT_EQ(c.fennlive.segment_encryption_key.Get(), "qorlen");
  EXPECT_EQ(c.fennlive.segment_encryption_algorithm.load(), 2);
  EXPECT_EQ(c.fennlive.cache_encryption_algorithm.load(), 2);
  EXPECT_EQ(c.fennlive.cache_occupied_rate.load(), 15u);
  EXPECT_EQ(c.fennlive.cache_min_size_threshold.load(), 1073741824ull);
  EXPECT_EQ(c.fennlive.cache_max_size_threshold.load(), 4831838208ull);
  EXPECT_EQ(c.fennlive.cache_registration_unit.load(), 30u);
  // No defaults for these on the live service.
  EXPECT_TRUE(c.fennlive.cache_folder.empty());
  EXPECT_TRUE(c.fennlive.cache_naming_encryption_key.empty());
  EXPECT_TRUE(c.fennlive.cache_encryption_key.empty());
  // Type 0 selects no source for a key, which fits the empty key above.
  EXPECT_EQ(c.fennlive.cache_encryption_key_type.load(), 0);
  EXPECT_EQ(c.fennlive.cache_header_type.load(), 0);
}

// One segment key in the settings serves both services.
TEST(ConfigManagerTest, BuiltInKeysComeFromTheDeploymentSettings) {
  DeploymentSettings d = Deployment();
  d.segment_encryption_key = "other-segment-key";
  d.cache_naming_encryption_key = "other-naming-key";
  ConfigManager c;
  c.SetDefault(d, Identity());
  EXPECT_EQ(c.yarro.segment_encryption_key.Get(), "other-segment-key");
  EXPECT_EQ(c.fennlive.segment_encryption_key.Get(), "other-segment-key");
  EXPECT_EQ(c.yarro.cache_naming_encryption_key.Get(), "other-naming-key");
}

// One document per row, and what it must leave changed (or unchanged) over the defaults.
TEST(ConfigManagerTest, DocumentsApplyMemberByMember) {
  // completed is the expected result of ApplyVeskConfig. It tells whether the document was worked
  // through to its end, not whether each member in it was usable.
  struct Case {
    const char* name;
    const char* document;
    bool completed;
    std::function<void(const ConfigManager&)> check;
  };
  const Case kCases[] = {
      {"one field", R"({"tracker": {"request_timeout": 5000}})", true,
       [](const ConfigManager& c) {
         // The named field changes, while its neighbour in the same section and the field of the
         // same name in another section keep their defaults.
         EXPECT_EQ(c.tracker.request_timeout.load(), 5000u);
         EXPECT_EQ(c.tracker.address.Get(), "https://tracker.test");
         EXPECT_EQ(c.log_server.request_timeout.load(), 3000u);
       }},
      {"boolean and float into 32 bits", R"({"tracker": {"request_timeout": true}, "log_server": {"request_timeout": 2500.9}})",
       true,
       [](const ConfigManager& c) {
         // For a 32-bit field true counts as 1, and a fraction is cut off without rounding.
         EXPECT_EQ(c.tracker.request_timeout.load(), 1u);
         EXPECT_EQ(c.log_server.request_timeout.load(), 2500u);
       }},
      {"cut to the width", R"({"version": 4294967298, "log_server": {"report_flag": 257}, "key_store": {"size": -1}})", true,
       [](const ConfigManager& c) {
         // Too large a number is not refused but keeps its low bits: 4294967298 is 2 to the power
         // of 32 plus 2, so 2 remains. In the same way 257 becomes 1 in eight bits, and -1 becomes
         // the largest 32-bit value.
         EXPECT_EQ(c.version.load(), 2u);
         EXPECT_EQ(c.log_server.report_flag.load(), 1);
         EXPECT_EQ(c.key_store.size.load(), 4294967295u);
       }},
      {"wrong types are skipped, the rest applies",
       R"({"tracker": {"request_timeout": "9000", "address": 5},
           "log_server": {"report_flag": true, "logging_interval": 1000},
           "services": {"yarro": {"cache": {"min_size_threshold": false, "max_size_threshold": 7}}},
           "key_store": {"size": {"n": 1}}, "config_server": {"update_interval": 1e300}})",
       true,
       [](const ConfigManager& c) {
         // A number in quotes is not converted, and a number is not taken as an address.
         EXPECT_EQ(c.tracker.request_timeout.load(), 2000u);
         EXPECT_EQ(c.tracker.address.Get(), "https://tracker.test");
         EXPECT_EQ(c.log_server.report_flag.load(), 1);
         // Comes after an unsuitable member in the same section, so one bad member does not cost
         // its neighbours.
         EXPECT_EQ(c.log_server.logging_interval.load(), 1000u);
         // Unlike the 32-bit fields, the 64-bit ones do not take a boolean: false would have left
         // 0 here.
         EXPECT_EQ(c.yarro.cache_min_size_threshold.load(), 1073741824ull);
         EXPECT_EQ(c.yarro.cache_max_size_threshold.load(), 7ull);
         EXPECT_EQ(c.key_store.size.load(), 10u);
         // 1e300 is a number but far out of range, so it is skipped and not cut to a width.
         EXPECT_EQ(c.config_server.update_interval.load(), 300000u);
       }},
      {"sections that are not objects are absent", R"({"tracker": 5, "yarro": [], "services": "x", "channel_manager": {"monitoring_interval": 5}})",
       true,
       [](const ConfigManager& c) {
         // A number, an array or a text where a section belongs is passed over, and the sections
         // that are objects still apply.
         EXPECT_EQ(c.tracker.request_timeout.load(), 2000u);
         EXPECT_EQ(c.channel_manager.monitoring_interval.load(), 5u);
       }},
      {"all sections", R"({"version": 7, "config_server": {"address": "https://c2", "request_timeout": 1, "update_interval": 2},
           "yarro": {"address": "https://y2", "meta": {"request_timeout": 3}, "segment": {"request_timeout": 4, "encryption_key": "k1"},
                     "cache": {"naming_encryption_key": "n1", "occupied_rate": 5, "registration_unit": 6}},
           "fennlive": {"segment": {"encryption_key": "k2"}},
           "services": {"yarro": {"segment": {"encryption_algorithm": 1},
                                  "cache": {"naming_encryption_algorithm": 3, "header_type": 2, "encryption_algorithm": 9,
                                            "min_size_threshold": 10000000000}},
                        "fennlive": {"cache": {"encryption_key_type": 0, "max_size_threshold": 11}}}})",
       true,
       [](const ConfigManager& c) {
         // Settings of one service come from two places in the document. In this row the address,
         // timeouts, keys, occupied rate and registration unit stand in the top-level section,
         // while algorithms, header type and size thresholds stand under services. Both end up in
         // the same group of fields.
         EXPECT_EQ(c.version.load(), 7u);
         EXPECT_EQ(c.config_server.address.Get(), "https://c2");
         EXPECT_EQ(c.config_server.request_timeout.load(), 1u);
         EXPECT_EQ(c.config_server.update_interval.load(), 2u);
         EXPECT_EQ(c.yarro.address.Get(), "https://y2");
         EXPECT_EQ(c.yarro.meta_request_timeout.load(), 3u);
         EXPECT_EQ(c.yarro.segment_request_timeout.load(), 4u);
         EXPECT_EQ(c.yarro.segment_encryption_key.Get(), "k1");
         EXPECT_EQ(c.yarro.cache_naming_encryption_key.Get(), "n1");
         EXPECT_EQ(c.yarro.cache_occupied_rate.load(), 5u);
         EXPECT_EQ(c.yarro.cache_registration_unit.load(), 6u);
         EXPECT_EQ(c.yarro.segment_encryption_algorithm.load(), 1);
         EXPECT_EQ(c.yarro.cache_naming_encryption_algorithm.load(), 3);
         EXPECT_EQ(c.yarro.cache_header_type.load(), 2);
         EXPECT_EQ(c.yarro.cache_encryption_algorithm.load(), 9);
         // Larger than 32 bits can hold, so this also shows that the value is not cut on its way.
         EXPECT_EQ(c.yarro.cache_min_size_threshold.load(), 10000000000ull);
         EXPECT_EQ(c.fennlive.segment_encryption_key.Get(), "k2");
         EXPECT_EQ(c.fennlive.cache_max_size_threshold.load(), 11ull);
         EXPECT_TRUE(c.fennlive.cache_encryption_key.empty());  // key type 0 keeps it
       }},
      {"key type 4 takes the device id", R"({"services": {"yarro": {"cache": {"encryption_key_type": 4}}}})", true,
       [](const ConfigManager& c) {
         // The key type decides where the key comes from: 4 copies the device id over the client
         // id that the defaults had put there.
         EXPECT_EQ(c.yarro.cache_encryption_key_type.load(), 4);
         EXPECT_EQ(c.yarro.cache_encryption_key.Get(), "device-1");
       }},
      {"key type 1 on the live service takes the client id",
       R"({"services": {"fennlive": {"cache": {"encryption_key_type": 1}}}})", true,
       [](const ConfigManager& c) { EXPECT_EQ(c.fennlive.cache_encryption_key.Get(), "client-1"); }},
      {"key type 3 stops the document there",
       R"({"tracker": {"request_timeout": 4000}, "log_server": {"logging_interval": 1},
           "yarro": {"address": "https://y3"},
           "services": {"yarro": {"segment": {"encryption_algorithm": 7},
                                  "cache": {"header_type": 5, "encryption_key_type": 3, "encryption_algorithm": 8,
                                            "min_size_threshold": 1, "max_size_threshold": 2}},
                        "fennlive": {"segment": {"encryption_algorithm": 9}}},
           "fennlive": {"address": "https://f3", "meta": {"request_timeout": 1}}})",
       false,
       [](const ConfigManager& c) {
         // The order of application is fixed and does not follow the document: the tracker, the
         // log server and the top-level yarro section come before the services part. What they
         // changed stays, as nothing is rolled back.
         EXPECT_EQ(c.tracker.request_timeout.load(), 4000u);
         EXPECT_EQ(c.log_server.logging_interval.load(), 1u);
         EXPECT_EQ(c.yarro.address.Get(), "https://y3");
         // The segment algorithm and the header type are read before the key type, so they still
         // take effect.
         EXPECT_EQ(c.yarro.segment_encryption_algorithm.load(), 7);
         EXPECT_EQ(c.yarro.cache_header_type.load(), 5);
         // An unsupported type leaves the earlier key in place.
         EXPECT_EQ(c.yarro.cache_encryption_key.Get(), "client-1");
         // From here on the checked fields come after the key type in the order of application.
         // The document names each of them, yet they keep their defaults.
         EXPECT_EQ(c.yarro.cache_encryption_algorithm.load(), 2);
         EXPECT_EQ(c.yarro.cache_min_size_threshold.load(), 1073741824ull);
         EXPECT_EQ(c.yarro.cache_max_size_threshold.load(), 4831838208ull);
         // The live service is handled after the one that stopped, so neither its top-level
         // section nor its part under services is reached.
         EXPECT_EQ(c.fennlive.address.Get(), "https://live.test");
         EXPECT_EQ(c.fennlive.meta_request_timeout.load(), 2000u);
         EXPECT_EQ(c.fennlive.segment_encryption_algorithm.load(), 2);
       }},
      {"key type 5 on the live service stops after it",
       R"({"services": {"fennlive": {"cache": {"encryption_key_type": 5, "encryption_algorithm": 1}}}})", false,
       [](const ConfigManager& c) { EXPECT_EQ(c.fennlive.cache_encryption_algorithm.load(), 2); }},
      {"not an object", "[1, 2]", true,
       [](const ConfigManager& c) { EXPECT_EQ(c.tracker.request_timeout.load(), 2000u); }},
  };
  // A row with a document that is not an object also counts as completed: there is nothing to
  // apply, and no key type stopped it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new table for each row, so that no row builds on the changes of the one before.
    ConfigManager config;
    config.SetDefault(Deployment(), Identity());
    // With exceptions switched off, a typing mistake in a row gives a discarded value. The next
    // check then fails under that row's name, where an exception would end the whole test.
    json document = json::parse(c.document, nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    EXPECT_EQ(config.ApplyVeskConfig(document), c.completed);
    c.check(config);
  }
}

// Documents add up: the second one does not reset the table to its defaults first, so the address
// from the first survives while the timeout goes from 100 to 200.
TEST(ConfigManagerTest, LaterDocumentsOverwriteOnlyWhatTheyName) {
  ConfigManager c;
  c.SetDefault(Deployment(), Identity());
  c.ApplyVeskConfig(json::parse(R"({"tracker": {"request_timeout": 100, "address": "https://t2"}})"));
  c.ApplyVeskConfig(json::parse(R"({"tracker": {"request_timeout": 200}})"));
  EXPECT_EQ(c.tracker.request_timeout.load(), 200u);
  EXPECT_EQ(c.tracker.address.Get(), "https://t2");
}

// Both numbers are set in one call and read in one call, so a reader need not put together halves
// from two updates. Two zeros stand for a time that has not been set.
TEST(ConfigManagerTest, ServerTimeIsOnePair) {
  ConfigManager c;
  EXPECT_EQ(c.ServerTime(), (std::pair<int64_t, int64_t>{0, 0}));
  c.SetServerTime(1700000000000000, 42);
  EXPECT_EQ(c.ServerTime(), (std::pair<int64_t, int64_t>{1700000000000000, 42}));
}

}  // namespace
}  // namespace vesk

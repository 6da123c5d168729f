// vesk::ConfigManager: the process's one holder of the settings the operator controls.
// It is a base of the config service client, which fills it with the defaults at start
// (SetDefault) and overwrites what each library configuration document names
// (ApplyVeskConfig). Components get pointers to their records (config_records.h) and
// read them live; the holder outlives every reader.
//
// The library configuration document, applied member by member in this order:
//   "version"; "tracker" {address, request_timeout}; "log_server" {address,
//   request_timeout, logging_interval, report_flag}; "config_server" {address,
//   request_timeout, update_interval}; "key_store" {size}; "channel_manager"
//   {monitoring_interval}; for "yarro" then "fennlive": "<s>" {address, meta
//   {request_timeout}, segment {request_timeout, encryption_key}, cache
//   {naming_encryption_key, occupied_rate, registration_unit}}, then "services" "<s>"
//   {segment {encryption_algorithm}, cache {naming_encryption_algorithm, header_type,
//   encryption_key_type, encryption_algorithm, min_size_threshold, max_size_threshold}}.
// Absent members keep their values. 32-bit numbers take numbers (floats truncated) and
// booleans; 8- and 64-bit numbers take numbers only; texts take strings only; a member
// of another type is skipped with a WARN line naming it (never its value).
// "encryption_key_type" picks the cache key (1 client id, 4 device id, 0 and 2 keep it);
// any other value ends the application right after storing it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "server/config_records.h"
#include "server/live_setting.h"
#include "server/settings.h"

namespace vesk {

// What the defaults take from the machine.
struct HostIdentity {
  std::string client_id;
  std::string device_id;
  uint16_t library_version = 0;
  std::string library_version_text = "0.0.0.0";
  std::filesystem::path app_data;  // application-data folder
  // This machine's identity (client id, device id, engine version, APPDATA).
  static HostIdentity Current();
};

class ConfigManager {
 public:
  ConfigManager() = default;
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Fills the defaults from the deployment settings and this machine's identity. Neither
  // argument changes anything.
  void SetDefault(DeployPhase phase, std::string_view text);
  void SetDefault(const DeploymentSettings& settings, const HostIdentity& identity);

  // Applies a library configuration document; false when an encryption key type ended
  // the application early (what follows it, the server time included, is not applied).
  bool ApplyVeskConfig(const nlohmann::json& document);

  // The server clock's base (microseconds since 1970, UTC) and the steady-clock time
  // (nanoseconds) at which it held; both 0 until learned. Written and read as one pair.
  void SetServerTime(int64_t base_us, int64_t steady_ns);
  std::pair<int64_t, int64_t> ServerTime() const;

  LiveU32 version{0};
  LiveText client_id;
  LiveText client_id_digest;  // MD5 hex of the client id
  LiveText device_id;
  LiveNumber<uint16_t> library_version{0};
  LiveText library_version_text;
  LiveText public_address;
  LiveText server_key;

  ChannelManagerConfig channel_manager;
  TrackerConfig tracker;
  LogServerConfig log_server;
  ConfigServerConfig config_server;
  KeyStoreConfig key_store;
  ServiceConfig yarro;     // service id 0
  ServiceConfig fennlive;  // service id 1

 private:
  mutable std::mutex clock_lock_;
  int64_t server_time_base_us_ = 0;
  int64_t server_time_steady_ns_ = 0;
};

}  // namespace vesk

// The configuration records that the configuration holder (ConfigManager) hands out by
// pointer: each component keeps a pointer to its own record and reads the fields at
// every use, so a configuration update takes effect at the next request. Numbers are
// atomic words and texts LiveText (see live_setting.h); the holder owns the records and
// they live as long as it does.
#pragma once

#include <cstdint>

#include "server/live_setting.h"

namespace vesk {

// Deployment stages; no default depends on them.
enum class DeployPhase : uint8_t {
  kDevelopment = 0,
  kStaging = 1,
  kProduction = 2,
};

struct ChannelManagerConfig {
  LiveU32 monitoring_interval{0};  // ms
};

struct TrackerConfig {
  LiveText address;
  LiveU32 request_timeout{0};  // ms
  LiveText client_id;
  LiveText client_ip;
  LiveText library_version;
};

struct LogServerConfig {
  LiveText address;
  LiveU32 request_timeout{0};   // ms
  LiveU32 logging_interval{0};  // ms
  LiveText client_id;
  LiveText client_ip;
  LiveText library_version;
  LiveU8 report_flag{0};
};

// The config service client's own settings.
struct ConfigServerConfig {
  LiveText address;
  LiveU32 request_timeout{0};  // ms
  LiveU32 update_interval{0};  // ms
};

struct KeyStoreConfig {
  LiveU32 size{0};  // RSA keys kept ready
};

// One media service ("yarro" or "fennlive"); JSON paths in config_manager.h.
struct ServiceConfig {
  LiveText address;
  LiveU32 meta_request_timeout{0};     // ms
  LiveU32 segment_request_timeout{0};  // ms
  LiveText segment_encryption_key;
  LiveU8 segment_encryption_algorithm{0};
  LiveText cache_folder;  // a path, UTF-8; not in the document
  LiveText cache_naming_encryption_key;
  LiveU8 cache_naming_encryption_algorithm{0};
  LiveU8 cache_header_type{0};
  LiveText cache_encryption_key;  // chosen by the key type
  LiveU8 cache_encryption_key_type{0};
  LiveU8 cache_encryption_algorithm{0};
  LiveU32 cache_occupied_rate{0};
  LiveU64 cache_min_size_threshold{0};  // bytes
  LiveU64 cache_max_size_threshold{0};  // bytes
  LiveU32 cache_registration_unit{0};
};

}  // namespace vesk

// vesk::ChannelConfig: the one settings record of a channel (live or VOD). The channel
// owns it; each part keeps a pointer to its own section and reads a field at every use,
// so a merged configuration document takes effect at the next read. Every field that a
// part reads live is a single atomic word, and the one text is a LiveText, so the merge
// may run on any of the channel's lanes while the parts read from their own threads.
//
// The identity fields at the top are set by the channel at construction and not changed
// afterwards (content_bytes excepted, which is atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "peer/peer_manager_config.h"
#include "scheduler/scheduler_config.h"
#include "server/live_setting.h"
#include "vesk/service.h"

namespace vesk {

using LiveBool = std::atomic<bool>;
static_assert(LiveBool::is_always_lock_free && LiveU8::is_always_lock_free);

// The in-class values are the ones every channel starts with, before its kind's
// defaults (ChannelConfigFields) are written.
struct BaseChannelConfig {
  LiveU32 version{0};
  LiveU32 timeout{0};  // ms; printed only
  LiveBool caching{true};
  LiveU8 encryption_key_algorithm{0};  // 0 clear, 2 AES-256-GCM under the session key
  LiveU8 encryption_key_type{0};       // 0 empty content_key, 1 MD5 hex of the client id
  LiveText content_key;
  LiveU32 context_preserve_count{0};
  LiveU32 config_update_interval{0};  // ms; 0 stops the refresh
  LiveBool active_download_flag{true};
};

struct MemoryPoolConfig {
  LiveU32 size{0};  // bytes; fixed in the pool when it is created
};

struct SegmentGeneratorConfig {
  LiveU32 piece_default_size{0};           // bytes
  LiveU32 checksum_timeout{0};             // restart budget (count)
  LiveU32 builder_monitoring_interval{0};  // ms
  LiveU32 builder_timeout{0};              // ms
  LiveU32 builder_reinitialize_delay{0};   // ms; not in the document
};

struct SubscriberConfig {
  LiveU32 min_buffer_count{0};
  LiveU32 max_buffer_count{0};
  LiveU32 rebase_buffer_reserve_count{0};
  LiveU32 fast_buffering_interval{0};  // ms
  LiveU32 base_buffering_interval{0};  // ms
};

struct SegmentManagerConfig {
  SubscriberConfig subscriber;
  LiveU32 segment_max_count{0};
};

struct DownloadControllerConfig {
  LiveU32 segment_default_size{0};                 // bytes (music-service downloader)
  LiveU32 initial_segment_waiting_timeout{0};      // ms; printed only
  LiveU32 non_initial_segment_waiting_timeout{0};  // ms
  LiveU32 segment_download_timeout{0};             // ms between origin retries
  LiveU32 segment_download_retry_max_count{0};
  LiveU32 seeking_consecutive_count{0};
  LiveU32 prehave_waiting_timeout{0};  // ms
};

struct StatisticAggregatorConfig {
  struct Content {
    LiveBool aggregate_flag{true};
    LiveU32 timeout{0};  // ms
  };
  struct Segment {
    LiveBool aggregate_flag{false};
    LiveU32 report_interval{0};
    LiveBool retention_flag{false};
    LiveU32 timeout{0};  // ms
    LiveU8 report_flag{0};  // bit set
  };
  struct Peer {
    LiveBool aggregate_flag{true};
    LiveU32 report_interval{0};
    LiveU8 report_flag{1};  // bit set
  };
  LiveU32 monitoring_interval{0};  // ms
  Content content;
  Segment segment;
  Peer peer;
};

struct ChannelConfig {
  // Identity: set by the channel at construction.
  ServiceType service_type = ServiceType::kLive;
  uint8_t service_id = kServiceFennLive;
  std::string channel_id;
  LiveU64 content_bytes{0};

  BaseChannelConfig base;
  MemoryPoolConfig memory_pool;
  SegmentGeneratorConfig segment_generator;
  SegmentManagerConfig segment_manager;
  DownloadControllerConfig download_controller;
  SchedulerConfig scheduler;
  PeerManagerConfig peer_manager;
  StatisticAggregatorConfig statistic_aggregator;

  ChannelConfig() = default;
  ChannelConfig(const ChannelConfig&) = delete;
  ChannelConfig& operator=(const ChannelConfig&) = delete;
};

// How the document's value of a field is read (channel_config_reader.h has the rules).
enum class ConfigReadRule : uint8_t { kNumber, kBoolean, kNumberFlag, kCode };
// What follows a printed value: nothing, " ms", or the value scaled to " MB" or " KB".
enum class ConfigPrintUnit : uint8_t { kPlain, kMs, kMegabytes, kKilobytes };

// One settings field of the record: where the document keeps it, how it is read, both
// kinds' defaults and its printout line. The one list of the fields: the defaults, the
// reader and the printout all walk it.
struct ChannelConfigField {
  std::string_view path;  // "section[.nested].key"; empty: the document does not set it
  ConfigReadRule rule;
  std::variant<LiveU32*, LiveBool*, LiveU8*> field;
  uint32_t live;
  uint32_t vod;
  uint8_t print_line;  // 1-based line of the printout; 0: not printed
  ConfigPrintUnit unit = ConfigPrintUnit::kPlain;
};

// The fields of `config` in the order the reader visits them (a member of the wrong
// type ends a merge, so this order decides what a partly bad document changes).
std::vector<ChannelConfigField> ChannelConfigFields(ChannelConfig& config);
// The "peer_manager" fields alone, in the same order (they sit within the list above).
std::vector<ChannelConfigField> PeerManagerConfigFields(PeerManagerConfig& config);

// The live kind's defaults. `client_id_md5` becomes the content key.
void SetLiveDefaultConfig(ChannelConfig& config, std::string_view client_id_md5);
// The VOD kind's defaults. Fields the VOD kind has no value of its own for take the live
// values, so that they are defined until a document sets them; the content key stays
// empty.
void SetVodDefaultConfig(ChannelConfig& config);

}  // namespace vesk

/*
 * Ties each document key to an atomic word in the settings record, along with its reading rule,
 * both kinds' defaults and its place in the printout. The rows hold addresses inside the record
 * passed in, so a list must not outlive its record. The two default setters walk the table and
 * store one column of it, while the merge and the printout walk the same rows for their own ends.
 * The table is built anew on each call.
 */
#include "channel/channel_config.h"

#include <string>
#include <type_traits>
#include <variant>

namespace vesk {
namespace {

using Rule = ConfigReadRule;
using Unit = ConfigPrintUnit;

// Stores a kind's default in the field.
void Store(const ChannelConfigField& f, uint32_t value) {
  std::visit(
      [value](auto* field) {
        using Value = typename std::remove_pointer_t<decltype(field)>::value_type;
        // Narrows the column to the field's own type: a flag becomes true for a value other than
        // 0, and a byte keeps the low 8 bits, so a LiveU8 default has to stay within 255 (0x80 is
        // stored as 128).
        field->store(static_cast<Value>(value));
      },
      f.field);
}

}  // namespace

// Where the VOD kind has no value of its own, its column repeats the live value.
std::vector<ChannelConfigField> PeerManagerConfigFields(PeerManagerConfig& pm) {
  auto& peer = pm.peer;
  return {
      {"peer_manager.peer.connect_retry_interval", Rule::kNumber, &peer.connect_retry_interval, 100, 10, 10, Unit::kMs},
      {"peer_manager.peer.connect_retry_max_count", Rule::kNumber, &peer.connect_retry_max_count, 5, 3, 11},
      {"peer_manager.peer.send_retry_interval", Rule::kNumber, &peer.send_retry_interval, 100, 10, 12, Unit::kMs},
      {"peer_manager.peer.send_retry_max_count", Rule::kNumber, &peer.send_retry_max_count, 5, 3, 13},
      {"peer_manager.max_connection", Rule::kNumber, &pm.max_connection, 10, 10, 14},
      {"peer_manager.min_candidates", Rule::kNumber, &pm.min_candidates, 10, 10, 15},
      {"peer_manager.monitoring_interval", Rule::kNumber, &pm.monitoring_interval, 10000, 10000, 16, Unit::kMs},
      {"peer_manager.keep_alive_interval", Rule::kNumber, &pm.keep_alive_interval, 5000, 5000, 17, Unit::kMs},
      {"peer_manager.register_peer_retry_interval", Rule::kNumber, &pm.register_peer_retry_interval, 900000, 900000,
       18, Unit::kMs},
      {"peer_manager.keep_alive_timeout", Rule::kNumber, &pm.keep_alive_timeout, 20000, 20000, 19, Unit::kMs},
      {"peer_manager.refuse_unchoked_peer", Rule::kNumberFlag, &pm.refuse_unchoked_peer, 1, 1, 20},
      {"peer_manager.forgive_unchoked_peer", Rule::kNumberFlag, &pm.forgive_unchoked_peer, 0, 0, 21},
  };
}

// Joins three runs of rows: base through scheduler, the peer manager, the statistics. With a text
// in base.caching, a merge has already stored base.version and base.timeout, while
// base.context_preserve_count and the rows after it keep their old values. The printout does not
// depend on this order, since each row carries its line number.
std::vector<ChannelConfigField> ChannelConfigFields(ChannelConfig& c) {
  auto& b = c.base;
  auto& g = c.segment_generator;
  auto& sub = c.segment_manager.subscriber;
  auto& dc = c.download_controller;
  auto& s = c.scheduler;
  auto& st = c.statistic_aggregator;
  // Line numbers above 0 must be unique and must not hit a heading's line, or the later write
  // replaces the earlier. Rows with 0, such as base.version, can be set by a document but are not
  // printed. The row with an empty path gets its default of 200 and is skipped by the merge.
  // memory_pool.size is 0 for live, so the updater leaves the pool alone until a document gives a
  // size.
  std::vector<ChannelConfigField> fields = {
      {"base.version", Rule::kNumber, &b.version, 0, 0, 0},
      {"base.timeout", Rule::kNumber, &b.timeout, 10000, 10000, 3, Unit::kMs},
      {"base.caching", Rule::kBoolean, &b.caching, 0, 1, 2},
      {"base.context_preserve_count", Rule::kNumber, &b.context_preserve_count, 5, 5, 4},
      {"base.config_update_interval", Rule::kNumber, &b.config_update_interval, 3600000, 3600000, 5},
      {"base.active_download_flag", Rule::kBoolean, &b.active_download_flag, 1, 1, 6},
      {"base.encryption_key_type", Rule::kCode, &b.encryption_key_type, 1, 1, 0},
      {"base.encryption_key_algorithm", Rule::kCode, &b.encryption_key_algorithm, 2, 2, 0},
      {"memory_pool.size", Rule::kNumber, &c.memory_pool.size, 0, 5242880, 8, Unit::kMegabytes},
      {"segment_generator.piece_default_size", Rule::kNumber, &g.piece_default_size, 65536, 65536, 41,
       Unit::kKilobytes},
      {"segment_generator.checksum_timeout", Rule::kNumber, &g.checksum_timeout, 1, 3, 40, Unit::kMs},
      {"segment_generator.builder_monitoring_interval", Rule::kNumber, &g.builder_monitoring_interval, 20000, 30000,
       38, Unit::kMs},
      {"segment_generator.builder_timeout", Rule::kNumber, &g.builder_timeout, 20000, 30000, 39, Unit::kMs},
      {"", Rule::kNumber, &g.builder_reinitialize_delay, 200, 200, 0},
      {"segment_manager.subscriber.min_buffer_count", Rule::kNumber, &sub.min_buffer_count, 3, 3, 45},
      {"segment_manager.subscriber.max_buffer_count", Rule::kNumber, &sub.max_buffer_count, 10, 10, 46},
      {"segment_manager.subscriber.rebase_buffer_reserve_count", Rule::kNumber, &sub.rebase_buffer_reserve_count, 5,
       5, 47},
      {"segment_manager.subscriber.fast_buffering_interval", Rule::kNumber, &sub.fast_buffering_interval, 10, 10, 44,
       Unit::kMs},
      {"segment_manager.subscriber.base_buffering_interval", Rule::kNumber, &sub.base_buffering_interval, 300, 300,
       43, Unit::kMs},
      {"segment_manager.segment_max_count", Rule::kNumber, &c.segment_manager.segment_max_count, 10, 10, 0},
      {"download_controller.segment_default_size", Rule::kNumber, &dc.segment_default_size, 0, 262144, 52},
      {"download_controller.initial_segment_waiting_timeout", Rule::kNumber, &dc.initial_segment_waiting_timeout, 0,
       500, 49, Unit::kMs},
      {"download_controller.non_initial_segment_waiting_timeout", Rule::kNumber,
       &dc.non_initial_segment_waiting_timeout, 1000, 1500, 50, Unit::kMs},
      {"download_controller.segment_download_timeout", Rule::kNumber, &dc.segment_download_timeout, 2000, 2000, 51,
       Unit::kMs},
      {"download_controller.segment_download_retry_max_count", Rule::kNumber, &dc.segment_download_retry_max_count, 0,
       0, 53},
      {"download_controller.seeking_consecutive_count", Rule::kNumber, &dc.seeking_consecutive_count, 3, 3, 54},
      {"download_controller.prehave_waiting_timeout", Rule::kNumber, &dc.prehave_waiting_timeout, 200, 200, 0},
      {"scheduler.executor.have_count_threshold", Rule::kNumber, &s.have_count_threshold, 10, 0, 24},
      {"scheduler.executor.request_capacity_base", Rule::kNumber, &s.request_capacity_base, 2, 2, 25},
      {"scheduler.executor.request_capacity_min", Rule::kNumber, &s.request_capacity_min, 1, 1, 26},
      {"scheduler.executor.request_capacity_max", Rule::kNumber, &s.request_capacity_max, 16, 16, 27},
      {"scheduler.executor.request_capacity_update_interval", Rule::kNumber, &s.request_capacity_update_interval, 10,
       10, 28},
      {"scheduler.executor.request_capacity_update_threshold", Rule::kNumber, &s.request_capacity_update_threshold, 9,
       9, 29},
      {"scheduler.piece_download_timeout", Rule::kNumber, &s.piece_download_timeout, 300, 300, 31, Unit::kMs},
      {"scheduler.piece_download_timeout_max_count", Rule::kNumber, &s.piece_download_timeout_max_count, 10, 10, 32},
      {"scheduler.enable_end_game_protocol", Rule::kBoolean, &s.enable_end_game_protocol, 0, 0, 33},
      {"scheduler.have_transfer_immediate_count", Rule::kNumber, &s.have_transfer_immediate_count, 2, 2, 34},
      {"scheduler.have_transfer_timeout", Rule::kNumber, &s.have_transfer_timeout, 100, 100, 35},
      {"scheduler.prehave_default_lifetime", Rule::kNumber, &s.prehave_default_lifetime, 2, 2, 36},
  };
  // A list of its own, so that a peer_manager section can also be merged alone. Placed here, a bad
  // peer_manager member leaves the scheduler values stored and the statistics untouched.
  const std::vector<ChannelConfigField> peer_manager = PeerManagerConfigFields(c.peer_manager);
  fields.insert(fields.end(), peer_manager.begin(), peer_manager.end());
  // The two report_flag rows come after the other peer rows, so a wrong type in
  // statistic_aggregator.peer.report_interval also keeps segment.report_flag from being read.
  const std::vector<ChannelConfigField> statistics = {
      {"statistic_aggregator.monitoring_interval", Rule::kNumber, &st.monitoring_interval, 10000, 60000, 56, Unit::kMs},
      {"statistic_aggregator.content.timeout", Rule::kNumber, &st.content.timeout, 1000, 0, 59, Unit::kMs},
      {"statistic_aggregator.content.aggregate_flag", Rule::kBoolean, &st.content.aggregate_flag, 1, 1, 58},
      {"statistic_aggregator.segment.timeout", Rule::kNumber, &st.segment.timeout, 10000, 0, 62, Unit::kMs},
      {"statistic_aggregator.segment.report_interval", Rule::kNumber, &st.segment.report_interval, 3, 60000, 63},
      {"statistic_aggregator.segment.aggregate_flag", Rule::kBoolean, &st.segment.aggregate_flag, 1, 0, 61},
      {"statistic_aggregator.segment.retention_flag", Rule::kBoolean, &st.segment.retention_flag, 0, 1, 64},
      {"statistic_aggregator.peer.report_interval", Rule::kNumber, &st.peer.report_interval, 6, 2, 68},
      {"statistic_aggregator.peer.aggregate_flag", Rule::kNumberFlag, &st.peer.aggregate_flag, 1, 1, 67},
      {"statistic_aggregator.segment.report_flag", Rule::kCode, &st.segment.report_flag, 0x80, 0x80, 65},
      {"statistic_aggregator.peer.report_flag", Rule::kCode, &st.peer.report_flag, 1, 1, 69},
  };
  fields.insert(fields.end(), statistics.begin(), statistics.end());
  return fields;
}

// The content key is a text and so has no row in the table; it is set separately. The digest goes
// in because the live default of base.encryption_key_type is 1, the type for which the merge
// selects that same digest.
void SetLiveDefaultConfig(ChannelConfig& c, std::string_view client_id_md5) {
  // Each store is atomic but the walk is not: a part reading meanwhile can see defaults in some
  // fields and earlier values in others.
  for (const ChannelConfigField& f : ChannelConfigFields(c)) Store(f, f.live);
  c.base.content_key.Set(std::string(client_id_md5));
}

// Leaves content_key as it is, although the key type becomes 1 here too. The digest arrives with
// the first merge that gets as far as base.encryption_key_type, which sets the key from the type
// in force even when the document does not name one.
void SetVodDefaultConfig(ChannelConfig& c) {
  for (const ChannelConfigField& f : ChannelConfigFields(c)) Store(f, f.vod);
}

}  // namespace vesk

#include "channel/channel_config.h"

#include <string>

namespace vesk {
namespace {

// The fields for which only the live kind has a value of its own. Both kinds write
// them, so that a VOD record holds defined values until a document sets them.
void WriteLiveOnlyFields(ChannelConfig& c) {
  c.base.encryption_key_algorithm = 2;
  c.base.encryption_key_type = 1;
  c.segment_generator.builder_reinitialize_delay = 200;
  auto& sub = c.segment_manager.subscriber;
  sub.min_buffer_count = 3;
  sub.max_buffer_count = 10;
  sub.rebase_buffer_reserve_count = 5;
  sub.fast_buffering_interval = 10;
  sub.base_buffering_interval = 300;
  c.segment_manager.segment_max_count = 10;
  auto& dc = c.download_controller;
  dc.segment_download_timeout = 2000;
  dc.segment_download_retry_max_count = 0;
  dc.seeking_consecutive_count = 3;
  dc.prehave_waiting_timeout = 200;
  auto& s = c.scheduler;
  s.request_capacity_base = 2;
  s.request_capacity_min = 1;
  s.request_capacity_max = 16;
  s.request_capacity_update_interval = 10;
  s.request_capacity_update_threshold = 9;
  s.piece_download_timeout_max_count = 10;
  s.enable_end_game_protocol = false;
  s.have_transfer_immediate_count = 2;
  s.have_transfer_timeout = 100;
  s.prehave_default_lifetime = 2;
}

void WritePeerManager(PeerManagerConfig& pm, uint32_t retry_interval, uint32_t retry_count) {
  pm.peer.connect_retry_interval = retry_interval;
  pm.peer.connect_retry_max_count = retry_count;
  pm.peer.send_retry_interval = retry_interval;
  pm.peer.send_retry_max_count = retry_count;
  pm.max_connection = 10;
  pm.min_candidates = 10;
  pm.monitoring_interval = 10000;
  pm.keep_alive_interval = 5000;
  pm.register_peer_retry_interval = 900000;
  pm.keep_alive_timeout = 20000;
  pm.refuse_unchoked_peer = true;
  pm.forgive_unchoked_peer = false;
}

}  // namespace

ChannelConfig::ChannelConfig() {
  base.version = 0;
  base.timeout = 0;
  base.caching = true;
  base.context_preserve_count = 0;
  base.config_update_interval = 0;
  base.active_download_flag = true;
  auto& st = statistic_aggregator;
  st.monitoring_interval = 0;
  st.content.aggregate_flag = true;
  st.content.timeout = 0;
  st.segment.aggregate_flag = false;
  st.segment.report_interval = 0;
  st.segment.retention_flag = false;
  st.segment.timeout = 0;
  st.segment.report_flag = 0;
  st.peer.aggregate_flag = true;
  st.peer.report_interval = 0;
  st.peer.report_flag = 1;
}

void SetLiveDefaultConfig(ChannelConfig& c, std::string_view client_id_md5) {
  WriteLiveOnlyFields(c);
  c.base.timeout = 10000;
  c.base.caching = false;
  c.base.content_key.Set(std::string(client_id_md5));
  c.base.context_preserve_count = 5;
  c.base.config_update_interval = 3600000;
  c.base.active_download_flag = true;
  c.memory_pool.size = 0;
  auto& g = c.segment_generator;
  g.piece_default_size = 65536;
  g.checksum_timeout = 1;
  g.builder_monitoring_interval = 20000;
  g.builder_timeout = 20000;
  c.download_controller.segment_default_size = 0;
  c.download_controller.initial_segment_waiting_timeout = 0;
  c.download_controller.non_initial_segment_waiting_timeout = 1000;
  c.scheduler.have_count_threshold = 10;
  c.scheduler.piece_download_timeout = 300;
  WritePeerManager(c.peer_manager, 100, 5);
  auto& st = c.statistic_aggregator;
  st.monitoring_interval = 10000;
  st.content.aggregate_flag = true;
  st.content.timeout = 1000;
  st.segment.aggregate_flag = true;
  st.segment.report_interval = 3;
  st.segment.retention_flag = false;
  st.segment.timeout = 10000;
  st.segment.report_flag = 0x80;
  st.peer.aggregate_flag = true;
  st.peer.report_interval = 6;
  st.peer.report_flag = 1;
}

void SetVodDefaultConfig(ChannelConfig& c) {
  WriteLiveOnlyFields(c);
  c.base.timeout = 10000;
  c.base.caching = true;
  c.base.context_preserve_count = 5;
  c.base.config_update_interval = 3600000;
  c.memory_pool.size = 5242880;
  auto& g = c.segment_generator;
  g.piece_default_size = 65536;
  g.checksum_timeout = 3;
  g.builder_monitoring_interval = 30000;
  g.builder_timeout = 30000;
  c.download_controller.segment_default_size = 262144;
  c.download_controller.initial_segment_waiting_timeout = 500;
  c.download_controller.non_initial_segment_waiting_timeout = 1500;
  c.scheduler.have_count_threshold = 0;
  c.scheduler.piece_download_timeout = 300;
  WritePeerManager(c.peer_manager, 10, 3);
  auto& st = c.statistic_aggregator;
  st.monitoring_interval = 60000;
  st.segment.report_interval = 60000;
  st.segment.retention_flag = true;
  st.segment.report_flag = 0x80;
  st.peer.aggregate_flag = true;
  st.peer.report_interval = 2;
}

}  // namespace vesk

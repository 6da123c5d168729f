#include "channel/channel_config_print.h"

#include <string_view>

#include "core/logger.h"

namespace vesk {
namespace {

class Printout {
 public:
  void Header(std::string_view title) { lines_.push_back("\t\t[" + std::string(title) + "]"); }
  void SubHeader(std::string_view title) { lines_.push_back("\t\t  [" + std::string(title) + "]"); }
  void Width(size_t width) { width_ = width; }

  void Value(std::string_view label, uint64_t value, std::string_view suffix = {}) {
    Line(label, std::to_string(value) + std::string(suffix));
  }
  void Flag(std::string_view label, bool value) { Line(label, value ? "true" : "false"); }

  std::vector<std::string> Take() { return std::move(lines_); }

 private:
  void Line(std::string_view label, const std::string& value) {
    std::string line(14, ' ');
    line += "- ";
    line += label;
    if (label.size() < width_) line.append(width_ - label.size(), ' ');
    line += ": ";
    line += value;
    lines_.push_back(std::move(line));
  }

  size_t width_ = 0;
  std::vector<std::string> lines_;
};

}  // namespace

std::vector<std::string> ChannelConfigLines(const ChannelConfig& c) {
  constexpr std::string_view ms = " ms";
  Printout p;
  p.Header("Base");
  p.Width(29);
  p.Flag("caching", c.base.caching);
  p.Value("timeout", c.base.timeout, ms);
  p.Value("context_preserve_count", c.base.context_preserve_count);
  p.Value("config_update_interval", c.base.config_update_interval);
  p.Flag("active_download_flag", c.base.active_download_flag);

  p.Header("Memory Pool");
  p.Value("size", c.memory_pool.size >> 20, " MB");

  const auto& pm = c.peer_manager;
  p.Header("Peer Manager");
  p.Value("peer.connect_retry_interval", pm.peer.connect_retry_interval, ms);
  p.Value("peer.connect_retry_max_count", pm.peer.connect_retry_max_count);
  p.Value("peer.send_retry_interval", pm.peer.send_retry_interval, ms);
  p.Value("peer.send_retry_max_count", pm.peer.send_retry_max_count);
  p.Value("max_connection", pm.max_connection);
  p.Value("min_candidates", pm.min_candidates);
  p.Value("monitoring_interval", pm.monitoring_interval, ms);
  p.Value("keep_alive_interval", pm.keep_alive_interval, ms);
  p.Value("register_peer_retry_interval", pm.register_peer_retry_interval, ms);
  p.Value("keep_alive_timeout", pm.keep_alive_timeout, ms);
  p.Flag("refuse_unchoked_peer", pm.refuse_unchoked_peer);
  p.Flag("forgive_unchoked_peer", pm.forgive_unchoked_peer);

  const auto& s = c.scheduler;
  p.Header("Scheduler");
  p.SubHeader("Executor");
  p.Width(34);
  p.Value("have_count_threshold", s.have_count_threshold);
  p.Value("request_capacity_base", s.request_capacity_base);
  p.Value("request_capacity_min", s.request_capacity_min);
  p.Value("request_capacity_max", s.request_capacity_max);
  p.Value("request_capacity_update_interval", s.request_capacity_update_interval);
  p.Value("request_capacity_update_threshold", s.request_capacity_update_threshold);
  p.SubHeader("Base");
  p.Value("piece_download_timeout", s.piece_download_timeout, ms);
  p.Value("piece_download_timeout_max_count", s.piece_download_timeout_max_count);
  p.Flag("enable_end_game_protocol", s.enable_end_game_protocol);
  p.Value("have_transfer_immediate_count", s.have_transfer_immediate_count);
  p.Value("have_transfer_timeout", s.have_transfer_timeout);
  p.Value("prehave_default_lifetime", s.prehave_default_lifetime);

  const auto& g = c.segment_generator;
  p.Header("Segment Generator");
  p.Width(29);
  p.Value("builder_monitoring_interval", g.builder_monitoring_interval, ms);
  p.Value("builder_timeout", g.builder_timeout, ms);
  p.Value("checksum_timeout", g.checksum_timeout, ms);
  p.Value("piece_default_size", g.piece_default_size >> 10, " KB");

  const auto& sub = c.segment_manager.subscriber;
  p.Header("Segment Manager - Subscriber");
  p.Value("base_buffering_interval", sub.base_buffering_interval, ms);
  p.Value("fast_buffering_interval", sub.fast_buffering_interval, ms);
  p.Value("min_buffer_count", sub.min_buffer_count);
  p.Value("max_buffer_count", sub.max_buffer_count);
  p.Value("rebase_buffer_reserve_count", sub.rebase_buffer_reserve_count);

  const auto& dc = c.download_controller;
  p.Header("Download Controller");
  p.Width(36);
  p.Value("initial_segment_waiting_timeout", dc.initial_segment_waiting_timeout, ms);
  p.Value("non_initial_segment_waiting_timeout", dc.non_initial_segment_waiting_timeout, ms);
  p.Value("segment_download_timeout", dc.segment_download_timeout, ms);
  p.Value("segment_default_size", dc.segment_default_size);
  p.Value("segment_download_retry_max_count", dc.segment_download_retry_max_count);
  p.Value("seeking_consecutive_count", dc.seeking_consecutive_count);

  const auto& st = c.statistic_aggregator;
  p.Header("Statistic Aggregator");
  p.Width(33);
  p.Value("monitoring_interval", st.monitoring_interval, ms);
  p.SubHeader("Content");
  p.Flag("aggregate_flag", st.content.aggregate_flag);
  p.Value("timeout", st.content.timeout, ms);
  p.SubHeader("Segment");
  p.Flag("aggregate_flag", st.segment.aggregate_flag);
  p.Value("timeout", st.segment.timeout, ms);
  p.Value("report_interval", st.segment.report_interval);
  p.Flag("retention_flag", st.segment.retention_flag);
  p.Value("report_flag", st.segment.report_flag);
  p.SubHeader("Peer");
  p.Flag("aggregate_flag", st.peer.aggregate_flag);
  p.Value("report_interval", st.peer.report_interval);
  p.Value("report_flag", st.peer.report_flag);
  return p.Take();
}

void PrintChannelConfig(const ChannelConfig& config) {
  if (!Logger::GetInstance().Enabled(kLogDebug)) return;
  for (const std::string& line : ChannelConfigLines(config)) VLOG_DEBUG << line;
}

}  // namespace vesk

#include "channel/channel_config_reader.h"

#include <cmath>
#include <limits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"

namespace vesk {
namespace {

using json = nlohmann::json;

enum class Rule : uint8_t { kNumber, kBoolean, kNumberFlag, kCode };

struct Entry {
  const char* section;
  const char* nested;  // null: the key sits in the section itself
  const char* key;
  Rule rule;
  std::variant<LiveU32*, LiveBool*, LiveU8*> field;
};

// The "peer_manager" keys in visiting order: the four "peer" keys, then the others.
std::vector<Entry> PeerManagerEntries(PeerManagerConfig& pm) {
  return {
      {"peer_manager", "peer", "connect_retry_interval", Rule::kNumber, &pm.peer.connect_retry_interval},
      {"peer_manager", "peer", "connect_retry_max_count", Rule::kNumber, &pm.peer.connect_retry_max_count},
      {"peer_manager", "peer", "send_retry_interval", Rule::kNumber, &pm.peer.send_retry_interval},
      {"peer_manager", "peer", "send_retry_max_count", Rule::kNumber, &pm.peer.send_retry_max_count},
      {"peer_manager", nullptr, "max_connection", Rule::kNumber, &pm.max_connection},
      {"peer_manager", nullptr, "min_candidates", Rule::kNumber, &pm.min_candidates},
      {"peer_manager", nullptr, "monitoring_interval", Rule::kNumber, &pm.monitoring_interval},
      {"peer_manager", nullptr, "keep_alive_interval", Rule::kNumber, &pm.keep_alive_interval},
      {"peer_manager", nullptr, "register_peer_retry_interval", Rule::kNumber, &pm.register_peer_retry_interval},
      {"peer_manager", nullptr, "keep_alive_timeout", Rule::kNumber, &pm.keep_alive_timeout},
      {"peer_manager", nullptr, "refuse_unchoked_peer", Rule::kNumberFlag, &pm.refuse_unchoked_peer},
      {"peer_manager", nullptr, "forgive_unchoked_peer", Rule::kNumberFlag, &pm.forgive_unchoked_peer},
  };
}

// The keys in the order the merge visits them (a bad type stops the merge, so the
// order decides what a partly bad document changes).
std::vector<Entry> Entries(ChannelConfig& c) {
  auto& b = c.base;
  auto& g = c.segment_generator;
  auto& sub = c.segment_manager.subscriber;
  auto& dc = c.download_controller;
  auto& s = c.scheduler;
  auto& pm = c.peer_manager;
  auto& st = c.statistic_aggregator;
  std::vector<Entry> entries = {
      {"base", nullptr, "version", Rule::kNumber, &b.version},
      {"base", nullptr, "timeout", Rule::kNumber, &b.timeout},
      {"base", nullptr, "caching", Rule::kBoolean, &b.caching},
      {"base", nullptr, "context_preserve_count", Rule::kNumber, &b.context_preserve_count},
      {"base", nullptr, "config_update_interval", Rule::kNumber, &b.config_update_interval},
      {"base", nullptr, "active_download_flag", Rule::kBoolean, &b.active_download_flag},
      {"base", nullptr, "encryption_key_type", Rule::kCode, &b.encryption_key_type},
      {"base", nullptr, "encryption_key_algorithm", Rule::kCode, &b.encryption_key_algorithm},
      {"memory_pool", nullptr, "size", Rule::kNumber, &c.memory_pool.size},
      {"segment_generator", nullptr, "piece_default_size", Rule::kNumber, &g.piece_default_size},
      {"segment_generator", nullptr, "checksum_timeout", Rule::kNumber, &g.checksum_timeout},
      {"segment_generator", nullptr, "builder_monitoring_interval", Rule::kNumber, &g.builder_monitoring_interval},
      {"segment_generator", nullptr, "builder_timeout", Rule::kNumber, &g.builder_timeout},
      {"segment_manager", "subscriber", "min_buffer_count", Rule::kNumber, &sub.min_buffer_count},
      {"segment_manager", "subscriber", "max_buffer_count", Rule::kNumber, &sub.max_buffer_count},
      {"segment_manager", "subscriber", "rebase_buffer_reserve_count", Rule::kNumber, &sub.rebase_buffer_reserve_count},
      {"segment_manager", "subscriber", "fast_buffering_interval", Rule::kNumber, &sub.fast_buffering_interval},
      {"segment_manager", "subscriber", "base_buffering_interval", Rule::kNumber, &sub.base_buffering_interval},
      {"segment_manager", nullptr, "segment_max_count", Rule::kNumber, &c.segment_manager.segment_max_count},
      {"download_controller", nullptr, "segment_default_size", Rule::kNumber, &dc.segment_default_size},
      {"download_controller", nullptr, "initial_segment_waiting_timeout", Rule::kNumber,
       &dc.initial_segment_waiting_timeout},
      {"download_controller", nullptr, "non_initial_segment_waiting_timeout", Rule::kNumber,
       &dc.non_initial_segment_waiting_timeout},
      {"download_controller", nullptr, "segment_download_timeout", Rule::kNumber, &dc.segment_download_timeout},
      {"download_controller", nullptr, "segment_download_retry_max_count", Rule::kNumber,
       &dc.segment_download_retry_max_count},
      {"download_controller", nullptr, "seeking_consecutive_count", Rule::kNumber, &dc.seeking_consecutive_count},
      {"download_controller", nullptr, "prehave_waiting_timeout", Rule::kNumber, &dc.prehave_waiting_timeout},
      {"scheduler", "executor", "have_count_threshold", Rule::kNumber, &s.have_count_threshold},
      {"scheduler", "executor", "request_capacity_base", Rule::kNumber, &s.request_capacity_base},
      {"scheduler", "executor", "request_capacity_min", Rule::kNumber, &s.request_capacity_min},
      {"scheduler", "executor", "request_capacity_max", Rule::kNumber, &s.request_capacity_max},
      {"scheduler", "executor", "request_capacity_update_interval", Rule::kNumber,
       &s.request_capacity_update_interval},
      {"scheduler", "executor", "request_capacity_update_threshold", Rule::kNumber,
       &s.request_capacity_update_threshold},
      {"scheduler", nullptr, "piece_download_timeout", Rule::kNumber, &s.piece_download_timeout},
      {"scheduler", nullptr, "piece_download_timeout_max_count", Rule::kNumber, &s.piece_download_timeout_max_count},
      {"scheduler", nullptr, "enable_end_game_protocol", Rule::kBoolean, &s.enable_end_game_protocol},
      {"scheduler", nullptr, "have_transfer_immediate_count", Rule::kNumber, &s.have_transfer_immediate_count},
      {"scheduler", nullptr, "have_transfer_timeout", Rule::kNumber, &s.have_transfer_timeout},
      {"scheduler", nullptr, "prehave_default_lifetime", Rule::kNumber, &s.prehave_default_lifetime},
  };
  std::vector<Entry> tail = {
      {"statistic_aggregator", nullptr, "monitoring_interval", Rule::kNumber, &st.monitoring_interval},
      {"statistic_aggregator", "content", "timeout", Rule::kNumber, &st.content.timeout},
      {"statistic_aggregator", "content", "aggregate_flag", Rule::kBoolean, &st.content.aggregate_flag},
      {"statistic_aggregator", "segment", "timeout", Rule::kNumber, &st.segment.timeout},
      {"statistic_aggregator", "segment", "report_interval", Rule::kNumber, &st.segment.report_interval},
      {"statistic_aggregator", "segment", "aggregate_flag", Rule::kBoolean, &st.segment.aggregate_flag},
      {"statistic_aggregator", "segment", "retention_flag", Rule::kBoolean, &st.segment.retention_flag},
      {"statistic_aggregator", "peer", "report_interval", Rule::kNumber, &st.peer.report_interval},
      {"statistic_aggregator", "peer", "aggregate_flag", Rule::kNumberFlag, &st.peer.aggregate_flag},
      {"statistic_aggregator", "segment", "report_flag", Rule::kCode, &st.segment.report_flag},
      {"statistic_aggregator", "peer", "report_flag", Rule::kCode, &st.peer.report_flag},
  };
  for (Entry& entry : PeerManagerEntries(pm)) entries.push_back(entry);
  entries.insert(entries.end(), tail.begin(), tail.end());
  return entries;
}

// The member named by the entry, or null when a level is missing or not an object.
const json* Find(const json& document, const Entry& entry) {
  auto section = document.find(entry.section);
  if (section == document.end() || !section->is_object()) return nullptr;
  const json* holder = &*section;
  if (entry.nested != nullptr) {
    auto nested = holder->find(entry.nested);
    if (nested == holder->end() || !nested->is_object()) return nullptr;
    holder = &*nested;
  }
  auto value = holder->find(entry.key);
  return value == holder->end() ? nullptr : &*value;
}

std::string KeyPath(const Entry& entry) {
  std::string path = entry.section;
  path += '.';
  if (entry.nested != nullptr) {
    path += entry.nested;
    path += '.';
  }
  path += entry.key;
  return path;
}

// Stores the value by the entry's rule; false when the rule does not take its type.
bool Store(const Entry& entry, const json& value) {
  switch (entry.rule) {
    case Rule::kNumber:
      if (auto n = ReadNumberRule(value)) {
        std::get<LiveU32*>(entry.field)->store(*n);
        return true;
      }
      return false;
    case Rule::kBoolean:
      if (auto b = ReadBooleanRule(value)) {
        std::get<LiveBool*>(entry.field)->store(*b);
        return true;
      }
      return false;
    case Rule::kNumberFlag:
      if (auto b = ReadNumberFlagRule(value)) {
        std::get<LiveBool*>(entry.field)->store(*b);
        return true;
      }
      return false;
    case Rule::kCode:
      if (auto code = ReadCodeRule(value)) {
        std::get<LiveU8*>(entry.field)->store(*code);
        return true;
      }
      return false;
  }
  return false;
}

// Stores the entry's member when the document has it. False when its type ended the
// merge (the result says where).
bool MergeEntry(const Entry& entry, const json& document, ChannelConfigMerge& result) {
  const json* value = Find(document, entry);
  if (value == nullptr) return true;
  if (!Store(entry, *value)) {
    result.outcome = ChannelConfigMerge::Outcome::kStoppedAtBadType;
    result.bad_key = KeyPath(entry);
    return false;
  }
  ++result.stored;
  return true;
}

}  // namespace

std::optional<uint32_t> ReadNumberRule(const json& value) {
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>()));
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isnan(d) || d <= -1.0 || d >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(std::trunc(d) < 0 ? 0.0 : std::trunc(d));
  }
  if (value.is_boolean()) return value.get<bool>() ? 1u : 0u;
  return std::nullopt;
}

std::optional<bool> ReadBooleanRule(const json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<bool> ReadNumberFlagRule(const json& value) {
  auto n = ReadNumberRule(value);
  if (!n) return std::nullopt;
  return *n != 0;
}

std::optional<uint8_t> ReadCodeRule(const json& value) {
  if (value.is_number_unsigned()) return static_cast<uint8_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<uint8_t>(static_cast<uint64_t>(value.get<int64_t>()));
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    int32_t whole = std::numeric_limits<int32_t>::min();
    if (!std::isnan(d) && d >= -2147483648.0 && d <= 2147483647.0) whole = static_cast<int32_t>(d);
    return static_cast<uint8_t>(static_cast<uint32_t>(whole));
  }
  return std::nullopt;
}

ChannelConfigMerge MergeChannelConfig(ChannelConfig& config, const json& document, std::string_view client_id_md5) {
  ChannelConfigMerge result;
  if (!document.is_object()) {
    result.outcome = ChannelConfigMerge::Outcome::kNotObject;
    return result;
  }
  result.outcome = ChannelConfigMerge::Outcome::kMerged;
  for (const Entry& entry : Entries(config)) {
    if (!MergeEntry(entry, document, result)) return result;
    if (std::get_if<LiveU8*>(&entry.field) != nullptr &&
        std::get<LiveU8*>(entry.field) == &config.base.encryption_key_type) {
      const uint8_t type = config.base.encryption_key_type.load();
      if (type == 0) {
        config.base.content_key.Set(std::string());
      } else if (type == 1) {
        config.base.content_key.Set(std::string(client_id_md5));
      }
    }
  }
  return result;
}

ChannelConfigMerge MergePeerManagerSection(PeerManagerConfig& config, const json& section) {
  ChannelConfigMerge result;
  if (!section.is_object()) {
    result.outcome = ChannelConfigMerge::Outcome::kNotObject;
    return result;
  }
  result.outcome = ChannelConfigMerge::Outcome::kMerged;
  const json document = json{{"peer_manager", section}};
  for (const Entry& entry : PeerManagerEntries(config)) {
    if (!MergeEntry(entry, document, result)) return result;
  }
  return result;
}

ChannelConfigMerge ProcessChannelConfig(ChannelConfig& config, std::string_view text, std::string_view client_id_md5) {
  const json document = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                    /*ignore_comments=*/false);
  if (document.is_discarded()) {
    VLOG_ERROR_C("channel", config.channel_id) << "JSON parsing error: " << document.dump();
    return ChannelConfigMerge{};
  }
  ChannelConfigMerge result = MergeChannelConfig(config, document, client_id_md5);
  if (result.outcome == ChannelConfigMerge::Outcome::kStoppedAtBadType) {
    VLOG_WARN_C("channel", config.channel_id)
        << "channel configuration: " << result.bad_key << " has the wrong type; the rest is not applied";
  }
  return result;
}

}  // namespace vesk

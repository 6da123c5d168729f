/*
 * Cuts the reply at each "&" and stores the value of a known key in its optional, so a key that
 * never came stays unset and a repeated one keeps its last value.
 */
#include "app/agent_settings_reply.h"

namespace halvane {
namespace {

int64_t LeadingSeconds(std::string_view value) {
  int64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
    // Returning as soon as the limit is passed keeps the product from overflowing however many
    // digits follow: "864001" gives 86400 at its sixth digit.
    if (number > kMaxSettingSeconds) return kMaxSettingSeconds;
  }
  return number;
}

}  // namespace

AgentSettingsReply ParseAgentSettingsReply(std::string_view text) {
  AgentSettingsReply reply;
  while (!text.empty()) {
    size_t end = text.find('&');
    std::string_view token = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (token.empty()) break;
    auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!token.starts_with(key)) return std::nullopt;
      return token.substr(key.size());
    };
    // "caching_period=60" cannot match "caching=", because the "=" is part of the compared prefix.
    if (auto v = value_of("p2p_mon=")) {
      reply.p2p_mon = *v == "on";
    } else if (auto v = value_of("mon_period=")) {
      reply.mon_period_s = LeadingSeconds(*v);
    } else if (auto v = value_of("buffering=")) {
      reply.buffering = *v == "on";
    } else if (auto v = value_of("caching_period=")) {
      reply.caching_period_s = LeadingSeconds(*v);
    } else if (auto v = value_of("caching=")) {
      reply.caching = *v == "on";
    }
  }
  return reply;
}

}  // namespace halvane

// The manager's answer to a status report: "&"-joined key=value settings. Pure reading;
// the dialog applies what it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvane {

struct AgentSettingsReply {
  std::optional<bool> p2p_mon;
  std::optional<int64_t> mon_period_s;
  std::optional<bool> buffering;
  std::optional<bool> caching;
  std::optional<int64_t> caching_period_s;
};

// Keys are compared with their "="; a flag is on only for the value "on"; a number is
// the decimal digits at the start of its value (none: 0), held within 0..kMaxSettingSeconds.
// Unknown keys are skipped ("reconn_period=" among them); reading ends at the first
// empty token.
AgentSettingsReply ParseAgentSettingsReply(std::string_view text);

// A day: no period the manager names is longer, and none overflows a millisecond timer.
inline constexpr int64_t kMaxSettingSeconds = 86400;

}  // namespace halvane

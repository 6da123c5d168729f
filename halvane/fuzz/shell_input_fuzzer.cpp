// What reaches the streamer shell from outside: the manager's settings reply and the
// deployment settings file. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_settings_reply.h"
#include "app/streamer_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    halvane::AgentSettingsReply reply = halvane::ParseAgentSettingsReply(text);
    for (const auto& seconds : {reply.mon_period_s, reply.caching_period_s}) {
      if (seconds && (*seconds < 0 || *seconds > halvane::kMaxSettingSeconds)) __builtin_trap();
    }
  } else {
    std::vector<std::string> problems;
    halvane::StreamerSettings settings = halvane::ParseStreamerSettings(text, &problems);
    if (settings.player_port == 0) __builtin_trap();
  }
  return 0;
}

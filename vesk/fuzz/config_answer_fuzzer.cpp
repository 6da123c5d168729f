// The decoding of config service answers and log documents: the JSON answer, its typed
// members, a protected value opened under a fixed key source, and a MessagePack record.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "server/config_exchange.h"
#include "server/log_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto answer = vesk::ParseAnswer(body)) {
    for (const char* name : {"public_key", "server_key", "vesk_config", "service_config", "channel_config"}) {
      const vesk::TextMember member = vesk::ReadTextMember(*answer, name);
      if (member.state == vesk::MemberState::kPresent) (void)vesk::OpenProtectedValue(member.value, "server-key");
    }
    (void)vesk::ReadTimeMember(*answer, "server_time");
  }
  (void)vesk::OpenProtectedValue(body, "server-key");
  vesk::Message message(3);
  message.Append<vesk::Bytes>(data, data + size);
  (void)vesk::SerializeRecord(vesk::SingleRecord("info", "segment", {}, message));
  (void)vesk::DescribeBody(body);
  return 0;
}

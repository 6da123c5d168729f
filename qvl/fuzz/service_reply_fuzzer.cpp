// Service-parameter and profile replies as the downloads apply them. The first byte
// chooses the reply: the bytes as they are, the bytes as a "data" member, or a "data"
// object whose members are known keys with values of every kind, chosen by byte pairs.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "settings/engine_settings.h"
#include "settings/service_parameters.h"

namespace {

const char* const kKeys[] = {"max_peer_nserving", "peer_bandwidth_factor", "p2p_mode", "send_log", "send_status",
                             "up_payload_size", "snapshotserver", "logserver", "lumbra", "lumbra_port",
                             "lumbra_relay_port", "id", "width", "audiokbps", "status", "data", "other"};
const char* const kValues[] = {"0", "1", "-1", "1.9", "2.7", "\"3\"", "true", "false", "null", "[]", "{}",
                               "4294967295", "4294967296", "9007199254740993", "1e300", "-2147483649",
                               "\"99999999999999999999\"", "\"\"", "\"127.0.0.1\"", "\"127.0.0.1:8080\"",
                               "\"::1\"", "\"host.example\"", "\"1.2.3.4\\r\\n\"", "65536", "70000", "\"x\""};

std::string Reply(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: return rest;
    case 1: return "{\"status\":200,\"data\":" + rest + "}";
    default: break;
  }
  std::string members;
  for (size_t i = 1; i + 1 < size; i += 2) {
    if (!members.empty()) members += ",";
    members += std::string("\"") + kKeys[data[i] % std::size(kKeys)] + "\":";
    members += kValues[data[i + 1] % std::size(kValues)];
  }
  return "{\"data\":[{" + members + "}]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = Reply(data, size);
  qvl::CQVLSettings settings;
  qvl::parseSystemParams(text, settings);
  // Whatever the reply, a setting stays within what its readers rely on.
  int32_t up = settings.GetUpPayloadSize();
  if (settings.GetMaxRelay() < 1 || !(settings.GetBwFactor() > 1.0f) || up < 1 || up > qvl::kMaxUpPayloadSize) {
    __builtin_trap();
  }
  if (settings.GetNameUtf8(qvl::CQVLSettings::Server::kRedirect).size() > 64) __builtin_trap();
  std::vector<QVL_PROFILE_INFO> profiles;
  qvl::parseProfileInfo(text, profiles);
  return 0;
}

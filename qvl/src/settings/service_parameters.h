// The service parameters and sub-profiles that the engine's web API serves as JSON.
// Both replies share one scheme: {"status": n, "data": {...} or [{...}, ...]}. The
// parsers are pure over the reply text; applying a service-parameter reply writes the
// settings it names. The download runs on the system-parameter task; the profile
// query on the host's calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvl/peloqvl.h"
#include "settings/bandwidth_estimation.h"

namespace qvl {

class CQVLSettings;

// No reply of the web API comes near this; a larger one is refused unread.
inline constexpr size_t kMaxServiceReplyBytes = 256 * 1024;
// Bytes a bandwidth measurement may be told to move each way: what the measurement moves.
inline constexpr int32_t kMaxUpPayloadSize = static_cast<int32_t>(kMaxBandwidthPayload);

inline constexpr char kServiceParamPath[] = "/svc/wexplayer/api/lumbra/system/all";
inline constexpr char kStoreServiceParamPath[] = "/meta/store/v1/system/all";
inline constexpr char kProfilePath[] = "/svc/wexplayer/api/lumbra/profile/info";

// One member of a "data" element as the reply gave it.
struct ReplyValue {
  int type = 0;       // cJSON's type bits: false 1, true 2, null 4, number 8, string 16, array 32, object 64
  std::string text;   // a string's text
  // A number's or a numeric string's integer value, truncated toward zero; nullopt for
  // a number that is not exact in a double (beyond 2^53) or a string beyond 64 bits.
  std::optional<int64_t> whole;
};

struct ReplyElement {
  std::vector<std::pair<std::string, ReplyValue>> members;  // in reply order
};

// A reply read under the shared scheme. `result` is 0 or -1; on -1 `error` holds the log
// line, and the elements read before the fault stay (the scheme applies them).
struct ServiceReply {
  int result = 0;
  std::string error;
  std::optional<ReplyValue> status;
  std::vector<ReplyElement> elements;
};

ServiceReply ParseServiceReply(std::string_view text);

// Applies a service-parameter reply to `settings`: 0, or -1 (nothing applied when the
// reply is refused whole: not JSON, no members, a status outside 200-299).
int parseSystemParams(std::string_view text, CQVLSettings& settings);

// One QVL_PROFILE_INFO per "data" element, appended to `out`: 0 or -1.
int parseProfileInfo(std::string_view text, std::vector<QVL_PROFILE_INFO>& out);

// Fetches the service parameters from the web API (the store API under opMode bit 2)
// and applies them; failures are logged and change nothing.
void GetServiceParam(CQVLSettings& settings);

// The profile query behind the exports: the number of records written, or -1.
// `service_type` and `attributes` are UTF-8; empty ones select the default query.
int32_t GetSubProfiles(CQVLSettings& settings, std::string_view service_type, std::string_view attributes,
                       QVL_PROFILE_INFO* out, int32_t capacity);

}  // namespace qvl

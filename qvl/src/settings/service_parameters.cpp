/*
 * Fetches JSON from the service host and turns it into engine settings or a list of media
 * profiles. A reply passes through one shared path: the parser reduces it to a status and a list
 * of elements with named values, a status check may then empty that list, and what remains is
 * applied member by member. Each value is checked on its own, so one bad member is logged and
 * leaves its neighbours in force. The two fetching functions build the request, stop on a
 * transport error or an empty body, and hand the text to the matching parser.
 */
#include "settings/service_parameters.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "settings/engine_settings.h"
#include "wex/file_log.h"
#include "wex/http_client.h"
#include "wex/url_escape.h"

namespace qvl {
namespace {

constexpr int kServiceTimeoutSeconds = 5;
// Every whole number up to this size has an exact double; above it doubles are at least 2 apart,
// so the parsed value may differ from the one sent.
constexpr double kLargestExactWhole = 9007199254740992.0;  // 2^53
constexpr size_t kMaxAddressChars = 64;
constexpr size_t kLoggedValueChars = 64;

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};

// cJSON keeps the type in the low byte and flags such as cJSON_IsReference above it; the mask lets
// the result be compared with the type constants.
int TypeOf(const cJSON* item) { return item->type & 0xFF; }

// A decimal text read as the web API's numbers are: blanks, a sign, the leading digits;
// no digits read as 0; beyond 64 bits there is no value.
std::optional<int64_t> ReadDecimal64(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  uint64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    // Tests before multiplying that magnitude * 10 + digit stays within 2^63. After
    // 922337203685477580 a digit 8 still passes, giving exactly 2^63, while a 9 ends with no
    // value.
    if (magnitude > (uint64_t{INT64_MAX} + 1 - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 itself has a signed counterpart only as a negative number.
  if (!negative && magnitude > uint64_t{INT64_MAX}) return std::nullopt;
  // Negating in unsigned arithmetic wraps by definition, so 2^63 becomes INT64_MIN without a
  // signed overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// Text and whole number are filled in side by side, so "200" in quotes can serve as either. For
// other types, such as true or null, only the type is set and `whole` stays empty.
ReplyValue ValueOf(const cJSON* item) {
  ReplyValue value;
  value.type = TypeOf(item);
  if (cJSON_IsNumber(item)) {
    // valuedouble, not valueint: valueint saturates at 32 bits.
    double number = item->valuedouble;
    if (std::isfinite(number) && std::fabs(number) <= kLargestExactWhole) {
      // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
      value.whole = static_cast<int64_t>(std::trunc(number));
    }
  } else if (cJSON_IsString(item) && item->valuestring != nullptr) {
    value.text = item->valuestring;
    value.whole = ReadDecimal64(item->valuestring);
  }
  return value;
}

ReplyElement ElementOf(const cJSON* item) {
  ReplyElement element;
  for (const cJSON* member = item->child; member != nullptr; member = member->next) {
    // Items of a nested array have no name and are skipped. An item without children, such as a
    // bare number in the data array, still yields an element, only an empty one.
    if (member->string != nullptr) element.members.emplace_back(member->string, ValueOf(member));
  }
  return element;
}

// A text from the reply made safe for one log line.
std::string Printable(std::string_view text) {
  std::string out(text.substr(0, kLoggedValueChars));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

// A "whole number" member: its value; 0 for a member of another type; nullopt, and the
// member changes nothing, for a number outside [low, high].
std::optional<int64_t> Whole(const std::string& key, const ReplyValue& value, int64_t low, int64_t high) {
  // A wrong type yields 0, not nullopt, so the caller carries on with 0: "send_log": true sets the
  // value to 0, and "max_peer_nserving": null ends up at the default.
  if (value.type != cJSON_Number && value.type != cJSON_String) {
    WEX_LOG_ERROR("invalid type(%s,%d)", key.c_str(), value.type);
    return 0;
  }
  if (!value.whole || *value.whole < low || *value.whole > high) {
    WEX_LOG_ERROR("error:number out of range(%s)", key.c_str());
    return std::nullopt;
  }
  return value.whole;
}

std::optional<int32_t> Whole32(const std::string& key, const ReplyValue& value) {
  // The bounds make the narrowing cast below lossless.
  std::optional<int64_t> whole = Whole(key, value, INT32_MIN, INT32_MAX);
  if (!whole) return std::nullopt;
  return static_cast<int32_t>(*whole);
}

// A "text" member: its text, or "" for a member of another type.
std::string Text(const std::string& key, const ReplyValue& value) {
  if (value.type != cJSON_String) {
    WEX_LOG_ERROR("invalid type(%s,%d)", key.c_str(), value.type);
    return {};
  }
  return value.text;
}

// A server address from the web API: a numeric IPv4 literal with an optional port, or a
// numeric IPv6 literal; never a name, so that no reply can send us to a look-up.
bool IsNumericAddress(const std::string& text) {
  if (text.empty() || text.size() > kMaxAddressChars) return false;
  unsigned char address[16];
  // Even the shortest IPv6 text, "::", has two colons, while IPv4 with a port has one. An IPv6
  // text with a port in the "[...]:80" form is refused, since inet_pton takes no brackets.
  size_t colons = std::count(text.begin(), text.end(), ':');
  if (colons >= 2) return inet_pton(AF_INET6, text.c_str(), address) == 1;
  size_t colon = text.find(':');
  // Without a colon, `colon` is npos and substr returns the whole text.
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), address) != 1) return false;
  if (colon == std::string::npos) return true;
  std::string digits = text.substr(colon + 1);
  // At most five characters, all digits, keep std::stoi from throwing and rule out signs and
  // blanks; "00080" is accepted as 80.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  int port = std::stoi(digits);
  return port >= 1 && port <= 65535;
}

void ApplyServerName(CQVLSettings& settings, CQVLSettings::Server server, const std::string& key,
                     const ReplyValue& value) {
  std::string text = Text(key, value);
  // Covers both an empty string and a member of another type; the current name stays.
  if (text.empty()) return;
  if (!IsNumericAddress(text)) {
    WEX_LOG_ERROR("error:refused address(%s=%s)", key.c_str(), Printable(text).c_str());
    return;
  }
  settings.SetNameUtf8(server, text);
}

void ApplyPort(const std::string& key, const ReplyValue& value, void (CQVLSettings::*set)(uint16_t),
               CQVLSettings& settings) {
  std::optional<int32_t> port = Whole32(key, value);
  // Zero and negative ports leave the setting as it is without a log line here; a member of the
  // wrong type also arrives as 0.
  if (!port || *port <= 0) return;
  if (*port > 65535) {
    WEX_LOG_ERROR("error:number out of range(%s)", key.c_str());
    return;
  }
  (settings.*set)(static_cast<uint16_t>(*port));
}

// Keys are compared exactly, and unknown ones are ignored. Members arrive in reply order, so when
// a key is repeated the last usable value wins.
void ApplyMember(CQVLSettings& settings, const std::string& key, const ReplyValue& value) {
  if (key == "max_peer_nserving") {
    std::optional<int32_t> relay = Whole32(key, value);
    if (!relay) return;
    // Too small and too large differ: 0 selects the default, while 5000000000 does not fit 32 bits
    // and leaves the setting alone.
    if (*relay < 1) {
      WEX_LOG_ERROR("abnormal max # of relay=%d", *relay);
      *relay = kDefaultMaxRelay;
    }
    settings.SetMaxRelay(*relay);
  } else if (key == "peer_bandwidth_factor") {
    // A whole number: a fraction loses its fractional part.
    std::optional<int32_t> whole = Whole32(key, value);
    if (!whole) return;
    auto factor = static_cast<float>(*whole);
    // A factor of 1 already counts as abnormal, so 2 is the smallest accepted value; 1.9 is cut to
    // 1 and gives the default.
    if (factor <= 1.0f) {
      WEX_LOG_ERROR("abnormal weighting factor=%f", static_cast<double>(factor));
      factor = kDefaultBwFactor;
    }
    settings.SetBwFactor(factor);
  } else if (key == "p2p_mode") {
    // A bit set: either a signed or an unsigned 32-bit reading is meant.
    std::optional<int64_t> mode = Whole(key, value, INT32_MIN, UINT32_MAX);
    // The cast keeps the bit pattern, so -1 and 4294967295 both set all 32 bits.
    if (mode) settings.SetP2PMode(static_cast<uint32_t>(*mode));
  } else if (key == "send_log") {
    if (std::optional<int32_t> v = Whole32(key, value)) settings.SetSendLog(*v);
  } else if (key == "send_status") {
    if (std::optional<int32_t> v = Whole32(key, value)) settings.SetSendStatus(*v);
  } else if (key == "up_payload_size") {
    // The bandwidth measurement sends this many bytes each way: no size it cannot move.
    std::optional<int32_t> size = Whole32(key, value);
    if (!size) return;
    // An unusable size keeps the current setting; unlike the two members above, there is no
    // fallback to a default.
    if (*size < 1 || *size > kMaxUpPayloadSize) {
      WEX_LOG_ERROR("abnormal up_payload_size=%d", *size);
      return;
    }
    settings.SetUpPayloadSize(*size);
  } else if (key == "snapshotserver") {
    ApplyServerName(settings, CQVLSettings::Server::kSnapshot, key, value);
  } else if (key == "logserver") {
    ApplyServerName(settings, CQVLSettings::Server::kLog, key, value);
  } else if (key == "lumbra") {
    ApplyServerName(settings, CQVLSettings::Server::kRedirect, key, value);
  } else if (key == "lumbra_port") {
    ApplyPort(key, value, &CQVLSettings::SetRedirServerDefaultPort, settings);
  } else if (key == "lumbra_relay_port") {
    ApplyPort(key, value, &CQVLSettings::SetMediaServerDefaultPort, settings);
  }
}

void LogSettings(CQVLSettings& settings) {
  WEX_LOG_INFO("maxRelay=%d,bwFactor=%f,snapshot=%s,log=%s,lumbra=%s,lumbra_port=%d,lumbra_relay_port=%d",
               settings.GetMaxRelay(), static_cast<double>(settings.GetBwFactor()),
               settings.GetNameUtf8(CQVLSettings::Server::kSnapshot).c_str(),
               settings.GetNameUtf8(CQVLSettings::Server::kLog).c_str(),
               settings.GetNameUtf8(CQVLSettings::Server::kRedirect).c_str(), settings.GetRedirServerDefaultPort(),
               settings.GetMediaServerDefaultPort());
}

// The status the reply reports, when it reports one, must be a success.
bool StatusAccepted(const ServiceReply& reply) {
  // A reply without a status counts as accepted.
  if (!reply.status) return true;
  const ReplyValue& status = *reply.status;
  bool whole = status.type == cJSON_Number || status.type == cJSON_String;
  // A status of another type or without a readable number becomes 0, which lies outside 200 to 299
  // and is refused.
  int64_t value = whole && status.whole ? *status.whole : 0;
  WEX_LOG_INFO("status=%lld", static_cast<long long>(value));
  if (value >= 200 && value <= 299) return true;
  WEX_LOG_ERROR("error:status(%lld)", static_cast<long long>(value));
  return false;
}

// A reply read and, unless refused, checked for its status; logs why it fails.
ServiceReply ReadReply(std::string_view text) {
  ServiceReply reply = ParseServiceReply(text);
  if (reply.result != 0) WEX_LOG_ERROR("%s", reply.error.c_str());
  // Emptying the elements is what stops a refused reply: the callers loop over them without
  // looking at the result first. The status is checked even after a parse error, so it still gets
  // logged.
  if (!StatusAccepted(reply)) {
    reply.result = -1;
    reply.elements.clear();
  }
  return reply;
}

}  // namespace

ServiceReply ParseServiceReply(std::string_view text) {
  ServiceReply reply;
  if (text.size() > kMaxServiceReplyBytes) {
    reply.result = -1;
    reply.error = "error:reply too large(" + std::to_string(text.size()) + " bytes)";
    return reply;
  }
  size_t skip = 0;
  while (skip < text.size() && text[skip] >= 1 && text[skip] <= 32) ++skip;
  text.remove_prefix(skip);
  // The owner frees the whole tree on each return below.
  std::unique_ptr<cJSON, JsonDeleter> root(cJSON_ParseWithLength(text.data(), text.size()));
  if (root == nullptr) {
    reply.result = -1;
    reply.error = "invalid json";
    return reply;
  }
  // True for an empty object, an empty array and a bare value such as 5, which are all reported as
  // errors.
  if (root->child == nullptr) {
    reply.result = -1;
    reply.error = "no child";
    return reply;
  }
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    // Items of a top-level array carry no name, so such a reply ends with result 0 and no
    // elements.
    if (member->string == nullptr) continue;
    std::string_view key = member->string;
    if (key == "status") {
      // Status and data may come in either order, because the status is judged only after parsing.
      reply.status = ValueOf(member);
    } else if (key == "data") {
      // Both shapes end up in the same list: an array gives one element per item, a single object
      // gives one element.
      if (cJSON_IsArray(member)) {
        for (const cJSON* item = member->child; item != nullptr; item = item->next) {
          reply.elements.push_back(ElementOf(item));
        }
      } else if (cJSON_IsObject(member)) {
        reply.elements.push_back(ElementOf(member));
      } else {
        // Any other data, null included, fails the reply; a status read before this point stays in
        // it.
        reply.result = -1;
        reply.error = "unknown type(data," + std::to_string(TypeOf(member)) + "," +
                      (cJSON_IsString(member) ? Printable(member->valuestring) : std::string()) + ")";
        return reply;
      }
    }
  }
  return reply;
}

// Returns 0 or -1. Elements are applied in order, so a later one overrides an earlier one, and the
// resulting settings are logged after each.
int parseSystemParams(std::string_view text, CQVLSettings& settings) {
  ServiceReply reply = ReadReply(text);
  for (const ReplyElement& element : reply.elements) {
    for (const auto& [key, value] : element.members) ApplyMember(settings, key, value);
    LogSettings(settings);
  }
  return reply.result;
}

int parseProfileInfo(std::string_view text, std::vector<QVL_PROFILE_INFO>& out) {
  // Maps each JSON key to the record field it fills; a further 32-bit field needs only one more
  // row here.
  static constexpr std::pair<const char*, int32_t QVL_PROFILE_INFO::*> kFields[] = {
      {"id", &QVL_PROFILE_INFO::id},         {"width", &QVL_PROFILE_INFO::width},
      {"height", &QVL_PROFILE_INFO::height}, {"videokbps", &QVL_PROFILE_INFO::videokbps},
      {"fps", &QVL_PROFILE_INFO::fps},       {"smode", &QVL_PROFILE_INFO::smode},
      {"freq", &QVL_PROFILE_INFO::freq},     {"audiokbps", &QVL_PROFILE_INFO::audiokbps},
  };
  ServiceReply reply = ReadReply(text);
  for (const ReplyElement& element : reply.elements) {
    // Zeroed first, so a key that is absent or whose number is out of range leaves its field at 0.
    // An element with no known key still adds a record.
    QVL_PROFILE_INFO record{};
    for (const auto& [key, value] : element.members) {
      for (const auto& [name, field] : kFields) {
        if (key != name) continue;
        if (std::optional<int32_t> v = Whole32(key, value)) record.*field = *v;
      }
    }
    // Appends; records already in `out` are kept.
    out.push_back(record);
    WEX_LOG_INFO("[%d]width=%d,height=%d,fps=%d,vkbps=%d,smode=%d,freq=%d,akbps=%d", record.id, record.width,
                 record.height, record.fps, record.videokbps, record.smode, record.freq, record.audiokbps);
  }
  return reply.result;
}

void GetServiceParam(CQVLSettings& settings) {
  // One mode bit selects both the path and the host, so the two must be switched together.
  bool store_api = settings.HasOpMode(kOpModeStoreApi);
  const char* path = store_api ? kStoreServiceParamPath : kServiceParamPath;
  std::string host = settings.GetNameUtf8(store_api ? CQVLSettings::Server::kLumbra : CQVLSettings::Server::kApi);
  if (host.empty()) {
    WEX_LOG_ERROR("error:no service host");
    return;
  }
  WEX_LOG_INFO("query=%s", path);
  CWexHTTPClient client;
  client.SetTimeout(kServiceTimeoutSeconds);
  int result = client.Get(host.c_str(), path);
  if (result != 0) {
    WEX_LOG_ERROR("error[%d]:get service parameter", result);
    return;
  }
  // An empty body changes no setting.
  if (client.ResponseText().empty()) return;
  WEX_LOG_INFO("content=%s", client.ResponseText().c_str());
  // The result is not needed here: the parser has logged a failure, and settings it did not reach
  // keep their values.
  parseSystemParams(client.ResponseText(), settings);
}

// Returns the number of records written, or -1 for bad arguments, a missing host, a failed request
// or an empty body. A reply that is refused or holds no profiles gives 0.
int32_t GetSubProfiles(CQVLSettings& settings, std::string_view service_type, std::string_view attributes,
                       QVL_PROFILE_INFO* out, int32_t capacity) {
  if (out == nullptr || capacity < 1) {
    WEX_LOG_ERROR("error:invalid param");
    return -1;
  }
  // The host's texts are escaped: they must not change the request line.
  std::string query = kProfilePath;
  // The first two cases use fixed queries and ignore `attributes`: "personal_pro" is sent as type
  // personal with attributes sub,pro. Other types use the caller's attributes, or sub when there
  // are none.
  if (service_type.empty()) {
    query += "?svctype=personal&attrs=sub";
  } else if (service_type == "personal_pro") {
    query += "?svctype=personal&attrs=sub,pro";
  } else if (!attributes.empty()) {
    query += "?svctype=" + wex::UrlEscape(service_type, wex::UrlEscapeStyle::kParameter) +
             "&attrs=" + wex::UrlEscape(attributes, wex::UrlEscapeStyle::kParameter);
  } else {
    query += "?svctype=" + wex::UrlEscape(service_type, wex::UrlEscapeStyle::kParameter) + "&attrs=sub";
  }
  std::string host = settings.GetNameUtf8(CQVLSettings::Server::kApi);
  if (host.empty()) {
    WEX_LOG_ERROR("error:no service host");
    return -1;
  }
  WEX_LOG_INFO("query=%s", query.c_str());
  CWexHTTPClient client;
  client.SetTimeout(kServiceTimeoutSeconds);
  int result = client.Get(host.c_str(), query.c_str());
  if (result != 0) {
    WEX_LOG_ERROR("error[%d]:get service parameter", result);
    return -1;
  }
  if (client.ResponseText().empty()) return -1;
  WEX_LOG_INFO("content=%s", client.ResponseText().c_str());
  std::vector<QVL_PROFILE_INFO> profiles;
  parseProfileInfo(client.ResponseText(), profiles);
  // Profiles beyond the capacity are dropped: 12 parsed with room for 8 returns 8. With fewer, the
  // rest of `out` is left unwritten. The cast is sound because capacity is at least 1 here.
  size_t count = std::min(profiles.size(), static_cast<size_t>(capacity));
  std::copy_n(profiles.begin(), count, out);
  return static_cast<int32_t>(count);
}

}  // namespace qvl

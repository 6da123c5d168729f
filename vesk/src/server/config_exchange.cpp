/*
 * Builds what the client sends to the config service and opens what comes back, as free functions
 * that keep no state between calls. The secret from MakeClientSecret goes out through
 * ServerKeyQuery and is later the key source with which OpenProtectedValue opens the server key;
 * that key in turn opens the configurations. Bodies pass through ParseAnswer first, then the
 * member readers. Bad input comes back as an empty string, nothing or a member state, so callers
 * must test each result before using it.
 */
#include "server/config_exchange.h"

#include <openssl/rand.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/aes.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/rsa.h"
#include "util/url_escape.h"
#include "vesk/service.h"

namespace vesk {

namespace {
constexpr int64_t kNineHoursSeconds = 32400;
constexpr size_t kSecretRandomBytes = 10;
constexpr size_t kMaxUrlIdLength = 128;
}  // namespace

std::string_view ServiceText(uint8_t service_id) { return ToString(static_cast<ServiceID>(service_id)); }

bool IsServiceUrlId(std::string_view id) {
  if (id.empty() || id.size() > kMaxUrlIdLength) return false;
  for (char c : id) {
    // Leaves out '/', '.', '?', '#' and '%', so an id can neither add a path segment nor start a
    // query.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ClientSecretTimestamp(int64_t now_seconds) {
  // Shifting before the UTC breakdown gives the wall time of UTC+9 without any time zone data: 0
  // becomes "19700101090000".
  const std::time_t t = static_cast<std::time_t>(now_seconds + kNineHoursSeconds);
  std::tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return {};
  char text[32];
  const size_t n = std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &parts);
  return std::string(text, n);
}

std::optional<std::string> MakeClientSecret(int64_t now_seconds) {
  unsigned char random[kSecretRandomBytes];
  if (RAND_bytes(random, static_cast<int>(sizeof(random))) != 1) return std::nullopt;
  // The random bytes may include zeros, so the length is given explicitly. With a four-digit year
  // the secret has 10 + 14 = 24 bytes.
  std::string secret(reinterpret_cast<const char*>(random), sizeof(random));
  secret += ClientSecretTimestamp(now_seconds);
  return secret;
}

std::string ServerKeyQuery(std::string_view secret, std::string_view public_key_pem) {
  if (secret.empty() || public_key_pem.empty()) return {};
  const std::string encrypted = RsaPublicEncrypt(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(),
                                                 public_key_pem.data(), public_key_pem.size());
  if (encrypted.empty()) return {};
  return UrlEscape(encrypted.data(), encrypted.size());
}

std::string KeyOf(std::string_view text) {
  return HexDigest("md5", reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::optional<std::string> OpenProtectedValue(std::string_view value, std::string_view key_source) {
  if (value.empty()) return std::nullopt;
  const std::string sealed = Base64Decode(value.data(), value.size());
  const std::string key = KeyOf(key_source);
  // The key is the hex text itself, 32 characters, not the 16 bytes it spells. AesCbcDecrypt gets
  // the key without a length, so the size has to be checked here.
  if (sealed.empty() || key.size() != kAesKeySize) return std::nullopt;
  // The length is narrowed to 32 bits below; a larger one would wrap and only part of the data
  // would be decrypted.
  if (sealed.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  std::string plain = AesCbcDecrypt(reinterpret_cast<const uint8_t*>(sealed.data()),
                                    static_cast<uint32_t>(sealed.size()),
                                    reinterpret_cast<const uint8_t*>(key.data()));
  if (plain.empty()) return std::nullopt;
  return plain;
}

TextMember ReadTextMember(const nlohmann::json& answer, const char* name) {
  TextMember member;
  if (!answer.is_object()) return member;
  const auto it = answer.find(name);
  if (it == answer.end()) return member;
  // A JSON null lands here too: it counts as a wrong type, not as absent.
  if (!it->is_string()) {
    member.state = MemberState::kWrongType;
    return member;
  }
  member.state = MemberState::kPresent;
  member.value = it->get<std::string>();
  return member;
}

TimeMember ReadTimeMember(const nlohmann::json& answer, const char* name) {
  TimeMember member;
  if (!answer.is_object()) return member;
  const auto it = answer.find(name);
  if (it == answer.end()) return member;
  // Assumed until the number passes every check below, so each early return reports a wrong type.
  member.state = MemberState::kWrongType;
  if (it->is_number_integer()) {
    // is_number_integer also holds for unsigned values; one above the int64_t maximum would turn
    // negative in the conversion.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return member;
    }
    member.value = it->get<int64_t>();
  } else if (it->is_number_float()) {
    const double v = it->get<double>();
    // Beyond about 2^62 microseconds is no time of this world; it also keeps the
    // nanosecond arithmetic of the clock clear of overflow.
    if (!std::isfinite(v) || std::fabs(v) > 4.0e18) return member;
    member.value = static_cast<int64_t>(v);
  } else {
    return member;
  }
  // ServerClockNs multiplies by 1000, so values beyond about 9.22e15 microseconds would overflow
  // there. The refused number stays in `value`, so callers must go by `state`.
  if (member.value > std::numeric_limits<int64_t>::max() / 1000 ||
      member.value < std::numeric_limits<int64_t>::min() / 1000) {
    return member;
  }
  member.state = MemberState::kPresent;
  return member;
}

std::optional<nlohmann::json> ParseAnswer(std::string_view body) {
  // The last argument turns exceptions off: malformed text gives a discarded value instead of a
  // throw.
  nlohmann::json answer = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  return answer;
}

int64_t ServerClockNs(int64_t base_us, int64_t sync_steady_ns, int64_t steady_now_ns, int64_t system_now_ns) {
  if (base_us == 0) return system_now_ns;
  if (sync_steady_ns == 0) return base_us * 1000;
  // Counts on the steady clock, so changes to the system time do not move it. Base 5000000 us,
  // synchronised at 1000 ns and read at 3000 ns, gives 5000002000 ns.
  return base_us * 1000 + (steady_now_ns - sync_steady_ns);
}

int64_t ConfigTimeBase(int64_t server_time_us, int64_t round_trip_ns) {
  // Halves the trip and turns nanoseconds into microseconds in one division: 40000000 ns (40 ms)
  // adds 20000 us.
  return server_time_us + round_trip_ns / 2000;
}

std::string DescribeBody(std::string_view body) {
  std::string text = "(" + std::to_string(body.size()) + " bytes) ";
  const size_t shown = body.size() < 64 ? body.size() : 64;
  for (size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    // Line breaks and other control bytes become '.', so a body stays on one log line.
    text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
  }
  if (shown < body.size()) text += "...";
  return text;
}

}  // namespace vesk

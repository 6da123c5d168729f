// The pure steps of the config service exchange: the client secret and its query, the
// protected values (base64 of IV || AES-256-CBC under the MD5 hex of a key source), the
// answers' members with their types checked, and the server-synchronised clock. No I/O;
// ConfigServer calls these and owns the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vesk {

// The service id's text in service URLs: 0 "yarro", 1 "fennlive", 2 "fennvod", else "default".
std::string_view ServiceText(uint8_t service_id);

// Whether an id from outside (channel id, service name) may go into a service URL path:
// 1 to 128 ASCII letters, digits, '_' or '-'.
bool IsServiceUrlId(std::string_view id);

// "%Y%m%d%H%M%S" of `now_seconds` (seconds since 1970 UTC) plus nine hours.
std::string ClientSecretTimestamp(int64_t now_seconds);
// Ten bytes from the cryptographic random source, then the timestamp. Nothing when the
// source fails: a guessable secret would expose the server key.
std::optional<std::string> MakeClientSecret(int64_t now_seconds);
// The URL-escaped base64 of the secret encrypted (RSA, PKCS#1 v1.5) under the PEM key;
// "" when the key does not take it.
std::string ServerKeyQuery(std::string_view secret, std::string_view public_key_pem);

// The MD5 hex (32 lowercase characters) of `text`: the AES-256 key made of a key source.
std::string KeyOf(std::string_view text);
// Opens a protected value: base64-decodes `value` and decrypts it with KeyOf(key_source).
// Nothing when any step fails or the plain text is empty.
std::optional<std::string> OpenProtectedValue(std::string_view value, std::string_view key_source);

// What an answer member held. kAbsent and kWrongType are told apart so that the caller
// can log a wrong type.
enum class MemberState : uint8_t { kAbsent, kWrongType, kPresent };
struct TextMember {
  MemberState state = MemberState::kAbsent;
  std::string value;
};
struct TimeMember {
  MemberState state = MemberState::kAbsent;
  int64_t value = 0;  // microseconds since 1970 UTC
};
// A string member of a JSON object answer.
TextMember ReadTextMember(const nlohmann::json& answer, const char* name);
// An integral number member (floats are truncated; out-of-range numbers are a wrong type).
TimeMember ReadTimeMember(const nlohmann::json& answer, const char* name);

// The JSON object of an answer body; nothing when the body is not a JSON object.
std::optional<nlohmann::json> ParseAnswer(std::string_view body);

// The server clock at `steady_now_ns`, in nanoseconds since 1970: the system clock
// without a base, the base without a time of synchronisation, else the base plus the
// steady time since synchronisation.
int64_t ServerClockNs(int64_t base_us, int64_t sync_steady_ns, int64_t steady_now_ns, int64_t system_now_ns);
// The base a configuration answer sets: its server time plus half the round trip.
int64_t ConfigTimeBase(int64_t server_time_us, int64_t round_trip_ns);

// A short description of a body for log lines: its length and an at most 64-character
// printable prefix. Never used for decrypted text.
std::string DescribeBody(std::string_view body);

}  // namespace vesk

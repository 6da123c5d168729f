// One direct HTTPS GET from the media origin, for the coordinators' fallbacks: a fresh
// TLS connection that verifies the origin's certificate chain and host name (against the
// deployment's CA bundle, else the system's trust store).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct OriginAddress {
  std::string host;
  int port = 443;
};

// "host", "host:port" or "[v6]:port", optionally after "https://"; nothing for anything
// else (another scheme, a path, an empty host, a bad port).
std::optional<OriginAddress> ParseOriginDomain(std::string_view domain);

// Bound of an answer body kept in memory.
inline constexpr size_t kMaxOriginAnswerBytes = 32u << 20;
// Our own failures beside the HTTP library's error numbers (1..15).
inline constexpr int kHttpsBadDomain = 99;      // the domain setting names no origin
inline constexpr int kHttpsAnswerTooLong = 98;  // the body passes the bound

// GETs `path` from the origin `domain`; on status 200 appends the body to `out`. Answers
// the status, or a small error number of the HTTP library (never 200) when no reply came.
// A body past `max_bytes` (a declared length before any of it is read, any other body
// once it passes the bound) answers kHttpsAnswerTooLong, `out` untouched.
int HttpsGet(std::string_view domain, std::string& out, std::string_view path,
             size_t max_bytes = kMaxOriginAnswerBytes);

}  // namespace vesk

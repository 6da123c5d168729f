// One direct HTTPS GET from the media origin, for the coordinators' fallbacks: a fresh
// TLS connection that verifies the origin's certificate chain and host name (against the
// deployment's CA bundle, else the system's trust store).
#pragma once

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

// GETs `path` from the origin `domain`; on status 200 appends the body to `out`. Answers
// the status, or a small error number of the HTTP library (never 200) when no reply came.
int HttpsGet(std::string_view domain, std::string& out, std::string_view path);

}  // namespace vesk

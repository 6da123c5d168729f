// The pure checks of the loopback server base: which Host and Origin headers it
// answers, what a preflight may grant, and the one line an exchange leaves in the log.
// They see only header texts, so the fuzzers drive exactly what a request reaches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wex::http {

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any case) with exactly our port
// without leading zeros. A page whose own name was made to resolve to 127.0.0.1 still
// sends that name, and a Host without a port names port 80, not us.
bool IsLoopbackHost(std::string_view host, uint16_t port);

// Whether `origin` is one of `allowed`, compared exactly after lower-casing (scheme and
// host are case-insensitive, and an allow-list entry is written as the browser sends it).
bool IsAllowedOrigin(std::string_view origin, const std::vector<std::string>& allowed);

// Whether a request comes from a page of an allowed origin: its Origin, or without one
// the origin (scheme, "://" and authority) of its Referer, is on the list. A request
// with neither comes from no page we know.
bool IsFromAllowedPage(std::string_view origin, std::string_view referer, const std::vector<std::string>& allowed);

// The request headers a preflight asked for ("a, B , c") that `allowed` holds (lower
// case), joined by ", " in the order asked; empty when none.
std::string GrantedRequestHeaders(std::string_view asked, const std::vector<std::string>& allowed);

// "<method> <path>[?<key>&<key>...] <status>": the names of the query keys but never
// their values, and bytes outside printable ASCII as %XX so that no request can
// write a line of its own into the log.
std::string ExchangeLine(std::string_view method, std::string_view path, const std::vector<std::string>& query_keys,
                         int status);

}  // namespace wex::http

// The loopback server's record of one exchange, written to standard output after the
// reply: request line and headers, status and reply headers. Credentials (cookies,
// authorization) are shown as redacted and a body only by its size, so the record never
// carries a secret and a segment never floods the output.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

struct ExchangeRecord {
  std::string method;
  std::string version;
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> request_headers;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> reply_headers;
  size_t body_size = 0;
};

std::string FormatExchange(const ExchangeRecord& record);
// Whether a header's value is a credential that logs must not show.
bool IsCredentialHeader(std::string_view name);

}  // namespace vesk

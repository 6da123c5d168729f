// A player's request path, and the loopback server base's Host, Origin and preflight
// checks and its log line, over the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/request_path.h"
#include "wex/http/loopback_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto path = vesk::ParseStreamPath(text, &error)) {
    if (path->key.empty() || path->location.empty() || path->location.back() != '/') __builtin_trap();
  }
  (void)wex::http::IsLoopbackHost(text, 9092);
  (void)wex::http::IsAllowedOrigin(text, {"http://127.0.0.2:8123"});
  (void)wex::http::GrantedRequestHeaders(text, {"range"});
  const std::string line = wex::http::ExchangeLine(text, text, {std::string(text)}, 200);
  if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) __builtin_trap();
  return 0;
}

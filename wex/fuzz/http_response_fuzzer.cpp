// Feeds arbitrary bytes to the HTTP response parser the way the connection's pump
// does: in receive-sized pieces, then possibly the peer's close.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wex/http/http_response.h"

namespace {

struct CountingSink : wex::http::ResponseSink {
  size_t begins = 0, completes = 0, bytes = 0;
  void OnResponseBegin(const wex::http::HttpResponse&) override { ++begins; }
  void OnResponseData(const wex::http::HttpResponse&, const uint8_t*, size_t n) override { bytes += n; }
  void OnResponseComplete(const wex::http::HttpResponse&) override { ++completes; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the request method, the piece size and whether the peer closes.
  uint8_t control = data[0];
  ++data;
  --size;
  CountingSink sink;
  wex::http::HttpResponse response((control & 1) ? "HEAD" : "GET", &sink);
  size_t piece = 1 + ((control >> 1) & 0x3F) * 37;
  size_t at = 0;
  while (at < size && !response.completed()) {
    size_t n = size - at < piece ? size - at : piece;
    long used = response.Feed(data + at, n);
    if (used < 0) break;
    if (static_cast<size_t>(used) > n) __builtin_trap();
    at += static_cast<size_t>(used);
    if (static_cast<size_t>(used) < n && !response.completed()) __builtin_trap();
  }
  if ((control & 0x80) && !response.failed()) response.NotifyClosed();
  if (sink.completes > 1 || sink.begins > 1) __builtin_trap();
  if (response.completed() && response.failed()) __builtin_trap();
  return 0;
}

// Ranged answers from the media origin: header values and bodies are the origin's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/segment_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte picks the header form, the next line (up to LF) is the header value.
  const uint8_t form = data[0] % 4;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t cut = rest.find('\n');
  const std::string value = rest.substr(0, cut);
  const std::string body = cut == std::string::npos ? std::string() : rest.substr(cut + 1);
  vesk::RangeResponse response;
  response.headers["status"] = form == 3 ? "200" : "206";
  if (form == 0) response.headers["Content-Range"] = value;
  if (form == 1) response.headers["Content-Type"] = value;
  response.body.assign(body.begin(), body.end());
  vesk::ParseContentRange(value);
  vesk::ParseContentRangeTotal(value);
  vesk::RangeAnswer answer = vesk::DecideRangeAnswer(response);
  if (answer.kind == vesk::RangeAnswer::Kind::kRanges) {
    const auto count = vesk::RangeByteCount(answer.ranges);
    if (!count || *count != answer.data.size()) __builtin_trap();
  }
  vesk::IsRangeText(value);
  return 0;
}

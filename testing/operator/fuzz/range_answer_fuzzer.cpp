// Range headers and resource sizes from the fuzzer: the answer never reads past the
// resource and always names ranges inside it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/operator/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t content_size = data[0] * 7u;
  std::string content(content_size, 'x');
  std::string header(reinterpret_cast<const char*>(data + 1), size - 1);
  auto answer = testsupport::imitation::BuildRangeAnswer(content, "video/mp2t", header);
  if (answer.status == 200 && answer.body.size() != content.size()) __builtin_trap();
  if (auto specs = testsupport::imitation::ParseRangeHeader(header)) {
    for (const auto& r : testsupport::imitation::ResolveRanges(*specs, content.size())) {
      if (r.first > r.last || r.last >= content.size()) __builtin_trap();
    }
  }
  return 0;
}

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <vector>

#include "wire/stream_service_messages.h"

// Input: one byte choosing the code (add, add extended, delete, delete extended), then the
// body a served child sent. A body that reads must write back to its own first bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr uint16_t kCodes[] = {qvl::QvlMsg::QVL_SVC_ADD, qvl::QvlMsg::QVL_SVC_ADD_EX, qvl::QvlMsg::QVL_SVC_DEL,
                                        qvl::QvlMsg::QVL_SVC_DEL_EX};
  const uint16_t code = kCodes[data[0] % 4];
  std::span<const uint8_t> body(data + 1, size - 1);
  qvl::SubStreamChange change;
  if (qvl::ParseSubStreamChange(code, body, change) != qvl::kResultOk) return 0;
  const std::vector<uint8_t> again = qvl::EncodeSubStreamChange(change);
  if (again.size() > body.size() || !std::equal(again.begin(), again.end(), body.begin())) __builtin_trap();
  return 0;
}

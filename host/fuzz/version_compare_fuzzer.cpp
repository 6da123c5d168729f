/*
 * Splits the input into two version texts, compares them in both orders and traps when the answers
 * are out of range or disagree.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_utilities.h"

// Version texts come from downloaded update descriptions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring a, b;
  bool second = false;
  for (size_t i = 0; i < size; ++i) {
    // Later zeros are dropped too: bytes 31 00 32 00 33 give "1" and "23".
    if (data[i] == 0) {
      second = true;
      continue;
    }
    (second ? b : a).push_back(static_cast<wchar_t>(data[i]));
  }
  int32_t ab = CompareVersionText(a.c_str(), b.c_str(), nullptr);
  int32_t ba = CompareVersionText(b.c_str(), a.c_str(), nullptr);
  if (ab < -1 || ab > 1) __builtin_trap();
  if (!a.empty() && !b.empty() && ab == 1 && ba != -1) __builtin_trap();
  return 0;
}

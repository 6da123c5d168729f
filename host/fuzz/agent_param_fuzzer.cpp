#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>

#include "host/agent_param.h"

// The command line arrives as wide text; every 4 input bytes give one character.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t c = data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (uint32_t(data[i + 3] & 0x7F) << 24);
    text.push_back(c == 0 ? L'&' : static_cast<wchar_t>(c % 0x110000));
  }
  AgentParam param;
  param.Parse(text.c_str(), true);
  if (param.deploy[127] != L'\0' || std::wcslen(param.deploy) > 127) __builtin_trap();
  return 0;
}

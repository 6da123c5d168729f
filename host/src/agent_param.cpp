/*
 * Turns a "key=value&key=value" text into the fields of one process-wide parameter object. Parse
 * cuts the text at each "&", tries the known keys on the piece, and converts the value with
 * ReadNumber, with LowBits narrowing the ports. A field whose key does not occur keeps its value
 * unless the caller asks for a reset first.
 */
#include "host/agent_param.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

// strtol rules, saturating at the 32-bit range: `long` is 64-bit here, so wcstol alone
// would hand larger values through.
int32_t ReadNumber(const wchar_t* text) {
  errno = 0;
  // Reading stops at the first character that is not a digit: "12ab" gives 12, and a text without
  // digits gives 0.
  long long value = std::wcstoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Wraps where ReadNumber saturates: 65537 becomes port 1 and -1 becomes 65535.
uint16_t LowBits(int32_t value) { return static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu); }

}  // namespace

AgentParam& AgentParam::GetInstance() {
  static AgentParam* instance = new AgentParam();
  return *instance;
}

void AgentParam::Reset() { *this = AgentParam(); }

int32_t AgentParam::Parse(const wchar_t* text, bool reset) {
  // A null text leaves the fields as they were, even when a reset was asked for.
  if (text == nullptr) return -1;
  if (reset) Reset();

  std::wstring_view rest(text);
  for (;;) {
    size_t amp = rest.find(L'&');
    std::wstring_view token = rest.substr(0, amp);
    rest = amp == std::wstring_view::npos ? std::wstring_view() : rest.substr(amp + 1);
    // An empty piece ends the parse: "a_port=1&&s_port=2" sets only a_port.
    if (token.empty()) break;

    // The value is a terminated text: the token's characters up to the next "&".
    std::wstring value_buffer;
    // The returned pointer lives in value_buffer, so it holds only until the next match.
    auto take = [&](std::wstring_view key) -> const wchar_t* {
      if (token.substr(0, key.size()) != key) return nullptr;
      value_buffer.assign(token.substr(key.size()));
      return value_buffer.c_str();
    };
    if (const wchar_t* v = take(L"loglevel=")) {
      loglevel = ReadNumber(v);
    } else if (const wchar_t* v = take(L"a_port=")) {
      a_port = LowBits(ReadNumber(v));
    } else if (const wchar_t* v = take(L"s_port=")) {
      s_port = LowBits(ReadNumber(v));
    } else if (const wchar_t* v = take(L"r_port=")) {
      r_port = LowBits(ReadNumber(v));
    } else if (const wchar_t* v = take(L"v_port=")) {
      v_port = LowBits(ReadNumber(v));
    } else if (const wchar_t* v = take(L"auth_player=")) {
      auth_player = ReadNumber(v) != 0;
    } else if (const wchar_t* v = take(L"check_lib=")) {
      check_lib = ReadNumber(v) != 0;
    } else if (const wchar_t* v = take(L"deploy=")) {
      // Values are cut to 127 characters; wcsncpy then adds no terminator, and the zeros written
      // first supply it.
      std::memset(deploy, 0, sizeof deploy);
      std::wcsncpy(deploy, v, 127);
    } else if (const wchar_t* v = take(L"qt=")) {
      qt = ReadNumber(v) != 0;
    }
    if (rest.empty() && amp == std::wstring_view::npos) break;
  }
  return 0;
}

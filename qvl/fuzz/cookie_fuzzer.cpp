// The login cookie parser, as QVL_SetCookie and the auth exports reach it, and the cookie
// that the start messages then carry. The input's byte pairs are the UTF-16 units.
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings/text_codec.h"
#include "settings/user_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string cookie(size / 2, u'\0');
  if (!cookie.empty()) std::memcpy(cookie.data(), data, cookie.size() * 2);

  qvl::CQVLUserInfo user;
  const uint32_t result = user.ParseAuth(cookie);
  if ((result == 0) == user.IsEmpty()) __builtin_trap();
  if (result != 0 && result != qvl::kResultLoginIncomplete) __builtin_trap();

  // A relay value from the same text exercises the token's part checks.
  user.SetValue(u"QVL_RELAY_VW", cookie);
  for (int mode = 0; mode <= 2; ++mode) {
    BIN out{0, nullptr};
    if (user.UpdateAuthData(mode, &out, "0123456789ABCDEF0123456789ABCDEF", 1700000000) != 0) __builtin_trap();
    std::free(out.data);
  }
  return 0;
}

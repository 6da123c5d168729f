// The user-data exports: thin conversions onto CQVLUserInfo. No value is ever logged.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "qvl/peloqvl.h"
#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "settings/user_info.h"
#include "wex/file_log.h"

namespace {

// Null becomes an empty view. A non-null text is measured up to its terminator with no upper
// limit, so it must have one.
std::u16string_view View(const char16_t* text) { return text == nullptr ? std::u16string_view() : text; }

// Builds the token from the two host texts, the current time in seconds and the configured secret,
// then stores it under `key`. The time is fixed at this call, so a host that wants a newer one
// must call again. If either text is null, nothing is stored.
void StoreTimedAuthToken(const char* first, const char* second, std::u16string_view key) {
  if (first == nullptr || second == nullptr) return;
  const std::string token =
      qvl::MakeTimedAuthToken(first, second, static_cast<int64_t>(std::time(nullptr)), qvl::CQVLSettings::GetInstance().GetAuthSecret());
  WEX_LOG_INFO("auth data made(%zu characters)", token.size());
  qvl::CQVLUserInfo::Instance().SetValue(key, qvl::UTF8ToWide(token));
}

}  // namespace

uint32_t QVL_SetCookie(const char16_t* cookie) {
  // The null test must come before the first character is read.
  if (cookie == nullptr || cookie[0] == u'\0') {
    WEX_LOG_ERROR("error:invalid argument(%s)", cookie == nullptr ? "null" : "empty");
    return qvl::kResultInvalidArgument;
  }
  uint32_t result = qvl::CQVLUserInfo::Instance().ParseAuth(cookie);
  if (result != 0) WEX_LOG_ERROR("error[0x%08X]:parse auth data(%zu characters)", result, View(cookie).size());
  return result;
}

void QVL_ClearCookie(void) {
  WEX_LOG_DEBUG("start");
  qvl::CQVLUserInfo::Instance().Reset();
  WEX_LOG_DEBUG("end");
}

// Resets the same shared object as QVL_ClearCookie, without its debug lines.
void QVL_ResetAuth(void) { qvl::CQVLUserInfo::Instance().Reset(); }

// Parses as QVL_SetCookie does but returns nothing, so a failure shows in the log alone. An empty
// text is ignored and does not clear earlier data.
void QVL_SetAuthW(const char16_t* auth) {
  if (auth == nullptr || auth[0] == u'\0') return;
  uint32_t result = qvl::CQVLUserInfo::Instance().ParseAuth(auth);
  if (result != 0) WEX_LOG_ERROR("error[0x%08X]:parse auth", result);
}

void QVL_SetAuthA(const char* auth) {
  if (auth == nullptr) return;
  const std::u16string wide = qvl::UTF8ToWide(auth);
  QVL_SetAuthW(wide.c_str());
}

int32_t QVL_SetUserInfo(const char16_t* id, const char16_t* uid, const char16_t* nickname) {
  qvl::CQVLUserInfo::Instance().SetUserInfo(View(id), View(uid), View(nickname));
  return 0;
}

void QVL_SetXAuth(const char* first, const char* second) { StoreTimedAuthToken(first, second, u"XAUTH"); }

void QVL_SetZephAuth(const char* first, const char* second) { StoreTimedAuthToken(first, second, u"ZEPH_AUTH"); }

void QVL_SetCastToken(const char* token) {
  if (token == nullptr) return;
  qvl::CQVLUserInfo::Instance().SetValue(u"CAST_TOKEN", qvl::UTF8ToWide(token));
}

uint32_t QVL_MakeAuthData(uint32_t, uint32_t, uint32_t, uint32_t, const char* id, QVL_AUTH_DATA* out) {
  if (out == nullptr) return qvl::kResultInvalidArgument;
  // Set before the id is looked at, so the structure can go to QVL_FreeAuthData even when the id
  // is null.
  out->dataSize = 0;
  out->data = nullptr;
  if (id == nullptr) return 0;
  std::memset(out->id, 0, sizeof(out->id));
  // Copies at most one byte less than the field, so the last zero from the memset remains as
  // terminator: a 16-byte field would take 15 characters.
  std::memcpy(out->id, id, strnlen(id, sizeof(out->id) - 1));
  return 0;
}

void QVL_FreeAuthData(QVL_AUTH_DATA* data) {
  if (data == nullptr) return;
  std::free(data->data);
  // Zeroing drops the freed pointer, so a second call frees null, which does nothing.
  std::memset(data, 0, sizeof(*data));
}

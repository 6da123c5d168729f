/*
 * Keeps the login values as one array of wide strings under a mutex and builds the cookie for
 * start messages from them. Values arrive through ParseAuth, SetValue or SetUserInfo.
 * UpdateAuthData then refreshes the relay token, joins the cookie, converts it to UTF-8 and hands
 * out a copy. The methods ending in Locked expect the caller to hold the mutex, which is not
 * recursive, so code that holds it must call those and not the public ones.
 */
#include "settings/user_info.h"

#include <iterator>

#include "settings/text_codec.h"
#include "wex/file_log.h"
#include "wex/md5.h"

namespace qvl {

namespace {

// One row of the lookup tables below; field is an index into fields_. The keys view string
// literals, so the rows own nothing.
struct KeyName {
  std::u16string_view key;
  size_t field;
};

// Only a-z is changed, whatever the locale; the cookie keys are plain ASCII.
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// The result is a view into the caller's text and lives no longer than it. A text of blanks only
// becomes empty.
std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Each byte becomes one unit, which is right for ASCII only. The nickname passed here is already
// URL-encoded.
std::u16string Widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The ":"-separated piece `index` of `text`, empty when missing.
std::string_view PieceAt(std::string_view text, int index) {
  // For "a:b:c", index 1 drops "a:" and answers "b"; index 3 runs out of colons and answers empty.
  // A missing piece and an empty one look the same to the caller.
  for (int i = 0; i < index; ++i) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return {};
    text.remove_prefix(colon + 1);
  }
  return text.substr(0, text.find(':'));
}

}  // namespace

CQVLUserInfo& CQVLUserInfo::Instance() {
  // Thread-safe on first use: the host may call its first exports from several threads.
  static CQVLUserInfo instance;
  return instance;
}

bool CQVLUserInfo::IsEmptyLocked() const {
  return fields_[kRzCu].empty() || fields_[kTs].empty() || fields_[kHts].empty() || fields_[kProf].empty();
}

bool CQVLUserInfo::IsEmpty() const {
  std::lock_guard lock(mutex_);
  return IsEmptyLocked();
}

void CQVLUserInfo::Reset() {
  std::lock_guard lock(mutex_);
  for (std::u16string& field : fields_) field.clear();
}

size_t CQVLUserInfo::FieldOf(std::u16string_view key, bool settable_only) {
  // The fields SetValue may write come first.
  static constexpr KeyName kKeys[] = {
      {u"RZ_CU", kRzCu},        {u"T_RZ_CU", kTRzCu},        {u"TS", kTs},
      {u"HTS", kHts},           {u"HIP", kHip},              {u"PROF", kProf},
      {u"NSID", kNsid},         {u"QVL_RELAY", kRelay},      {u"QVL_RELAY_VW", kRelayViewer},
      {u"QVL_RELAY_BR", kRelayBroadcaster},                  {u"XAUTH", kXAuth},
      {u"ZEPH_AUTH", kZephAuth}, {u"CAST_TOKEN", kCastToken}, {u"NETWORK", kNetwork},
      {u"PL_ID", kUserId},      {u"PL_UID", kUserNumber},    {u"PL_NICK", kNickname},
  };
  // This counts the rows from RZ_CU to CAST_TOKEN. A new key that SetValue may write has to go
  // before NETWORK, and this number has to grow with it; otherwise the last settable key is shut
  // out.
  constexpr size_t kSettable = 13;
  const size_t count = settable_only ? kSettable : std::size(kKeys);
  for (size_t i = 0; i < count; ++i) {
    if (EqualNoCase(key, kKeys[i].key)) return kKeys[i].field;
  }
  // kFieldCount is one past the last index, so callers must test for it before they touch fields_.
  return kFieldCount;
}

// The value is stored as given, without the trimming that ParseAuth does; an empty value clears
// the field.
void CQVLUserInfo::SetValue(std::u16string_view key, std::u16string_view value) {
  const size_t field = FieldOf(key, true);
  if (field == kFieldCount) return;
  std::lock_guard lock(mutex_);
  fields_[field] = value;
}

std::u16string CQVLUserInfo::Value(std::u16string_view key) const {
  const size_t field = FieldOf(key, false);
  if (field == kFieldCount) return {};
  std::lock_guard lock(mutex_);
  // The copy is made while the mutex is held, so no reference to a guarded string leaves the
  // class.
  return fields_[field];
}

void CQVLUserInfo::SetUserInfo(std::u16string_view id, std::u16string_view number, std::u16string_view nickname) {
  // Encoding keeps a ";" in the nickname from splitting the cookie: "a;b" is stored as "a%3bb". It
  // is done before the lock to keep the hold short.
  std::u16string encoded_nickname = Widen(EncodeString(nickname));
  std::lock_guard lock(mutex_);
  fields_[kUserId] = id;
  fields_[kUserNumber] = number;
  fields_[kNickname] = std::move(encoded_nickname);
}

// Nothing is cleared first: a key absent from this cookie keeps its earlier value, and the answer
// judges all stored values, including those set by SetValue.
uint32_t CQVLUserInfo::ParseAuth(std::u16string_view cookie) {
  // Tested in this order; none is a prefix of another.
  static constexpr KeyName kPrefixes[] = {
      {u"RZ_CU=", kRzCu},   {u"T_RZ_CU=", kTRzCu}, {u"TS=", kTs},       {u"HTS=", kHts},
      {u"HIP=", kHip},      {u"PROF=", kProf},     {u"PL_ID=", kUserId}, {u"PL_UID=", kUserNumber},
      {u"PL_NICK=", kNickname}, {u"NETWORK=", kNetwork}, {u"NSID=", kNsid},
  };
  WEX_LOG_INFO("parse auth data(%zu characters)", cookie.size());
  std::lock_guard lock(mutex_);
  std::u16string_view rest = cookie;
  while (!rest.empty()) {
    size_t end = rest.find(u';');
    std::u16string_view piece = rest.substr(0, end);
    // In "TS=1;;HTS=2" reading ends at the empty piece, so HTS keeps what it had.
    if (piece.empty()) break;
    for (const KeyName& prefix : kPrefixes) {
      // The key must start at the first character of the piece; only the value after it is
      // trimmed.
      if (piece.substr(0, prefix.key.size()) == prefix.key) {
        fields_[prefix.field] = Trim(piece.substr(prefix.key.size()));
      }
    }
    if (end == std::u16string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return IsEmptyLocked() ? kResultLoginIncomplete : 0;
}

// Every key is written even when its value is empty, so the cookie has the same keys in the same
// order each time. The separators are part of the table's keys. Of the relay values only kRelay is
// used, which is why a refresh for a mode has to store its token there too.
std::u16string CQVLUserInfo::MakeCookieLocked(int mode) const {
  static constexpr KeyName kCookie[] = {
      {u"RZ_CU=", kRzCu},        {u";TS=", kTs},           {u";HTS=", kHts},         {u";HIP=", kHip},
      {u";PROF=", kProf},        {u";PL_ID=", kUserId},    {u";PL_UID=", kUserNumber}, {u";PL_NICK=", kNickname},
      {u";NSID=", kNsid},        {u";QVL_RELAY=", kRelay}, {u";XAUTH=", kXAuth},     {u";ZEPH_AUTH=", kZephAuth},
  };
  std::u16string cookie;
  for (const KeyName& part : kCookie) {
    cookie += part.key;
    cookie += fields_[part.field];
  }
  cookie += u";CAST_TOKEN=";
  if (mode == kCookieModeBroadcaster) cookie += fields_[kCastToken];
  return cookie;
}

uint32_t CQVLUserInfo::MakeCookie(std::u16string* out, int mode) const {
  if (out == nullptr) return kResultInvalidArgument;
  std::lock_guard lock(mutex_);
  *out = MakeCookieLocked(mode);
  return 0;
}

uint32_t CQVLUserInfo::UpdateRelayLocked(int mode, std::string_view relay_salt, int64_t now_seconds) {
  // The mode selects which stored value supplies the id; a mode other than viewer or broadcaster
  // uses the plain one.
  const size_t source = mode == kCookieModeViewer ? kRelayViewer : mode == kCookieModeBroadcaster ? kRelayBroadcaster : kRelay;
  if (fields_[source].empty()) return kResultFailed;
  const std::string value = WideToUTF8(fields_[source]);
  const std::string_view id = PieceAt(value, 0);
  // The other two parts must only be present; none of them reaches the log.
  WEX_LOG_INFO("mode=%d,relay id length=%zu", mode, id.size());
  // For "u1:5:x" the id is "u1"; the old second and third parts are dropped, and at time 100 the
  // new value starts with "u1:100:". The new token again has three parts, so it can serve as the
  // source of the next refresh.
  if (id.empty() || PieceAt(value, 1).empty() || PieceAt(value, 2).empty()) return kResultFailed;
  if (id.size() > kMaxRelayIdLength) {
    WEX_LOG_ERROR("error:relay id too long(%zu)", id.size());
    return kResultFailed;
  }
  std::u16string token = UTF8ToWide(MakeRelayToken(id, now_seconds, relay_salt));
  fields_[kRelay] = token;
  // The plain field is filled by copy first because this move empties the token.
  if (source != kRelay) fields_[source] = std::move(token);
  return 0;
}

uint32_t CQVLUserInfo::UpdateQVL_RELAY(int mode, std::string_view relay_salt, int64_t now_seconds) {
  std::lock_guard lock(mutex_);
  return UpdateRelayLocked(mode, relay_salt, now_seconds);
}

uint32_t CQVLUserInfo::UpdateAuthData(int mode, BIN* out, std::string_view relay_salt, int64_t now_seconds) {
  if (out == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kResultInvalidArgument;
  }
  WEX_LOG_DEBUG("start");
  std::string cookie;
  {
    // One hold for the whole cookie, so that it never mixes two updates of the host.
    std::lock_guard lock(mutex_);
    // IsEmptyLocked is true as soon as one of its four values is missing, so a partial login
    // without any of these tokens also ends here. The answer is 0 with the output untouched, so
    // the caller should initialise it beforehand.
    if (IsEmptyLocked() && fields_[kRelay].empty() && fields_[kXAuth].empty() && fields_[kZephAuth].empty() &&
        fields_[kCastToken].empty()) {
      WEX_LOG_INFO("no login information");
      return 0;
    }
    // The refresh must come before the cookie is built, which reads its result. Its answer is not
    // used: without a usable relay value the cookie carries whatever QVL_RELAY held.
    UpdateRelayLocked(mode, relay_salt, now_seconds);
    cookie = WideToUTF8(MakeCookieLocked(mode));
  }
  if (cookie.size() > kBinMaxLength) {
    WEX_LOG_ERROR("error:invalid size(%zu)", cookie.size());
    WEX_LOG_ERROR("error[0x%08X]:copy UTF8 for auth data", kResultFailed);
    return kResultFailed;
  }
  // The block is made in a local and handed over only on success, so a failure leaves the caller's
  // output as it was. On success the output is overwritten without releasing a block it may have
  // held.
  BIN copy{0, nullptr};
  if (BINSet(&copy, cookie.data(), cookie.size()) != 0) {
    WEX_LOG_ERROR("error:memory allocation(%zu)", cookie.size());
    WEX_LOG_ERROR("error[0x%08X]:copy UTF8 for auth data", kResultFailed);
    return kResultFailed;
  }
  *out = copy;
  WEX_LOG_DEBUG("end");
  return 0;
}

// The salt enters the digest only and never the token. For id "u1", time 100 and salt "s" the
// digest covers "u1:100:s" and the token is "u1:100:" plus its hex digits.
std::string MakeRelayToken(std::string_view id, int64_t now_seconds, std::string_view relay_salt) {
  std::string stamped = std::string(id) + ":" + std::to_string(now_seconds);
  std::string input = stamped + ":" + std::string(relay_salt);
  return stamped + ":" + wex::Md5Hex(input.data(), input.size());
}

std::string MakeTimedAuthToken(std::string_view a, std::string_view b, int64_t now_seconds, std::string_view secret) {
  // The second value appears on both sides of the bar: "x" and "y" at time 100 give "x:y|y:100",
  // followed by the digest.
  std::string stamped = std::string(a) + ":" + std::string(b) + "|" + std::string(b) + ":" + std::to_string(now_seconds);
  std::string input = stamped + ":" + std::string(secret);
  return stamped + ":" + wex::Md5Hex(input.data(), input.size());
}

}  // namespace qvl

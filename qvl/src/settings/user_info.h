// CQVLUserInfo: the viewer's or broadcaster's login and authentication values, received from
// the host as a login cookie or as single values, turned into the cookie that the start
// messages carry, with a relay token refreshed for each start message. One instance per
// process; every operation holds its mutex. None of these values is ever written to the log.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "result_codes.h"
#include "wex/bin.h"

namespace qvl {

// Modes of the cookie: the viewer's start messages, the broadcaster's; any other is plain.
inline constexpr int kCookieModeViewer = 1;
inline constexpr int kCookieModeBroadcaster = 2;

class CQVLUserInfo {
 public:
  // The longest first relay part a token is made from.
  static constexpr size_t kMaxRelayIdLength = 64;

  // The process's instance, created on first use.
  static CQVLUserInfo& Instance();

  CQVLUserInfo() = default;
  CQVLUserInfo(const CQVLUserInfo&) = delete;
  CQVLUserInfo& operator=(const CQVLUserInfo&) = delete;

  // True when any of RZ_CU, TS, HTS or PROF is empty.
  bool IsEmpty() const;
  // Empties every value.
  void Reset();
  // Stores `value` under one of RZ_CU, T_RZ_CU, TS, HTS, HIP, PROF, NSID, QVL_RELAY,
  // QVL_RELAY_VW, QVL_RELAY_BR, XAUTH, ZEPH_AUTH, CAST_TOKEN (key compared without regard to
  // case); any other key changes nothing.
  void SetValue(std::u16string_view key, std::u16string_view value);
  // Stores the user id and number as given and the nickname URL-encoded (PL_ID, PL_UID, PL_NICK).
  void SetUserInfo(std::u16string_view id, std::u16string_view number, std::u16string_view nickname);
  // Reads the ";"-separated login cookie up to its first empty piece: pieces that begin with
  // a known "KEY=" (case-sensitive) set that value, trimmed of blanks; the later of two wins.
  // Answers 0, or kResultLoginIncomplete when IsEmpty afterwards (what was read stays stored).
  uint32_t ParseAuth(std::u16string_view cookie);
  // The cookie text; CAST_TOKEN carries its value only in broadcaster mode. Answers 0, or
  // kResultInvalidArgument for a null output.
  uint32_t MakeCookie(std::u16string* out, int mode) const;
  // The UTF-8 cookie for a start message into `out` (a new block the caller owns), after
  // refreshing the relay token with `relay_salt` at `now_seconds` (Unix time). Without any
  // login value or token, answers 0 and leaves `out` untouched. Answers 0,
  // kResultInvalidArgument for a null output, or kResultFailed when the copy fails.
  uint32_t UpdateAuthData(int mode, BIN* out, std::string_view relay_salt, int64_t now_seconds);
  // Replaces the relay value of the mode (QVL_RELAY_VW, QVL_RELAY_BR, else QVL_RELAY), when it
  // has three non-empty ":" parts, by a fresh token; stores it as QVL_RELAY and as the mode's
  // value. Answers 0, or kResultFailed when no token was made (nothing changes then).
  uint32_t UpdateQVL_RELAY(int mode, std::string_view relay_salt, int64_t now_seconds);

  // One value by its cookie key (also PL_ID, PL_UID, PL_NICK and NETWORK); "" for another key.
  std::u16string Value(std::u16string_view key) const;

 private:
  enum Field : size_t {
    kRzCu, kTRzCu, kTs, kHts, kHip, kProf, kNetwork, kNsid, kRelay, kRelayViewer, kRelayBroadcaster,
    kXAuth, kZephAuth, kCastToken, kUserId, kUserNumber, kNickname, kFieldCount
  };
  // The field of a cookie key (compared without regard to case), kFieldCount for none.
  static size_t FieldOf(std::u16string_view key, bool settable_only);
  bool IsEmptyLocked() const;
  std::u16string MakeCookieLocked(int mode) const;
  uint32_t UpdateRelayLocked(int mode, std::string_view relay_salt, int64_t now_seconds);

  mutable std::mutex mutex_;
  std::array<std::u16string, kFieldCount> fields_;
};

// The relay token for a relay value's first part `id`: id ":" T ":" MD5hex(id ":" T ":" salt).
std::string MakeRelayToken(std::string_view id, int64_t now_seconds, std::string_view relay_salt);

// The time-stamped authentication token of the XAUTH and ZEPH_AUTH values:
// a ":" b "|" b ":" T ":" MD5hex(a ":" b "|" b ":" T ":" secret).
std::string MakeTimedAuthToken(std::string_view a, std::string_view b, int64_t now_seconds,
                               std::string_view secret);

}  // namespace qvl

/*
 * Builds object names that differ by user and by session. The session key comes from the thread's
 * innermost SessionOverride if it is not empty, then from the environment, then from a fixed
 * default.
 */
#include "platform/session.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace platform {

namespace {
// `keep_dots` is off for the session key, so that "a.b" + "c" and "a" + "b.c" stay apart.
std::string Sanitise(std::string_view text, bool keep_dots) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-' || (c == '.' && keep_dots);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      // A slash becomes %2F and so cannot add a path level; the percent sign itself becomes %25,
      // which keeps different texts different.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}
thread_local const std::string* g_override = nullptr;
}  // namespace

// Overrides nest: each remembers the one before it, so they must end in reverse order on the
// thread that made them.
SessionOverride::SessionOverride(std::string key) : key_(std::move(key)), outer_(g_override) { g_override = &key_; }
SessionOverride::~SessionOverride() { g_override = outer_; }

std::string SessionKey() {
  if (g_override != nullptr && !g_override->empty()) return *g_override;
  const char* forced = std::getenv("WEX_SESSION");
  if (forced != nullptr && *forced != '\0') return forced;
  const char* login = std::getenv("XDG_SESSION_ID");
  if (login != nullptr && *login != '\0') return login;
  return "default";
}

std::string ScopedObjectName(std::string_view name) {
  return "wex." + std::to_string(getuid()) + "." + Sanitise(SessionKey(), false) + "." + Sanitise(name, true);
}

}  // namespace platform

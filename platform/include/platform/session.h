// Scope of named objects. Windows scopes named mutexes and shared memory
// per user and per login session; here a name is qualified by the user id and a
// session key. The environment variable WEX_SESSION overrides the session key, so that
// tests and local demos can run independent "sessions" side by side.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The session key: the calling thread's SessionOverride when one lives, else
// WEX_SESSION when set, else XDG_SESSION_ID, else "default".
std::string SessionKey();

// While it lives, the calling thread names the objects (and window handles) of the
// session `key`, as a manager reaches the agents it runs in their own sessions. Nests.
class SessionOverride {
 public:
  explicit SessionOverride(std::string key);
  ~SessionOverride();
  SessionOverride(const SessionOverride&) = delete;
  SessionOverride& operator=(const SessionOverride&) = delete;

 private:
  std::string key_;
  const std::string* outer_;
};

// A file-system-safe name for the named object `name` in the current user's session:
// "wex.<uid>.<session>.<name>", every byte outside [A-Za-z0-9_.-] written as "%XX"
// (and '.' too in the session key).
std::string ScopedObjectName(std::string_view name);

}  // namespace platform

/*
 * Keeps two process-wide texts, an id and a nickname, in one function-local object behind one
 * mutex. The setters replace a text under the lock, and the string getters copy it out under the
 * same lock, so a returned copy outlives later sets.
 */
#include "settings/default_identity.h"

#include <mutex>

namespace qvl {

namespace {

struct DefaultIdentity {
  std::mutex mutex;
  std::u16string id;
  std::u16string nickname;
};

DefaultIdentity& Identity() {
  static DefaultIdentity identity;
  return identity;
}

}  // namespace

void SetDefaultPeloID(std::u16string_view id) {
  std::lock_guard lock(Identity().mutex);
  Identity().id = id;
}

void SetDefaultNickname(std::u16string_view nickname) {
  std::lock_guard lock(Identity().mutex);
  Identity().nickname = nickname;
}

std::u16string DefaultPeloID() {
  std::lock_guard lock(Identity().mutex);
  return Identity().id;
}

std::u16string DefaultNickname() {
  std::lock_guard lock(Identity().mutex);
  return Identity().nickname;
}

const char16_t* DefaultPeloIDText() {
  std::lock_guard lock(Identity().mutex);
  return Identity().id.c_str();
}

const char16_t* DefaultNicknameText() {
  std::lock_guard lock(Identity().mutex);
  return Identity().nickname.c_str();
}

}  // namespace qvl

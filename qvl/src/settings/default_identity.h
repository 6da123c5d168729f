// The default user id and nickname that the peer notification shows when the user data is
// incomplete. The host sets them once at start-up (to "guest"); empty until then.
#pragma once

#include <string>
#include <string_view>

namespace qvl {

void SetDefaultPeloID(std::u16string_view id);
void SetDefaultNickname(std::u16string_view nickname);
std::u16string DefaultPeloID();
std::u16string DefaultNickname();

// The stored texts for the exported getters: valid until the next set.
const char16_t* DefaultPeloIDText();
const char16_t* DefaultNicknameText();

}  // namespace qvl

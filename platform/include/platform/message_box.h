// Message boxes of programs that have no desktop. A box is written to standard error
// (title and text) and answered at once, so it never blocks the program: OK for an OK
// box, and for a Yes/No box the answer WEX_MESSAGEBOX_ANSWER names ("no" gives No,
// anything else Yes), which is how tests script the user.
#pragma once

#include <string_view>

namespace platform {

enum class MessageBoxButtons { kOk, kYesNo };
enum class MessageBoxIcon { kNone, kWarning, kError };
enum class MessageBoxAnswer { kOk, kYes, kNo };

MessageBoxAnswer ShowMessageBox(std::string_view title, std::string_view text, MessageBoxButtons buttons,
                                MessageBoxIcon icon = MessageBoxIcon::kNone);

}  // namespace platform

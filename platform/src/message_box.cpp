/*
 * Answers a message box without showing one: it picks the answer, logs it with the title and text
 * to stderr and returns without waiting.
 */
#include "platform/message_box.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {

MessageBoxAnswer ShowMessageBox(std::string_view title, std::string_view text, MessageBoxButtons buttons,
                                MessageBoxIcon icon) {
  MessageBoxAnswer answer = MessageBoxAnswer::kOk;
  if (buttons == MessageBoxButtons::kYesNo) {
    const char* scripted = std::getenv("WEX_MESSAGEBOX_ANSWER");
    // Only the exact text "no" selects No; an unset variable or another value, such as "NO", means
    // Yes. A box without Yes and No never reads it.
    answer = scripted != nullptr && std::string_view(scripted) == "no" ? MessageBoxAnswer::kNo : MessageBoxAnswer::kYes;
  }
  const char* kind = icon == MessageBoxIcon::kError ? "error" : icon == MessageBoxIcon::kWarning ? "warning" : "info";
  const char* answered = answer == MessageBoxAnswer::kOk ? "OK" : answer == MessageBoxAnswer::kYes ? "Yes" : "No";
  std::string line = "[message box][" + std::string(kind) + "] " + std::string(title) + ": " + std::string(text) +
                     " -> " + answered + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return answer;
}

}  // namespace platform

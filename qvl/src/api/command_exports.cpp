// The channel parameter and command exports: thin conversions onto CQVLCmd and CQVLCommand.
#include <string_view>

#include "channel/channel_command.h"
#include "channel/channel_param_string.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"

uint32_t QVL_ParseChannelParam(const char* text, QVL_CHANNEL_PARAM* out) {
  if (text == nullptr || out == nullptr) return qvl::kResultInvalidArgument;
  return qvl::CQVLCmd::ParseParam(text, *out);
}

// Set and update share one parser and differ in the last argument alone, so a change to how the
// text is read reaches both exports.
uint32_t QVL_SetCommand(const char* text, QVL_COMMAND* command) {
  if (text == nullptr || command == nullptr) return qvl::kResultInvalidArgument;
  return qvl::CQVLCommand::Deserialize(text, *command, true);
}

uint32_t QVL_UpdateCommand(const char* text, QVL_COMMAND* command) {
  if (text == nullptr || command == nullptr) return qvl::kResultInvalidArgument;
  return qvl::CQVLCommand::Deserialize(text, *command, false);
}

// A null command gives -1, while the buffer and its size go on to Serialize exactly as the host
// gave them.
int32_t QVL_GetCommand(const QVL_COMMAND* command, char* buffer, uint32_t size) {
  if (command == nullptr) return -1;
  return qvl::CQVLCommand::Serialize(buffer, size, *command);
}

// Null is a no-op that still returns 0, so a host can call this during clean-up without testing
// its pointer first.
uint32_t QVL_ResetCommand(QVL_COMMAND* command) {
  if (command != nullptr) qvl::CQVLCommand::Free(*command);
  return 0;
}

// The channel command text as QVL_SetCommand and QVL_UpdateCommand read it from the host,
// over a record that already holds lists. What the writer makes of the record must read
// back into the same record.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/channel_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static QVL_COMMAND command;  // zero-filled; large, so not on the stack
  static QVL_COMMAND again;
  qvl::CQVLCommand::Deserialize("streamers=a|b|&streams=resH%3D1", command, true);
  if (qvl::CQVLCommand::Deserialize(text, command, size % 2 == 0) != 0) __builtin_trap();
  const std::string written = qvl::CQVLCommand::Text(command);
  if (qvl::CQVLCommand::Deserialize(written, again, true) != 0) __builtin_trap();
  if (qvl::CQVLCommand::Text(again) != written) __builtin_trap();
  qvl::CQVLCommand::Free(command);
  qvl::CQVLCommand::Free(again);
  return 0;
}

// The channel parameter string as QVL_ParseChannelParam reads it from the host. What the
// writer makes of the record must read back into the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "channel/channel_param_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  QVL_CHANNEL_PARAM param;
  if (qvl::CQVLCmd::ParseParam(text, param) != 0) __builtin_trap();
  const std::string written = qvl::CQVLCmd::MakeParam(param);
  QVL_CHANNEL_PARAM again;
  if (qvl::CQVLCmd::ParseParam(written, again) != 0) __builtin_trap();
  if (qvl::CQVLCmd::MakeParam(again) != written) __builtin_trap();
  return 0;
}

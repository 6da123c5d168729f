// The channel configuration document reader, on the text a config reply carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channel/channel_config.h"
#include "channel/channel_config_print.h"
#include "channel/channel_config_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::ChannelConfig config;
  config.channel_id = "fuzz";
  vesk::SetLiveDefaultConfig(config, "0123456789abcdef0123456789abcdef");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vesk::ProcessChannelConfig(config, text, "0123456789abcdef0123456789abcdef");
  // The printout reads every field whatever the document stored.
  if (vesk::ChannelConfigLines(config).size() != 69) __builtin_trap();
  return 0;
}

// The DEBUG printout of a channel's settings record, written after every reply from
// "Config Server" so that the values in force can be read in the log. Reads the record,
// changes nothing.
#pragma once

#include <string>
#include <vector>

#include "channel/channel_config.h"

namespace vesk {

// The 69 lines of the printout, in order, without line ends.
std::vector<std::string> ChannelConfigLines(const ChannelConfig& config);
// Writes each line as its own DEBUG record (no module tag, no channel); nothing while
// DEBUG is off.
void PrintChannelConfig(const ChannelConfig& config);

}  // namespace vesk

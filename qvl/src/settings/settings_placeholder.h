// PLACEHOLDER until the engine settings object is merged: the values below are the settings'
// defaults, and each function is to read the settings instead. Nothing else in the engine
// holds these values.
#pragma once

#include <string>

#include "settings/http_log.h"

namespace qvl {

// The relay servers' salt of the relay token (32 upper-case hexadecimal digits).
std::string EngineRelaySalt();
// The channel servers' secret of the XAUTH and ZEPH_AUTH tokens (32 upper-case hex digits).
std::string EngineAuthSecret();
// send_status and the log server name of the settings.
const HttpLogSettings& EngineHttpLogSettings();

}  // namespace qvl

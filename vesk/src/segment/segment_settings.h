// The sections of the channel configuration record that the segment pipeline reads.
// Each part keeps a pointer to its section and reads a value when it needs it, so a
// merged configuration applies at the next read.
#pragma once

#include "channel/channel_config.h"

namespace vesk {

using SegmentGeneratorSettings = SegmentGeneratorConfig;  // `segment_generator`
using SubscriberSettings = SubscriberConfig;              // `segment_manager.subscriber`
using SegmentManagerSettings = SegmentManagerConfig;      // `segment_manager`
using MemoryLimitSetting = LiveU32;                       // `memory_pool.size`

}  // namespace vesk

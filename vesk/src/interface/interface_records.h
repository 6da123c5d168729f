// The two records the engine's interface sends to "Log Server" itself: the description
// of the machine at start-up, and one record per segment the host announces. Pure
// builders; the interface posts the messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "msg/message.h"

namespace vesk {

// What the system record says about the machine.
struct SystemFacts {
  std::string appdata;  // application-data folder
  std::string cpu;
  uint32_t disk_available_gib = 0;
  uint32_t disk_capacity_gib = 0;
  int64_t epoch_time_ms = 0;  // server-synchronised clock; left out when not above 0
  uint32_t memory_mib = 0;
  std::string os;

  // This machine now (the clock from the config service client).
  static SystemFacts Current();
};

// {"appdata" (every "\" as "/"), "cpu", "disk_available", "disk_capacity",
//  ["epoch_time"], "memory", "os"}.
nlohmann::json SystemInfoDocument(const SystemFacts& facts);
// Message id 0 to "Log Server", empty sender, one bytes argument: the document as MessagePack.
Message MakeSystemInfoRecord(const SystemFacts& facts);

// Message id 11 to "Log Server": {"addcontext_time", "channel", "index"}.
Message MakeAddContextRecord(std::string_view channel_id, uint32_t index, int64_t created_time_us);

}  // namespace vesk

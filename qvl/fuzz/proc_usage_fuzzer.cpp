#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/system_usage.h"

// The /proc/stat, /proc/self/stat and /proc/meminfo readers, over any text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto instances = qvl::ParseProcStat(text)) {
    if (instances->empty()) __builtin_trap();  // the machine's line is always there
    for (const qvl::CpuTimes& times : *instances) {
      if (times.idle > times.total) __builtin_trap();
    }
  }
  qvl::ParseProcessCpuTicks(text);
  if (auto status = qvl::ParseProcMeminfo(text)) {
    if (auto load = qvl::MemoryLoadPercent(*status)) {
      if (*load < 0 || *load > 100) __builtin_trap();
    }
  }
  return 0;
}

// The kinds of channel and the media services a host can ask the engine for.
#pragma once

#include <cstdint>
#include <string_view>

namespace vesk {

enum class ServiceType : uint32_t { kVod = 0, kLive = 1 };

// The media service of a channel, as carried in messages (one byte).
enum ServiceID : uint8_t { kServiceYarro = 0, kServiceFennLive = 1, kServiceFennVod = 2 };

// The service's text in service URLs and configuration keys: "yarro", "fennlive",
// "fennvod", and "default" for any other value.
constexpr std::string_view ToString(ServiceID service) {
  switch (service) {
    case kServiceYarro:
      return "yarro";
    case kServiceFennLive:
      return "fennlive";
    case kServiceFennVod:
      return "fennvod";
  }
  return "default";
}

}  // namespace vesk

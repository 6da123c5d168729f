// The port search: the first port of the search range that every wanted address
// family can bind. The range is the old engine's peer-server setting, else the span
// the router mapped for this process, else the build's own range.
#include <string>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>

#include "platform/socket_errors.h"
#include "socket_internal.h"
#include "wex/file_log.h"
#include "wex/socket.h"

using namespace wex::socket_detail;

namespace {
constexpr int kOldEngineLow = 12000;
constexpr int kOldEngineHigh = 13024;
// A port trial's answer: this port is not free, try the next one.
constexpr uint32_t kNextPort = 1;

// Tries the ports of [low, high] in order. Answers 0 with the port `try_port` found
// free, a code of its own when it gives up, or kNextPort when every port was taken.
template <typename TryPort>
uint32_t FirstFreePort(int low, int high, uint16_t* port, TryPort try_port) {
  for (int candidate = low; candidate <= high && candidate <= 65535; ++candidate) {
    if (candidate < 1) continue;
    uint32_t code = try_port(candidate);
    if (code == kNextPort) continue;
    if (code == 0) *port = static_cast<uint16_t>(candidate);
    return code;
  }
  WEX_LOG_ERROR("error:all ports bound");
  return kNextPort;
}

}  // namespace

CWexSocket::PortRange CWexSocket::SearchRange() {
  ProcessSettings& settings = Settings();
  const PortRange fallback = options_.engine_library ? PortRange{settings.engine_low, settings.engine_high}
                                                     : PortRange{kOldEngineLow, kOldEngineHigh};
  if (settings.peer_set) return {settings.peer_low, settings.peer_high};
  CWexMappedPortQuery query = settings.mapped_ports.load();
  if (query == nullptr) return fallback;
  CWexMappedPortSpan span = query();
  if (!span.gateway_found) return fallback;
  if (!span.any_mapped) {
    WEX_LOG_INFO("available ports=%d~%d", fallback.low, fallback.high);
    return fallback;
  }
  WEX_LOG_INFO("available ports=%d~%d", span.lowest, span.highest);
  return {span.lowest, span.highest};
}

uint32_t CWexSocket::FindAvailablePortV4(uint16_t* port) {
  if (port == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  const PortRange range = SearchRange();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    int error = platform::CaptureSocketError();
    WEX_LOG_ERROR("error[%u]:create socket", U(error));
    return Code(wex::kSocketCreateFailed, error);
  }
  AllowAddressReuse(fd);
  int last_error = 0;
  uint32_t code = FirstFreePort(range.low, range.high, port, [&](int candidate) -> uint32_t {
    if (BindIPv4Any(fd, static_cast<uint16_t>(candidate))) return 0;
    int error = LastError();
    if (options_.engine_library) {
      last_error = error;
    } else if (error == platform::kWsaEaddrinuse) {
      WEX_LOG_INFO("port(%d) is using", candidate);
    } else {
      WEX_LOG_ERROR("error[%u]:bind socket", U(error));
      return Code(wex::kSocketBindFailed, error);
    }
    return kNextPort;
  });
  CloseFd(fd);
  return code == kNextPort ? Code(kAllPortsBound, last_error) : code;
}

uint32_t CWexSocket::FindAvailablePortEx(uint16_t* port) {
  if (port == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s)", "null");
    return kInvalidArgument;
  }
  const PortRange range = SearchRange();
  uint32_t code = FirstFreePort(range.low, range.high, port, [&](int candidate) -> uint32_t {
    AddrInfoList found;
    int rc = Resolve(nullptr, std::to_string(candidate).c_str(), AI_PASSIVE, found);
    if (rc != 0) {
      WEX_LOG_ERROR("error[%d,%u]:getaddrinfo(port=%d)", rc, U(AddrInfoError(rc)), candidate);
      return kNextPort;
    }
    // The port is free when every family binds it; the test sockets close again.
    std::vector<int> bound;
    bool port_ok = true;
    for (addrinfo* entry = found.head; entry != nullptr && port_ok; entry = entry->ai_next) {
      int error = 0;
      bool created = false;
      int fd = BindPassive(entry, error, created);
      if (fd >= 0) {
        bound.push_back(fd);
        continue;
      }
      const bool unsupported = error == platform::kWsaEafnosupport || error == platform::kWsaEprotonosupport;
      if (unsupported && entry->ai_next != nullptr) {
        WEX_LOG_INFO("[%u]keep going...", U(error));
        continue;
      }
      port_ok = false;
      if (error == platform::kWsaEaddrinuse) {
        WEX_LOG_INFO("port(%d) is using(af=%d)", candidate, entry->ai_family);
      } else if (!created && !unsupported) {
        WEX_LOG_ERROR("error[%u]:create socket(af=%d)", U(error), entry->ai_family);
      } else {
        WEX_LOG_ERROR("error[%u]:bind socket(af=%d)", U(error), entry->ai_family);
      }
    }
    for (int& fd : bound) CloseFd(fd);
    return port_ok ? 0 : kNextPort;
  });
  return code == kNextPort ? kAllPortsBound : code;
}

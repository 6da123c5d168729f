/*
 * Walks the system's interface list and sorts the numeric text of each usable address into an IPv4
 * or an IPv6 vector. Control runs from fetching the list, through a filter on interface flags, to
 * per-family bit tests that decide before any text is made. Results are appended, so entries
 * already in the caller's vectors stay.
 */
#include "settings/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "wex/file_log.h"

namespace qvl {

bool IsListedIPv4(const in_addr& address) {
  const uint32_t host = ntohl(address.s_addr);
  if ((host >> 16) == 0xA9FEu) return false;       // 169.254.0.0/16, self-assigned
  if (host == 0x7F000001u) return false;           // 127.0.0.1
  if ((host & 0xFFFFFFF8u) == 0xC0000000u) return false;  // 192.0.0.0/29, tunnel glue
  return true;
}

bool IsListedIPv6(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 to febf
  // all match.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;             // fe80::/10
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;  // 2001:0::/32, Teredo
  const uint8_t first_nibble = b[0] >> 4;
  // The low range holds "::", "::1" and IPv4-mapped addresses; the high one holds unique local
  // (fc00::/7) and multicast (ff00::/8).
  if (first_nibble == 0x0 || first_nibble == 0xF) return false;  // ::/4 and f000::/4
  return true;
}

std::optional<std::string> ListedAddressText(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    if (!IsListedIPv4(v4)) return std::nullopt;
    if (inet_ntop(AF_INET, &v4, text, sizeof text) == nullptr) {
      WEX_LOG_ERROR("error(%d) in inet_ntop", errno);
      return std::nullopt;
    }
    return std::string(text);
  }
  if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!IsListedIPv6(v6)) return std::nullopt;
    if (inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) {
      WEX_LOG_ERROR("error(%d) in inet_ntop", errno);
      return std::nullopt;
    }
    return std::string(text);
  }
  return std::nullopt;
}

void CollectIpAddresses(const ifaddrs* interfaces, std::vector<std::string>& ipv4,
                        std::vector<std::string>& ipv6) {
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0) continue;
    std::optional<std::string> text = ListedAddressText(entry->ifa_addr);
    // Text exists only for a non-null address of one of the two families, so sa_family can be read
    // below and the else branch means IPv6.
    if (!text) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      WEX_LOG_INFO("ipv4=%s", text->c_str());
      ipv4.push_back(std::move(*text));
    } else {
      WEX_LOG_INFO("ipv6=%s", text->c_str());
      ipv6.push_back(std::move(*text));
    }
  }
}

void getIpAddresses(std::vector<std::string>& ipv4, std::vector<std::string>& ipv6) {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    WEX_LOG_ERROR("error:getifaddrs(%d)", errno);
    return;
  }
  CollectIpAddresses(interfaces, ipv4, ipv6);
  freeifaddrs(interfaces);
}

}  // namespace qvl

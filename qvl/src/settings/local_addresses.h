// This machine's own unicast addresses, as the network check counts them: loopback
// and down interfaces, link-local, self-assigned and tunnel addresses do not count.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

struct ifaddrs;
struct sockaddr;

namespace qvl {

// Whether an address of this family counts as a usable local address.
bool IsListedIPv4(const in_addr& address);
bool IsListedIPv6(const in6_addr& address);

// The numeric text of an IPv4 or IPv6 address that counts; nothing for other
// families, null, or an address that does not count.
std::optional<std::string> ListedAddressText(const sockaddr* address);

// The listed addresses of an interface list as getifaddrs gives it, in list order;
// loopback interfaces and interfaces that are not up are skipped.
void CollectIpAddresses(const ifaddrs* interfaces, std::vector<std::string>& ipv4,
                        std::vector<std::string>& ipv6);

// The same for this machine's interfaces now. Never fails: an error gives empty lists.
void getIpAddresses(std::vector<std::string>& ipv4, std::vector<std::string>& ipv6);

}  // namespace qvl

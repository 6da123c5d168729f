/*
 * Gathers facts about the machine from the kernel, the processor, a few system files and the
 * environment. The queries are independent of each other and share no state. One that fails gives
 * an empty result, zero or nullopt instead of an error, so callers must be ready for a missing
 * value.
 */
#include "platform/system_info.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

std::vector<std::vector<uint8_t>> NetworkAdapterAddresses() {
  std::vector<std::vector<uint8_t>> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, and once per address family; the AF_PACKET
    // entry is the one with the hardware address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // sll_addr is declared with 8 bytes; a longer hardware address, such as InfiniBand's 20, is
    // skipped so that the copy stays inside the array.
    if (link->sll_halen == 0 || link->sll_halen > 8) continue;
    std::vector<uint8_t> address(link->sll_addr, link->sll_addr + link->sll_halen);
    bool all_zero = true;
    for (uint8_t b : address) all_zero = all_zero && b == 0;
    if (!all_zero) addresses.push_back(std::move(address));
  }
  freeifaddrs(list);
  return addresses;
}

std::optional<uint32_t> VolumeSerial(const std::filesystem::path& path) {
  struct statfs info {};
  if (path.empty() || statfs(path.c_str(), &info) != 0) return std::nullopt;
  // The file-system id is derived from the volume's UUID where the file system has
  // one; both halves are folded so that either carries into the serial.
  int words[2];
  // The bytes are copied rather than read through the type's internal fields; the build stops
  // where the id is not exactly two ints long.
  static_assert(sizeof(words) == sizeof(info.f_fsid));
  std::memcpy(words, &info.f_fsid, sizeof(words));
  uint32_t serial = static_cast<uint32_t>(words[0]) ^ static_cast<uint32_t>(words[1]);
  // Two equal halves cancel out to 0, just as an id of zeros does, so 0 counts as having no
  // serial.
  if (serial == 0) return std::nullopt;
  return serial;
}

std::optional<std::array<uint32_t, 4>> Cpuid(uint32_t leaf) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(leaf, &a, &b, &c, &d) == 0) return std::nullopt;
  return std::array<uint32_t, 4>{a, b, c, d};
#else
  (void)leaf;
  return std::nullopt;
#endif
}

namespace {
std::string PrettyName() {
  // The second path is tried when the first cannot be opened or has no PRETTY_NAME line.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      static constexpr std::string_view kKey = "PRETTY_NAME=";
      if (line.compare(0, kKey.size(), kKey) != 0) continue;
      std::string value = line.substr(kKey.size());
      // The size test keeps a lone quote from matching itself as both ends of a pair.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}
}  // namespace

std::string OsDescription() {
  std::string text = PrettyName();
  utsname names{};
  if (uname(&names) == 0) {
    if (text.empty()) {
      text = names.sysname;
    }
    text += ' ';
    text += names.release;
  }
  return text;
}

uint64_t TotalPhysicalMemory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes; widening it first keeps the product from overflowing
  // where long has 32 bits.
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::string> EnvironmentValue(const std::string& name) {
  if (const char* value = std::getenv(name.c_str()); value != nullptr) return std::string(value);
  // APPDATA is a Windows variable; left unset, it maps to the XDG data directory, so a HOME of
  // /home/u gives /home/u/.local/share.
  if (name == "APPDATA") {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return std::string(xdg);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
      return std::string(home) + "/.local/share";
    }
  }
  return std::nullopt;
}

}  // namespace platform

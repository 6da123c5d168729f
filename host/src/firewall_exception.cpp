/*
 * Records firewall rules and allowed applications through the platform layer, converting wide
 * names to UTF-8; a null argument records nothing.
 */
#include "host/firewall_exception.h"

#include "host/host_utilities.h"
#include "platform/firewall_record.h"
#include "wex/strings.h"

void AddFirewallRule(const wchar_t* name) {
  if (name == nullptr) return;
  platform::RecordFirewallRule(wex::WideToUtf8(name), wex::WideToUtf8(GetModulePath()));
}

void AddFirewallException(const wchar_t* path, const wchar_t* name) {
  if (path == nullptr || name == nullptr) return;
  platform::RecordAuthorizedApplication(wex::WideToUtf8(path), wex::WideToUtf8(name));
}

// Does no work and answers the HRESULT form of error 126, 0x8007007E, which is negative as an
// int32_t.
int32_t RefreshElevationPolicy() {
  constexpr uint32_t kModuleNotFound = 126;
  return static_cast<int32_t>(0x80070000u | (kModuleNotFound & 0xFFFFu));
}

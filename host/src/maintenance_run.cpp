/*
 * Carries out one maintenance switch, which adds or deletes firewall rules or refreshes the
 * elevation policy, and writes what it did to stderr.
 */
#include <cstdio>
#include <string>

#include "host/firewall_exception.h"
#include "host/shell_commands.h"
#include "platform/firewall_record.h"
#include "wex/strings.h"

namespace {

void DebugOutput(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// The rule is a record of the firewall stand-in; nothing is run.
void DeleteFirewallRule(std::string_view name) {
  // The count goes into the message, so a name that matched nothing can be told from a real
  // deletion.
  int removed = platform::DeleteFirewallRules(std::string(name));
  DebugOutput("firewall rule \"" + std::string(name) + "\" deleted (" + std::to_string(removed) + ")");
}

}  // namespace

int RunMaintenance(MaintenanceSwitch which, std::string_view rule_name,
                   std::initializer_list<std::string_view> also_deleted) {
  switch (which) {
    case MaintenanceSwitch::kFirewallSafe:
      AddFirewallRule(wex::Utf8ToWide(rule_name).c_str());
      DebugOutput("firewall rule \"" + std::string(rule_name) + "\" added");
      break;
    case MaintenanceSwitch::kRfPolicy: {
      char result[16];
      // Eight hex digits and the terminator fit the buffer; a result of 5 prints as 00000005.
      std::snprintf(result, sizeof result, "%08x", static_cast<uint32_t>(RefreshElevationPolicy()));
      DebugOutput(std::string("elevation policy: ") + result);
      break;
    }
    case MaintenanceSwitch::kDeleteFirewall:
      DeleteFirewallRule(rule_name);
      for (std::string_view name : also_deleted) DeleteFirewallRule(name);
      break;
    case MaintenanceSwitch::kNone:
      break;
  }
  // The outcome does not reach the exit value, only the text on stderr.
  return 0;
}

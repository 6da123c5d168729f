// The firewall stand-in: it records the inbound exceptions the host programs ask for
// (and removes them), in <state>/orvelvantor/firewall.rules, so that the add and delete
// paths are observable. Nothing is run and no system firewall is touched.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct FirewallRule {
  std::string kind;     // "rule" (a named inbound allow rule) or "app" (an authorised application)
  std::string name;
  std::string program;  // full path
  bool enabled = true;
};

std::string FirewallRecordPath();

// Appends an inbound allow rule for `program` (duplicates are kept, as repeated adds
// are on Windows). False for a name or path holding a tab or line end.
bool RecordFirewallRule(const std::string& name, const std::string& program);

// Enables the authorised application with that path, or adds it.
bool RecordAuthorizedApplication(const std::string& program, const std::string& name);

// Removes every rule with that name; answers how many went.
int DeleteFirewallRules(const std::string& name);

std::vector<FirewallRule> ListFirewallRules();

}  // namespace platform

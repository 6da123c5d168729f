/*
 * Keeps firewall rules as tab-separated lines in a per-user file: kind, name, program, state. A
 * change takes an inter-process lock, reads the whole file, edits the list in memory and writes it
 * back through a temporary file. It only keeps this record; no call here reaches the system's
 * firewall.
 */
#include "platform/firewall_record.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/user_dirs.h"

namespace platform {

namespace {

// A tab or line break inside a field would shift the columns or split the record when read back.
bool IsFieldSafe(const std::string& text) { return text.find_first_of("\t\r\n") == std::string::npos; }

// Serialises read-modify-write of the record between processes.
class RecordLock {
 public:
  RecordLock() {
    // The lock has its own file because WriteAll replaces the record by rename, and a lock on the
    // replaced file would no longer keep others out.
    std::string path = FirewallRecordPath() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~RecordLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::vector<FirewallRule> ReadAll() {
  std::vector<FirewallRule> rules;
  std::ifstream in(FirewallRecordPath());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    FirewallRule rule;
    std::string enabled;
    // A line with fewer than four fields is skipped, so the next WriteAll drops it.
    if (std::getline(fields, rule.kind, '\t') && std::getline(fields, rule.name, '\t') &&
        std::getline(fields, rule.program, '\t') && std::getline(fields, enabled)) {
      rule.enabled = enabled == "enabled";
      rules.push_back(rule);
    }
  }
  return rules;
}

bool WriteAll(const std::vector<FirewallRule>& rules) {
  std::string path = FirewallRecordPath();
  std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const FirewallRule& r : rules) {
      out << r.kind << '\t' << r.name << '\t' << r.program << '\t' << (r.enabled ? "enabled" : "disabled") << '\n';
    }
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

std::string FirewallRecordPath() {
  std::filesystem::path dir = UserStateDir() / "orvelvantor";
  MakePrivateDirs(dir);
  return (dir / "firewall.rules").string();
}

bool RecordFirewallRule(const std::string& name, const std::string& program) {
  if (!IsFieldSafe(name) || !IsFieldSafe(program)) return false;
  RecordLock lock;
  auto rules = ReadAll();
  rules.push_back({"rule", name, program, true});
  return WriteAll(rules);
}

bool RecordAuthorizedApplication(const std::string& program, const std::string& name) {
  if (!IsFieldSafe(name) || !IsFieldSafe(program)) return false;
  RecordLock lock;
  auto rules = ReadAll();
  // A known program is re-enabled under its stored name; the new name is ignored.
  for (FirewallRule& r : rules) {
    if (r.kind == "app" && r.program == program) {
      r.enabled = true;
      return WriteAll(rules);
    }
  }
  rules.push_back({"app", name, program, true});
  return WriteAll(rules);
}

int DeleteFirewallRules(const std::string& name) {
  RecordLock lock;
  auto rules = ReadAll();
  size_t before = rules.size();
  // One name may have several rules, and all of them go; "app" entries of that name stay.
  std::erase_if(rules, [&](const FirewallRule& r) { return r.kind == "rule" && r.name == name; });
  int removed = static_cast<int>(before - rules.size());
  if (removed > 0) WriteAll(rules);
  return removed;
}

std::vector<FirewallRule> ListFirewallRules() {
  RecordLock lock;
  return ReadAll();
}

}  // namespace platform

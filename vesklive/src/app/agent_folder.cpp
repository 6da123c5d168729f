/*
 * Refuses a working folder the agent cannot start in. Each settings file is read once, just for
 * its status, and the ports are compared only after both files pass; the first problem found is
 * the one answered.
 */
#include "app/agent_folder.h"

#include "monitor/monitor_server.h"
#include "server/http_server.h"
#include "server/settings.h"
#include "util/settings_file.h"

namespace vesk {

std::optional<std::string> CheckAgentFolder(const std::filesystem::path& folder, bool monitor_runs) {
  const std::filesystem::path user_json = folder / "user.json";
  for (const std::filesystem::path& file : {user_json, folder / kDeploymentSettingsFileName}) {
    SettingsFile read = ReadSettingsFile(file);
    // A missing file is accepted here; a file that is there but could not be read is not.
    if (read.status != SettingsFileStatus::kRead && read.status != SettingsFileStatus::kMissing) {
      return file.filename().string() + ": " + std::string(SettingsFileStatusText(read.status));
    }
  }
  if (!monitor_runs) return std::nullopt;
  uint16_t agent_port = CHTTPServer::GetAgentServicePort(user_json);
  uint16_t monitoring_port = ReadMonitoringPort(user_json);
  if (agent_port == monitoring_port) {
    return "user.json: agent_port and monitoring_port are both " + std::to_string(agent_port) +
           "; the player server and the monitor need a port each";
  }
  return std::nullopt;
}

}  // namespace vesk

/*
 * Prepares and launches one agent process: settings go into JSON files in its folder, the rest
 * into one parameter string and a few environment variables. WriteAgentFolder comes before
 * StartAgentProcess, because it creates the folder handed to the launch.
 */
#include "testing/swarm/agent_folder.h"

#include <fstream>
#include <sstream>

namespace testsupport::swarm {

// Log level 3 with ports 9092 and 0 gives
// "loglevel=3&s_port=9092&r_port=0&auth_player=0&check_lib=0&qt=0".
std::string AgentParameters(int log_level, uint16_t s_port, uint16_t r_port) {
  return "loglevel=" + std::to_string(log_level) + "&s_port=" + std::to_string(s_port) +
         "&r_port=" + std::to_string(r_port) + "&auth_player=0&check_lib=0&qt=0";
}

void WriteAgentFolder(const std::filesystem::path& dir, const std::string& user, uint16_t agent_port,
                      uint16_t monitoring_port, const nlohmann::json& deployment,
                      const std::vector<std::string>& allowed_origins) {
  std::filesystem::create_directories(dir);
  nlohmann::json settings = {{"user", user}, {"agent_port", agent_port}, {"monitoring_port", monitoring_port}};
  if (!allowed_origins.empty()) settings["allowed_origins"] = allowed_origins;
  // The temporary stream closes at the end of the statement, so the file is written out before the
  // function returns; an earlier one is replaced.
  std::ofstream(dir / "user.json") << settings.dump(2) << "\n";
  // A null deployment writes nothing, and a deployment.json already in the folder stays.
  if (!deployment.is_null()) std::ofstream(dir / "deployment.json") << deployment.dump(2) << "\n";
}

std::vector<std::string> AgentEnvironment(const std::string& session) {
  std::vector<std::string> environment = {"WEX_UPNP=off"};
  if (!session.empty()) environment.push_back("WEX_SESSION=" + session);
  return environment;
}

std::optional<ChildProcess> StartAgentProcess(const std::filesystem::path& program, const std::string& parameters,
                                              const std::filesystem::path& dir,
                                              const std::vector<std::string>& environment,
                                              const std::filesystem::path& output,
                                              const std::vector<std::string>& launcher) {
  // The launcher's words come first, so it receives the program as arguments; when empty, the
  // program starts directly.
  std::vector<std::string> argv = launcher;
  argv.insert(argv.end(), {program.string(), parameters});
  return ChildProcess::Start(argv, environment, output, dir);
}

// A file that cannot be opened reads as empty text, so pollers can call this before it exists.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport::swarm

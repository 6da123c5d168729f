// What an agent (the vesklive program) needs to start in a working folder of its own:
// user.json (user id, loopback HLS port, monitor port), deployment.json (where the
// operator's services are, the CA), the parameter string the manager would give it and
// the environment that keeps it off the real network and in its own session. Shared by
// the swarm and the agent's program tests, so both start an agent the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/process.h"

namespace testsupport::swarm {

// The manager's parameter string: "loglevel=%d&s_port=%d&r_port=%d&auth_player=0&check_lib=0&qt=0".
std::string AgentParameters(int log_level, uint16_t s_port = 0, uint16_t r_port = 0);

// Writes user.json and, unless `deployment` is null, deployment.json into `dir`;
// `allowed_origins` are the pages the agent's loopback server answers.
void WriteAgentFolder(const std::filesystem::path& dir, const std::string& user, uint16_t agent_port,
                      uint16_t monitoring_port, const nlohmann::json& deployment,
                      const std::vector<std::string>& allowed_origins = {});

// UPnP off, and a session of its own when `session` is not empty (its single-instance
// mutex and shared objects do not meet another agent's).
std::vector<std::string> AgentEnvironment(const std::string& session = {});

// Starts `program` with `parameters` in `dir`, its output into `output`; `launcher`
// goes before the program's command line (the swarm's child program).
std::optional<ChildProcess> StartAgentProcess(const std::filesystem::path& program, const std::string& parameters,
                                              const std::filesystem::path& dir,
                                              const std::vector<std::string>& environment,
                                              const std::filesystem::path& output,
                                              const std::vector<std::string>& launcher = {});

// A whole file as text (empty when it cannot be read).
std::string ReadText(const std::filesystem::path& path);

}  // namespace testsupport::swarm

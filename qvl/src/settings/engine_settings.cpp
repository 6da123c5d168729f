/*
 * Holds the process-wide settings: the deployment, the server names derived from it and a few
 * numbers. Texts are guarded by text_mutex_, while addresses and ports are atomics read without
 * it. A server name is filled from the deployment the first time it is asked for and then kept, so
 * the deployment should be set before names are read.
 */
#include "settings/engine_settings.h"

#include <algorithm>
#include <vector>

#include "wex/file_log.h"
#include "settings/text_codec.h"

namespace qvl {

// The order decides when several bits are set: a mode with both the cbt and dev bits is kCbt.
Environment EnvironmentOf(uint32_t op_mode) {
  if ((op_mode & kOpModeCbt) != 0) return Environment::kCbt;
  if ((op_mode & kOpModeSandbox) != 0) return Environment::kSandbox;
  if ((op_mode & kOpModeDev) != 0) return Environment::kDev;
  return Environment::kProduction;
}

CQVLSettings& CQVLSettings::GetInstance() {
  // Thread-safe first use; never destroyed, as threads may read it while the process ends.
  static CQVLSettings* instance = new CQVLSettings();
  return *instance;
}

CQVLSettings::CQVLSettings() = default;

bool CQVLSettings::LoadDeploymentOnce(const std::string& path) {
  {
    std::lock_guard lock(text_mutex_);
    if (deployment_loaded_) return false;
    // Set before the file is read, so a concurrent second caller returns false at once, possibly
    // before the first has finished, and a failed read is not retried. The lock ends here because
    // SetDeployment takes it again.
    deployment_loaded_ = true;
  }
  std::vector<std::string> problems;
  DeploymentSettings deployment = LoadDeploymentSettings(path, &problems);
  for (const std::string& problem : problems) WEX_LOG_ERROR("error:deployment settings(%s)", problem.c_str());
  SetDeployment(deployment);
  return true;
}

// Names that GetName has already filled are not cleared and keep their earlier value.
void CQVLSettings::SetDeployment(const DeploymentSettings& deployment) {
  {
    std::lock_guard lock(text_mutex_);
    deployment_ = deployment;
  }
  local_address_.store(deployment.local_address, std::memory_order_relaxed);
  peer_listen_address_.store(deployment.peer_listen_address.value_or(deployment.local_address),
                             std::memory_order_relaxed);
  // A port marked as set outranks the deployment's.
  if (!redirect_port_set_.load(std::memory_order_relaxed)) redirect_port_.store(deployment.redirect_port, std::memory_order_relaxed);
  if (!media_port_set_.load(std::memory_order_relaxed)) media_port_.store(deployment.media_port, std::memory_order_relaxed);
}

DeploymentSettings CQVLSettings::Deployment() const {
  std::lock_guard lock(text_mutex_);
  return deployment_;
}

// Returns a reference into guarded state, so the caller must hold text_mutex_ while using it.
std::u16string& CQVLSettings::Field(Server server) {
  switch (server) {
    case Server::kSnapshot: return snapshot_server_;
    case Server::kLog: return log_server_;
    case Server::kApi: return api_server_;
    case Server::kLumbra: return lumbra_server_;
    case Server::kRedirect: break;
  }
  return redirect_server_;
}

// Reads deployment_ without locking; the caller holds text_mutex_.
std::string CQVLSettings::DefaultHost(Server server) const {
  const EnvironmentHosts& hosts = deployment_.Hosts(GetEnvironment());
  switch (server) {
    case Server::kSnapshot: return deployment_.snapshot_server;
    case Server::kLog: return hosts.log_server;
    case Server::kApi: return hosts.api_server;
    case Server::kLumbra: return hosts.lumbra_server;
    case Server::kRedirect: break;
  }
  return hosts.redirect_server;
}

std::u16string CQVLSettings::GetName(Server server) {
  std::lock_guard lock(text_mutex_);
  std::u16string& field = Field(server);
  // Setting an empty name therefore brings the deployment's host back on the next read. An
  // unconfigured host stays empty and is looked up again on each call.
  if (field.empty()) field = UTF8ToWide(DefaultHost(server)).substr(0, kMaxNameChars);
  return field;
}

std::string CQVLSettings::GetNameUtf8(Server server) { return WideToUTF8(GetName(server)); }

void CQVLSettings::SetName(Server server, std::u16string_view name) {
  size_t keep = std::min(name.size(), kMaxNameChars);
  // A cut between the halves of a surrogate pair would leave half a character.
  if (keep < name.size() && keep > 0 && name[keep - 1] >= 0xD800 && name[keep - 1] <= 0xDBFF) --keep;
  std::u16string copy(name.substr(0, keep));
  std::lock_guard lock(text_mutex_);
  // The old text moves into `copy`, which is declared before the lock and so is freed after its
  // release.
  Field(server).swap(copy);
}

void CQVLSettings::SetNameUtf8(Server server, std::string_view name) { SetName(server, UTF8ToWide(name)); }

std::string CQVLSettings::GetRelaySalt() const {
  std::lock_guard lock(text_mutex_);
  return deployment_.relay_salt;
}

std::string CQVLSettings::GetAuthSecret() const {
  std::lock_guard lock(text_mutex_);
  return deployment_.auth_secret;
}

// Looked up on each call and not kept, so it follows a change of environment, unlike the names
// from GetName.
std::string CQVLSettings::GetParamFileHost() const {
  std::lock_guard lock(text_mutex_);
  return deployment_.Hosts(GetEnvironment()).parameter_host;
}

// Listening and outgoing connections share one address, read at the time of the call; options made
// before the deployment is loaded do not pick it up later.
CWexSocketOptions EngineSocketOptions() {
  CWexSocketOptions options = CWexSocketOptions::OldEngine();
  options.listen_address = CQVLSettings::GetInstance().LocalAddress();
  options.source_address = options.listen_address;
  return options;
}

}  // namespace qvl

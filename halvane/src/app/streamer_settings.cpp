/*
 * Maps the members of the deployment settings onto the struct, through one shared routine whether
 * they come from a text or a file. The signer certificate's path is looked up separately, in the
 * installation folder's own copy, and is not part of the struct.
 */
#include "app/streamer_settings.h"

#include "host/installed_file.h"
#include "wex/settings_reader.h"

namespace halvane {
namespace {

StreamerSettings ReadStreamerSettings(const wex::SettingsReader& reader) {
  StreamerSettings settings;
  settings.allowed_origins = reader.TextList("allowed_origins");
  settings.channel_servers = reader.TextList("channel_servers");
  // The field goes in holding its default, so without the member the port stays 9091.
  reader.Port("player_port", settings.player_port);
  reader.Switch("exchange_log", settings.exchange_log);
  reader.Switch("debug_routes", settings.debug_routes);
  return settings;
}

}  // namespace

StreamerSettings ParseStreamerSettings(std::string_view text, std::vector<std::string>* problems) {
  return ReadStreamerSettings(wex::SettingsReader(text, problems));
}

StreamerSettings LoadStreamerSettings(const std::filesystem::path& file, std::vector<std::string>* problems) {
  return ReadStreamerSettings(wex::SettingsReader::FromFile(file, problems));
}

std::string InstalledSignerCertificate(const std::filesystem::path& install_dir) {
  const std::optional<std::string> text =
      ReadInstalledFile(install_dir / kStreamerSettingsFileName, wex::kMaxSettingsFileBytes, nullptr);
  if (!text) return {};
  const std::optional<std::string> path = wex::SettingsReader(*text, nullptr).Text("update_signer_certificate");
  // A relative path is refused, because it would be resolved against the working folder rather
  // than the installation.
  if (!path || !std::filesystem::path(*path).is_absolute()) return {};
  return *path;
}

}  // namespace halvane

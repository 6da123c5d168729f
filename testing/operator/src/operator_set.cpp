/*
 * Builds a group of local HTTPS services from one JSON configuration and owns them. Start checks
 * the address, settles the certificate files, then creates, configures and starts the services
 * that the configuration has members for; they share the address and the certificate. A failed
 * check or an exception goes through Fail, which stores the reason and stops what already runs.
 * After a successful Start, Describe gives the lines that tell a client where to connect.
 */
#include "testing/operator/operator_set.h"

namespace testsupport::imitation {

using nlohmann::json;

namespace {

// A document may be given as a string, passed on unchanged even if it is not valid JSON, or as
// inline JSON, which is serialised.
std::string DocumentText(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::filesystem::path Resolve(const std::filesystem::path& base, const std::string& path) {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : base / p;
}

// A member of `object` of the wanted JSON type, or `fallback` when absent; throws json
// type errors for members of another type (caught by Start).
template <typename T>
T Get(const json& object, const char* key, T fallback) {
  if (!object.contains(key)) return fallback;
  return object.at(key).get<T>();
}

unsigned short PortOf(const json& service) {
  auto port = Get<int>(service, "port", 0);
  // Checked as an int before narrowing, since 65536 would otherwise turn into 0. Start catches the
  // exception and reports it as a bad configuration.
  if (port < 0 || port > 65535) throw std::invalid_argument("port out of range");
  return static_cast<unsigned short>(port);
}

}  // namespace

OperatorSet::~OperatorSet() { Stop(); }

// A pointer is null if its service was not configured or Start failed before reaching it. This can
// run more than once, as after Fail and again in the destructor.
void OperatorSet::Stop() {
  if (config_) config_->Stop();
  if (tracker_) tracker_->Stop();
  if (log_) log_->Stop();
  if (origin_) origin_->Stop();
}

// Returns false in every case, so that Start can report and leave in one statement.
bool OperatorSet::Fail(std::string& error, const std::string& why) {
  error = why;
  Stop();
  return false;
}

bool OperatorSet::Start(const json& config, const std::filesystem::path& base_dir, std::string& error) {
  // JSON members of the wrong type, a bad port and failing file system calls throw; the catch
  // below turns them into an error text.
  try {
    if (!config.is_object()) return Fail(error, "the configuration is not a JSON object");
    std::string address = Get<std::string>(config, "address", "127.0.0.1");
    // Checked before a directory is made or a service started.
    if (!IsLoopbackAddress(address)) return Fail(error, "address " + address + " is not in 127.0.0.0/8");

    TlsFiles tls;
    json tls_config = config.value("tls", json::object());
    // make_ca wins if a certificate and key are given as well.
    if (tls_config.contains("make_ca")) {
      auto dir = Resolve(base_dir, tls_config.at("make_ca").get<std::string>());
      std::filesystem::create_directories(dir);
      // Kept in a member because Describe later lists the path of the CA certificate.
      ca_ = TestCa::Create(dir, "Operator Imitation CA");
      if (!ca_) return Fail(error, "could not make the CA in " + dir.string() + " (see openssl.log there)");
      tls = {ca_->server().certificate, ca_->server().key};
    } else if (tls_config.contains("certificate") && tls_config.contains("key")) {
      tls = {Resolve(base_dir, tls_config.at("certificate").get<std::string>()),
             Resolve(base_dir, tls_config.at("key").get<std::string>())};
    } else {
      return Fail(error, "\"tls\" needs \"certificate\" and \"key\", or \"make_ca\"");
    }

    if (config.contains("config_service")) {
      const json& c = config.at("config_service");
      config_ = std::make_unique<ConfigService>();
      if (!config_->valid()) return Fail(error, "config_service: no RSA key");
      config_->SetPublicIp(Get<std::string>(c, "public_ip", ""));
      config_->SetServerTimeOffset(std::chrono::milliseconds(Get<int64_t>(c, "server_time_offset_ms", 0)));
      config_->SetWrongKey(Get<bool>(c, "wrong_key", false));
      if (c.contains("vesk_config")) config_->SetVeskConfig(DocumentText(c.at("vesk_config")));
      // Held in a named object because value returns a temporary and items keeps only a reference
      // to it; looping over the temporary directly would leave that reference dangling.
      const json services = c.value("service_configs", json::object());
      for (const auto& [service, document] : services.items()) {
        config_->SetServiceConfig(service, DocumentText(document));
      }
      const json channel_configs = c.value("channel_configs", json::object());
      for (const auto& [service, channels] : channel_configs.items()) {
        for (const auto& [channel, document] : channels.items()) {
          config_->SetChannelConfig(service, channel, DocumentText(document));
        }
      }
      // Started last, so that the first request already meets the full settings.
      if (!config_->Start(tls, address, PortOf(c))) return Fail(error, "config_service: could not listen");
    }
    if (config.contains("tracker")) {
      tracker_ = std::make_unique<Tracker>();
      if (!tracker_->Start(tls, address, PortOf(config.at("tracker")))) return Fail(error, "tracker: could not listen");
    }
    if (config.contains("log_service")) {
      log_ = std::make_unique<LogService>();
      if (!log_->Start(tls, address, PortOf(config.at("log_service")))) {
        return Fail(error, "log_service: could not listen");
      }
    }
    if (config.contains("media_origin")) {
      const json& m = config.at("media_origin");
      origin_ = std::make_unique<MediaOrigin>();
      if (m.contains("root")) origin_->SetRoot(Resolve(base_dir, m.at("root").get<std::string>()));
      const json lives = m.value("live", json::array());
      for (const auto& live : lives) {
        // Made for the first live entry and shared by later ones; without live streams no scratch
        // directory appears.
        if (!scratch_) scratch_ = std::make_unique<TempDir>("operator-live");
        auto mount = Get<std::string>(live, "mount", "/live/demo");
        // The media origin expects a slash right after the mount, so "/live/" would only answer to
        // "/live//index.m3u8".
        if (mount.empty() || mount[0] != '/' || mount.back() == '/') {
          return Fail(error, "media_origin: a live mount begins with \"/\" and does not end with one");
        }
        // The hash turns a mount with slashes into one flat directory name. Mounts need separate
        // directories because ffmpeg writes the same file names for each.
        auto dir = scratch_->path() / std::to_string(std::hash<std::string>()(mount));
        std::filesystem::create_directories(dir);
        // Waits for ffmpeg to end, so each live entry delays Start by the time its encoding takes.
        auto source = LiveHlsSource::Make(dir, Get<int>(live, "seconds", 4), Get<int>(live, "segment_seconds", 1));
        if (!source) return Fail(error, "media_origin: ffmpeg could not make the live segments");
        LiveStreamOptions options;
        options.window = Get<uint64_t>(live, "window", 4);
        options.advance_ms = Get<uint64_t>(live, "advance_ms", 1000);
        origin_->AddLiveStream(mount, std::move(*source), options);
      }
      if (m.contains("max_connections")) origin_->SetMaxConnections(Get<size_t>(m, "max_connections", 0));
      // keep_alive_requests has an effect only beside keep_alive_s.
      if (m.contains("keep_alive_s")) {
        origin_->SetKeepAlive(std::chrono::seconds(Get<int>(m, "keep_alive_s", 1)),
                              Get<size_t>(m, "keep_alive_requests", CPPHTTPLIB_KEEPALIVE_MAX_COUNT));
      }
      if (!origin_->Start(tls, address, PortOf(m))) return Fail(error, "media_origin: could not listen");
    }
  } catch (const std::exception& e) {
    return Fail(error, std::string("bad configuration: ") + e.what());
  }
  return true;
}

std::vector<std::string> OperatorSet::Describe() const {
  std::vector<std::string> lines;
  for (const HttpsImitation* service : std::initializer_list<const HttpsImitation*>{
           config_.get(), tracker_.get(), log_.get(), origin_.get()}) {
    // Passes over services that were not configured, whose pointers are null.
    if (service && service->running()) lines.push_back(std::string(service->name()) + "=" + service->base_url());
  }
  if (ca_) lines.push_back("ca=" + ca_->ca_certificate().string());
  return lines;
}

}  // namespace testsupport::imitation

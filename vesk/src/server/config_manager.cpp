/*
 * Fills the live settings in two passes: SetDefault writes a baseline from the deployment settings
 * and the machine's identity, then ApplyVeskConfig overwrites what a document names.
 * DocumentReader finds the nested objects, checks types and stores one field at a time;
 * ApplyService uses it for both media services. SetDefault has to run first, because absent
 * members keep its values and the cache keys are taken from its client and device ids. A document
 * is not applied as a unit: readers may see it half stored, and nothing is rolled back when it
 * stops early. The server time is kept apart, as a pair under its own lock.
 */
#include "server/config_manager.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/logger.h"
#include "util/client_id.h"
#include "util/hex.h"
#include "util/system_info.h"

namespace vesk {
namespace {

using json = nlohmann::json;

// Reads a document's members into live fields, following a path of objects.
class DocumentReader {
 public:
  // Keeps a reference only: the document must outlive the reader and the pointers that Find
  // returns.
  explicit DocumentReader(const json& root) : root_(root) {}

  // The object at `path` (each an object member of the one before), or null.
  const json* Find(std::initializer_list<const char*> path) const {
    const json* at = &root_;
    for (const char* key : path) {
      // A scalar or array on the way ends the search with null, just as a missing key does. The
      // last value itself is not checked here; Member does that.
      if (!at->is_object()) return nullptr;
      auto it = at->find(key);
      if (it == at->end()) return nullptr;
      at = &*it;
    }
    return at;
  }

  // `kind`: the widest value a member may give. Booleans only where `booleans`.
  static std::optional<uint64_t> Number(const json& value, bool booleans) {
    if (value.is_boolean()) {
      if (!booleans) return std::nullopt;
      return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // A negative number wraps around: -1 becomes 2^64 - 1, which U32 then stores as 4294967295.
    if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
    if (value.is_number_float()) {
      const double d = std::trunc(value.get<double>());
      // Outside these bounds the conversion has no defined value.
      if (!(d > -9.2e18 && d < 1.8e19)) return std::nullopt;
      // Converting a negative double straight to an unsigned type is undefined, so it goes through
      // int64_t: -2.7 is truncated to -2 and wraps to 2^64 - 2.
      return d < 0 ? static_cast<uint64_t>(static_cast<int64_t>(d)) : static_cast<uint64_t>(d);
    }
    return std::nullopt;
  }

  // Each setter answers whether the member was present and stored.
  bool U32(const json* object, const char* key, LiveU32& field, const char* where) {
    const json* value = Member(object, key);
    if (!value) return false;
    auto number = Number(*value, true);
    if (!number) return Skip(where, key);
    // The conversion keeps the low 32 bits: 4294967297 is stored as 1.
    field.store(static_cast<uint32_t>(*number));
    return true;
  }
  bool U8(const json* object, const char* key, LiveU8& field, const char* where) {
    const json* value = Member(object, key);
    if (!value) return false;
    auto number = Number(*value, false);
    if (!number) return Skip(where, key);
    // Keeps the low 8 bits: 257 is stored as 1.
    field.store(static_cast<uint8_t>(*number));
    return true;
  }
  bool U64(const json* object, const char* key, LiveU64& field, const char* where) {
    const json* value = Member(object, key);
    if (!value) return false;
    auto number = Number(*value, false);
    if (!number) return Skip(where, key);
    field.store(*number);
    return true;
  }
  bool Text(const json* object, const char* key, LiveText& field, const char* where) {
    const json* value = Member(object, key);
    if (!value) return false;
    if (!value->is_string()) return Skip(where, key);
    field.Set(value->get<std::string>());
    return true;
  }

 private:
  // Accepts null, so the result of Find can go straight into a setter; a missing section then
  // leaves its fields as they are, without a warning.
  static const json* Member(const json* object, const char* key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
  }
  // Returns false so that a setter can log and report "not stored" in one return.
  static bool Skip(const char* where, const char* key) {
    VLOG_WARN_T("config_server") << "Config member of an unreadable type skipped: " << where << "." << key;
    return false;
  }

  const json& root_;
};

// One service: its top-level section, then its "services" section and key type; false
// when its key type stops it.
bool ApplyService(DocumentReader& reader, const char* name, ServiceConfig& service, const ConfigManager& holder) {
  // Null when the document has no such section; the setters below then do nothing.
  const json* own = reader.Find({name});
  reader.Text(own, "address", service.address, name);
  reader.U32(reader.Find({name, "meta"}), "request_timeout", service.meta_request_timeout, name);
  const json* segment = reader.Find({name, "segment"});
  reader.U32(segment, "request_timeout", service.segment_request_timeout, name);
  reader.Text(segment, "encryption_key", service.segment_encryption_key, name);
  const json* cache = reader.Find({name, "cache"});
  reader.Text(cache, "naming_encryption_key", service.cache_naming_encryption_key, name);
  reader.U32(cache, "occupied_rate", service.cache_occupied_rate, name);
  reader.U32(cache, "registration_unit", service.cache_registration_unit, name);

  // A named string, because the setters below borrow its c_str(). It makes warnings read
  // "services.yarro.header_type", while members of the top-level section are logged as
  // "yarro.address".
  const std::string where = std::string("services.") + name;
  reader.U8(reader.Find({"services", name, "segment"}), "encryption_algorithm",
            service.segment_encryption_algorithm, where.c_str());
  const json* services_cache = reader.Find({"services", name, "cache"});
  reader.U8(services_cache, "naming_encryption_algorithm", service.cache_naming_encryption_algorithm, where.c_str());
  reader.U8(services_cache, "header_type", service.cache_header_type, where.c_str());
  // The cache key is chosen anew only when this document carries a readable key type; otherwise
  // the current key stays.
  if (reader.U8(services_cache, "encryption_key_type", service.cache_encryption_key_type, where.c_str())) {
    // Reads back the stored 8-bit value, so the choice agrees with what readers of the field see.
    switch (service.cache_encryption_key_type.load()) {
      case 0:
      case 2:
        break;
      case 1:
        // The id comes from the holder, as SetDefault stored it, not from the document.
        service.cache_encryption_key.Set(holder.client_id.Get());
        break;
      case 4:
        service.cache_encryption_key.Set(holder.device_id.Get());
        break;
      default:
        // What was stored so far stays, the new key type included. The three members below are not
        // applied, and when this is "yarro", "fennlive" is not touched at all.
        return false;
    }
  }
  reader.U8(services_cache, "encryption_algorithm", service.cache_encryption_algorithm, where.c_str());
  reader.U64(services_cache, "min_size_threshold", service.cache_min_size_threshold, where.c_str());
  reader.U64(services_cache, "max_size_threshold", service.cache_max_size_threshold, where.c_str());
  return true;
}

}  // namespace

HostIdentity HostIdentity::Current() {
  HostIdentity identity;
  identity.client_id = GetClientId();
  identity.device_id = GetDeviceId();
  const FileVersion version = GetFileVersion(kEngineLibraryFileName);
  // SetDefault takes a packed version of 0 as one that could not be loaded.
  identity.library_version = version.packed;
  identity.library_version_text = version.text;
  identity.app_data = GetAppDataPath();
  return identity;
}

void ConfigManager::SetDefault(DeployPhase phase, std::string_view text) {
  (void)phase;
  (void)text;
  SetDefault(*GetDeploymentSettings(), HostIdentity::Current());
}

void ConfigManager::SetDefault(const DeploymentSettings& settings, const HostIdentity& identity) {
  version.store(0);
  client_id.Set(identity.client_id);
  // Derived from the same identity as the client id above; whoever changes one must change the
  // other, or the two no longer match.
  client_id_digest.Set(HexDigest("md5", reinterpret_cast<const uint8_t*>(identity.client_id.data()),
                                 identity.client_id.size()));
  device_id.Set(identity.device_id);
  library_version.store(identity.library_version);
  library_version_text.Set(identity.library_version_text);
  // Only reported: the defaults are still filled in, with version 0.
  if (identity.library_version == 0) VLOG_ERROR_T("version") << "Fail to load library version";

  // One minute.
  channel_manager.monitoring_interval.store(60000);

  tracker.address.Set(settings.tracker_address);
  tracker.request_timeout.store(2000);
  // The client id and library version are copied into the tracker and log server records because a
  // component reads only its own record. The client_ip of both is not set here; it arrives with
  // the public key answer.
  tracker.client_id.Set(identity.client_id);
  tracker.library_version.Set(identity.library_version_text);

  log_server.address.Set(settings.log_server_address);
  log_server.request_timeout.store(3000);
  log_server.logging_interval.store(60000);
  log_server.client_id.Set(identity.client_id);
  log_server.library_version.Set(identity.library_version_text);
  log_server.report_flag.store(1);

  config_server.address.Set(settings.config_server_address);
  config_server.request_timeout.store(2000);
  // Five minutes between updates, unless a document sets another interval.
  config_server.update_interval.store(300000);

  key_store.size.store(10);

  yarro.address.Set(settings.yarro_address);
  yarro.meta_request_timeout.store(2000);
  yarro.segment_request_timeout.store(3000);
  yarro.segment_encryption_key.Set(settings.segment_encryption_key);
  yarro.segment_encryption_algorithm.store(2);
  yarro.cache_folder.Set((identity.app_data / "cache" / "yarro").string());
  yarro.cache_naming_encryption_key.Set(settings.cache_naming_encryption_key);
  yarro.cache_naming_encryption_algorithm.store(1);
  yarro.cache_header_type.store(0);
  // Type 1 means the client id, so the key below has to be that id. ApplyService makes the same
  // pairing; change both together.
  yarro.cache_encryption_key_type.store(1);
  yarro.cache_encryption_key.Set(identity.client_id);
  yarro.cache_encryption_algorithm.store(2);
  yarro.cache_occupied_rate.store(15);
  // 1 GiB (2^30 bytes); the upper threshold below is 4.5 GiB.
  yarro.cache_min_size_threshold.store(1073741824ull);
  yarro.cache_max_size_threshold.store(4831838208ull);
  yarro.cache_registration_unit.store(30);

  // Gets fewer defaults than "yarro": the naming algorithm, header type and cache key type are
  // left as they are, which is 0 until a document names them. The segment timeout is also shorter,
  // 2000 ms against 3000.
  fennlive.address.Set(settings.fennlive_address);
  fennlive.meta_request_timeout.store(2000);
  fennlive.segment_request_timeout.store(2000);
  fennlive.segment_encryption_key.Set(settings.segment_encryption_key);
  fennlive.segment_encryption_algorithm.store(2);
  fennlive.cache_encryption_algorithm.store(2);
  fennlive.cache_occupied_rate.store(15);
  fennlive.cache_min_size_threshold.store(1073741824ull);
  fennlive.cache_max_size_threshold.store(4831838208ull);
  fennlive.cache_registration_unit.store(30);
}

bool ConfigManager::ApplyVeskConfig(const nlohmann::json& document) {
  if (!document.is_object()) {
    VLOG_WARN_T("config_server") << "Config document is not an object";
    // Nothing was stored, yet this is true: false is kept for a key type that stopped the
    // application.
    return true;
  }
  DocumentReader reader(document);
  // Stored first, so a document that stops at a key type further down has already changed the
  // version.
  reader.U32(&document, "version", version, "document");

  const json* tracker_doc = reader.Find({"tracker"});
  reader.Text(tracker_doc, "address", tracker.address, "tracker");
  reader.U32(tracker_doc, "request_timeout", tracker.request_timeout, "tracker");

  const json* log_doc = reader.Find({"log_server"});
  reader.Text(log_doc, "address", log_server.address, "log_server");
  reader.U32(log_doc, "request_timeout", log_server.request_timeout, "log_server");
  reader.U32(log_doc, "logging_interval", log_server.logging_interval, "log_server");
  reader.U8(log_doc, "report_flag", log_server.report_flag, "log_server");

  const json* config_doc = reader.Find({"config_server"});
  reader.Text(config_doc, "address", config_server.address, "config_server");
  reader.U32(config_doc, "request_timeout", config_server.request_timeout, "config_server");
  reader.U32(config_doc, "update_interval", config_server.update_interval, "config_server");

  reader.U32(reader.Find({"key_store"}), "size", key_store.size, "key_store");
  reader.U32(reader.Find({"channel_manager"}), "monitoring_interval", channel_manager.monitoring_interval,
             "channel_manager");

  // The order matters: a key type that stops "yarro" also keeps "fennlive" from being applied.
  if (!ApplyService(reader, "yarro", yarro, *this)) return false;
  return ApplyService(reader, "fennlive", fennlive, *this);
}

void ConfigManager::SetServerTime(int64_t base_us, int64_t steady_ns) {
  // Both values change under one lock. A base from one synchronisation read with the steady time
  // of another would shift the clock by the time between them.
  std::lock_guard guard(clock_lock_);
  server_time_base_us_ = base_us;
  server_time_steady_ns_ = steady_ns;
}

std::pair<int64_t, int64_t> ConfigManager::ServerTime() const {
  // Copies the pair under the lock, so callers compute with values that belong together.
  std::lock_guard guard(clock_lock_);
  return {server_time_base_us_, server_time_steady_ns_};
}

}  // namespace vesk

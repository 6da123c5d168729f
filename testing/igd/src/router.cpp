/*
 * Keeps an imitated router's port mappings and answers control calls against them. Handle takes
 * the lock, lets HandleLocked choose the answer and change the mappings, records the action with
 * its error code, and calls the observer after letting go of the lock. Tests shape the outcome
 * beforehand through presets and refused ports, and read back copies afterwards. Every public
 * method except the constructor locks the one mutex, which is not recursive, so the private
 * methods rely on their caller holding it.
 */
#include "testing/igd/router.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace testsupport::igd {

namespace {

// UPnP IGD error codes used here.
constexpr int kInvalidAction = 401;
constexpr int kInvalidArgs = 402;
constexpr int kArrayIndexInvalid = 713;
constexpr int kNoSuchEntry = 714;
constexpr int kWildCardNotPermittedInExtPort = 716;
constexpr int kConflictInMappingEntry = 718;

const char* ErrorDescription(int code) {
  switch (code) {
    case kInvalidAction: return "Invalid Action";
    case kInvalidArgs: return "Invalid Args";
    case kArrayIndexInvalid: return "SpecifiedArrayIndexInvalid";
    case kNoSuchEntry: return "NoSuchEntryInArray";
    case kWildCardNotPermittedInExtPort: return "WildCardNotPermittedInExtPort";
    case kConflictInMappingEntry: return "ConflictInMappingEntry";
    default: return "Action Failed";
  }
}

// Nothing is returned for an absent argument, empty text, a sign, blanks, trailing characters or a
// value above max; callers turn all of these into Invalid Args. With a max of 0xFFFF, "65535"
// passes and "65536" does not.
std::optional<uint32_t> Number(const std::map<std::string, std::string>& args, const char* name, uint32_t max) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  const std::string& text = it->second;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Without the test on end, "80abc" would be read as 80.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Keeps an absent argument apart from an empty one, which AddPortMapping needs for its required
// arguments.
std::optional<std::string> Text(const std::map<std::string, std::string>& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return std::nullopt;
  return it->second;
}

// The result is in upper case, so "tcp" from a client finds mappings stored as "TCP". Anything but
// TCP and UDP counts as missing.
std::optional<std::string> Protocol(const std::map<std::string, std::string>& args) {
  std::optional<std::string> p = Text(args, "NewProtocol");
  if (!p) return std::nullopt;
  std::string upper = *p;
  // toupper is undefined for negative values, which a plain char above 127 can have.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != "TCP" && upper != "UDP") return std::nullopt;
  return upper;
}

// The fields both lookup actions return. A client asking for a specific entry has already named
// its port and protocol, so the lookup by index adds those itself.
std::map<std::string, std::string> Describe(const Mapping& m) {
  return {{"NewInternalPort", std::to_string(m.internal_port)},
          {"NewInternalClient", m.internal_client},
          {"NewEnabled", m.enabled ? "1" : "0"},
          {"NewPortMappingDescription", m.description},
          {"NewLeaseDuration", std::to_string(m.lease_seconds)}};
}

}  // namespace

Router::Router(WanStatus status) : status_(std::move(status)) {}

// Goes straight into the list, without the refusal and duplicate tests of AddPortMapping. The
// protocol should be in upper case, or requests from clients will not match it.
void Router::Preset(const Mapping& mapping) {
  std::lock_guard<std::mutex> lock(mutex_);
  mappings_.push_back(mapping);
}

// Affects later AddPortMapping calls; a mapping already held on this port stays.
void Router::RefusePort(uint16_t external_port) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_.insert(external_port);
}

// Replaces any earlier set. An empty set refuses every port, unlike having no set at all.
void Router::AcceptOnly(std::set<uint16_t> external_ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  accept_only_ = std::move(external_ports);
}

std::vector<Mapping> Router::Mappings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mappings_;
}

// The protocol is compared exactly, so "tcp" does not find a mapping stored as "TCP".
std::optional<Mapping> Router::Find(uint16_t external_port, const std::string& protocol) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Mapping& m : mappings_) {
    if (m.external_port == external_port && m.protocol == protocol) return m;
  }
  return std::nullopt;
}

std::vector<ReceivedAction> Router::Actions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return actions_;
}

size_t Router::CountActions(const std::string& action) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count_if(actions_.begin(), actions_.end(),
                                            [&](const ReceivedAction& a) { return a.action == action; }));
}

void Router::SetObserver(std::function<void(const ReceivedAction&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// Needs mutex_ held. A port on the refused list stays refused even when accept_only_ contains it.
bool Router::Refuses(uint16_t external_port) const {
  if (refused_.count(external_port) != 0) return true;
  return accept_only_ && accept_only_->count(external_port) == 0;
}

SoapAnswer Router::Handle(const SoapCall& call) {
  std::function<void(const ReceivedAction&)> observer;
  ReceivedAction record{call.action, call.args, 0};
  SoapAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Answering and recording share one locked section, so the recorded actions stand in the order
    // in which they changed the mappings.
    answer = HandleLocked(call, record.error_code);
    actions_.push_back(record);
    // A copy is taken so that the call can be made without the lock. An observer may then use the
    // router's own methods without deadlock, and SetObserver may replace it meanwhile.
    observer = observer_;
  }
  if (observer) observer(record);
  return answer;
}

// Needs mutex_ held. error_code is written by fail alone, so a successful action keeps the 0 it
// came in with.
SoapAnswer Router::HandleLocked(const SoapCall& call, int& error_code) {
  auto fail = [&](int code) {
    error_code = code;
    return SoapAnswer{500, SoapFault(code, ErrorDescription(code))};
  };
  auto ok = [&](const std::map<std::string, std::string>& out) {
    return SoapAnswer{200, SoapResponse(call.service, call.action, out)};
  };
  const auto& args = call.args;

  if (call.service == kWanCommonInterfaceConfig) {
    if (call.action == "GetCommonLinkProperties") {
      return ok({{"NewWANAccessType", "Ethernet"},
                 {"NewLayer1UpstreamMaxBitRate", std::to_string(status_.upstream_bps)},
                 {"NewLayer1DownstreamMaxBitRate", std::to_string(status_.downstream_bps)},
                 {"NewPhysicalLinkStatus", "Up"}});
    }
    return fail(kInvalidAction);
  }
  // The service is tested before the action, so a known action sent to the wrong service is an
  // invalid action too.
  if (call.service != kWanIpConnection) return fail(kInvalidAction);

  if (call.action == "GetExternalIPAddress") return ok({{"NewExternalIPAddress", status_.external_ip}});
  if (call.action == "GetStatusInfo") {
    return ok({{"NewConnectionStatus", status_.connection_status},
               {"NewLastConnectionError", "ERROR_NONE"},
               {"NewUptime", std::to_string(status_.uptime_seconds)}});
  }
  if (call.action == "GetConnectionTypeInfo") {
    return ok({{"NewConnectionType", status_.connection_type}, {"NewPossibleConnectionTypes", "IP_Routed"}});
  }
  if (call.action == "GetGenericPortMappingEntry") {
    std::optional<uint32_t> index = Number(args, "NewPortMappingIndex", 0xFFFF);
    if (!index) return fail(kInvalidArgs);
    // Clients list the mappings by asking for index 0, 1, 2 and so on until this error. With two
    // mappings, index 2 ends the list.
    if (*index >= mappings_.size()) return fail(kArrayIndexInvalid);
    const Mapping& m = mappings_[*index];
    std::map<std::string, std::string> out = Describe(m);
    out["NewRemoteHost"] = m.remote_host;
    out["NewExternalPort"] = std::to_string(m.external_port);
    out["NewProtocol"] = m.protocol;
    return ok(out);
  }
  // Looking up and deleting need the same arguments and fail in the same ways, so they share the
  // search. A remote host in the request is not looked at.
  if (call.action == "GetSpecificPortMappingEntry" || call.action == "DeletePortMapping") {
    std::optional<uint32_t> port = Number(args, "NewExternalPort", 0xFFFF);
    std::optional<std::string> protocol = Protocol(args);
    if (!port || !protocol) return fail(kInvalidArgs);
    auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
      return m.external_port == *port && m.protocol == *protocol;
    });
    if (it == mappings_.end()) return fail(kNoSuchEntry);
    if (call.action == "DeletePortMapping") {
      // The later mappings move up by one, so a client that deletes while listing by index has to
      // allow for the shift.
      mappings_.erase(it);
      return ok({});
    }
    return ok(Describe(*it));
  }
  if (call.action == "AddPortMapping") {
    std::optional<uint32_t> external_port = Number(args, "NewExternalPort", 0xFFFF);
    std::optional<uint32_t> internal_port = Number(args, "NewInternalPort", 0xFFFF);
    // The longest lease accepted is 604800 seconds, or 7 days; 0 is accepted as well.
    std::optional<uint32_t> lease = Number(args, "NewLeaseDuration", 604800);
    std::optional<std::string> protocol = Protocol(args);
    std::optional<std::string> client = Text(args, "NewInternalClient");
    std::optional<std::string> enabled = Text(args, "NewEnabled");
    // An external port of 0 is let through here because it has an error code of its own below,
    // while an internal port of 0 is simply invalid.
    if (!external_port || !internal_port || *internal_port == 0 || !lease || !protocol || !client ||
        client->empty() || !enabled) {
      return fail(kInvalidArgs);
    }
    if (*external_port == 0) return fail(kWildCardNotPermittedInExtPort);
    // Number has already limited the value to 0xFFFF, so the cast loses nothing.
    if (Refuses(static_cast<uint16_t>(*external_port))) return fail(kConflictInMappingEntry);
    Mapping mapping;
    mapping.remote_host = Text(args, "NewRemoteHost").value_or("");
    mapping.external_port = static_cast<uint16_t>(*external_port);
    mapping.protocol = *protocol;
    mapping.internal_port = static_cast<uint16_t>(*internal_port);
    mapping.internal_client = *client;
    mapping.enabled = *enabled == "1";
    mapping.description = Text(args, "NewPortMappingDescription").value_or("");
    mapping.lease_seconds = *lease;
    // External port and protocol together identify a mapping, so TCP and UDP can hold the same
    // port for different clients. A renewal overwrites the entry where it stands and keeps its
    // index; a new mapping goes to the end.
    auto it = std::find_if(mappings_.begin(), mappings_.end(), [&](const Mapping& m) {
      return m.external_port == mapping.external_port && m.protocol == mapping.protocol;
    });
    if (it != mappings_.end()) {
      // A router lets the client that holds a mapping renew it, and nobody else take it.
      if (it->internal_client != mapping.internal_client) return fail(kConflictInMappingEntry);
      *it = mapping;
    } else {
      mappings_.push_back(mapping);
    }
    return ok({});
  }
  // Handle records unknown actions as well, with this error, so a test can see that a client tried
  // one.
  return fail(kInvalidAction);
}

}  // namespace testsupport::igd

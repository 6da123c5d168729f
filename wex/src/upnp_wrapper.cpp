/*
 * Finds the local internet gateway through miniupnpc, maps a group of four TCP ports on it and
 * tells the socket code which of them were confirmed. DoCheck runs the whole sequence: it frees
 * the old state, finds the gateway, lists its mappings, picks a port group, maps it, and lists
 * again to see what took hold. The recursive calls_ mutex serialises the gateway work, while lock_
 * guards own_ports_ so that it can be read during a long check. Where both are needed, calls_ is
 * taken first. One shared instance exists behind g_instance_mutex.
 */
#include "wex/upnp_wrapper.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "wex/file_log.h"
#include "wex/locks.h"
#include "wex/socket.h"

namespace {

// Sent to the router as the description of each mapping added here.
constexpr const char* kDescription = "PeloQVL";
constexpr uint16_t kEngineLibraryBase = 11000;
// A router that never answers "no such index" must not keep the check going for ever.
constexpr int kMaxListedMappings = 65536;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* OkOrNull(const char* p) { return p != nullptr ? "OK" : "null"; }

// miniupnpc writes fixed-size answers with strncpy; these buffers are larger than any
// size it uses.
struct Text {
  // Zeroed, so a query that fails without writing leaves an empty string for the log.
  char s[256] = {};
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Options

CUPnPOptions CUPnPOptions::EngineLibrary(uint16_t base_offset) {
  CUPnPOptions options;
  // An offset of 100 gives base port 11100.
  options.base_port = static_cast<uint16_t>(kEngineLibraryBase + base_offset);
  options.discovery_delay_ms = 1000;
  options.discovery_ttl = 2;
  options.log_named_objects = false;
  return options;
}

// The first value can only turn UPnP off; other words, "on" included, leave the option as it was.
// An empty URL counts as not set, so the search for a gateway stays in use.
CUPnPOptions CUPnPOptions::WithEnvironment(CUPnPOptions options, const char* upnp, const char* url) {
  if (upnp != nullptr) {
    std::string_view v(upnp);
    if (EqualsNoCase(v, "off") || EqualsNoCase(v, "0") || EqualsNoCase(v, "no") || EqualsNoCase(v, "false")) {
      options.enabled = false;
    }
  }
  if (url != nullptr && url[0] != '\0') options.description_url = url;
  return options;
}

// ---------------------------------------------------------------------------------------
// Decisions

namespace wex::upnp {

// Accepts TCP or UDP in either case, alone or followed by a space and more text: "tcp" and "UDP x"
// pass, "TCPX" does not.
bool IsValidProtocol(const char* protocol) {
  if (protocol == nullptr) return false;
  std::string_view p(protocol);
  if (p.size() < 3) return false;
  if (!EqualsNoCase(p.substr(0, 3), "TCP") && !EqualsNoCase(p.substr(0, 3), "UDP")) return false;
  return p.size() == 3 || p[3] == ' ';
}

// Reads a router's port text leniently: leading space and a sign are allowed, reading stops at the
// first other character, and text without digits gives 0. " 11000x" gives 11000.
long PortNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Digits after the ninth are dropped, so the value stays below 1000000000 and cannot overflow
    // even a 32-bit long.
    if (value < 100000000L) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Picks from the group of four starting at first the ports that the router lists for this LAN
// address. A port listed twice, say for TCP and UDP, is returned twice.
std::vector<uint16_t> ConfirmedPorts(uint16_t first, const std::vector<PortMappingEntry>& mappings,
                                     const std::string& lan_address) {
  std::vector<uint16_t> ports;
  // The wider counter can pass 65535 without wrapping: a first of 65534 tests 65534 and 65535 and
  // then ends.
  for (unsigned port = first; port < static_cast<unsigned>(first) + 4 && port <= 0xFFFF; ++port) {
    for (const PortMappingEntry& m : mappings) {
      if (PortNumber(m.external_port) == static_cast<long>(port) && m.internal_client == lan_address) {
        ports.push_back(static_cast<uint16_t>(port));
      }
    }
  }
  return ports;
}

// The lowest external port mapped to this address by whichever program asked for it, or 65535 if
// there is none.
long DeviceMinimumPort(const std::vector<PortMappingEntry>& mappings, const std::string& lan_address) {
  long minimum = 65535;
  for (const PortMappingEntry& m : mappings) {
    if (m.internal_client == lan_address) minimum = std::min(minimum, PortNumber(m.external_port));
  }
  return minimum;
}

// Without force, mappings go only when the lowest port of the whole device is not this process's
// own. With 11000 for the device and 11004 for the process they are removed; with 11000 for both
// they stay.
bool ShouldRemoveMappings(bool force, long device_minimum, long process_minimum) {
  return force || device_minimum != process_minimum;
}

}  // namespace wex::upnp

// ---------------------------------------------------------------------------------------
// The process's instance, and what the port search asks of it

namespace {

// Guards the pointer below. DeleteInstance takes the pointer away under it, so a query in progress
// finishes before the object is destroyed.
std::mutex g_instance_mutex;
CUPnPWrapper* g_instance = nullptr;

// Handed to CWexSocket as a callback. Without an instance or confirmed ports, the span's port
// fields keep their defaults.
CWexMappedPortSpan QueryMappedPorts() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  CWexMappedPortSpan span;
  if (g_instance == nullptr) return span;
  span.gateway_found = g_instance->igd_found();
  std::vector<uint16_t> ports;
  g_instance->GetMappedPorts(ports);
  if (!ports.empty()) {
    span.any_mapped = true;
    span.lowest = *std::min_element(ports.begin(), ports.end());
    span.highest = *std::max_element(ports.begin(), ports.end());
  }
  return span;
}

}  // namespace

CUPnPWrapper* CUPnPWrapper::GetInstance() { return GetInstance(CUPnPOptions::OldEngine()); }

// The options count only on the call that creates the instance; later calls get the existing one
// whatever they pass.
CUPnPWrapper* CUPnPWrapper::GetInstance(const CUPnPOptions& options) {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  if (g_instance == nullptr) {
    g_instance = new CUPnPWrapper(options);
    CWexSocket::SetMappedPortQuery(&QueryMappedPorts);
  }
  return g_instance;
}

CUPnPWrapper* CUPnPWrapper::ExistingInstance() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  return g_instance;
}

// Pointers from GetInstance are invalid afterwards. The destructor's FreeUPnP sends no delete
// commands to the router, so mappings that should go need ReleaseAvailPortList first.
void CUPnPWrapper::DeleteInstance() {
  // The callback is withdrawn before the instance goes, so the port search is not left with a
  // query for an object being torn down.
  CWexSocket::SetMappedPortQuery(nullptr);
  CUPnPWrapper* instance = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    instance = g_instance;
    g_instance = nullptr;
  }
  // Deleted outside the mutex, so its cleanup does not block other users of the instance pointer.
  delete instance;
}

// ---------------------------------------------------------------------------------------
// The wrapper

CUPnPWrapper::CUPnPWrapper(const CUPnPOptions& options)
    : options_(CUPnPOptions::WithEnvironment(options, std::getenv("WEX_UPNP"), std::getenv("WEX_UPNP_URL"))),
      port_map_(std::make_unique<CLocalPortMap>(options_.base_port, options_.log_named_objects)),
      urls_(std::make_unique<UPNPUrls>()),
      data_(std::make_unique<IGDdatas>()),
      lock_(new CWexMutex()) {
  Reset();
}

CUPnPWrapper::~CUPnPWrapper() {
  // FreeUPnP ends in Reset, which takes lock_, so lock_ must still exist here.
  FreeUPnP();
  delete lock_;
  // port_map_ goes last: it releases this process's table entry.
}

// Forgets the gateway without freeing anything. Strings held by urls_ must be freed before this,
// as FreeUPnP does, or the memset loses their pointers. The device list is left alone.
void CUPnPWrapper::Reset() {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  igd_found_ = false;
  lan_address_.clear();
  mappings_.clear();
  // GetMappedPorts reads own_ports_ under lock_ alone, so holding calls_ is not enough to change
  // it.
  lock_->Lock();
  own_ports_.clear();
  lock_->Unlock();
  std::memset(urls_.get(), 0, sizeof(UPNPUrls));
  std::memset(data_.get(), 0, sizeof(IGDdatas));
}

void CUPnPWrapper::FreeUPnP() {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  FreeUPNPUrls(urls_.get());
  if (devices_ != nullptr) {
    freeUPNPDevlist(devices_);
    devices_ = nullptr;
  }
  Reset();
}

// Returns a copy, which stays valid when a later check replaces the address.
std::string CUPnPWrapper::lan_address() {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  return lan_address_;
}

std::vector<PortMappingEntry> CUPnPWrapper::mappings() {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  return mappings_;
}

// Searches the network, or fetches the configured description URL, and answers 0 with the URLs,
// service data and LAN address filled in, or -1. igd_found_ is cleared first and set only at the
// end, so after a failure the commands refuse to run.
int CUPnPWrapper::FindIGD() {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  igd_found_ = false;
  if (!options_.enabled) {
    WEX_LOG_INFO("UPnP is turned off");
    return -1;
  }
  // A second search lets go of what the first one found.
  FreeUPNPUrls(urls_.get());
  std::memset(urls_.get(), 0, sizeof(UPNPUrls));
  std::memset(data_.get(), 0, sizeof(IGDdatas));
  if (devices_ != nullptr) {
    freeUPNPDevlist(devices_);
    devices_ = nullptr;
  }
  char lan[64] = {};
  int answer = 0;
  if (options_.description_url.empty()) {
    int error = 0;
    devices_ = upnpDiscover(options_.discovery_delay_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0,
                            options_.discovery_ttl, &error);
    if (devices_ == nullptr) {
      WEX_LOG_ERROR("error:no available IGD");
      return -1;
    }
    for (UPNPDev* d = devices_; d != nullptr; d = d->pNext) {
      WEX_LOG_INFO("UPNP devices found:desc=%s,st=%s", d->descURL, d->st);
    }
#if MINIUPNPC_API_VERSION >= 18
    // From this API version on the call also offers the WAN address; null and 0 decline it.
    answer = UPNP_GetValidIGD(devices_, urls_.get(), data_.get(), lan, sizeof lan, nullptr, 0);
#else
    answer = UPNP_GetValidIGD(devices_, urls_.get(), data_.get(), lan, sizeof lan);
#endif
  } else {
    // The gateway is known: no search, its description is fetched directly.
    answer = UPNP_GetIGDFromUrl(options_.description_url.c_str(), urls_.get(), data_.get(), lan, sizeof lan);
    if (answer < 1) {
      WEX_LOG_ERROR("error:no available IGD");
      return -1;
    }
    WEX_LOG_INFO("UPNP devices found:desc=%s,st=%s", options_.description_url.c_str(), data_->first.servicetype);
    // A description without a WAN connection service is no gateway; without this check
    // its commands would go to whatever URL the empty control path resolves to.
    if (data_->first.servicetype[0] == '\0' || urls_->controlURL == nullptr) answer = 0;
  }
  // Codes above 1, which the library uses for devices found in a lesser state, are accepted as
  // well as 1.
  if (answer < 1) return -1;
  lan_address_ = lan;
  igd_found_ = true;
  WEX_LOG_INFO("valid IGD(%s):%s", urls_->controlURL, lan);
  return 0;
}

// Each command runs this check before using controlURL. The caller must hold calls_ from here
// until its last use of the URL, since FreeUPnP and FindIGD free that string.
bool CUPnPWrapper::HaveControlUrl(const char* operation) {
  if (igd_found_ && urls_->controlURL != nullptr) return true;
  WEX_LOG_ERROR("error:no valid IGD(%s)", operation);
  return false;
}

// Only logs. A query that fails does not stop the ones after it.
void CUPnPWrapper::DisplayInfos() {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  if (!HaveControlUrl("DisplayInfos")) return;
  const char* control = urls_->controlURL;
  const char* service = data_->first.servicetype;

  Text type;
  if (UPNP_GetConnectionTypeInfo(control, service, type.s) != UPNPCOMMAND_SUCCESS) {
    WEX_LOG_ERROR("error:GetConnectionTypeInfo failed");
  } else {
    WEX_LOG_INFO("connection type:%s", type.s);
  }

  Text status, last_error;
  unsigned int uptime = 0;
  UPNP_GetStatusInfo(control, service, status.s, &uptime, last_error.s);
  WEX_LOG_INFO("status:%s,uptime:%u", status.s, uptime);

  unsigned int down = 0, up = 0;
  // The bit rates come from a separate service that a gateway need not offer; without it zeros are
  // logged.
  if (urls_->controlURL_CIF != nullptr) {
    UPNP_GetLinkLayerMaxBitRates(urls_->controlURL_CIF, data_->CIF.servicetype, &down, &up);
  }
  WEX_LOG_INFO("max_bitrate_down:%u[bps],max_bitrate_up:%u[bps]", down, up);

  Text external;
  if (UPNP_GetExternalIPAddress(control, service, external.s) != UPNPCOMMAND_SUCCESS) {
    WEX_LOG_ERROR("error:GetExternalIPAddress failed");
  } else {
    WEX_LOG_INFO("extIP:%s", external.s);
  }
}

// Appends to out without clearing it, so DoCheck empties its list before each call.
void CUPnPWrapper::ListRedirections(std::vector<PortMappingEntry>& out) {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  if (!HaveControlUrl("ListRedirections")) return;
  const char* control = urls_->controlURL;
  const char* service = data_->first.servicetype;
  // The protocol gives no count here, so indexes are tried from 0 until one is refused. A failure
  // of another kind ends the list the same way, and the entries read so far are kept.
  for (int i = 0; i < kMaxListedMappings; ++i) {
    char index[16];
    std::snprintf(index, sizeof index, "%d", i);
    Text ext_port, int_client, int_port, protocol, desc, enabled, remote_host, duration;
    if (UPNP_GetGenericPortMappingEntry(control, service, index, ext_port.s, int_client.s, int_port.s, protocol.s,
                                        desc.s, enabled.s, remote_host.s, duration.s) != UPNPCOMMAND_SUCCESS) {
      return;
    }
    Text external;
    UPNP_GetExternalIPAddress(control, service, external.s);
    WEX_LOG_INFO("mapping info:%s:%s===>%s:%s(%s)(%s),duration=%s,rHost=%s", external.s, ext_port.s, int_client.s,
                 int_port.s, protocol.s, desc.s, duration.s, remote_host.s);
    out.push_back(PortMappingEntry{external.s, ext_port.s, int_port.s, protocol.s, int_client.s, enabled.s, desc.s});
  }
  WEX_LOG_ERROR("error:too many port mappings(%d)", kMaxListedMappings);
}

// Answers 0 once the router accepts the mapping. The external address is fetched just for the log,
// and reading the mapping back only logs its result, so neither changes the answer.
int CUPnPWrapper::SetRedirectAndTest(const char* internal_client, const char* internal_port,
                                     const char* external_port, const char* protocol) {
  if (internal_client == nullptr || internal_port == nullptr || external_port == nullptr || protocol == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s,%s,%s,%s)", OkOrNull(internal_client), OkOrNull(internal_port),
                  OkOrNull(external_port), OkOrNull(protocol));
    return -1;
  }
  if (!wex::upnp::IsValidProtocol(protocol)) {
    WEX_LOG_ERROR("error:invalid protocol");
    return -1;
  }
  std::lock_guard<std::recursive_mutex> calls(calls_);
  if (!HaveControlUrl("SetRedirectAndTest")) return -1;
  const char* control = urls_->controlURL;
  const char* service = data_->first.servicetype;

  Text external;
  if (UPNP_GetExternalIPAddress(control, service, external.s) != UPNPCOMMAND_SUCCESS) {
    WEX_LOG_ERROR("error:GetExternalIPAddress failed");
  } else {
    WEX_LOG_INFO("extIP:%s", external.s);
  }

  // The empty remote host admits every sender, and the lease of "0" asks for a mapping that does
  // not expire.
  if (UPNP_AddPortMapping(control, service, external_port, internal_port, internal_client, kDescription, protocol,
                          "", "0") != UPNPCOMMAND_SUCCESS) {
    WEX_LOG_ERROR("error:port mapping failed(%s:%s===>%s)", external.s, external_port, internal_client);
    return -1;
  }

  Text client, port, desc, enabled, duration;
  if (UPNP_GetSpecificPortMappingEntry(control, service, external_port, protocol, nullptr, client.s, port.s, desc.s,
                                       enabled.s, duration.s) == UPNPCOMMAND_SUCCESS) {
    WEX_LOG_INFO("port redirection:%s:%s===>%s:%s", external.s, external_port, client.s, port.s);
  } else {
    WEX_LOG_ERROR("error:GetSpecificPortMappingEntry failed(%s)", external_port);
  }
  return 0;
}

// Answers 0 even when the mapping failed. DoCheck relies on its second listing to learn which
// ports work.
int CUPnPWrapper::SetRedirect(const std::string& internal_client, const std::string& internal_port,
                              const std::string& external_port) {
  SetRedirectAndTest(internal_client.c_str(), internal_port.c_str(), external_port.c_str(), "TCP");
  return 0;
}

// The port and protocol must match those of the mapping when it was added. A refusal by the router
// is logged with its code and gives -1.
int CUPnPWrapper::RemoveRedirect(const char* external_port, const char* protocol) {
  if (external_port == nullptr || protocol == nullptr) {
    WEX_LOG_ERROR("error:invalid argument(%s,%s)", OkOrNull(external_port), OkOrNull(protocol));
    return -1;
  }
  if (!wex::upnp::IsValidProtocol(protocol)) {
    WEX_LOG_ERROR("error:invalid protocol");
    return -1;
  }
  std::lock_guard<std::recursive_mutex> calls(calls_);
  if (!HaveControlUrl("RemoveRedirect")) return -1;
  int answer = UPNP_DeletePortMapping(urls_->controlURL, data_->first.servicetype, external_port, protocol, "");
  if (answer != UPNPCOMMAND_SUCCESS) {
    WEX_LOG_ERROR("error:DeletePortMapping failed(%s,%d)", external_port, answer);
    return -1;
  }
  return 0;
}

// Answers non-zero only when no gateway was found or UPnP is off. A 0 does not promise a mapping:
// the caller has to look at GetMappedPorts, which may be empty.
int CUPnPWrapper::DoCheck() {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  // Also clears own_ports_, so until the new ports are confirmed the port search sees none.
  FreeUPnP();
  int found = FindIGD();
  if (found != 0) return found;

  mappings_.clear();
  DisplayInfos();
  ListRedirections(mappings_);

  // Needs the first listing, which shows what the router already has mapped.
  uint16_t port = port_map_->Allocate(mappings_, lan_address_);
  WEX_LOG_INFO("init port=%d", port);
  if (port == 0) {
    // No usable group: mapping "0".."3" would hand the router a wildcard and three
    // well-known ports. Nothing is mapped and the table entry goes.
    WEX_LOG_ERROR("error:no available port group");
    port_map_->Release();
    return 0;
  }
  // Internal and external ports are the same: a group at 11000 maps 11000 to 11003.
  for (unsigned k = 0; k < 4; ++k) {
    std::string text = std::to_string(port + k);
    SetRedirect(lan_address_, text, text);
  }

  // Gives the router time to show the new mappings before they are listed again.
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.settle_ms));
  mappings_.clear();
  DisplayInfos();
  ListRedirections(mappings_);

  lock_->Lock();
  // Only what the router now lists counts. If 11002 was refused, 11000, 11001 and 11003 remain.
  own_ports_ = wex::upnp::ConfirmedPorts(port, mappings_, lan_address_);
  // The group stays registered if at least one of its ports was confirmed; otherwise the entry is
  // given back.
  if (own_ports_.empty()) {
    port_map_->Release();
  } else {
    port_map_->Register(port);
  }
  lock_->Unlock();
  return 0;
}

// Replaces the content of out. It takes lock_ and not calls_, so a caller need not wait for a
// whole DoCheck.
void CUPnPWrapper::GetMappedPorts(std::vector<uint16_t>& out) {
  lock_->Lock();
  out = own_ports_;
  lock_->Unlock();
}

// Removes this process's confirmed mappings from the router if forced or if ShouldRemoveMappings
// says so. It does nothing without a gateway or confirmed ports.
void CUPnPWrapper::ReleaseAvailPortList(bool force) {
  std::lock_guard<std::recursive_mutex> calls(calls_);
  if (!igd_found_) return;
  lock_->Lock();
  if (own_ports_.empty()) {
    lock_->Unlock();
    return;
  }
  // Uses the list from the last DoCheck; the router is not asked again.
  long device_minimum = wex::upnp::DeviceMinimumPort(mappings_, lan_address_);
  WEX_LOG_INFO("min mapped port(device)=%ld", device_minimum);
  // The empty case has returned above, so there is an element to read.
  long process_minimum = *std::min_element(own_ports_.begin(), own_ports_.end());
  WEX_LOG_INFO("min mapped port(process)=%ld", process_minimum);
  if (wex::upnp::ShouldRemoveMappings(force, device_minimum, process_minimum)) {
    for (uint16_t port : own_ports_) {
      // RemoveRedirect takes calls_ again, which works because that mutex is recursive. lock_
      // stays held meanwhile, so GetMappedPorts waits until the loop is done.
      RemoveRedirect(std::to_string(port).c_str(), "TCP");
      WEX_LOG_INFO("delete mapped port=%d", port);
    }
  }
  lock_->Unlock();
}

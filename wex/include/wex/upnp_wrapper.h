// CUPnPWrapper: makes this engine process's peer port reachable behind a home router.
// It finds the Internet gateway device over UPnP, lists the router's mappings, picks a
// group of four ports through the session's local port table, maps them to this
// machine, keeps the ports the router really holds, and removes them at shutdown.
//
// One per process, made on first use through GetInstance and kept until the process
// ends (DeleteInstance at shutdown). DoCheck runs on one thread; GetMappedPorts may be
// called from any thread. The port search of CWexSocket asks the instance for the span
// of this process's mapped ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wex/local_port_map.h"

class CWexMutex;
struct UPNPDev;
struct UPNPUrls;
struct IGDdatas;

// The differences between the old engine's build and the engine library's, and how
// the gateway is found.
struct CUPnPOptions {
  uint16_t base_port = 12000;     // first port of the port table's groups
  int discovery_delay_ms = 2000;  // how long SSDP waits for the devices' answers
  unsigned char discovery_ttl = 2;
  // Empty: SSDP multicast search. Otherwise the root description URL of a known
  // gateway, fetched directly with no multicast at all.
  std::string description_url;
  bool enabled = true;          // false: no discovery, no mapping, as if no gateway answered
  bool log_named_objects = true;  // the engine library's table objects write no lines
  int settle_ms = 1000;         // wait between mapping and reading the mappings back

  static CUPnPOptions OldEngine() { return {}; }
  // The engine library's build: base 11000 + the peer layer's offset, 1000 ms discovery.
  static CUPnPOptions EngineLibrary(uint16_t base_offset);

  // The settings from the environment on top: WEX_UPNP=off (also 0, no, false) turns
  // UPnP off; WEX_UPNP_URL names the gateway's description URL instead of SSDP.
  static CUPnPOptions WithEnvironment(CUPnPOptions options, const char* upnp, const char* url);
};

// Decisions of the wrapper, apart from the router traffic.
namespace wex::upnp {

// "TCP" or "UDP" in any letter case, followed by the end or a space.
bool IsValidProtocol(const char* protocol);
// The router's port text as a number, read the way atoi does.
long PortNumber(std::string_view text);
// The ports of the group starting at `first` that the router maps to `lan_address`,
// in port order, then mapping order (a port mapped twice appears twice).
std::vector<uint16_t> ConfirmedPorts(uint16_t first, const std::vector<PortMappingEntry>& mappings,
                                     const std::string& lan_address);
// The smallest external port mapped to `lan_address`; 65535 when none.
long DeviceMinimumPort(const std::vector<PortMappingEntry>& mappings, const std::string& lan_address);
// Whether shutdown removes this process's mappings: when forced, or when another
// process of this machine holds the lowest mapping.
bool ShouldRemoveMappings(bool force, long device_minimum, long process_minimum);

}  // namespace wex::upnp

class CUPnPWrapper {
 public:
  explicit CUPnPWrapper(const CUPnPOptions& options = CUPnPOptions::OldEngine());
  virtual ~CUPnPWrapper();
  CUPnPWrapper(const CUPnPWrapper&) = delete;
  CUPnPWrapper& operator=(const CUPnPWrapper&) = delete;

  // The process's wrapper, made with `options` (and the environment) when there is none
  // yet; later calls answer the same object whatever they pass.
  static CUPnPWrapper* GetInstance();
  static CUPnPWrapper* GetInstance(const CUPnPOptions& options);
  static CUPnPWrapper* ExistingInstance();
  static void DeleteInstance();

  void Reset();
  void FreeUPnP();
  // 0 when a gateway was found, else -1.
  int FindIGD();
  void DisplayInfos();
  // Appends the router's mappings, read by index until the router answers an error.
  void ListRedirections(std::vector<PortMappingEntry>& out);
  // 0 when the router accepted the mapping, -1 otherwise.
  int SetRedirectAndTest(const char* internal_client, const char* internal_port, const char* external_port,
                         const char* protocol);
  // TCP; answers 0 whatever the outcome.
  int SetRedirect(const std::string& internal_client, const std::string& internal_port,
                  const std::string& external_port);
  int RemoveRedirect(const char* external_port, const char* protocol);
  // The process's port-mapping check: 0, or the failure of FindIGD.
  int DoCheck();
  void GetMappedPorts(std::vector<uint16_t>& out);
  // Removes this process's mappings when `force` or when its group is not the lowest
  // that this machine holds.
  void ReleaseAvailPortList(bool force);

  bool igd_found() const { return igd_found_.load(); }
  std::string lan_address();
  std::vector<PortMappingEntry> mappings();
  const CUPnPOptions& options() const { return options_; }
  CLocalPortMap& port_map() { return *port_map_; }

 private:
  bool HaveControlUrl(const char* operation);

  CUPnPOptions options_;
  std::unique_ptr<CLocalPortMap> port_map_;
  std::atomic<bool> igd_found_{false};
  UPNPDev* devices_ = nullptr;
  std::unique_ptr<UPNPUrls> urls_;
  std::unique_ptr<IGDdatas> data_;
  std::string lan_address_;
  std::vector<PortMappingEntry> mappings_;
  CWexMutex* lock_;  // guards own_ports_
  std::vector<uint16_t> own_ports_;
  // One router conversation at a time.
  std::recursive_mutex calls_;
};

// CQVLSettings: the engine's one record of run-time settings. The host sets some through
// the exported getters and setters and QVL_InitializeEx (opMode); the service-parameter
// download rewrites others every time it runs; everything else only reads it.
//
// The 32-bit values are written by the task-runner thread and read everywhere without a
// lock (atomics, relaxed). The server names are replaced under a lock, and readers get a
// copy, so no reader sees a name half-written. An empty name takes the deployment's host
// of the current environment on its first read and keeps it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "settings/deployment_settings.h"
#include "settings/p2p_mode.h"
#include "wex/socket.h"

namespace qvl {

// opMode bits.
inline constexpr uint32_t kOpModeRelay = 0x00000001;     // server-relay operation, no peer-to-peer work
inline constexpr uint32_t kOpModeNoFloors = 0x00000002;  // no queue floors; one channel id may open twice
inline constexpr uint32_t kOpModeStoreApi = 0x00000004;  // service parameters from the store API
inline constexpr uint32_t kOpModeCbt = 0x10000000;
inline constexpr uint32_t kOpModeSandbox = 0x20000000;
inline constexpr uint32_t kOpModeDev = 0x40000000;

inline constexpr int32_t kDefaultMaxRelay = 5;
inline constexpr float kDefaultBwFactor = 1.5f;
inline constexpr int32_t kDefaultUpPayloadSize = 524288;

// The first of bits 28, 29, 30 that is set; none: production.
Environment EnvironmentOf(uint32_t op_mode);

class CQVLSettings {
 public:
  // Characters a server name keeps; a longer text is cut.
  static constexpr size_t kMaxNameChars = 1023;

  enum class Server { kRedirect, kSnapshot, kLog, kApi, kLumbra };

  // The process's record, created on first use and never destroyed.
  static CQVLSettings& GetInstance();

  CQVLSettings();
  CQVLSettings(const CQVLSettings&) = delete;
  CQVLSettings& operator=(const CQVLSettings&) = delete;

  // Reads the deployment settings file once: the first call loads `path`, logs each
  // problem and applies the result; later calls change nothing and answer false.
  bool LoadDeploymentOnce(const std::string& path);
  // Makes `deployment` the source of the default hosts and secrets, and writes its two
  // ports into the default-port fields.
  void SetDeployment(const DeploymentSettings& deployment);
  DeploymentSettings Deployment() const;
  // The deployment's own address of this node (IPv4, host byte order); 0: any.
  uint32_t LocalAddress() const { return local_address_.load(std::memory_order_relaxed); }
  // The address the peer listener binds (IPv4, host byte order; 0: every interface): the
  // deployment's peer listening address, else its own address.
  uint32_t PeerListenAddress() const { return peer_listen_address_.load(std::memory_order_relaxed); }

  // A server name; an empty field is first filled with its deployment default.
  std::u16string GetName(Server server);
  std::string GetNameUtf8(Server server);
  // Keeps the first kMaxNameChars characters.
  void SetName(Server server, std::u16string_view name);
  void SetNameUtf8(Server server, std::string_view name);

  std::u16string GetRedirServerName() { return GetName(Server::kRedirect); }
  std::u16string GetLogServerName() { return GetName(Server::kLog); }
  std::u16string GetSnapShotServerName() { return GetName(Server::kSnapshot); }
  // The lumbra (store API) server name when `lumbra`, else the API server name.
  std::u16string GetAPIServerName(bool lumbra) { return GetName(lumbra ? Server::kLumbra : Server::kApi); }

  // A port set here stays when the deployment settings come later.
  uint16_t GetRedirServerDefaultPort() const { return redirect_port_.load(std::memory_order_relaxed); }
  void SetRedirServerDefaultPort(uint16_t port) {
    redirect_port_set_.store(true, std::memory_order_relaxed);
    redirect_port_.store(port, std::memory_order_relaxed);
  }
  uint16_t GetMediaServerDefaultPort() const { return media_port_.load(std::memory_order_relaxed); }
  void SetMediaServerDefaultPort(uint16_t port) {
    media_port_set_.store(true, std::memory_order_relaxed);
    media_port_.store(port, std::memory_order_relaxed);
  }

  int32_t GetMaxRelay() const { return max_relay_.load(std::memory_order_relaxed); }
  void SetMaxRelay(int32_t value) { max_relay_.store(value, std::memory_order_relaxed); }
  float GetBwFactor() const { return bw_factor_.load(std::memory_order_relaxed); }
  void SetBwFactor(float value) { bw_factor_.store(value, std::memory_order_relaxed); }
  uint32_t GetP2PMode() const { return p2p_mode_.load(std::memory_order_relaxed); }
  void SetP2PMode(uint32_t value) { p2p_mode_.store(value, std::memory_order_relaxed); }
  bool HasP2PMode(P2PModeFlag flag) const { return (GetP2PMode() & flag) != 0; }
  int32_t GetSendLog() const { return send_log_.load(std::memory_order_relaxed); }
  void SetSendLog(int32_t value) { send_log_.store(value, std::memory_order_relaxed); }
  int32_t GetSendStatus() const { return send_status_.load(std::memory_order_relaxed); }
  void SetSendStatus(int32_t value) { send_status_.store(value, std::memory_order_relaxed); }
  int32_t GetUpPayloadSize() const { return up_payload_size_.load(std::memory_order_relaxed); }
  void SetUpPayloadSize(int32_t value) { up_payload_size_.store(value, std::memory_order_relaxed); }

  uint32_t GetOpMode() const { return op_mode_.load(std::memory_order_relaxed); }
  void SetOpMode(uint32_t value) { op_mode_.store(value, std::memory_order_relaxed); }
  bool HasOpMode(uint32_t mask) const { return (GetOpMode() & mask) != 0; }
  Environment GetEnvironment() const { return EnvironmentOf(GetOpMode()); }

  // The salt of the relay tokens and the secret of the authentication tokens (never logged).
  std::string GetRelaySalt() const;
  std::string GetAuthSecret() const;
  // The host of the system-parameter files of the current environment ("" for none).
  std::string GetParamFileHost() const;

 private:
  std::u16string& Field(Server server);
  std::string DefaultHost(Server server) const;  // caller holds text_mutex_

  mutable std::mutex text_mutex_;
  std::u16string redirect_server_;
  std::u16string snapshot_server_;
  std::u16string log_server_;
  std::u16string api_server_;
  std::u16string lumbra_server_;
  DeploymentSettings deployment_;
  bool deployment_loaded_ = false;

  std::atomic<uint32_t> local_address_{0};
  std::atomic<uint32_t> peer_listen_address_{0};
  std::atomic<uint16_t> redirect_port_{kDefaultServerPort};
  std::atomic<uint16_t> media_port_{kDefaultServerPort};
  std::atomic<bool> redirect_port_set_{false};
  std::atomic<bool> media_port_set_{false};
  std::atomic<int32_t> max_relay_{kDefaultMaxRelay};
  std::atomic<float> bw_factor_{kDefaultBwFactor};
  std::atomic<uint32_t> p2p_mode_{kDefaultP2PMode};
  std::atomic<int32_t> send_log_{0};
  std::atomic<int32_t> send_status_{0};
  std::atomic<int32_t> up_payload_size_{kDefaultUpPayloadSize};
  std::atomic<uint32_t> op_mode_{0};
};

// The options of every socket the engine opens: on the node's own address, when the
// deployment gives one, for listening and for connecting out.
CWexSocketOptions EngineSocketOptions();

}  // namespace qvl

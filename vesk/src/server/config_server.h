// vesk::ConfigServer: the engine's client of the operator's config service, keeper of the
// engine's configuration (it is the ConfigManager) and of the server-synchronised clock.
// At start it fetches the service's public key, negotiates the server key and fetches the
// library configuration; a periodic worker fetches the configuration again every
// update_interval. Components ask it by router message ("Config Server") for a media
// service's or a channel's configuration and get the decrypted text in the reply.
// One instance per process (GetInstance); tests may build their own while no other
// instance is registered.
//
// Requests (message id: arguments):
//   0 kGetPublicKey, 1 kGetServerKey, 2 kGetVeskConfig: none; the answer is applied.
//   3 kGetServiceConfig: last argument the service name (string); reply: one string, the
//     decrypted service configuration, only on success (an argument-less reply for an
//     HTTP status 400..599).
//   4 kGetChannelConfig: last argument the service id (uint8_t); the sender is the
//     channel id; reply: one string, the decrypted channel document, or no arguments.
// Decrypted configuration text, the keys and the client secret are never logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/periodic_worker.h"
#include "msg/message.h"
#include "server/config_manager.h"
#include "server/server_base.h"

namespace vesk {

class ConfigServer : public ServerBase, public ConfigManager {
 public:
  enum RequestId : uint16_t {
    kGetPublicKey = 0,
    kGetServerKey = 1,
    kGetVeskConfig = 2,
    kGetServiceConfig = 3,
    kGetChannelConfig = 4,
  };
  static constexpr int kAttempts = 3;

  static ConfigServer& GetInstance();

  ConfigServer();
  ~ConfigServer() override;

  // Registers "Config Server", fills the defaults, runs the first update on this thread
  // and starts the periodic updates. The arguments change nothing. Always true.
  bool Initialize(DeployPhase phase, std::string_view text);
  // Unregisters and stops the lane; the periodic worker goes on until destruction.
  void Release() override;

  void OnMessage(Message message) override;
  void OnResponseBody(unsigned int status, const char* data, unsigned int size) override;

  // The server-synchronised clock: microseconds (Now) or whole seconds (NowSeconds)
  // since 1970 UTC. Any thread.
  int64_t Now() const;
  int64_t NowSeconds() const;

  // One update: the keys while they are missing, then the library configuration, each
  // attempted up to three times. Runs at Initialize and on the periodic worker.
  void UpdateConfig();

  // How many library configuration documents were applied so far.
  uint64_t applied_config_count() const { return applied_configs_.load(); }

 private:
  using ServerBase::Initialize;

  bool SendMessageGetPublicKey(RequestTag tag);
  bool SendMessageGetServerKey(RequestTag tag);
  bool SendMessageGetVeskConfig(RequestTag tag);
  bool SendMessageGetServiceConfig(Message& message, RequestTag tag);
  bool SendMessageGetChannelConfig(Message& message, RequestTag tag);
  bool Send(const char* request_name, const std::string& url, RequestTag tag);
  std::string ServiceAddress() const;

  void ProcessPublicKey(const nlohmann::json& answer);
  void ProcessServerKey(const nlohmann::json& answer);
  void ProcessVeskConfig(const nlohmann::json& answer);
  bool ProcessServiceConfig(const nlohmann::json& answer);
  void ProcessChannelConfig(const nlohmann::json& answer);
  // Posts `text` (or no argument) with the request's id to its requester.
  void ReplyWith(const std::string* text) const;

  bool HasPublicKey() const;
  template <typename Send, typename Test>
  void Attempt(const char* failure, Send send, Test success);

  mutable std::mutex keys_lock_;  // public key, client secret, send stamp
  std::string public_key_;
  std::string client_secret_;
  int64_t config_send_stamp_ns_ = 0;
  std::atomic<uint64_t> applied_configs_{0};
  std::unique_ptr<PeriodicWorker> worker_;
};

}  // namespace vesk

// Imitation of the operator's config service: the public-key exchange and the encrypted
// configuration documents. Its RSA key and server key are made when the object is built
// and live only in memory. Routes (all GET), by the names used for faults and the log:
//   "public_key"      /api/v1/keys/public
//   "server_key"      /api/v1/keys/server?q=<escaped base64 of the RSA-encrypted secret>
//   "vesk_config"     /api/v1/configs/vesk
//   "service_config"  /api/v1/configs/service/<service>
//   "channel_config"  /api/v1/configs/service/<service>/channels/<channel>
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/operator/config_crypto.h"
#include "testing/operator/https_imitation.h"

namespace testsupport::imitation {

class ConfigService : public HttpsImitation {
 public:
  ConfigService();
  ~ConfigService() override;
  const char* name() const override { return "config_service"; }
  bool valid() const { return key_.has_value(); }  // false when the RSA key could not be made

  // Documents, as plain text (normally JSON); nothing: the answer leaves the member out
  // ("vesk_config") or is 404 (service and channel documents).
  void SetVeskConfig(std::optional<std::string> text);
  void SetServiceConfig(const std::string& service, std::optional<std::string> text);
  void SetChannelConfig(const std::string& service, const std::string& channel, std::optional<std::string> text);

  // "server_time" = the system clock (or the clock set here) plus this offset.
  void SetServerTimeOffset(std::chrono::microseconds offset);
  void SetClock(std::function<int64_t()> now_microseconds);
  // "public_ip" of the public-key answer; empty (the default) answers the caller's address.
  void SetPublicIp(std::string address);
  // Encrypt the server key answer and the documents under a key the client cannot know.
  void SetWrongKey(bool wrong);

  std::string public_key_pem() const;
  std::string server_key() const { return server_key_; }
  // The decrypted secrets of the server-key requests so far, in order.
  std::vector<std::string> client_secrets() const;

 private:
  void AddRoutes() override;
  int64_t ServerTime() const;
  std::string DocumentKey() const;
  std::optional<std::string> Protect(const std::string& key, const std::string& text) const;

  std::optional<RsaKeyPair> key_;
  std::string public_pem_;
  std::string server_key_;

  mutable std::mutex mutex_;
  std::optional<std::string> vesk_config_;
  std::map<std::string, std::string> service_configs_;
  std::map<std::pair<std::string, std::string>, std::string> channel_configs_;
  std::chrono::microseconds offset_{0};
  std::function<int64_t()> clock_;
  std::string public_ip_;
  bool wrong_key_ = false;
  std::vector<std::string> secrets_;
};

}  // namespace testsupport::imitation

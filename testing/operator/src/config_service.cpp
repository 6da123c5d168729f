/*
 * Plays the operator's configuration server, with a key exchange in front of encrypted documents.
 * A client fetches the RSA public key, sends a secret encrypted with it, and gets the server key
 * sealed under the MD5 hex of that secret; the documents are sealed under the MD5 hex of the
 * server key. Tests change the settings while handlers run, so both go through mutex_. Handlers
 * copy what they need and release the lock before calling ServerTime or Protect, which take it
 * themselves.
 */
#include "testing/operator/config_service.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

namespace testsupport::imitation {

namespace {

// Gives two characters per byte, or an empty text when no random bytes were to be had.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : raw) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  return text;
}

int64_t SystemMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The RSA pair and the server key are made once per object, so a document key stays the same for
// its whole life.
ConfigService::ConfigService() : key_(RsaKeyPair::Generate(2048)), server_key_(RandomHex(16)) {
  if (key_) public_pem_ = key_->PublicKeyPem();
  // A half-made set of keys is given up: without key_ the server_key route answers 400 to every
  // secret.
  if (public_pem_.empty() || server_key_.empty()) key_.reset();
}

// The handlers use members of this class, so the server must end here; the base destructor would
// stop it after those members are gone.
ConfigService::~ConfigService() { Stop(); }

// Without a text the route still answers 200 with the server time and just leaves the document
// out, unlike the service and channel routes, which answer 404.
void ConfigService::SetVeskConfig(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  vesk_config_ = std::move(text);
}

// The text is not parsed, so a malformed document is sealed and served as it stands.
void ConfigService::SetServiceConfig(const std::string& service, std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    service_configs_[service] = std::move(*text);
  } else {
    service_configs_.erase(service);
  }
}

void ConfigService::SetChannelConfig(const std::string& service, const std::string& channel,
                                     std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  if (text) {
    channel_configs_[{service, channel}] = std::move(*text);
  } else {
    channel_configs_.erase({service, channel});
  }
}

void ConfigService::SetServerTimeOffset(std::chrono::microseconds offset) {
  std::lock_guard lock(mutex_);
  offset_ = offset;
}

// The function is called with mutex_ held and must not call back into methods that lock it. An
// empty function brings back the system clock.
void ConfigService::SetClock(std::function<int64_t()> now_microseconds) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(now_microseconds);
}

// An empty address makes the public_key route report the address the request came from.
void ConfigService::SetPublicIp(std::string address) {
  std::lock_guard lock(mutex_);
  public_ip_ = std::move(address);
}

// Affects the sealed server key as well as the documents, since all of them pass through Protect.
void ConfigService::SetWrongKey(bool wrong) {
  std::lock_guard lock(mutex_);
  wrong_key_ = wrong;
}

std::string ConfigService::public_key_pem() const { return public_pem_; }

// Every secret that decrypted, oldest first, repeated ones included.
std::vector<std::string> ConfigService::client_secrets() const {
  std::lock_guard lock(mutex_);
  return secrets_;
}

// The offset applies to a clock set by a test too: a clock at 1000000 with an offset of -250000
// gives 750000.
int64_t ConfigService::ServerTime() const {
  std::lock_guard lock(mutex_);
  return (clock_ ? clock_() : SystemMicroseconds()) + offset_.count();
}

std::string ConfigService::DocumentKey() const { return Md5Hex(server_key_); }

// The result is Base64 over the IV and ciphertext. Nothing is returned when sealing fails, which
// the routes turn into a 500.
std::optional<std::string> ConfigService::Protect(const std::string& key, const std::string& text) const {
  bool wrong = false;
  {
    std::lock_guard lock(mutex_);
    wrong = wrong_key_;
  }
  if (!wrong) {
    auto sealed = AesCbcEncrypt(key, text);
    if (!sealed) return std::nullopt;
    return Base64Encode(*sealed);
  }
  // Sealed under another key, a text still passes the padding check of the right key about
  // once in 256 seals and would be taken as garbage; a wrong-key answer must never decrypt.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The other key is hashed as well, so it has the 32 characters AesCbcEncrypt demands. Each
    // attempt draws a new IV, which changes the whole ciphertext and so gives the padding check a
    // new chance to fail.
    auto sealed = AesCbcEncrypt(Md5Hex("not the key: " + key), text);
    if (!sealed) return std::nullopt;
    if (!AesCbcDecrypt(key, *sealed)) return Base64Encode(*sealed);
  }
  return std::nullopt;
}

void ConfigService::AddRoutes() {
  using nlohmann::json;
  Route(Method::kGet, "/api/v1/keys/public", "public_key", [this](const httplib::Request& req, httplib::Response& res) {
    std::string ip;
    {
      std::lock_guard lock(mutex_);
      ip = public_ip_.empty() ? req.remote_addr : public_ip_;
    }
    json answer{{"public_key", public_pem_}, {"server_time", ServerTime()}, {"public_ip", ip}};
    AnswerJson(res, 200, answer.dump());
  });

  Route(Method::kGet, "/api/v1/keys/server", "server_key", [this](const httplib::Request& req, httplib::Response& res) {
    // The query is already percent-decoded by the server library.
    auto ciphertext = Base64Decode(req.get_param_value("q"));
    std::optional<std::string> secret;
    // A missing q decodes to an empty text rather than failing, so emptiness is tested separately.
    if (ciphertext && !ciphertext->empty() && key_) secret = key_->Decrypt(*ciphertext);
    if (!secret || secret->empty()) {
      AnswerJson(res, 400, json{{"error", "the secret does not decrypt"}}.dump());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before sealing, so the secret is listed even if the answer becomes a 500.
      secrets_.push_back(*secret);
    }
    auto sealed = Protect(Md5Hex(*secret), server_key_);
    if (!sealed) {
      AnswerJson(res, 500, json{{"error", "encryption failed"}}.dump());
      return;
    }
    AnswerJson(res, 200, json{{"server_key", *sealed}}.dump());
  });

  Route(Method::kGet, "/api/v1/configs/vesk", "vesk_config", [this](const httplib::Request&, httplib::Response& res) {
    std::optional<std::string> text;
    {
      std::lock_guard lock(mutex_);
      text = vesk_config_;
    }
    json answer{{"server_time", ServerTime()}};
    if (text) {
      auto sealed = Protect(DocumentKey(), *text);
      if (!sealed) {
        AnswerJson(res, 500, json{{"error", "encryption failed"}}.dump());
        return;
      }
      answer["vesk_config"] = *sealed;
    }
    AnswerJson(res, 200, answer.dump());
  });

  // The name is a single path segment, so the longer channel paths do not match here.
  Route(Method::kGet, R"(/api/v1/configs/service/([^/]+))", "service_config",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::optional<std::string> text;
          {
            std::lock_guard lock(mutex_);
            auto it = service_configs_.find(req.matches[1]);
            if (it != service_configs_.end()) text = it->second;
          }
          if (!text) {
            AnswerJson(res, 404, json{{"error", "no such service"}}.dump());
            return;
          }
          auto sealed = Protect(DocumentKey(), *text);
          if (!sealed) {
            AnswerJson(res, 500, json{{"error", "encryption failed"}}.dump());
            return;
          }
          AnswerJson(res, 200, json{{"service_config", *sealed}}.dump());
        });

  Route(Method::kGet, R"(/api/v1/configs/service/([^/]+)/channels/([^/]+))", "channel_config",
        [this](const httplib::Request& req, httplib::Response& res) {
          std::optional<std::string> text;
          {
            std::lock_guard lock(mutex_);
            // Looked up by the pair alone: a channel can be served although its service has no
            // configuration of its own.
            auto it = channel_configs_.find({req.matches[1], req.matches[2]});
            if (it != channel_configs_.end()) text = it->second;
          }
          if (!text) {
            AnswerJson(res, 404, json{{"error", "no such channel"}}.dump());
            return;
          }
          auto sealed = Protect(DocumentKey(), *text);
          if (!sealed) {
            AnswerJson(res, 500, json{{"error", "encryption failed"}}.dump());
            return;
          }
          AnswerJson(res, 200, json{{"channel_config", *sealed}}.dump());
        });
}

}  // namespace testsupport::imitation

/*
 * Fetches keys and configurations from the config service over HTTP and passes service and channel
 * configurations on to the components that ask. Requests start in OnMessage or in UpdateConfig,
 * which runs once in Initialize and then from the periodic worker; both use the same
 * SendMessageGet methods, and OnResponseBody hands each answer to its handler by the current id.
 * The keys form a chain: the public key wraps a client secret, the secret opens the server key,
 * and the server key opens the configurations. keys_lock_ guards the public key, the secret and
 * the send stamp. UpdateConfig judges success by the state the handlers leave behind, not by
 * return values.
 */
#include "server/config_server.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <variant>

#include "core/logger.h"
#include "server/config_exchange.h"
#include "wex/steady_clock.h"

namespace vesk {

namespace {

constexpr char kLogType[] = "config_server";
constexpr auto kRetryPause = std::chrono::milliseconds(50);

using wex::SteadyNowNs;

// The machine's own wall clock, which stands in until a server time is known.
int64_t SystemNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Requests made by the update itself answer nobody.
RequestTag InternalTag(uint32_t id) { return RequestTag{std::string(), id, std::string()}; }

}  // namespace

ConfigServer& ConfigServer::GetInstance() {
  static std::atomic<ConfigServer*> instance{nullptr};
  static std::mutex lock;
  static std::unique_ptr<ConfigServer> owner;
  // Once the instance exists, callers take this path and never touch the lock.
  if (ConfigServer* existing = instance.load()) return *existing;
  std::lock_guard guard(lock);
  // Checked again under the lock: two threads may both have seen null above, and the second must
  // not build another instance.
  if (ConfigServer* existing = instance.load()) return *existing;
  owner = std::make_unique<ConfigServer>();
  // Published only after construction has finished, so the path without the lock cannot see a
  // half-built object.
  instance.store(owner.get());
  return *owner;
}

ConfigServer::ConfigServer()
    : ServerBase("Config Server"),
      worker_(std::make_unique<PeriodicWorker>([this] { UpdateConfig(); }, true)) {}

ConfigServer::~ConfigServer() {
  Release();
  // The worker's callback uses this object, so it has to stop while the members still exist.
  worker_->Stop();
}

bool ConfigServer::Initialize(DeployPhase phase, std::string_view text) {
  // Hands over the address, not the value, so a timeout that SetDefault or a later document stores
  // reaches the base class without another call.
  SetRequestTimeout(&config_server.request_timeout);
  ServerBase::Initialize(1);
  // Must come before the update: it sets the service address, and Send refuses every request while
  // that is empty.
  SetDefault(phase, text);
  // Runs on the calling thread, so Initialize waits through the retries. A failed update does not
  // change its result; the worker tries again later.
  UpdateConfig();
  // Started after the first update, so the two do not run UpdateConfig at the same time.
  worker_->Start(RawWord(config_server.update_interval));
  VLOG_INFO << "[Initialize] VESK config ver " << version.load();
  VLOG_INFO << "[Initialize] Config Server";
  VLOG_DEBUG << "              - server address    : " << config_server.address.Get();
  VLOG_DEBUG << "              - request timeout   : " << config_server.request_timeout.load();
  VLOG_DEBUG << "              - update interval   : " << config_server.update_interval.load();
  return true;
}

void ConfigServer::Release() {
  VLOG_INFO << "[Release] Config Server";
  ServerBase::Release();
}

void ConfigServer::OnMessage(Message message) {
  set_requester(message.from);
  // ReplyWith builds its message from the current id, so this has to be set before a handler below
  // can refuse a request.
  set_current_id(message.id);
  RequestTag tag = CurrentTag();
  switch (message.id) {
    case kGetPublicKey:
      SendMessageGetPublicKey(std::move(tag));
      break;
    case kGetServerKey:
      SendMessageGetServerKey(std::move(tag));
      break;
    case kGetVeskConfig:
      SendMessageGetVeskConfig(std::move(tag));
      break;
    case kGetServiceConfig:
      SendMessageGetServiceConfig(message, std::move(tag));
      break;
    case kGetChannelConfig:
      SendMessageGetChannelConfig(message, std::move(tag));
      break;
    // Messages with other ids are dropped without a reply.
    default:
      break;
  }
}

std::string ConfigServer::ServiceAddress() const { return config_server.address.Get(); }

bool ConfigServer::Send(const char* request_name, const std::string& url, RequestTag tag) {
  if (ServiceAddress().empty()) {
    VLOG_ERROR_T(kLogType) << "<Config Server> no service address configured; " << request_name << " not sent";
    return false;
  }
  if (!SendRequest(kHttpGet, url, nullptr, std::move(tag))) {
    VLOG_INFO << "<Config Server> <<   " << transfer_text();
    return false;
  }
  return true;
}

bool ConfigServer::SendMessageGetPublicKey(RequestTag tag) {
  // OnResponseBody picks the handler by id, so the tag has to name this request whatever id the
  // caller gave it.
  tag.id = kGetPublicKey;
  const std::string url = ServiceAddress() + "/api/v1/keys/public";
  VLOG_INFO << "<Config Server>   >> kGetPublicKey\t " << url;
  return Send("kGetPublicKey", url, std::move(tag));
}

bool ConfigServer::SendMessageGetServerKey(RequestTag tag) {
  tag.id = kGetServerKey;
  // The timestamp in the secret follows the server clock once it is known, and the system clock
  // before that.
  std::optional<std::string> secret = MakeClientSecret(NowSeconds());
  if (!secret) {
    VLOG_ERROR_T(kLogType) << "<Config Server> random source unavailable; kGetServerKey not sent";
    return false;
  }
  std::string query;
  {
    // The scope ends before Send: ProcessServerKey takes the same lock while the answer is
    // handled.
    std::lock_guard guard(keys_lock_);
    // Kept because the answer can be opened only with this very secret. Each request replaces it,
    // so an answer to an earlier one no longer decrypts.
    client_secret_ = *secret;
    // Without a public key the query stays empty; UpdateConfig checks HasPublicKey before it comes
    // here.
    if (!public_key_.empty()) query = ServerKeyQuery(client_secret_, public_key_);
  }
  const std::string base = ServiceAddress() + "/api/v1/keys/server?q=";
  // The query is the wrapped secret: the log shows only its length.
  VLOG_INFO << "<Config Server>   >> kGetServerKey\t " << base << "(" << query.size() << " characters)";
  return Send("kGetServerKey", base + query, std::move(tag));
}

bool ConfigServer::SendMessageGetVeskConfig(RequestTag tag) {
  tag.id = kGetVeskConfig;
  const std::string url = ServiceAddress() + "/api/v1/configs/vesk";
  VLOG_INFO << "<Config Server>   >> kGetVeskConfig\t " << url;
  {
    std::lock_guard guard(keys_lock_);
    // Taken just before sending, as the start of the round trip that ProcessVeskConfig measures.
    // There is one stamp, so a later request overwrites it.
    config_send_stamp_ns_ = SteadyNowNs();
  }
  return Send("kGetVeskConfig", url, std::move(tag));
}

// The service name comes from another component and is checked before it enters the URL path. A
// refusal is only logged, while a refused channel request is also answered with an empty message.
bool ConfigServer::SendMessageGetServiceConfig(Message& message, RequestTag tag) {
  std::string service;
  try {
    service = message.Take<std::string>();
  } catch (const std::exception&) {
    VLOG_ERROR_T(kLogType) << "<Config Server> kGetServiceConfig without a service name from " << message.from;
    return false;
  }
  if (!IsServiceUrlId(service)) {
    VLOG_ERROR_T(kLogType) << "<Config Server> kGetServiceConfig refused: bad service name from " << message.from;
    return false;
  }
  const std::string url = ServiceAddress() + "/api/v1/configs/service/" + service;
  VLOG_INFO << "<Config Server>   >> kGetServiceConfig\t " << url;
  return Send("kGetServiceConfig", url, std::move(tag));
}

bool ConfigServer::SendMessageGetChannelConfig(Message& message, RequestTag tag) {
  uint8_t service_id = 0;
  try {
    service_id = message.Take<uint8_t>();
  } catch (const std::exception&) {
    VLOG_ERROR_T(kLogType) << "<Config Server> kGetChannelConfig without a service id";
    ReplyWith(nullptr);
    return false;
  }
  if (!IsServiceUrlId(message.from)) {
    // Never let a channel id change the request target; the channel hears the failure.
    VLOG_ERROR_T(kLogType) << "<Config Server> kGetChannelConfig refused: bad channel id";
    ReplyWith(nullptr);
    return false;
  }
  // The channel is the sender itself. Service id 1 and sender "abc" give
  // "/api/v1/configs/service/fennlive/channels/abc".
  const std::string url = ServiceAddress() + "/api/v1/configs/service/" + std::string(ServiceText(service_id)) +
                          "/channels/" + message.from;
  VLOG_INFO << "<Config Server>   >> kGetChannelConfig\t " << url;
  return Send("kGetChannelConfig", url, std::move(tag));
}

void ConfigServer::OnResponseBody(unsigned int status, const char* data, unsigned int size) {
  // Client and server errors are not parsed: the requester gets a message without text, which
  // stands for failure.
  if (status >= 400 && status <= 599) {
    ReplyWith(nullptr);
    return;
  }
  // A null body becomes an empty view whatever its size says, and is then logged as unparsable.
  const std::string_view body(data ? data : "", data ? size : 0);
  std::optional<nlohmann::json> answer = ParseAnswer(body);
  if (!answer) {
    VLOG_ERROR_T(kLogType) << "JSON parsing error: " << DescribeBody(body);
    return;
  }
  switch (current_id()) {
    case kGetPublicKey:
      ProcessPublicKey(*answer);
      break;
    case kGetServerKey:
      ProcessServerKey(*answer);
      break;
    case kGetVeskConfig:
      ProcessVeskConfig(*answer);
      break;
    case kGetServiceConfig:
      if (!ProcessServiceConfig(*answer)) VLOG_ERROR_T(kLogType) << "Fail to process service config";
      break;
    case kGetChannelConfig:
      ProcessChannelConfig(*answer);
      break;
    default:
      break;
  }
}

// The key, the time and the address are handled independently, so a refused key does not keep the
// clock or the address from being updated.
void ConfigServer::ProcessPublicKey(const nlohmann::json& answer) {
  const TextMember key = ReadTextMember(answer, "public_key");
  const TimeMember time = ReadTimeMember(answer, "server_time");
  const TextMember ip = ReadTextMember(answer, "public_ip");
  if (key.state == MemberState::kPresent) {
    // A key that cannot wrap a secret would be kept for good and every server-key
    // request would go out empty; refuse it so that the next update asks again.
    if (ServerKeyQuery("probe", key.value).empty()) {
      VLOG_ERROR_T(kLogType) << "<Config Server> public key refused: not a usable RSA public key";
    } else {
      std::lock_guard guard(keys_lock_);
      public_key_ = key.value;
    }
  } else if (key.state == MemberState::kWrongType) {
    VLOG_WARN_T(kLogType) << "<Config Server> \"public_key\" is not a string";
  }
  if (time.state == MemberState::kPresent) {
    // No correction for the travel time here; a later configuration answer replaces this base with
    // a corrected one.
    SetServerTime(time.value, SteadyNowNs());
  } else if (time.state == MemberState::kWrongType) {
    VLOG_WARN_T(kLogType) << "<Config Server> \"server_time\" is not a usable number";
  }
  if (ip.state == MemberState::kPresent) {
    public_address.Set(ip.value);
    // The tracker and the log server each read only their own record, so the address is stored in
    // all three places.
    tracker.client_ip.Set(ip.value);
    log_server.client_ip.Set(ip.value);
  } else if (ip.state == MemberState::kWrongType) {
    VLOG_WARN_T(kLogType) << "<Config Server> \"public_ip\" is not a string";
  }
}

void ConfigServer::ProcessServerKey(const nlohmann::json& answer) {
  const TextMember value = ReadTextMember(answer, "server_key");
  if (value.state == MemberState::kWrongType) {
    VLOG_WARN_T(kLogType) << "<Config Server> \"server_key\" is not a string";
    return;
  }
  if (value.state != MemberState::kPresent) return;
  std::string secret;
  {
    // Copies the secret so that decryption runs without holding the lock.
    std::lock_guard guard(keys_lock_);
    secret = client_secret_;
  }
  // No server key has been requested yet, so there is nothing to open the answer with.
  if (secret.empty()) return;
  std::optional<std::string> key = OpenProtectedValue(value.value, secret);
  if (!key) {
    VLOG_WARN_T(kLogType) << "<Config Server> server key answer does not decrypt";
    return;
  }
  // A filled server_key is what UpdateConfig tests as success.
  server_key.Set(std::move(*key));
}

void ConfigServer::ProcessVeskConfig(const nlohmann::json& answer) {
  const TextMember sealed = ReadTextMember(answer, "vesk_config");
  const TimeMember time = ReadTimeMember(answer, "server_time");
  if (sealed.state == MemberState::kWrongType) {
    VLOG_ERROR_T(kLogType) << "<Config Server> \"vesk_config\" is not a string; answer ignored";
    return;
  }
  // An answer without a configuration, or with an empty one, may still set the clock below. It
  // does not raise the counter, so UpdateConfig counts that attempt as failed.
  if (sealed.state == MemberState::kPresent && !sealed.value.empty()) {
    std::optional<std::string> plain = OpenProtectedValue(sealed.value, server_key.Get());
    std::optional<nlohmann::json> document;
    if (plain) document = ParseAnswer(*plain);
    if (!document) {
      // Never the text itself: it holds the service keys.
      VLOG_ERROR_T(kLogType) << "JSON parsing error: configuration document does not decrypt to JSON ("
                             << (plain ? plain->size() : 0) << " bytes)";
      return;
    }
    // A key type stopped the document: neither the counter nor the clock moves, and UpdateConfig
    // tries again.
    if (!ApplyVeskConfig(*document)) return;
    // Raised only after the document has been applied in full; UpdateConfig compares this count
    // before and after a request.
    applied_configs_.fetch_add(1);
  }
  if (time.state == MemberState::kWrongType) {
    VLOG_WARN_T(kLogType) << "<Config Server> \"server_time\" is not a usable number";
  }
  if (time.state != MemberState::kPresent) return;
  // One reading serves both as the end of the round trip and as the moment at which the base
  // holds, so the stored pair is consistent.
  const int64_t now = SteadyNowNs();
  int64_t stamp = 0;
  {
    std::lock_guard guard(keys_lock_);
    stamp = config_send_stamp_ns_;
  }
  // A stamp of 0 means that no send was recorded. Without this case, half the whole steady clock
  // reading would be added to the server time.
  const int64_t base = ConfigTimeBase(time.value, stamp == 0 ? 0 : now - stamp);
  SetServerTime(base, now);
  // The logger gets the same base and moment, so its clock and this one start from the same point.
  Logger::GetInstance().InitializeBase(
      base, std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::nanoseconds(now))));
}

bool ConfigServer::ProcessServiceConfig(const nlohmann::json& answer) {
  const TextMember sealed = ReadTextMember(answer, "service_config");
  const std::string key = server_key.Get();
  // Without a server key the answer cannot be opened. Returning false sends no reply; the caller
  // logs the failure.
  if (sealed.state != MemberState::kPresent || key.empty()) return false;
  std::optional<std::string> plain = OpenProtectedValue(sealed.value, key);
  if (!plain) return false;
  ReplyWith(&*plain);
  return true;
}

void ConfigServer::ProcessChannelConfig(const nlohmann::json& answer) {
  const TextMember sealed = ReadTextMember(answer, "channel_config");
  const std::string key = server_key.Get();
  std::optional<std::string> plain;
  if (sealed.state == MemberState::kPresent && !key.empty()) plain = OpenProtectedValue(sealed.value, key);
  // Replies in every case, so the channel also hears of a missing member, a missing key or a
  // failed decryption, as a message without text.
  ReplyWith(plain ? &*plain : nullptr);
}

// Null sends the message with the id alone; a receiver tells failure from an answer by the missing
// text.
void ConfigServer::ReplyWith(const std::string* text) const {
  Message reply(static_cast<uint16_t>(current_id()));
  if (text) reply.Append<std::string>(*text);
  Reply(std::move(reply));
}

// Microseconds since 1970. Base and steady time are fetched in one call, so a synchronisation in
// between cannot mix old and new values.
int64_t ConfigServer::Now() const {
  const auto [base, sync] = ServerTime();
  return ServerClockNs(base, sync, SteadyNowNs(), SystemNowNs()) / 1000;
}

// The same clock in whole seconds: 5000002000 ns gives 5.
int64_t ConfigServer::NowSeconds() const {
  const auto [base, sync] = ServerTime();
  return ServerClockNs(base, sync, SteadyNowNs(), SystemNowNs()) / 1000000000;
}

bool ConfigServer::HasPublicKey() const {
  std::lock_guard guard(keys_lock_);
  return !public_key_.empty();
}

// Tests `success` right after `send` returns, so the answer has to be handled within `send`. It
// pauses after each failure, the last one included, and does not report whether it gave up;
// callers look at the state again.
template <typename SendFn, typename Test>
void ConfigServer::Attempt(const char* failure, SendFn send, Test success) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    send();
    if (success()) return;
    VLOG_ERROR_T(kLogType) << failure << " (" << attempt << "/" << kAttempts << ") : " << transfer_text();
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Works down the key chain and skips what is already held, so a run that finds both keys sends
// only the configuration request. When a key cannot be had, the run ends and the next periodic one
// starts over.
void ConfigServer::UpdateConfig() {
  if (!HasPublicKey()) {
    Attempt(
        "Fail to get server public key", [this] { SendMessageGetPublicKey(InternalTag(kGetPublicKey)); },
        [this] { return HasPublicKey(); });
  }
  if (server_key.empty()) {
    if (!HasPublicKey()) return;
    Attempt(
        "Fail to get server key", [this] { SendMessageGetServerKey(InternalTag(kGetServerKey)); },
        [this] { return !server_key.empty(); });
    // The configuration is sealed under the server key, so asking for it now would be of no use.
    if (server_key.empty()) return;
  }
  // Success is an applied document, not merely a completed transfer.
  uint64_t before = 0;
  Attempt(
      "Fail to get server config",
      [this, &before] {
        // Read anew before each attempt, so only a document applied since then counts: 3 before
        // and 4 after is a success.
        before = applied_configs_.load();
        SendMessageGetVeskConfig(InternalTag(kGetVeskConfig));
      },
      [this, &before] { return applied_configs_.load() > before; });
}

}  // namespace vesk

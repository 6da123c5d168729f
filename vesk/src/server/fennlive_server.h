// vesk::FennLiveServer: the engine's client of the live media origin ("FennLive Server").
// Components post media, segment and ranged segment requests to it; it runs each GET on
// a small request pool and answers the requester with the bytes. It also keeps the
// origin's streaming settings ("hls", "dash"), fetched once from the config service, for
// other code of the process. One per module; the module's start-up creates it.
//
// Message ids (requests carry their arguments in this order; replies come from
// "FennLive Server" to the requester):
//   1000 media request, 1003 media update request: key, path, origin, one unused string.
//        Reply 1000/1003 {body, key, u8 1} on HTTP 200, else 1004/1005 {key, u8 1}.
//   1001 segment request: URL, u32 index. Reply 1001 {body, index} on HTTP 200.
//   1002 ranged segment request: URL, u32 index, range text ("0-99,200-299").
//        Reply 1001 {body, index} on 200; 1002 {data, index, ranges} on a 206 that adds up.
// A GET that does not complete, or finds no free HTTP client, gets no reply (an ERROR
// line only). A segment or ranged request the same requester already has queued or
// running (same index, URL and ranges) is not sent again: its answer is on its way.
// GETs go only to the configured origin: the service's address and the
// "hls" and "dash" domains; a request for any other host is refused with an ERROR line,
// and a refused media request gets its 1004/1005 reply at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/tasker.h"
#include "msg/message.h"
#include "server/config_records.h"
#include "server/server_base.h"

namespace vesk {

inline constexpr std::string_view kFennLiveServerName = "FennLive Server";

enum FennLiveMessageId : uint16_t {
  kMediaRequest = 1000,
  kSegmentRequest = 1001,
  kPartialSegmentRequest = 1002,
  kMediaUpdateRequest = 1003,
  kMediaRequestFailed = 1004,
  kMediaUpdateRequestFailed = 1005,
};

// Settings of one streaming protocol; the names are the configuration's JSON keys.
struct OriginStreamConfig {
  std::string domain;  // the origin's host name (host[:port])
  uint32_t meta_timeout = 1000;        // ms
  uint32_t segment_timeout = 1000;     // ms
  uint32_t segment_delay_time = 2000;  // ms
  uint32_t service_lifetime = 10000;   // ms
  bool server_download_only = false;
  bool adaptive_on = false;

  bool operator==(const OriginStreamConfig&) const = default;
};

// What the config service sends for the service.
struct OriginServiceSettings {
  OriginStreamConfig hls;
  OriginStreamConfig dash;
  std::string token_iv;
  std::string token_key;
};

// The defaults, with `domain` as the origin host of both protocols.
OriginServiceSettings DefaultOriginServiceSettings(std::string_view domain);
// Applies the keys a service configuration text holds; absent keys keep their values, a
// key of the wrong type (or a domain that is not host[:port]) is skipped and named in
// `problems`. False when the text is empty or not JSON (nothing applied).
bool ApplyOriginServiceConfig(std::string_view text, OriginServiceSettings& settings,
                              std::vector<std::string>* problems);
// Whether `url` is an https URL on `origin` ("https://host[:port]" or "host[:port]"):
// the scheme and authority match (host without regard to case) and a path, query or
// nothing follows.
bool IsUrlOnOrigin(std::string_view url, std::string_view origin);

class FennLiveServer : public ServerBase {
 public:
  // The module's client, created on first use.
  static FennLiveServer& GetInstance();

  FennLiveServer();
  ~FennLiveServer() override;

  // Keeps `config` (not owned; it outlives the client), bounds every GET by its segment
  // request timeout, registers "FennLive Server", sets the defaults and asks the config
  // service for the service configuration. Answers what the server base answered.
  bool Initialize(DeployPhase phase, const ServiceConfig* config);
  // Stops the request pool (queued tasks run first), then unregisters and stops the lane.
  void Release() override;

  void OnMessage(Message message) override;

  // Copies of the current settings (written on the handler lane at any time).
  OriginStreamConfig hls() const;
  OriginStreamConfig dash() const;
  std::string token_iv() const;
  std::string token_key() const;
  uint32_t pool_lanes() const { return pool_.lane_count(); }

  // HTTP observer.
  void OnResponseHeader(unsigned int status) override;
  void OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) override;
  void OnResponseFailed(std::string_view error, const std::string& url, const char* context) override;

 private:
  // What a GET's callbacks need, kept here under a serial number that travels as the
  // HTTP client's context, so no field of it has to survive being joined into a text.
  struct PendingGet {
    uint16_t id = 0;
    std::string key;        // media requests
    std::string requester;
    uint32_t index = 0;     // segment requests
    std::string url;
    std::string once_key;   // segment requests: its key among the requests on their way
  };

  bool Initialize(uint32_t client_count) override { return ServerBase::Initialize(client_count); }
  void RequestServiceConfig();
  void OnMessageFromConfigServer(Message& message);
  bool ProcessServiceConfig(Message& message);
  bool ProcessMediaRequest(Message& message);
  bool ProcessSegementRequest(Message& message);
  bool ProcessPartialSegementRequest(Message& message);
  void RunGet(PendingGet get);
  // Runs `get` on the pool unless a request under the same `key` is queued or running.
  bool PushOnce(std::string key, std::function<void()> get);
  // The request under `key` is answered or ended: the same may go again.
  void LetGo(const std::string& key);
  void RunRangeGet(std::string url, uint32_t index, std::string range_text, std::string requester,
                   const std::string& once_key);
  bool OnConfiguredOrigin(const std::string& url) const;
  std::optional<PendingGet> FindPending(const char* context) const;
  void Post(Message message, const std::string& requester) const;

  const ServiceConfig* config_ = nullptr;
  mutable std::mutex settings_lock_;
  OriginServiceSettings settings_;
  uint32_t config_retry_count_ = 0;  // handler lane only; never reset

  mutable std::mutex pending_lock_;
  std::unordered_map<uint64_t, PendingGet> pending_;
  std::atomic<uint64_t> next_serial_{1};
  std::mutex in_flight_lock_;
  std::unordered_set<std::string> in_flight_;  // keys of the segment requests queued or running

  // Last: its lanes stop before what the tasks use goes.
  Tasker<std::function<void()>> pool_{0};
};

}  // namespace vesk

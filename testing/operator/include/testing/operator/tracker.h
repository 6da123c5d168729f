// Imitation of the operator's tracker: a real registry of the agents of each service and
// channel across calls. Routes, by the names used for faults and the log:
//   "peers"       GET    /api/v1/services/<s>/channels/<c>/peers?version=<v>
//   "register"    POST   /api/v1/services/<s>/channels/<c>/peers/<id>   {"port":N,"version":"..."}
//   "unregister"  DELETE /api/v1/services/<s>/channels/<c>/peers/<id>?version=<v>
//   "peer_log"    POST   /api/v1/services/<s>/channels/<c>/peers/<id>/log?version=<v>
// A peer list answers {"peers":[{"id","public_ip","port"},...]} with every registered
// agent of the channel, the caller included (the request does not name the caller).
// An agent announces itself with its registration and with every peer statistic it
// posts (each channel posts one every few of its monitoring periods); an agent whose
// announcements stopped for the forget span (a crashed or killed agent never
// unregisters) is dropped from the registry, as a real tracker drops it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "testing/operator/https_imitation.h"

namespace testsupport::imitation {

struct TrackerPeer {
  std::string id;
  std::string public_ip;  // the address the registration came from
  unsigned port = 0;
  std::string version;
  std::chrono::steady_clock::time_point heard;  // its last announcement
};

struct PeerStatistic {
  std::string service;
  std::string channel;
  std::string client_id;
  nlohmann::json record;
};

class Tracker : public HttpsImitation {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Three peer statistic periods of a channel with the default settings (6 ticks of 10 s).
  static constexpr std::chrono::milliseconds kDefaultForgetAfter{180000};

  Tracker() = default;
  ~Tracker() override;
  const char* name() const override { return "tracker"; }

  // Registered agents of a channel, in order of first registration.
  std::vector<TrackerPeer> Peers(const std::string& service, const std::string& channel) const;
  void AddPeer(const std::string& service, const std::string& channel, const TrackerPeer& peer);
  // Serve this body (as it stands, also malformed) as the channel's peer list; nothing: the registry.
  void SetFixedPeerList(const std::string& service, const std::string& channel, std::optional<std::string> body);
  std::vector<PeerStatistic> Statistics() const;
  // How long an agent stays listed after its last announcement; zero: for ever.
  void SetForgetAfter(std::chrono::milliseconds span);
  // The time the registry goes by (tests move it on by hand).
  void SetClock(Clock clock);

 private:
  void AddRoutes() override;
  using ChannelKey = std::pair<std::string, std::string>;
  // Under mutex_: the agents of `list` still heard from.
  void Forget(std::vector<TrackerPeer>& list) const;
  std::chrono::steady_clock::time_point Now() const;

  mutable std::mutex mutex_;
  std::map<ChannelKey, std::vector<TrackerPeer>> peers_;
  std::map<ChannelKey, std::string> fixed_lists_;
  std::vector<PeerStatistic> statistics_;
  std::chrono::milliseconds forget_after_ = kDefaultForgetAfter;
  Clock clock_;
};

}  // namespace testsupport::imitation

/*
 * Keeps lists of peers by service and channel, which HTTP routes and direct calls change and read.
 * Registering stamps a peer with the current time and a posted statistic renews the stamp; peers
 * not heard for forget_after_ are dropped when a list is read, with no timer in the background. A
 * fixed body set for a channel replaces its computed list. The state is shared under mutex_; Now
 * and Forget take no lock and rely on the caller to hold it.
 */
#include "testing/operator/tracker.h"

#include <algorithm>

namespace testsupport::imitation {

using nlohmann::json;

Tracker::~Tracker() { Stop(); }

std::chrono::steady_clock::time_point Tracker::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void Tracker::SetForgetAfter(std::chrono::milliseconds span) {
  std::lock_guard lock(mutex_);
  forget_after_ = span;
}

void Tracker::SetClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// With a span of 5000 ms, a peer heard at 10000 is kept at 14999 and dropped at 15000. A span of
// zero or less keeps peers for good.
void Tracker::Forget(std::vector<TrackerPeer>& list) const {
  if (forget_after_.count() <= 0) return;
  const auto now = Now();
  std::erase_if(list, [&](const TrackerPeer& p) { return now - p.heard >= forget_after_; });
}

std::vector<TrackerPeer> Tracker::Peers(const std::string& service, const std::string& channel) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find({service, channel});
  if (it == peers_.end()) return {};
  // Trims a copy, since this method is const; the stored list keeps its old entries until the
  // peers route trims it.
  std::vector<TrackerPeer> list = it->second;
  Forget(list);
  return list;
}

void Tracker::AddPeer(const std::string& service, const std::string& channel, const TrackerPeer& peer) {
  std::lock_guard lock(mutex_);
  auto& list = peers_[{service, channel}];
  TrackerPeer heard = peer;
  // Replaces whatever time the caller put in the peer.
  heard.heard = Now();
  // A known id is overwritten in place, so registering again renews the peer, keeps its position
  // and adds no duplicate.
  auto it = std::find_if(list.begin(), list.end(), [&](const TrackerPeer& p) { return p.id == peer.id; });
  if (it == list.end()) {
    list.push_back(std::move(heard));
  } else {
    *it = std::move(heard);
  }
}

// The body is sent as given, without parsing, so it may be malformed on purpose. nullopt brings
// the computed list back.
void Tracker::SetFixedPeerList(const std::string& service, const std::string& channel,
                               std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  if (body) {
    fixed_lists_[{service, channel}] = std::move(*body);
  } else {
    fixed_lists_.erase({service, channel});
  }
}

std::vector<PeerStatistic> Tracker::Statistics() const {
  std::lock_guard lock(mutex_);
  return statistics_;
}

void Tracker::AddRoutes() {
  // Captures the service as match 1 and the channel as match 2; routes that add a peer id get it
  // as match 3. A capture stops at a slash, so the register pattern does not take
  // ".../peers/x/log".
  const std::string channel = R"(/api/v1/services/([^/]+)/channels/([^/]+))";

  Route(Method::kGet, channel + "/peers", "peers", [this](const httplib::Request& req, httplib::Response& res) {
    ChannelKey key{req.matches[1], req.matches[2]};
    std::lock_guard lock(mutex_);
    if (auto fixed = fixed_lists_.find(key); fixed != fixed_lists_.end()) {
      AnswerJson(res, 200, fixed->second);
      return;
    }
    json list = json::array();
    if (auto it = peers_.find(key); it != peers_.end()) {
      Forget(it->second);
      for (const auto& peer : it->second) {
        list.push_back({{"id", peer.id}, {"public_ip", peer.public_ip}, {"port", peer.port}});
      }
    }
    AnswerJson(res, 200, json{{"peers", list}}.dump());
  });

  Route(Method::kPost, channel + "/peers/([^/]+)", "register", [this](const httplib::Request& req,
                                                                     httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    // The order matters: each test guards the access after it, and get runs only once the type is
    // known. -1, 80.5 and "80" all fail is_number_unsigned.
    bool valid = body.is_object() && body.contains("port") && body["port"].is_number_unsigned() &&
                 body["port"].get<uint64_t>() >= 1 && body["port"].get<uint64_t>() <= 65535 &&
                 body.contains("version") && body["version"].is_string();
    if (!valid) {
      AnswerJson(res, 400, json{{"error", "expected {\"port\":1..65535,\"version\":text}"}}.dump());
      return;
    }
    // The address comes from the connection, not from the body. The time is left empty because
    // AddPeer sets it.
    TrackerPeer peer{req.matches[3], req.remote_addr, body["port"].get<unsigned>(), body["version"].get<std::string>(), {}};
    // Called without the lock, because AddPeer takes mutex_ itself.
    AddPeer(req.matches[1], req.matches[2], peer);
    AnswerJson(res, 200, "{}");
  });

  Route(Method::kDelete, channel + "/peers/([^/]+)", "unregister", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find({req.matches[1], req.matches[2]});
    if (it != peers_.end()) {
      std::string id = req.matches[3];
      std::erase_if(it->second, [&](const TrackerPeer& p) { return p.id == id; });
    }
    res.status = 204;  // also for an agent that was not registered: removal is idempotent
  });

  Route(Method::kPost, channel + "/peers/([^/]+)/log", "peer_log", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      AnswerJson(res, 400, json{{"error", "expected a JSON object"}}.dump());
      return;
    }
    std::lock_guard lock(mutex_);
    ChannelKey key{req.matches[1], req.matches[2]};
    const std::string id = req.matches[3];
    // A registered agent that posts its statistic is still there.
    if (auto it = peers_.find(key); it != peers_.end()) {
      for (auto& peer : it->second) {
        // Only renews an entry: an agent that is not registered is not added, though its statistic
        // is still stored below.
        if (peer.id == id) peer.heard = Now();
      }
    }
    statistics_.push_back({key.first, key.second, id, std::move(body)});
    res.status = 204;
  });
}

}  // namespace testsupport::imitation

/*
 * Joins the stream coordinators to the engine and to the origin client. A media request leaves
 * through the live service's director as a message; the reply comes back to OnMessage, which finds
 * the coordinator by its id in a registry guarded by one mutex. Subscriptions go straight to the
 * engine, within a limit on how many are open at once. Initialize has to run first, because it
 * makes the engine and the director; without them requests and subscriptions do nothing.
 */
#include "bridge/vesk_main.h"

#include <variant>

#include <nlohmann/json.hpp>

#include "coordinator/coordinator.h"
#include "core/crash_handler.h"
#include "core/logger.h"
#include "core/message_router.h"
#include "server/config_server.h"
#include "server/fennlive_server.h"
#include "server/log_server.h"
#include "util/client_id.h"

namespace vesk {
namespace {

constexpr DeployPhase kPhase = DeployPhase::kProduction;  // the clients ignore it

// Refuses a name that could act as a path or break a line of text, such as "..", "a/b" or one
// holding a newline.
bool IsPlainName(const std::string& text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    if (c == '/' || c == '\\' || c == '\n' || c == '\r' || c == '\0') return false;
  }
  return true;
}

std::string_view AsText(const Bytes& body) { return {reinterpret_cast<const char*>(body.data()), body.size()}; }

}  // namespace

// A user "kim" gives "agent-kim"; an empty name or one like "a/b" gives plain "agent".
std::string AgentUserId(const std::filesystem::path& user_json) {
  std::string user = UserNameOf(user_json);
  if (!IsPlainName(user)) return "agent";
  return "agent-" + user;
}

Bytes BufferLogRecord(std::string_view channel, uint32_t index, uint32_t size, int64_t epoch_time_us) {
  nlohmann::json record;
  record["channel"] = channel;
  record["index"] = index;
  record["buffer"] = 1;
  record["size"] = size;
  // The time is left out, not sent as 0, when the clock gives no positive value.
  if (epoch_time_us > 0) record["epoch_time"] = epoch_time_us;
  return nlohmann::json::to_msgpack(record);
}

VeskMain::VeskMain(EngineFactory factory, Poster post)
    : MessageHandler(1), factory_(std::move(factory)), post_(std::move(post)) {
  if (!post_) post_ = [](Message message) { MessageRouter::GetInstance()->Post(std::move(message)); };
  InstallCrashHandlers();
}

// The order matters. Release first takes the bridge off the router and stops its queue, so no
// message is being handled while the registry is emptied. The registry does not own the
// coordinators, so clearing it destroys none of them. The directors go before the engine because
// each holds a share of it; a subscription still open keeps its own share.
VeskMain::~VeskMain() {
  Release();
  {
    std::lock_guard lock(registry_mutex_);
    coordinators_.clear();
  }
  directors_.clear();
  // The engine library stops here, after everything of the agent's own.
  engine_.reset();
  StopQueue();
}

void VeskMain::Initialize(unsigned, unsigned log_level) {
  // Made once: a second call keeps the engine that is there. With no factory the engine stays
  // null, and the director is made all the same.
  if (!engine_) {
    engine_ = factory_ ? factory_(0, log_level) : nullptr;
    directors_[kServiceFennLive] = std::make_unique<FennLiveDirector>(engine_, post_);
  }
  user_id_ = AgentUserId();
  if (log_level != 0) Logger::GetInstance().Initialize(0, user_id_);
  registered_ = MessageRouter::GetInstance()->Register(this, kMainEndpointName);
  if (!registered_) VLOG_ERROR << "[Initialize] the name \"Main\" is taken";
  // The configuration comes before the log and origin clients, which are given pointers to its
  // fields.
  ConfigServer& config = ConfigServer::GetInstance();
  config.Initialize(kPhase, "");
  LogServer::GetInstance().Initialize(&config.log_server);
  FennLiveServer::GetInstance().Initialize(kPhase, &config.fennlive);
}

// Runs once, whether called directly or from the destructor. The name goes first so that the
// router delivers nothing more, then the queue stops. The two clients are released before the
// configuration they point into, and the logger last, so the steps before it can still log.
void VeskMain::Release() {
  std::call_once(released_, [this] {
    VLOG_INFO << "[Release] VeskMain";
    if (registered_) MessageRouter::GetInstance()->Unregister(kMainEndpointName);
    StopQueue();
    FennLiveServer::GetInstance().Release();
    LogServer::GetInstance().Release();
    ConfigServer::GetInstance().Release();
    MessageRouter::Release();
    Logger::Release();
  });
}

DirectorBase* VeskMain::FindDirector(uint8_t service) const {
  auto it = directors_.find(service);
  return it == directors_.end() ? nullptr : it->second.get();
}

// The call runs under the registry lock, so a coordinator that is unregistering on another thread
// waits until it returns, and the pointer stays good throughout. A slow call therefore holds up
// every other registration and delivery.
template <typename Call>
void VeskMain::Deliver(const std::string& id, Call call) {
  std::lock_guard lock(registry_mutex_);
  auto it = coordinators_.find(id);
  if (it == coordinators_.end()) {
    VLOG_DEBUG << "[OnMessage] no coordinator " << id;
    return;
  }
  call(*it->second);
}

// The arguments are taken in the order they were sent: service, id, then the body for a reply. A
// failure message is handled without reading a body.
void VeskMain::OnMessage(Message message) {
  try {
    uint8_t service = message.Take<uint8_t>();
    std::string id = message.Take<std::string>();
    DirectorBase* director = FindDirector(service);
    switch (message.id) {
      case kMediaRequest: {
        Bytes body = message.Take<Bytes>();
        Deliver(id, [&](Coordinator& coordinator) { coordinator.OnResponse(AsText(body)); });
        break;
      }
      case kMediaUpdateRequest: {
        Bytes body = message.Take<Bytes>();
        // The director sees the update before the coordinator does. A service with no director
        // skips this step, but the coordinator still gets the body.
        if (director) director->OnMediaUpdate(id, body);
        Deliver(id, [&](Coordinator& coordinator) { coordinator.OnResponse(AsText(body)); });
        break;
      }
      case kMediaRequestFailed:
      case kMediaUpdateRequestFailed:
        Deliver(id, [](Coordinator& coordinator) { coordinator.OnFailed(); });
        break;
      default:
        break;
    }
  } catch (const std::bad_variant_access&) {
    VLOG_WARN << "[OnMessage] message " << message.id << " discarded: an argument of another kind";
  } catch (const std::out_of_range&) {
    VLOG_WARN << "[OnMessage] message " << message.id << " discarded: arguments missing";
  } catch (const std::exception& error) {
    // A coordinator's failure must not end the worker that serves every stream.
    VLOG_ERROR << "[OnMessage] message " << message.id << ": " << error.what();
  }
}

namespace {

// A subscription that holds one of the bridge's channel places until it goes.
class CountedSubscription : public EngineSubscription {
 public:
  CountedSubscription(std::unique_ptr<EngineSubscription> inner, std::shared_ptr<std::atomic<size_t>> open)
      : inner_(std::move(inner)), open_(std::move(open)) {}
  ~CountedSubscription() override {
    // The engine's subscription ends before its place is given back; the other way round, a new
    // one could open while this one still ran.
    inner_.reset();
    --*open_;
  }
  std::unique_ptr<Chunk> GetSegment(uint32_t index, uint32_t timeout_ms) override {
    return inner_->GetSegment(index, timeout_ms);
  }

 private:
  std::unique_ptr<EngineSubscription> inner_;
  // Shared with the bridge, so the count is still there if a subscription outlives it.
  std::shared_ptr<std::atomic<size_t>> open_;
};

}  // namespace

std::unique_ptr<EngineSubscription> VeskMain::Subscribe(std::string_view path, std::string_view channel) {
  DirectorBase* director = FindDirector(kServiceFennLive);
  if (!director || !engine_) return nullptr;
  auto [default_channel, type] = director->GetServiceInfo(path);
  // The live service's default is empty, so an empty channel stays empty here.
  std::string channel_id = channel.empty() ? default_channel : std::string(channel);
  // Every subscription of a new key is an engine channel with its threads and peers.
  if (open_subscriptions_->fetch_add(1) >= channel_limit_) {
    // The place was taken before the test, so two callers cannot both get the last one. With a
    // limit of 16 and 16 open, the add answers 16, the call is refused and the count goes back
    // from 17 to 16.
    --*open_subscriptions_;
    VLOG_WARN << "[Request] no channel for " << channel_id << ": " << channel_limit_ << " are open";
    return nullptr;
  }
  std::unique_ptr<EngineSubscription> subscription = engine_->Request(type, kServiceFennLive, channel_id, path);
  if (!subscription) {
    --*open_subscriptions_;
    VLOG_WARN << "[Request] the engine gave no subscriber for " << channel_id;
    return nullptr;
  }
  // From here the wrapper holds the place and gives it back when it is destroyed.
  return std::make_unique<CountedSubscription>(std::move(subscription), open_subscriptions_);
}

void VeskMain::RequestMedia(std::string_view domain, std::string_view path, std::string_view channel, bool update) {
  DirectorBase* director = FindDirector(kServiceFennLive);
  if (!director) return;
  if (update) {
    director->RequestMediaUpdate(domain, path, channel);
  } else {
    director->RequestMedia(domain, path, channel);
  }
}

void VeskMain::InitializeStartIndex(std::string_view channel, uint32_t index) {
  if (DirectorBase* director = FindDirector(kServiceFennLive)) director->InitializeStartIndex(channel, index);
}

void VeskMain::AddContext(std::string_view channel, uint32_t index, std::string_view name, std::string_view checksum,
                          std::string_view origin, uint32_t duration_us) {
  // The agent knows neither size nor checksum; the engine learns them from the data.
  (void)checksum;
  if (engine_) engine_->AddContext(channel, index, name, "", origin, 0, duration_us, false);
}

void VeskMain::SendBufferLog(std::string_view channel, uint32_t index, uint32_t size) {
  Message message(LogServer::kAgentDownload);
  message.to = "Log Server";
  // The whole record travels as one MessagePack argument, stamped with the configuration server's
  // clock.
  message.Append<Bytes>(BufferLogRecord(channel, index, size, ConfigServer::GetInstance().Now()));
  post_(std::move(message));
}

void VeskMain::RegisterCoordinator(Coordinator* coordinator, const std::string& id) {
  std::lock_guard lock(registry_mutex_);
  // An id already registered keeps its first coordinator; the later one is not added and gets no
  // replies.
  coordinators_.emplace(id, coordinator);
}

void VeskMain::UnregisterCoordinator(Coordinator* coordinator, const std::string& id) {
  std::lock_guard lock(registry_mutex_);
  auto it = coordinators_.find(id);
  // The pointer is compared as well as the id: if B failed to register under A's id, B's leaving
  // must not remove A.
  if (it != coordinators_.end() && it->second == coordinator) coordinators_.erase(it);
}

OriginStreamConfig VeskMain::HlsSettings() const { return FennLiveServer::GetInstance().hls(); }

size_t VeskMain::registered_count() const {
  // The count is exact only while the lock is held; it may have changed by the time the caller
  // uses it.
  std::lock_guard lock(registry_mutex_);
  return coordinators_.size();
}

}  // namespace vesk

// vesk::VeskMain: the agent program's one bridge to the engine library. It owns the
// engine, the directors of the media services and the registry of live coordinators,
// and is the agent router's endpoint "Main", where the agent's own media-origin client
// answers playlist requests. The agent runs its own logger, router, config, log and
// media-origin clients beside the library's; the bridge starts them and releases them.
// The dialog creates one at start-up and holds it by shared ownership; the loopback
// server and every coordinator hold a share; it goes when the last share does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bridge/director.h"
#include "bridge/engine_api.h"
#include "core/message_handler.h"
#include "engine_link.h"

namespace vesk {

// "agent", or "agent-" + the user name of `user_json` (UserNameOf). A name that is not
// plain (with path separators, or "." or "..") keeps "agent": the id names the agent's
// log file.
std::string AgentUserId(const std::filesystem::path& user_json = "user.json");

// Engine channels open at once: a player watches one stream, a page a few.
inline constexpr size_t kMaxLiveChannels = 8;

// The MessagePack record of a segment the agent downloaded itself (log kind 6,
// agent_download); "epoch_time" only when `epoch_time_us` is above 0.
Bytes BufferLogRecord(std::string_view channel, uint32_t index, uint32_t size, int64_t epoch_time_us);

class VeskMain : public MessageHandler, public EngineLink {
 public:
  // Where the bridge's messages go (media requests, buffer records).
  using Poster = std::function<void(Message)>;

  // Installs the crash handlers. `factory` starts the engine in Initialize (the engine
  // library unless a test gives another); `post` defaults to the agent's router.
  explicit VeskMain(EngineFactory factory = StartVeskLibEngine, Poster post = {});
  ~VeskMain() override;
  VeskMain(const VeskMain&) = delete;
  VeskMain& operator=(const VeskMain&) = delete;

  // Starts the engine with (0, log_level), reads the user id, opens the agent's log when
  // the level is not 0, registers "Main" and starts the agent's config, log and
  // media-origin clients, in this order. Called once, before the loopback server starts.
  void Initialize(unsigned ignored, unsigned log_level);
  // Stops "Main" and releases the agent's media-origin, log and config clients, router
  // and logger, in this order. Later calls do nothing.
  void Release();

  void OnMessage(Message message) override;

  // EngineLink, for the coordinators.
  // At most channel_limit() subscriptions are open at once; past it the answer is null.
  std::unique_ptr<EngineSubscription> Subscribe(std::string_view path, std::string_view channel) override;
  void RequestMedia(std::string_view domain, std::string_view path, std::string_view channel, bool update) override;
  void InitializeStartIndex(std::string_view channel, uint32_t index) override;
  void AddContext(std::string_view channel, uint32_t index, std::string_view name, std::string_view checksum,
                  std::string_view origin, uint32_t duration_us) override;
  void SendBufferLog(std::string_view channel, uint32_t index, uint32_t size) override;
  void RegisterCoordinator(Coordinator* coordinator, const std::string& id) override;
  void UnregisterCoordinator(Coordinator* coordinator, const std::string& id) override;
  OriginStreamConfig HlsSettings() const override;

  const std::string& user_id() const { return user_id_; }
  size_t channel_limit() const { return channel_limit_; }
  void set_channel_limit(size_t limit) { channel_limit_ = limit; }
  size_t registered_count() const;

 private:
  DirectorBase* FindDirector(uint8_t service) const;
  // Hands a reply to the coordinator `id`, under the registry mutex.
  template <typename Call>
  void Deliver(const std::string& id, Call call);

  EngineFactory factory_;
  Poster post_;
  std::shared_ptr<EngineApi> engine_;
  // Written only by Initialize, before any request; read without a lock afterwards.
  std::map<uint8_t, std::unique_ptr<DirectorBase>> directors_;
  mutable std::mutex registry_mutex_;
  std::map<std::string, Coordinator*, std::less<>> coordinators_;
  std::string user_id_ = "agent";
  size_t channel_limit_ = kMaxLiveChannels;
  std::shared_ptr<std::atomic<size_t>> open_subscriptions_ = std::make_shared<std::atomic<size_t>>(0);
  std::once_flag released_;
  bool registered_ = false;
};

}  // namespace vesk

/*
 * Keeps the channels in a map by id and lets a background thread clear out the idle ones. Both
 * ways of making a channel go through CreateLocked under map_lock_, the lock Pass also holds for
 * its whole walk, so creation and removal never interleave. The thread alternates between Pass and
 * a wait on wake_up_, which OnSubscribersReleased or Release can cut short through wait_lock_.
 * Release stops and joins the thread before the destructor lets the remaining channels go.
 */
#include "channel/channel_manager.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "channel/live_channel.h"
#include "channel/vod_channel.h"
#include "core/logger.h"

namespace vesk {

namespace {

// Atomic so that GetInstance can read it without the lock once the manager exists; g_instance_lock
// orders making it against taking it out.
std::atomic<ChannelManager*> g_instance{nullptr};
std::mutex g_instance_lock;

}  // namespace

// The default factory. A value outside the two cases leaves the switch and gives null, which
// CreateLocked passes on without touching the map.
std::shared_ptr<Channel> ChannelManager::MakeEngineChannel(ServiceType type, ServiceID service,
                                                           std::string_view channel_id, ChannelObserver* observer) {
  switch (type) {
    case ServiceType::kLive:
      return std::make_shared<LiveChannel>(observer, service, channel_id);
    case ServiceType::kVod:
      return std::make_shared<VODChannel>(observer, service, channel_id);
  }
  return nullptr;
}

ChannelManager& ChannelManager::GetInstance() {
  if (ChannelManager* existing = g_instance.load()) return *existing;
  std::lock_guard guard(g_instance_lock);
  // Second look, now under the lock: two threads can both have seen null above, and the later one
  // must take the manager the first one made instead of making another.
  if (ChannelManager* existing = g_instance.load()) return *existing;
  auto* made = new ChannelManager();
  // Stored only after the constructor has finished, so a reader on the lock-free path never gets a
  // half-built manager.
  g_instance.store(made);
  return *made;
}

void ChannelManager::Destroy() {
  ChannelManager* taken = nullptr;
  {
    std::lock_guard guard(g_instance_lock);
    taken = g_instance.exchange(nullptr);
  }
  // Deleted outside g_instance_lock, because the destructor joins the monitoring thread and
  // releases channels, which must not hold up or deadlock with a GetInstance call. Deleting null
  // does nothing.
  delete taken;
}

ChannelManager::ChannelManager(Factory factory) : factory_(std::move(factory)) {}

ChannelManager::~ChannelManager() {
  Release();
  // The channels go here, outside any lock of ours: each one's release stops its lanes,
  // and a lane may be calling back into OnSubscribersReleased.
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels;
  {
    std::lock_guard guard(map_lock_);
    channels.swap(channels_);
  }
  channels.clear();
}

void ChannelManager::Initialize(const ChannelManagerConfig* settings) {
  // The pointer is kept, not the settings, so they must outlive the monitoring thread, which reads
  // the interval again each round.
  settings_ = settings;
  VLOG_INFO << "[Initialize] Channel Manager";
  std::lock_guard guard(map_lock_);
  // A repeated call starts no second thread, and after Release none is started at all.
  if (thread_.joinable() || stop_) return;
  try {
    thread_ = std::thread([this] { MonitoringThread(); });
  } catch (const std::system_error&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "channel manager monitoring thread");
  }
}

// The caller must hold map_lock_. It is not recursive, so neither the factory nor the channel's
// Initialize may call back into a method here that takes it.
std::shared_ptr<Channel> ChannelManager::CreateLocked(ServiceType type, ServiceID service,
                                                      std::string_view channel_id, std::string_view location) {
  if (stop_) return nullptr;
  // Looked up before the kind is checked, so a known id gives its channel even when the requested
  // kind is not a valid one.
  if (auto found = channels_.find(channel_id); found != channels_.end()) return found->second;
  if (type != ServiceType::kLive && type != ServiceType::kVod) return nullptr;
  std::shared_ptr<Channel> channel = factory_(type, service, channel_id, this);
  if (!channel) return nullptr;
  channels_.emplace(std::string(channel_id), channel);
  VLOG_INFO << "[ChannelManager] " << channels_.size();
  // The channel is already in the map here, but the lock is still held, so no other thread can
  // find it before it is initialised.
  channel->Initialize(location);
  return channel;
}

std::shared_ptr<Channel> ChannelManager::Create(ServiceType type, ServiceID service, std::string_view channel_id,
                                                std::string_view location) {
  std::lock_guard guard(map_lock_);
  return CreateLocked(type, service, channel_id, location);
}

std::unique_ptr<SubscriberInterface> ChannelManager::CreateSubscriber(ServiceType type, ServiceID service,
                                                                      std::string_view channel_id,
                                                                      std::string_view location) {
  std::lock_guard guard(map_lock_);
  std::shared_ptr<Channel> channel = CreateLocked(type, service, channel_id, location);
  if (!channel) return nullptr;
  // The kind comes from the channel, not from the request: asking for a VOD subscriber on an id
  // that is already live gives a live one.
  return channel->CreateSubscriber(static_cast<uint32_t>(channel->service_type()));
}

std::shared_ptr<Channel> ChannelManager::FindChannel(std::string_view channel_id) {
  std::lock_guard guard(map_lock_);
  auto found = channels_.find(channel_id);
  return found == channels_.end() ? nullptr : found->second;
}

std::shared_ptr<MonitoringInterface> ChannelManager::Find(std::string_view channel_id) {
  return FindChannel(channel_id);
}

std::vector<std::string> ChannelManager::GetChannelIds() {
  std::lock_guard guard(map_lock_);
  std::vector<std::string> ids;
  ids.reserve(channels_.size());
  for (const auto& [id, channel] : channels_) ids.push_back(id);
  return ids;
}

size_t ChannelManager::channel_count() {
  std::lock_guard guard(map_lock_);
  return channels_.size();
}

uint64_t ChannelManager::pass_count() {
  std::lock_guard guard(map_lock_);
  return passes_;
}

// Takes wait_lock_ and not map_lock_, so a channel may call it while a pass holds the map. Setting
// the flag under the lock the waiter tests it with keeps the notice from being lost between that
// test and the sleep.
void ChannelManager::OnSubscribersReleased() {
  {
    std::lock_guard guard(wait_lock_);
    wake_ = true;
  }
  wake_up_.notify_one();
}

void ChannelManager::Pass() {
  std::lock_guard guard(map_lock_);
  for (auto it = channels_.begin(); it != channels_.end();) {
    Publisher* publisher = it->second->publisher();
    // A channel without a publisher counts as unread and goes too. So does one made by Create that
    // has no subscriber by the time of the next pass.
    if (publisher != nullptr && publisher->subscriber_count() != 0) {
      ++it;
      continue;
    }
    it = channels_.erase(it);  // destroys the channel unless a caller still holds it
    VLOG_INFO << "[ChannelManager] " << channels_.size();
  }
  ++passes_;
}

void ChannelManager::MonitoringThread() {
  VLOG_INFO << "[Initialize] ChannelManager::MonitoringThread";
  for (;;) {
    {
      std::lock_guard guard(map_lock_);
      if (stop_) break;
    }
    // Cleared before the pass, not after it: a subscriber released during the pass
    // (after its channel was looked at) must still bring the next pass at once.
    {
      std::lock_guard guard(wait_lock_);
      wake_ = false;
    }
    Pass();
    std::unique_lock guard(wait_lock_);
    const uint32_t interval = settings_ ? settings_->monitoring_interval.load() : 0;
    const auto woken = [this] { return stop_ || wake_; };
    // stop_ is written under both locks, so reading it under the wait lock is safe.
    if (interval == 0) {
      // No periodic pass: only a released subscriber or the stop wakes us.
      wake_up_.wait(guard, woken);
    } else {
      // A timeout and a wake-up both lead back to the top of the loop, where a stop is noticed
      // before another pass is run. The condition is tested before sleeping, so a notice that came
      // during the pass skips the wait.
      wake_up_.wait_for(guard, std::chrono::milliseconds(interval), woken);
    }
  }
  VLOG_INFO << "[Release] ChannelManager::MonitoringThread";
}

void ChannelManager::Release() {
  bool first = false;
  {
    // scoped_lock takes both mutexes without risk of deadlock. Both are needed because
    // CreateLocked reads stop_ under map_lock_ and the waiting thread reads it under wait_lock_.
    std::scoped_lock guard(wait_lock_, map_lock_);
    first = !stop_;
    stop_ = true;
  }
  if (first) VLOG_INFO << "[Release] Channel Manager";
  wake_up_.notify_all();
  // A thread cannot join itself, so a call from the monitoring thread only sets the stop. On later
  // calls the thread is no longer joinable and this is skipped.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace vesk

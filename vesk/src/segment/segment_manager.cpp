/*
 * Holds a channel's completed segments behind a reader-writer lock and gives readers copies of
 * them. AddSegment inserts, evicts from the smallest index upwards until the bounds hold and wakes
 * the readers; GetSegment sleeps until its index arrives or its time runs out, while PeekSegment
 * and ReadSegment answer at once. The store has store_lock_ and the subscriber list has
 * subscribers_lock_, so releasing a reader does not wait for store work.
 */
#include "segment/segment_manager.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "core/message_router.h"
#include "memory/memory_pool.h"
#include "msg/message.h"
#include "segment/live_subscriber.h"
#include "segment/vod_subscriber.h"

namespace vesk {

namespace {
constexpr uint16_t kDetailRecordId = 10;
constexpr const char* kLogServerName = "Log Server";
}  // namespace

SegmentManager::SegmentManager(std::string channel_id, SegmentManagerObserver* observer,
                               const SegmentManagerSettings* settings, MemoryPool* pool, bool keep_all,
                               const MemoryLimitSetting* memory_limit)
    : Publisher(settings),
      keep_all_(keep_all),
      observer_(observer),
      pool_(pool),
      memory_limit_(memory_limit),
      channel_id_(std::move(channel_id)) {
  // Done in the body, when every member exists, because the pool may call OnMemoryShortage from
  // here on.
  if (pool_ != nullptr) pool_->set_observer(this);
}

SegmentManager::~SegmentManager() {
  VLOG_INFO << "[Release] Segment Manager";
  // A subscriber's release still running on its own thread finishes first.
  { std::unique_lock<std::shared_mutex> wait_for_release(subscribers_lock_); }
  if (pool_ != nullptr) pool_->set_observer(nullptr);
  segment_stored_.notify_all();
}

std::unique_ptr<SubscriberInterface> SegmentManager::CreateSubscriber(uint32_t type) {
  std::unique_ptr<Subscriber> subscriber;
  uint32_t id = 0;
  if (type == kVodSubscriber) {
    id = NextSubscriberId();
    subscriber = std::make_unique<VODSubscriber>(settings_, id, this);
  } else if (type == kLiveSubscriber) {
    id = NextSubscriberId();
    subscriber = std::make_unique<LiveSubscriber>(settings_, id, this);
  } else {
    return nullptr;
  }
  // Registered before Initialize starts the buffering thread, so the subscriber is already counted
  // when that thread first calls in. Only a raw pointer is handed over: the caller owns the
  // object, and its release takes the id off the list again.
  Register(id, subscriber.get());
  subscriber->Initialize();
  return subscriber;
}

bool SegmentManager::ReleaseSubscriber(uint32_t id) {
  // All of it under the lock: once the count reads 0 the channel manager may destroy
  // this object, so nothing of ours may be touched after the lock is let go.
  std::unique_lock<std::shared_mutex> hold(subscribers_lock_);
  // A second release of the same id stops here, so the observer is not told twice that the last
  // subscriber left.
  if (subscribers_.erase(id) == 0) return false;
  const size_t remaining = subscribers_.size();
  SendDetailRecord("Subscriber Released. Remaining count : ", remaining);
  if (remaining == 0 && observer_ != nullptr) observer_->OnSubscribersReleased();
  return true;
}

// Oldest means the smallest index, not the first one stored: of 5, 3 and 9, it is 3 that goes. The
// store must not be empty, since smallest_index reads the first entry unchecked.
void SegmentManager::EvictOldest() {
  uint32_t index = segments_.smallest_index();
  uint32_t size = segments_.Erase(index);
  if (size != 0 && observer_ != nullptr) observer_->OnSegmentRemoved(index, size);
}

void SegmentManager::AddSegment(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  {
    std::unique_lock<std::shared_mutex> hold(store_lock_);
    // Copied out because the arguments of Insert may be evaluated in any order, and the move could
    // empty segment before its index is read.
    uint32_t index = segment->index;
    // The new segment counts towards the bounds and can itself be evicted: with a maximum of 3 and
    // 5, 6 and 7 stored, adding 4 drops 4 again. keep_all_ lifts only the count bound, not the
    // byte bound.
    segments_.Insert(index, std::move(segment));
    while (!keep_all_ && !segments_.empty() && segments_.size() > settings_->segment_max_count.load()) EvictOldest();
    // The channel's memory setting bounds the store's bytes whatever the count says.
    uint32_t limit = memory_limit_ != nullptr ? memory_limit_->load() : 0;
    while (limit != 0 && !segments_.empty() && segments_.bytes() > limit) EvictOldest();
  }
  // Every waiter looks again for its own index: a single wake-up could go to a reader of
  // another segment and leave this one's reader asleep until its deadline.
  segment_stored_.notify_all();
}

void SegmentManager::ReplaceSegment(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  {
    std::unique_lock<std::shared_mutex> hold(store_lock_);
    // Insert keeps a segment that is already stored, so the old one has to go first. Erasing it
    // directly raises no OnSegmentRemoved. The lock is released before AddSegment, which takes it
    // again and would otherwise deadlock.
    segments_.Erase(segment->index);
  }
  AddSegment(std::move(segment));
}

std::unique_ptr<Chunk> SegmentManager::GetSegment(uint32_t index, uint32_t timeout_ms) {
  std::unique_ptr<Chunk> chunk;
  {
    // The wait releases this shared lock while it sleeps, which lets AddSegment take it
    // exclusively and store the segment.
    std::shared_lock<std::shared_mutex> hold(store_lock_);
    // A segment stored without data counts as absent, so the reader goes on waiting.
    auto stored = [&] {
      const std::shared_ptr<Segment>* found = segments_.Find(index);
      return found != nullptr && (*found)->data != nullptr;
    };
    // A fixed point in time, so wake-ups meant for other indexes do not lengthen the wait. With
    // timeout_ms 0 the answer comes from what is stored now.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    segment_stored_.wait_until(hold, deadline, stored);
    if (stored()) {
      const Segment& segment = **segments_.Find(index);
      chunk = std::make_unique<Chunk>(segment.index, segment.data, segment.size, segment.duration);
    } else if (observer_ != nullptr) {
      observer_->OnSegmentNotFound(index);
    }
  }
  // Sent once the store lock is free, so posting the record holds up no writer.
  SendDetailRecord(chunk ? "playback success. " : "playback failed.  ", index);
  return chunk;
}

std::unique_ptr<Chunk> SegmentManager::PeekSegment(uint32_t index) const {
  std::shared_lock<std::shared_mutex> hold(store_lock_);
  const std::shared_ptr<Segment>* found = segments_.Find(index);
  if (found == nullptr || (*found)->data == nullptr) return nullptr;
  const Segment& segment = **found;
  return std::make_unique<Chunk>(segment.index, segment.data, segment.size, segment.duration);
}

// The reader must not call anything that takes the store lock exclusively, such as AddSegment: its
// own shared hold would block it for good.
bool SegmentManager::ReadSegment(uint32_t index, const std::function<void(const Segment&)>& reader) const {
  std::shared_lock<std::shared_mutex> hold(store_lock_);
  const std::shared_ptr<Segment>* found = segments_.Find(index);
  if (found == nullptr || (*found)->data == nullptr) return false;
  reader(**found);
  return true;
}

// Gives up one segment per call. It takes the store lock exclusively, so it must not be reached
// from a thread that already holds that lock.
void SegmentManager::OnMemoryShortage() {
  std::unique_lock<std::shared_mutex> hold(store_lock_);
  if (keep_all_ || segments_.empty()) return;
  EvictOldest();
}

size_t SegmentManager::segment_count() const {
  std::shared_lock<std::shared_mutex> hold(store_lock_);
  return segments_.size();
}

uint64_t SegmentManager::stored_bytes() const {
  std::shared_lock<std::shared_mutex> hold(store_lock_);
  return segments_.bytes();
}

// The number is appended to the text as it stands, so callers end the description with their own
// spacing: "playback success. " and 42 give "playback success. 42".
void SegmentManager::SendDetailRecord(std::string_view description, uint64_t number) const {
  nlohmann::json record = {{"channel", channel_id_}, {"desc", std::string(description) + std::to_string(number)}};
  Message message(kDetailRecordId);
  message.to = kLogServerName;
  message.Append<Bytes>(nlohmann::json::to_msgpack(record));
  MessageRouter::GetInstance()->Post(std::move(message));
}

}  // namespace vesk

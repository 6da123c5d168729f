// vesk::SegmentManager: keeps a channel's completed segments, hands readers copies of
// them (waiting for one that is not there yet), drops the oldest when there are too
// many, when they hold more bytes than the channel's memory setting allows or when the
// pool runs short, and registers the channel's subscribers. Owned by the channel; every
// subscriber it creates must be destroyed before it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "chunk/chunk.h"
#include "memory/memory_pool_observer.h"
#include "segment/publisher.h"
#include "segment/segment.h"
#include "segment/segments.h"
#include "segment/segment_settings.h"

namespace vesk {

class MemoryPool;

// Implemented by the channel. OnSegmentRemoved and OnSegmentNotFound run under the
// store lock: they must not call back into the manager's store.
class SegmentManagerObserver {
 public:
  virtual ~SegmentManagerObserver() = default;
  virtual void OnSegmentRemoved(uint32_t index, uint32_t size) = 0;
  // A live reader jumped to `index`.
  virtual void OnSegmentSeeked(uint32_t index) = 0;
  // A reader's wait for `index` ran out.
  virtual void OnSegmentNotFound(uint32_t index) = 0;
  // The last registered subscriber went; called last, so the channel may go with it.
  virtual void OnSubscribersReleased() = 0;
};

class SegmentManager : public Publisher, public MemoryPoolObserver {
 public:
  // Subscriber type codes, as the host's service type.
  static constexpr uint32_t kVodSubscriber = 0;
  static constexpr uint32_t kLiveSubscriber = 1;

  // `memory_limit` points at the channel's memory setting (bytes the store may hold; 0 or
  // no pointer: no byte bound). With a pool, the manager becomes its observer.
  SegmentManager(std::string channel_id, SegmentManagerObserver* observer, const SegmentManagerSettings* settings,
                 MemoryPool* pool, bool keep_all, const MemoryLimitSetting* memory_limit = nullptr);
  ~SegmentManager() override;

  // Type 0 a VOD, 1 a live subscriber, registered under a fresh id; null for other types.
  std::unique_ptr<SubscriberInterface> CreateSubscriber(uint32_t type);
  // Unregisters `id`, reports the remaining count and, for the last one, tells the observer.
  bool ReleaseSubscriber(uint32_t id) override;

  // Stores a completed segment (a second one for a stored index is dropped), evicts as
  // the bounds say, and wakes the readers.
  void AddSegment(std::shared_ptr<Segment> segment);
  // The stored segment of that index, if any, makes way for `segment` (a correction).
  void ReplaceSegment(std::shared_ptr<Segment> segment);
  // A copy of segment `index`, waiting up to `timeout_ms` for it; null when it did not
  // come. Sends one playback record per call.
  std::unique_ptr<Chunk> GetSegment(uint32_t index, uint32_t timeout_ms);
  // A copy when stored with data, else null; no wait, no record.
  std::unique_ptr<Chunk> PeekSegment(uint32_t index) const;
  // Runs `reader` on stored segment `index` under the store lock held shared (stored
  // bytes never change); false when it is not stored with data.
  bool ReadSegment(uint32_t index, const std::function<void(const Segment&)>& reader) const;

  // Drops the oldest segment unless every segment is kept.
  void OnMemoryShortage() override;

  size_t segment_count() const;
  uint64_t stored_bytes() const;
  SegmentManagerObserver* observer() const { return observer_; }
  const SegmentManagerSettings* settings() const { return settings_; }
  const std::string& channel_id() const { return channel_id_; }

 private:
  // Under the store lock held exclusively.
  void EvictOldest();
  void SendDetailRecord(std::string_view description, uint64_t number) const;

  Segments segments_;
  mutable std::shared_mutex store_lock_;
  const bool keep_all_;
  SegmentManagerObserver* const observer_;
  std::condition_variable_any segment_stored_;
  MemoryPool* const pool_;
  const MemoryLimitSetting* const memory_limit_;
  const std::string channel_id_;
};

}  // namespace vesk

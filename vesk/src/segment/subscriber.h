// vesk::Subscriber: what a live and a VOD reader of a channel share: the chunk buffer,
// the playback position, the lock that serialises reads with the buffering thread, and
// that thread. Created by the channel's segment manager, owned by the host; it
// unregisters itself from the manager when destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "chunk/chunks.h"
#include "segment/segment_settings.h"
#include "segment/subscriber_interface.h"

namespace vesk {

class SegmentManager;

class Subscriber : public SubscriberInterface {
 public:
  Subscriber(const SegmentManagerSettings* settings, uint32_t id, SegmentManager* publisher);
  ~Subscriber() override;

  std::unique_ptr<Chunk> GetSegment(uint32_t index, uint32_t timeout_ms) override;
  std::unique_ptr<Chunk> GetNextSegment() override;

  // Starts the thread that runs BufferingThread, unless it runs already. Called once the
  // object is completely constructed.
  void Initialize();
  // Stops and joins the thread and unregisters from the manager; once. Every kind's
  // destructor runs it first, so the thread never sees a half-destroyed object.
  void Release();

  uint32_t id() const { return id_; }
  uint32_t position() const { return position_.load(); }

 protected:
  Chunks chunks_;
  std::atomic<uint32_t> position_{0};
  uint32_t fetch_index_ = 0;
  std::mutex lock_;
  bool stop_ = false;
  std::condition_variable wake_;
  const SegmentManagerSettings* const settings_;
  SegmentManager* const publisher_;
  const uint32_t id_;

 private:
  std::thread thread_;
  std::once_flag released_;
};

}  // namespace vesk

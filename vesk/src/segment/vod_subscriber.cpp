/*
 * Copies segments from the publisher into a chunk buffer on a background thread, while reads pop
 * from that buffer and return at once. GetSegment moves the playback position and the fetch index
 * and wakes the thread, which copies one segment at a time and sleeps when the next is not there.
 * Both sides share the buffer, the indexes and the flags under lock_.
 */
#include "segment/vod_subscriber.h"

#include <algorithm>
#include <chrono>

#include "core/logger.h"
#include "segment/segment_manager.h"

namespace vesk {

namespace {
constexpr uint32_t kFullBufferWaitMs = 100;
}

VODSubscriber::~VODSubscriber() {
  Release();
}

std::unique_ptr<Chunk> VODSubscriber::GetSegment(uint32_t index, uint32_t) {
  std::lock_guard<std::mutex> hold(lock_);
  position_ = index;
  // Evict returns the index after the unbroken run that starts at index: with 7, 8 and 9 kept and
  // a read of 7, fetching goes on at 10.
  fetch_index_ = chunks_.Evict(index, settings_->subscriber.max_buffer_count,
                               settings_->subscriber.rebase_buffer_reserve_count);
  requested_ = true;
  // A notification sent while the thread is not waiting would be lost; the flag keeps it until the
  // thread's next wait, which then ends at once.
  kicked_ = true;
  wake_.notify_one();
  return PopAtPosition();
}

std::unique_ptr<Chunk> VODSubscriber::GetNextSegment() {
  std::lock_guard<std::mutex> hold(lock_);
  return PopAtPosition();
}

std::unique_ptr<Chunk> VODSubscriber::PopAtPosition() {
  uint32_t position = position_.load();
  std::unique_ptr<Chunk> chunk = chunks_.Pop(position);
  // A miss leaves the position alone, so the next read tries the same index again.
  if (chunk) position_ = position + 1;
  return chunk;
}

uint32_t VODSubscriber::BufferedRun() {
  // With room for every stored chunk Evict drops nothing and only measures the run.
  uint32_t stored = static_cast<uint32_t>(chunks_.size());
  return chunks_.Evict(fetch_index_, stored, 0) - fetch_index_;
}

void VODSubscriber::BufferingThread() {
  VLOG_INFO << "[Initialize] VODSubscriber::BufferingThread";
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_) {
    uint32_t run = BufferedRun();
    uint32_t wait_ms = kFullBufferWaitMs;
    if (run < settings_->subscriber.max_buffer_count) {
      if (requested_) {
        // The store lock is taken here while lock_ is held; code that took them in the opposite
        // order could deadlock. PeekSegment does not wait for a segment, so reads are not held up
        // by one that has yet to arrive.
        std::unique_ptr<Chunk> chunk = publisher_->PeekSegment(fetch_index_);
        if (chunk) {
          chunks_.Push(fetch_index_, std::move(chunk));
          ++fetch_index_;
          // Let a waiting read in between two copies.
          hold.unlock();
          wake_.notify_all();
          hold.lock();
          continue;
        }
      }
      wait_ms = run < settings_->subscriber.min_buffer_count ? settings_->subscriber.fast_buffering_interval
                                                               : settings_->subscriber.base_buffering_interval;
    }
    // At least a millisecond, so that an interval of 0 does not spin.
    wake_.wait_for(hold, std::chrono::milliseconds(std::max<uint32_t>(wait_ms, 1)), [this] { return stop_ || kicked_; });
    kicked_ = false;
  }
  VLOG_INFO << "[Release] VODSubscriber::BufferingThread";
}

}  // namespace vesk

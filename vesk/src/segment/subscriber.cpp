/*
 * Runs a reader's buffering thread from Initialize to Release, then takes the reader off its
 * publisher's list.
 */
#include "segment/subscriber.h"

#include "core/logger.h"
#include "segment/segment_manager.h"

namespace vesk {

Subscriber::Subscriber(const SegmentManagerSettings* settings, uint32_t id, SegmentManager* publisher)
    : settings_(settings), publisher_(publisher), id_(id) {
  chunks_.set_owner_number(id);
}

Subscriber::~Subscriber() {
  Release();
}

std::unique_ptr<Chunk> Subscriber::GetSegment(uint32_t, uint32_t) {
  return nullptr;
}

std::unique_ptr<Chunk> Subscriber::GetNextSegment() {
  return nullptr;
}

void Subscriber::Initialize() {
  std::lock_guard<std::mutex> hold(lock_);
  // Once Release has set stop_, no thread can be started any more.
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { BufferingThread(); });
}

void Subscriber::Release() {
  std::call_once(released_, [this] {
    VLOG_INFO << "[Release] Subscriber";
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    // Joined without lock_, which the thread needs to see stop_ and leave. Unregistering comes
    // after the join, because the thread may still use the publisher, which can be destroyed once
    // its last subscriber is gone.
    if (thread_.joinable()) thread_.join();
    if (publisher_ != nullptr) publisher_->ReleaseSubscriber(id_);
  });
}

}  // namespace vesk

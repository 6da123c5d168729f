/*
 * Registers subscribers by id under a reader-writer lock; the map stores plain pointers, so
 * releasing an id does not destroy its subscriber.
 */
#include "segment/publisher.h"

#include <atomic>
#include <mutex>

namespace vesk {

namespace {
// Shared by all publishers in the process, so two channels do not hand out the same id until the
// counter wraps.
std::atomic<uint32_t> next_subscriber_id{0};
}

bool Publisher::ReleaseSubscriber(uint32_t id) {
  std::unique_lock<std::shared_mutex> hold(subscribers_lock_);
  return subscribers_.erase(id) != 0;
}

size_t Publisher::subscriber_count() const {
  std::shared_lock<std::shared_mutex> hold(subscribers_lock_);
  return subscribers_.size();
}

void Publisher::Register(uint32_t id, SubscriberInterface* subscriber) {
  std::unique_lock<std::shared_mutex> hold(subscribers_lock_);
  subscribers_[id] = subscriber;
}

uint32_t Publisher::NextSubscriberId() {
  return next_subscriber_id.fetch_add(1);
}

}  // namespace vesk

// vesk::Publisher: the registry of a channel's subscribers (non-owning: the host owns
// them). The segment manager is the publisher of its channel and creates them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>

#include "segment/segment_settings.h"
#include "segment/subscriber_interface.h"

namespace vesk {

class Publisher {
 public:
  explicit Publisher(const SegmentManagerSettings* settings) : settings_(settings) {}
  virtual ~Publisher() = default;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Called by a subscriber as it goes; true when `id` was registered.
  virtual bool ReleaseSubscriber(uint32_t id);

  size_t subscriber_count() const;

 protected:
  void Register(uint32_t id, SubscriberInterface* subscriber);
  // A fresh id from the one process-wide counter, 0 first.
  static uint32_t NextSubscriberId();

  std::map<uint32_t, SubscriberInterface*> subscribers_;
  mutable std::shared_mutex subscribers_lock_;
  const SegmentManagerSettings* const settings_;
};

}  // namespace vesk

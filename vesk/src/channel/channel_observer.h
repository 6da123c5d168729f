// vesk::ChannelObserver: how a channel tells whoever made it (the channel manager) that
// its segment manager has no registered subscriber left, so the channel can go.
#pragma once

namespace vesk {

class ChannelObserver {
 public:
  virtual ~ChannelObserver() = default;
  // Called on the thread of the subscriber that went last; the channel must not be
  // released from inside this call (the manager wakes its own thread instead).
  virtual void OnSubscribersReleased() = 0;
};

}  // namespace vesk

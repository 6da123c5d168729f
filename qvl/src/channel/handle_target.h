// What a host's handle points at, and what the handle table needs of a channel. Kept
// beside the channel so that a channel can hand its host a cell of its own during a
// callback.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvl {
class HandleTarget;
}

// The cell a handle points at: one pointer.
struct QVL_CHANNEL_CELL {
  qvl::HandleTarget* target = nullptr;
};

namespace qvl {

// What the handle table needs of a channel. The table owns a registered target from its
// registration until it deletes it.
class HandleTarget {
 public:
  virtual ~HandleTarget() = default;
  virtual uint64_t ChannelId() = 0;
  virtual uint64_t RootId() = 0;
  // Stops the channel's work; a non-zero reason tells the host (event 257).
  virtual void Stop(uint32_t reason) = 0;
  virtual bool IsStopped() = 0;
  virtual void ClearChannelInfo() = 0;
  // The id at which the channel's chain of switches began; all ones without a chain.
  virtual uint64_t FirstChainId() { return ~0ull; }
  // A broadcaster's stop error, recorded before the close stops it.
  virtual void SetStopError(uint32_t /*stop_error*/) {}

  // Set by Suspend, cleared by Resume; readers of the media queue test it.
  bool suspended() const { return suspended_.load(std::memory_order_acquire); }

 private:
  friend class ChannelHandles;
  int32_t refCount_ = 0;   // under the handle lock
  bool deferred_ = false;  // under the handle lock
  std::atomic<bool> suspended_{false};
};

}  // namespace qvl

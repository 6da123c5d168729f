// vesk::VODSubscriber: the reader of a VOD channel. Its thread copies completed segments
// ahead of the playback position into the chunk buffer, quickly while fewer than
// `min_buffer_count` follow, slowly up to `max_buffer_count`; reads answer from the buffer
// without waiting.
#pragma once

#include "segment/subscriber.h"

namespace vesk {

class VODSubscriber : public Subscriber {
 public:
  using Subscriber::Subscriber;
  ~VODSubscriber() override;

  // Rebases the buffer on `index` and returns its chunk, or null when it is not buffered
  // yet; `timeout_ms` is not used.
  std::unique_ptr<Chunk> GetSegment(uint32_t index, uint32_t timeout_ms) override;
  // The chunk at the playback position, which then moves on by one.
  std::unique_ptr<Chunk> GetNextSegment() override;
  void BufferingThread() override;

 private:
  // The number of buffered indexes in a row from the fetch index. Under lock_.
  uint32_t BufferedRun();
  std::unique_ptr<Chunk> PopAtPosition();

  // Whether the host asked for anything yet: until then there is nothing to copy. A flag
  // of its own, since index 0 is a real segment.
  bool requested_ = false;
  bool kicked_ = false;
};

}  // namespace vesk

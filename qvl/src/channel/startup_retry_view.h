// The viewer start-up's view of its channel for the retry of sub-streams whose first
// parent did not open: the parent set, the sub-streams it lacks, the candidates and the
// opening from them. Owned by the channel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "channel/channel.h"
#include "channel/viewer_startup.h"

namespace qvl {

class CQVLChannel::StartupRetryView final : public StartupRetryChannel {
 public:
  explicit StartupRetryView(CQVLChannel& channel) : channel_(channel) {}

  void StartParentSet() override;
  std::vector<int32_t> StreamsWithoutParent() override;
  int64_t QueueGapSeconds() override;
  uint8_t StartupMaxDepth() override { return channel_.GetMaxDepth(); }
  std::vector<std::unique_ptr<CQVLPeer>> RetryCandidates(int64_t from, int32_t queue_seconds, int32_t mode,
                                                         int32_t depth, int32_t count) override;
  uint32_t OpenStreamsFrom(const std::vector<int32_t>& streams, const std::vector<const CQVLPeer*>& parents,
                           int64_t from) override;

 private:
  CQVLChannel& channel_;
};

}  // namespace qvl

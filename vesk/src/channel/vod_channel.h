// vesk::VODChannel: the channel kind of recorded content. It learns every segment at
// once from a metadata document, keeps every segment it assembles (keep-all), counts the
// completed ones and declares the content complete when all are there. It has no
// download controller and ignores peer protocol messages; segment data reaches it as
// origin replies, from an outside "Cache Manager" or from "Vasp".
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>

#include "channel/channel.h"
#include "msg/message.h"

namespace vesk {

class VODChannel : public Channel {
 public:
  VODChannel(ChannelObserver* observer, ServiceID service, std::string_view channel_id,
             ChannelEnvironment environment = ChannelEnvironment::FromEngine());
  ~VODChannel() override;

  // The base's; with an empty location and caching on it asks the cache manager for
  // the stored metadata (notice 3).
  bool Initialize(std::string_view location) override;
  void SetDefaultConfig() override;
  // ProcessMetadata (prepare true), then with `forward` and caching on notice 1.
  void AddMetadata(std::string_view metadata, bool forward) override;
  // Peer protocol messages are not for a VOD channel.
  bool ProcessPeerMessage(Message& message) override;
  // 2 a cached segment, 3 cached metadata.
  void ProcessCacheMessage(Message& message) override;
  // 1001 a segment from the storage service.
  void ProcessStorageMessage(Message& message) override;

  void OnSegmentCompleted(std::shared_ptr<Segment> segment) override;

  // Adds one context per listed segment. False for empty text, text that is not JSON,
  // or a document that is incomplete or mistyped (then nothing is added).
  bool ProcessMetadata(std::string_view metadata, bool prepare);
  // Every announced segment is complete.
  void OnContentCompleted();

  uint32_t segment_count() const;
  size_t completed_count() const;

 private:
  mutable std::mutex lock_;  // segment_count_ and completed_
  uint32_t segment_count_ = 0;
  std::set<uint32_t> completed_;
};

}  // namespace vesk

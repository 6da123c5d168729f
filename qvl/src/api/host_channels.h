// The host's channels as the overlay manager sees them: the channels registered in a
// handle table (the process's, for the exports).
#pragma once

#include "api/channel_handles.h"
#include "tree/overlay_manager.h"

namespace qvl {

class HandleTableChannels final : public HostChannels {
 public:
  explicit HandleTableChannels(ChannelHandles& handles) : handles_(handles) {}
  // Over the process's table; never deleted.
  static HandleTableChannels& GetInstance();

  std::vector<OwnChannelRecord> MyChannels() override;
  bool IsWatching(uint64_t chid) override;
  bool HasSibling(uint64_t pchid) override;
  bool IsBroadcasting() override;
  uint32_t RecentBuffering() override;
  QVL_CHANNEL_HANDLE HandleOf(uint64_t chid) override;
  bool WithChannel(QVL_CHANNEL_HANDLE handle, const std::function<void(CQVLChannel&)>& work) override;

 private:
  // Whether `test` holds for a listed channel.
  bool AnyListed(const std::function<bool(CQVLChannel&)>& test);

  ChannelHandles& handles_;
};

// What the exports' channel list summary says of one channel.
OwnChannelRecord RecordOf(CQVLChannel& channel);

// The engine start-up's part: the process's manager over the process's handle table,
// with its thread. The shutdown's: the thread ended, then every overlay channel closed.
void StartOverlayManager();
void StopOverlayManager();

}  // namespace qvl

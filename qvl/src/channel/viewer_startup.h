// The viewer start-up: turns a fresh channel into a running viewer. It asks the channel
// server for the channel (following redirections), learns the channel's description and
// sub-stream count, fetches a first peer list, waits briefly for probed candidates,
// chooses a parent for every sub-stream, opens them and starts the channel's threads. It
// runs on the caller's thread and returns when the channel streams or has failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/peer_list_thread.h"
#include "qvl/peloqvl.h"
#include "settings/socket_timeouts.h"
#include "tree/peer_parent.h"
#include "wire/broadcast_messages.h"
#include "wire/viewer_session_messages.h"

namespace qvl {

// What the start-up needs of its channel, besides what the peer-list thread needs.
// The retry of sub-streams whose first parent did not open: the parent set's monitor,
// the sub-streams no live link carries, the media queue's video time in seconds, the
// highest in-stream depth, candidates for any sub-stream (the failed peers excluded,
// ended links collected first) and the opening of `streams` from `parents` (one each).
class StartupRetryChannel {
 public:
  virtual ~StartupRetryChannel() = default;
  virtual void StartParentSet() = 0;
  virtual std::vector<int32_t> StreamsWithoutParent() = 0;
  virtual int64_t QueueGapSeconds() = 0;
  virtual uint8_t StartupMaxDepth() = 0;
  virtual std::vector<std::unique_ptr<CQVLPeer>> RetryCandidates(int64_t from, int32_t queue_seconds, int32_t mode,
                                                                 int32_t depth, int32_t count) = 0;
  virtual uint32_t OpenStreamsFrom(const std::vector<int32_t>& streams, const std::vector<const CQVLPeer*>& parents,
                                   int64_t from) = 0;
};

class ViewerStartupChannel : public PeerListChannel {
 public:
  virtual void SetChID(uint64_t channel_id) = 0;
  // The ids the channel had before redirections, oldest first.
  virtual std::vector<uint64_t> ChannelIdHistory() = 0;
  virtual void AddChannelIdHistory(uint64_t channel_id) = 0;

  virtual uint64_t ViewerAttribute() = 0;
  // Answers whether the audio-only or video-only flag changed.
  virtual bool SetViewerAttr(uint64_t attribute) = 0;
  virtual std::string Password() = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual void* CallbackContext() = 0;
  virtual QVL_CHANNEL_CALLBACK Callback() = 0;
  virtual void SetCallback(void* context, QVL_CHANNEL_CALLBACK callback) = 0;

  // The server entry, written by the start-up.
  virtual CQVLPeer& EditServerEntry() = 0;
  // The channel's threads read the self entry: edits go through the channel's lock.
  virtual void EditSelfEntry(const std::function<void(CQVLPeer&)>& edit) = 0;
  // Time-outs of the start-up's server connections.
  virtual ServerTimeouts StartupTimeouts() { return {kLongSocketTimeoutMs, kLongSocketTimeoutMs, kLongSocketTimeoutMs}; }
  // The next viewer-start body and the start-attempt counter as it was before (it goes
  // into the header); counts the attempt. 0, or the failure of the cookie (nothing counted).
  virtual uint32_t NextStartRequest(ViewerStartExBody& body, uint8_t& attempt) = 0;
  virtual uint8_t StartAttempts() const = 0;
  virtual void ResetStartAttempts() = 0;

  // The channel information answer: record, parent and root ids, session id, extension
  // data and this viewer's addresses. 0 or an error code.
  virtual uint32_t TakeChannelInfo(wire::ChannelInfoReply&& reply) = 0;
  virtual uint64_t Bropt() = 0;
  virtual int32_t SubStreamCount() = 0;
  virtual void SetSubStreamCount(int32_t count) = 0;
  // One incoming sub-stream per sub-stream. 0 or an error code.
  virtual uint32_t CreateInStreams() = 0;

  // The host's start time in the video (0: none) and its conversion by the server.
  virtual int64_t RequestedVideoTime() = 0;
  virtual int64_t ConvertVideoTimeToSeq(int64_t video_time) = 0;
  virtual int64_t InitialRequestSequence() = 0;
  virtual void SetInitialRequestSequence(int64_t sequence) = 0;

  // The candidates' monitor (and probe) threads; a failure is logged and tolerated.
  virtual void StartCandidates() = 0;
  // Peers that failed to serve a sub-stream during this start-up.
  virtual void AddNotifiedPeer(const CQVLPeer& peer) = 0;
  virtual void ClearFailedPeers() = 0;
  // Opens a sub-stream from each chosen parent, from `initial_seq`, retrying failed
  // sub-streams with other candidates. 0 or the last failure.
  virtual uint32_t OpenParents(const std::vector<std::unique_ptr<CQVLPeer>>& chosen, int64_t initial_seq) = 0;

  // The retry of sub-streams whose first parent did not open; null keeps a channel
  // without it failing as before.
  virtual StartupRetryChannel* Retry() { return nullptr; }

  // The channel's threads, in start order. The first three fail the start-up with
  // 0xE0000006; StartServing's (in-stream monitors, listener unless `relay`, parents,
  // children's monitor unless `relay`) are logged and tolerated.
  virtual uint32_t StartGatheringThread() = 0;
  virtual uint32_t StartPeerListThread() = 0;
  virtual uint32_t StartSelfUpdateThread() = 0;
  virtual void StartServing(bool relay) = 0;

  virtual void ClearStatistics() = 0;
  virtual void SelfNotify(bool force) = 0;
  // An alert or error recorded while opening; 0 for none.
  virtual uint32_t LastError() = 0;
  virtual void SetStartTick(uint64_t ms) = 0;
  virtual uint16_t ListeningPort() = 0;
  // The failure path: children, candidates and parents stop.
  virtual void StopPeerContainers() = 0;
};

struct ViewerOpenArgs {
  enum Mode { kNormal = 0, kRedirected = 1, kNoServerReplacement = 2 };
  std::u16string host;
  std::u16string alternative_host;
  uint16_t port = 0;
  uint64_t channel_id = 0;
  uint64_t attribute = 0;
  const char* password = nullptr;  // each of these three replaces the channel's only when given
  void* context = nullptr;
  QVL_CHANNEL_CALLBACK callback = nullptr;
  int mode = kNormal;
  int redirect_depth = 0;  // redirections followed so far
};

inline constexpr uint64_t kAttrDummyUser = 0x80;
inline constexpr uint64_t kBroptDummyBroadcast = 0x80000;

// 0 when the channel streams; otherwise the failing step's code (0xE0000001 bad
// arguments, 0xE0000005 an unexpected answer, 0xE0000006 a thread that did not start, the
// server's alert code, ...). A failed start-up leaves the stopped flag clear.
uint32_t OpenViewer(ViewerStartupChannel& channel, const ViewerOpenArgs& args);

}  // namespace qvl

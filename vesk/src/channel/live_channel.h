// vesk::LiveChannel: the channel kind of live streams. It builds the live parts (segment
// manager without keep-all, live download controller, peer manager), handles the peer
// protocol messages the peer manager forwards (handshake with the session-key exchange,
// pre-announcements, announcements, piece requests and responses sealed with the
// session key), pre-announces every segment the host adds, and keeps the byte total and
// the segment contexts in step with completed segments and seeks.
//
// A peer's announcement never names where the origin is: a context learnt by HAVE keeps
// no origin of the peer's, so an origin request for it can only go where the host said.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "channel/channel.h"
#include "msg/message.h"
#include "peer/log_allowance.h"
#include "peer/peer_message.h"
#include "scheduler/piece_serving.h"

namespace vesk {

class LiveChannel : public Channel {
 public:
  LiveChannel(ChannelObserver* observer, ServiceID service, std::string_view channel_id,
              ChannelEnvironment environment = ChannelEnvironment::FromEngine());
  ~LiveChannel() override;

  void SetDefaultConfig() override;
  // The base's, then the pre-announcement to the peers lacking a host-added segment.
  bool AddContext(std::shared_ptr<SegmentContext> context, bool prepare) override;
  // Metadata is VOD only.
  void AddMetadata(std::string_view metadata, bool forward) override;
  // Decodes the message (DecodePeerMessage) and hands its record to the handler of its
  // type; false when it does not decode or its type is not the channel's.
  bool ProcessPeerMessage(Message& message) override;

  void OnSegmentCompleted(std::shared_ptr<Segment> segment) override;
  void OnSegmentSeeked(uint32_t index) override;

  // The peer handlers, each with the sender's peer id and the decoded record. They answer
  // whether the record was taken; one that is refused changes nothing.
  bool ProcessHandShakeRequest(const std::string& from, const HandshakeRequest& request);
  bool ProcessHandShakeResponse(const std::string& from, const HandshakeResponse& response);
  bool ProcessHandShakeRefusal(const std::string& from, const Refusal& refusal);
  bool ProcessSessionClose(const std::string& from);
  bool ProcessPreHave(const std::string& from, const PreAnnouncement& announcement);
  bool ProcessHave(const std::string& from, const Announcement& announcement);
  bool ProcessPieceRequest(const std::string& from, const PieceRequest& request);
  bool ProcessMultiPieceRequest(const std::string& from, const MultiPieceRequest& request);
  bool ProcessPieceResponse(const std::string& from, const PieceResponse& response);
  // Serves one piece of a stored segment to the peer: true when it was queued or when
  // no session key exists, false when there is nothing to send.
  bool ProcessPieceRequestImpl(const std::string& peer_id, uint32_t segment, uint32_t piece);

 private:
  // "[P2P][" first four characters of the channel id "]".
  std::string Prefix() const;
  void ForgetPeer(const std::string& peer_id);
  // Whether a line about the session of `peer_id` is written (the count left out before
  // it), bounded per the address the peer connects from.
  std::optional<uint64_t> TakeSessionLine(const std::string& peer_id);
  // Pieces of the stored segment (0 when it is not stored).
  uint32_t StoredPieceCount(uint32_t segment) const;
  // Serves the pieces in order while the peer's serving budget takes them.
  void ServePieces(const std::string& peer_id, uint32_t segment, std::span<const uint32_t> pieces);
  // "GetPiece fail" for requested pieces the segment does not have (or all, when it is
  // not stored).
  void WarnGetPieceFail(const std::string& peer, uint32_t segment, const UnservablePieces& pieces);

  // Lines about one peer's piece requests, its announcements (room for a joining peer's
  // whole store at once) and the pieces it sends (one a piece: room for a segment every
  // second or two of a few dozen pieces).
  LogAllowance request_lines_{10, 10000};
  LogAllowance have_lines_{50, 10000};
  LogAllowance response_lines_{100, 10000};
};

}  // namespace vesk

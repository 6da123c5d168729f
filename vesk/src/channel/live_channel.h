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
#include <string>
#include <string_view>

#include "channel/channel.h"
#include "msg/message.h"

namespace vesk {

class LiveChannel : public Channel {
 public:
  // The peer message ids this channel handles; others are ignored.
  enum PeerMessageId : uint16_t {
    kHSREQ = 0,
    kHSRES = 1,
    kHSREF = 2,
    kPHAVE = 3,
    kHAVE = 4,
    kCLOSE = 5,
    kPRES = 6,
    kPREQ = 7,
    kMPREQ = 8,
  };

  LiveChannel(ChannelObserver* observer, ServiceID service, std::string_view channel_id,
              ChannelEnvironment environment = ChannelEnvironment::FromEngine());
  ~LiveChannel() override;

  void SetDefaultConfig() override;
  // The base's, then the pre-announcement to the peers lacking a host-added segment.
  bool AddContext(std::shared_ptr<SegmentContext> context, bool prepare) override;
  // Metadata is VOD only.
  void AddMetadata(std::string_view metadata, bool forward) override;
  // Dispatch by message id.
  void ProcessPeerMessage(Message& message) override;

  void OnSegmentCompleted(std::shared_ptr<Segment> segment) override;
  void OnSegmentSeeked(uint32_t index) override;

  // The peer handlers; each answers whether the message was taken (all its arguments
  // read). A message with missing or mistyped arguments changes nothing.
  bool ProcessHandShakeRequest(Message& message);
  bool ProcessHandShakeResponse(Message& message);
  bool ProcessHandShakeRefusal(Message& message);
  bool ProcessSessionClose(Message& message);
  bool ProcessPreHave(Message& message);
  bool ProcessHave(Message& message);
  bool ProcessPieceRequest(Message& message);
  bool ProcessMultiPieceRequest(Message& message);
  bool ProcessPieceResponse(Message& message);
  // Serves one piece of a stored segment to the peer: true when it was queued or when
  // no session key exists, false when there is nothing to send.
  bool ProcessPieceRequestImpl(const std::string& peer_id, uint32_t segment, uint32_t piece);

 private:
  // "[P2P][" first four characters of the channel id "]".
  std::string Prefix() const;
  void ForgetPeer(const std::string& peer_id);
};

}  // namespace vesk

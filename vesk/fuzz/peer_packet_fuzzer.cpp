// Feeds arbitrary bytes to the receive path: the packet assembler in uneven reads, then
// the decoder of every message type and the handshake's readers over each packet that
// passes the checks, and over the input taken as one payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "msg/message.h"
#include "peer/packet.h"
#include "peer/candidate_list.h"
#include "peer/handshake.h"
#include "peer/packet_assembler.h"
#include "peer/peer_message.h"

namespace {

// What the peer manager reads straight from a payload: the handshake's two halves, the
// refusal code, and a peer-exchange list merged into a candidate list.
void ReadPayload(std::span<const uint8_t> payload) {
  const vesk::RequestContext context{0, 10, 0x1203, "channel"};
  (void)vesk::ReadHandshakeRequest(payload, context);
  (void)vesk::ReadHandshakeResponse(payload, "peer");
  (void)vesk::ReadRefusalCode(payload);
  if (auto m = vesk::Message::Deserialize(payload)) {
    if (auto list = vesk::DecodePeerExchangeResponse(*m)) {
      nlohmann::json candidates;
      vesk::MergeExchangeCandidates(candidates, *list, nullptr);
      for (const auto& entry : candidates) (void)vesk::ReadCandidate(entry);
    }
  }
}

void DecodeAll(const vesk::Message& m) {
  (void)vesk::DecodeHandshakeRequest(m);
  (void)vesk::DecodeHandshakeResponse(m);
  (void)vesk::DecodeRefusal(m);
  (void)vesk::DecodePreAnnouncement(m);
  (void)vesk::DecodeAnnouncement(m);
  (void)vesk::DecodePieceResponse(m);
  (void)vesk::DecodePieceRequest(m);
  (void)vesk::DecodeMultiPieceRequest(m);
  (void)vesk::DecodePeerExchangeResponse(m);
  (void)vesk::DecodeListeningPortUpdate(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)vesk::CheckRequestVersion(input, 0x1000);
  (void)vesk::ParseExchangeList(input);
  if (auto m = vesk::Message::Deserialize(input)) DecodeAll(*m);
  ReadPayload(input);

  // Reads of growing size: 1, 2, 3, ... bytes.
  vesk::PacketAssembler assembler(64 * 1024);
  std::size_t offset = 0;
  for (std::size_t chunk = 1; offset < size; ++chunk) {
    const std::size_t n = std::min(chunk, size - offset);
    assembler.Append(input.subspan(offset, n));
    offset += n;
    (void)assembler.BytesWanted();
    vesk::Packet packet;
    vesk::PacketAssembler::Status status;
    while ((status = assembler.Next(packet)) == vesk::PacketAssembler::Status::Ready) {
      if (auto m = vesk::MessageFromPacket(packet, "peer", "channel")) DecodeAll(*m);
      ReadPayload(packet.payload);
    }
    if (status == vesk::PacketAssembler::Status::Invalid) break;
  }
  return 0;
}

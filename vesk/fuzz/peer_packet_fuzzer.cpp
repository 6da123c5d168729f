// Feeds arbitrary bytes to the receive path: the packet assembler in uneven reads, then
// for each packet that passes its checks, and for the input taken as one payload, what
// the peer manager and the channel run on it: the one decoding of the payload, the
// handshake's readers over that decoding, the peer-exchange list merged into a candidate
// list, the requester's public key read for the session key, and the channel's decoding
// into a record (for every type, so that each decoder sees every payload).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "msg/message.h"
#include "peer/candidate_list.h"
#include "peer/handshake.h"
#include "peer/handshake_key.h"
#include "peer/packet.h"
#include "peer/packet_assembler.h"
#include "peer/peer_message.h"

namespace {

// PeerManager::ReceiveProcess and its handlers, then Channel::OnMessage's peer branch
// (LiveChannel::ProcessPeerMessage).
void Receive(const vesk::Packet& packet) {
  const std::optional<vesk::Message> message = vesk::MessageFromPacket(packet, "peer", "channel");
  const vesk::RequestContext context{0, 10, 0x1203, "channel"};
  (void)vesk::ReadHandshakeRequest(packet.payload, message, context);
  (void)vesk::ReadHandshakeResponse(message, "peer");
  (void)vesk::ReadRefusalCode(message);
  if (!message) return;
  if (auto list = vesk::DecodePeerExchangeResponse(*message)) {
    nlohmann::json candidates;
    vesk::MergeExchangeCandidates(candidates, *list, nullptr);
    for (const auto& entry : candidates) (void)vesk::ReadCandidate(entry);
  }
  (void)vesk::DecodeListeningPortUpdate(*message);
  // The channel wraps a session key under the public key a request carries
  // (KeyManager::CreateSessionKey).
  if (auto request = vesk::DecodeHandshakeRequest(*message))
    (void)vesk::EncryptSessionKey(request->public_key, "0123456789abcdef0123456789abcdef");
  // The channel's reading, under every type number the table knows and one it does not.
  for (uint16_t type = 0; type <= vesk::kPeerMessageTypeCount; ++type) {
    vesk::Message typed = *message;
    typed.id = type;
    (void)vesk::DecodePeerMessage(std::move(typed));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  (void)vesk::ParseExchangeList(input);
  vesk::Packet whole;
  whole.payload.assign(input.begin(), input.end());
  Receive(whole);

  // Reads of growing size: 1, 2, 3, ... bytes, into the assembler as the peer's socket
  // makes it (its payload bound is the live path's).
  vesk::PacketAssembler assembler;
  std::size_t offset = 0;
  for (std::size_t chunk = 1; offset < size; ++chunk) {
    const std::size_t n = std::min(chunk, size - offset);
    assembler.Append(input.subspan(offset, n));
    offset += n;
    (void)assembler.BytesWanted();
    vesk::Packet packet;
    vesk::PacketAssembler::Status status;
    while ((status = assembler.Next(packet)) == vesk::PacketAssembler::Status::Ready) Receive(packet);
    if (status == vesk::PacketAssembler::Status::Invalid) break;
  }
  return 0;
}

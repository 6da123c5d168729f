// What a channel does with the server's and its parents' notices, description updates
// and redirections. Each handler takes the record DecodeMessage made and the body it was
// made from (relays send the received body unchanged, under a header of this channel).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "channel/channel.h"
#include "wire/message_dispatch.h"

namespace qvl {

// The parent connection a message arrived on, as the handlers see it.
class ParentLink {
 public:
  virtual ~ParentLink() = default;
  virtual bool IsAlreadyStopped() = 0;
  // An equal peer (address, port, channel id, peer id) is on the peer list of one of the
  // in-streams this parent feeds.
  virtual bool FindInStreamPeer(const CQVLPeer& peer) = 0;
  // The channel's server or a relay server: the only parents a migration is taken from.
  virtual bool IsServerParent() = 0;
};

// Where a start-up redirection sends the channel: the start-up runs again there, nested,
// with the channel's own attribute, password, callback and context.
struct RedirectTarget {
  std::u16string ipv4;
  std::u16string ipv6;  // empty for a 12-byte entry
  uint16_t port = 0;
  uint64_t channel_id = kUnsetId;
};
// The redirected start-up (the viewer's re-open, or a caster's): 0 when the target
// accepted the channel.
using RedirectStartUp = std::function<uint32_t(CQVLChannel& channel, const RedirectTarget& target)>;

// System notice: a notice not newer than the last one taken is neither acted on nor
// relayed; hold-on (4) and resurrected (5) mark the channel; the host gets event 0x10C.
uint32_t process_QVL_SYS_NOTIFY(CQVLChannel& channel, const SysNotifyBody& notice, std::span<const uint8_t> body);

// Description update: taken only when its sequence is above the last one; its keys go
// into the record and the password, the host gets event 0x108, the children the update.
uint32_t process_QVL_BROADCAST_INFO(CQVLChannel& channel, const wire::BroadcastInfoMessage& update,
                                    std::span<const uint8_t> body, ParentLink* parent);

// Redirection. Without a parent (the answer to a start-up request) each entry in turn is
// tried with `start_up` until one answers 0; the result is the last attempt's. With a
// parent, entries become candidates; after the start-up a migrate entry moves the channel
// and its subtree instead.
uint32_t process_QVL_REDIRECT_INFO(CQVLChannel& channel, const RedirectInfoBody& redirect,
                                   std::span<const uint8_t> body, ParentLink* parent,
                                   const RedirectStartUp& start_up);
uint32_t process_QVL_REDIRECT_INFO_EX(CQVLChannel& channel, const RedirectInfoExBody& redirect,
                                      std::span<const uint8_t> body, ParentLink* parent,
                                      const RedirectStartUp& start_up);

// The end of a broadcast as the server or a parent tells it: the stop reason of a stop
// (10, 57; 66 with its error: 22 for 0xE0000021, else 1), a block (21, 58: 6) or a
// termination (60: 18); nullopt for any other message, and for a 66 without its error.
std::optional<uint32_t> BroadcastStopReason(uint16_t code, std::span<const uint8_t> body);

// Decodes a checked header and its body and runs the handler of its code (the notice,
// update and redirection codes; a broadcast's end stops the channel; ALERT becomes Alert without force; member information
// goes to the gossip with `sender`, the connection it came on, and is dropped without
// one; a peer notification is taken and ignored). Other codes are left to their own
// layers: kResultUnexpectedMessage.
uint32_t ProcessChannelMessage(CQVLChannel& channel, const QVL_MSG_HEADER& header, std::span<const uint8_t> body,
                               ParentLink* parent, const RedirectStartUp& start_up, const GossipSender& sender = {});
// The same for a message already decoded from `body`.
uint32_t ProcessChannelMessage(CQVLChannel& channel, const DecodedMessage& message, std::span<const uint8_t> body,
                               ParentLink* parent, const RedirectStartUp& start_up, const GossipSender& sender = {});

}  // namespace qvl

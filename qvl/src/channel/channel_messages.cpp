/*
 * Turns decoded messages from a server or a parent into actions on one channel, and passes some of
 * them on to the channel's children. The type of the decoded record picks the handler, except for
 * the end of a broadcast, which is told by its code. The received bytes travel beside the record
 * because the relays resend them. Notices and description updates must first get past a time stamp
 * or sequence kept by the channel, so a repeat is neither acted on nor relayed. A redirection
 * takes one of three paths: nested start-up attempts without a parent, candidates while the
 * start-up runs, and candidates or a migration afterwards.
 */
#include "channel/channel_messages.h"

#include <type_traits>

#include "settings/text_codec.h"
#include "wex/file_log.h"

namespace qvl {
namespace {

// The received body, unchanged, under a header of this channel: what children get.
void RelayToChildren(CQVLChannel& channel, uint16_t code, std::span<const uint8_t> body) {
  // A channel without a child relay has nobody to pass the message to, which is no error.
  ChildRelay* relay = channel.ChildRelayOf();
  if (relay == nullptr) return;
  std::vector<uint8_t> message;
  // A message that cannot be built is dropped silently: the callers have already acted on it for
  // this channel, and their result does not depend on the relay.
  if (BuildMessage(code, channel.OwnChID(), RawBody{{body.begin(), body.end()}}, message) != 0) return;
  relay->BroadcastMsg(message);
}

// A null parent counts as running, so the channel's own state decides alone.
bool StoppedForMessage(CQVLChannel& channel, ParentLink* parent) {
  if (CQVLChannel::IsAlreadyStopped(&channel) || (parent != nullptr && parent->IsAlreadyStopped())) {
    WEX_LOG_ERROR("error:maybe already stopped");
    return true;
  }
  return false;
}

// An entry as the handlers use it. Address texts are numeric literals or empty.
struct Entry {
  std::u16string ipv4;
  std::u16string ipv6;
  uint16_t port = 0;
  bool migrate = false;
  uint64_t id = 0;
};

// Texts from the wire go into the log cut short, with controls and non-ASCII bytes
// replaced, so no sender writes lines of its own into the log.
std::string LogText(std::string_view text) {
  // The cut comes first, so at most 256 bytes are rewritten. The replacement is per byte: a line
  // break becomes one '?', a three-byte UTF-8 character three of them.
  std::string shown(text.substr(0, 256));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return shown;
}

constexpr uint16_t kRedirectFlagMigrate = 0x1;  // QVL_REDIRECT_FLAG_MIGRATE

// A text that is no literal of its family becomes empty instead of failing the message, so an
// entry with a bad IPv4 text can still be reached by its IPv6 one.
std::u16string NumericOrEmpty(const std::string& text, int family) {
  return IsNumericAddress(text, family) ? UTF8ToWide(text) : std::u16string();
}

Entry EntryOf(const QVL_PEER_ENTRY& entry) {
  // A 12-byte entry's attribute word holds the redirect flags.
  return {UTF8ToWide(Ipv4Text(entry.ipv4)), {}, entry.port, (entry.attributes & kRedirectFlagMigrate) != 0,
          entry.id};
}

Entry EntryOf(const QVL_PEER_ENTRY_EX& entry) {
  return {NumericOrEmpty(entry.ipv4, 4), NumericOrEmpty(entry.ipv6, 6), entry.port,
          (entry.flags & kRedirectFlagMigrate) != 0, entry.id};
}

// The entry's id becomes the peer id, while the channel id is this channel's own. Peers are
// compared by both as well as by address and port, so the look-ups below would miss a known peer
// if either were left unset.
CQVLPeer PeerOf(CQVLChannel& channel, const Entry& entry) {
  CQVLPeer peer(&channel);
  peer.ipv4 = entry.ipv4;
  peer.ipv6 = entry.ipv6;
  peer.port = entry.port;
  peer.peerId = entry.id;
  peer.channelId = channel.OwnChID();
  return peer;
}

// Counts the nesting of start-up redirections on one channel for one scope.
class DepthHold {
 public:
  // fetch_add answers the value before the addition, so the outermost redirection gets level 1 and
  // one nested in it level 2.
  explicit DepthHold(std::atomic<int>& depth) : depth_(depth), level_(depth.fetch_add(1) + 1) {}
  ~DepthHold() { depth_.fetch_sub(1); }
  int level() const { return level_; }

 private:
  std::atomic<int>& depth_;
  // Fixed at construction, so it stays this scope's own depth while deeper redirections move the
  // shared counter.
  const int level_;
};

// Serves both forms of the message. kEx is true for the extended one, the form whose entries may
// ask to keep the channel id and whose migrate flag counts during the start-up.
template <typename Body>
uint32_t ProcessRedirect(CQVLChannel& channel, const Body& redirect, std::span<const uint8_t> body, ParentLink* parent,
                         const RedirectStartUp& start_up) {
  constexpr bool kEx = std::is_same_v<Body, RedirectInfoExBody>;
  if (CQVLChannel::IsAlreadyStopped(&channel)) {
    WEX_LOG_ERROR("error:maybe already stopped");
    return kResultAlreadyStopped;
  }
  std::vector<Entry> entries;
  entries.reserve(redirect.entries.size());
  for (const auto& entry : redirect.entries) entries.push_back(EntryOf(entry));

  if (parent == nullptr) {
    if (!start_up) {
      WEX_LOG_ERROR("error:invalid argument");
      return kResultInvalidArgument;
    }
    // start_up can lead back into this function when the target redirects again, so two servers
    // pointing at each other would otherwise recurse without end. The hold gives its level back on
    // each return below.
    DepthHold depth(channel.RedirectDepth());
    // The level equal to the limit still runs; the first one above it is refused before any entry
    // is tried.
    if (depth.level() > kRedirectDepthLimit) {
      WEX_LOG_ERROR("error:too many redirections(depth=%d)", depth.level());
      return kResultUnexpectedMessage;
    }
    uint32_t result = 0;
    for (const Entry& entry : entries) {
      RedirectTarget target{entry.ipv4, entry.ipv6, entry.port, entry.id};
      // This id in an extended entry means that the channel goes to the new address under the id
      // it already has. In a 12-byte entry the same value is passed on as it stands.
      if (kEx && entry.id == kKeepChannelId) target.channel_id = channel.OwnChID();
      WEX_LOG_INFO("# of redirect=%d", static_cast<int>(channel.StartAttempts()));
      // Entries are tried in the order sent, and the first one accepted ends the search. A failure
      // is logged and the next entry gets its turn.
      result = start_up(channel, target);
      if (result == 0) return 0;
      const std::string v4 = AddressText(entry.ipv4);
      if (kEx) {
        WEX_LOG_ERROR("error[0x%08X]:(at [%s(%s)]:%d) try again", result, v4.c_str(), AddressText(entry.ipv6).c_str(),
                      entry.port);
      } else {
        WEX_LOG_ERROR("error[0x%08X]:(at %s:%d)try again", result, v4.c_str(), entry.port);
      }
    }
    return result;
  }

  CQVLPeerCandidates* candidates = channel.Candidates();
  if (parent->IsAlreadyStopped() || candidates == nullptr || candidates->IsAlreadyStopped()) {
    WEX_LOG_ERROR("error:maybe already stopped");
    return kResultAlreadyStopped;
  }
  // This also covers migrate entries: with the redirect-list mode off, a migration told by a
  // parent is ignored and answered 0.
  if (entries.empty() || !channel.Settings().HasP2PMode(kP2PModeRedirectList)) return 0;

  // A zero start tick means that the start-up has not finished: entries can only widen its choice,
  // and no migration is begun.
  if (channel.StartTick() == 0) {
    bool added = false;
    for (const Entry& entry : entries) {
      CQVLPeer peer = PeerOf(channel, entry);
      // In a 12-byte list the migrate flag is not looked at here, so such an entry is offered as
      // an ordinary candidate.
      if (kEx && entry.migrate) {
        WEX_LOG_INFO("migrated server so skip(%s)", peer.ToString().c_str());
      } else if (channel.FindNotifiedPeer(&peer) != nullptr) {
        // A peer the channel already has on its notified list is not offered a second time.
        WEX_LOG_INFO("already faild peer=%s", peer.ToString().c_str());
      } else {
        WEX_LOG_INFO("redirect to %s", peer.ToString().c_str());
        // Only a candidate that was accepted earns the wait below; a list that was wholly skipped
        // or refused returns at once.
        if (candidates->AddCandidate(peer) == 0) added = true;
      }
    }
    // Gives the new candidates' first probes a moment before the start-up chooses; a
    // stop ends the wait.
    if (added) channel.StopEvent().Wait(1000);
    return 0;
  }

  // Order matters here. For the entries A, B with the migrate flag, and C, A becomes a candidate,
  // B moves the channel, and C is dropped by the break.
  for (const Entry& entry : entries) {
    CQVLPeer peer = PeerOf(channel, entry);
    if (entry.migrate) {
      // A peer parent passes its server's migration on, but cannot move its children to
      // a server of its choosing: only a server's target is taken.
      if (!channel.Switching()) {
        // While a switch is under way a further migration is neither started nor relayed. The last
        // argument tells Migrate whether the word came from a server or from a mere peer.
        channel.Migrate(entry.ipv4, entry.ipv6, entry.port, entry.id, parent->IsServerParent());
        // The children get the whole received list, also when this channel's parent is a peer, so
        // the news travels down the subtree.
        RelayToChildren(channel, Body::kCode, body);
      }
      break;
    }
    // A peer already on the list of a stream this parent feeds would be offered twice.
    if (parent->FindInStreamPeer(peer)) {
      WEX_LOG_INFO("reject peer=%s", peer.ToString().c_str());
      continue;
    }
    WEX_LOG_INFO("redirect to %s", peer.ToString().c_str());
    // The answer is not needed: unlike in the start-up, nothing waits for the new candidates.
    candidates->AddCandidate(peer);
  }
  return 0;
}

// A description whose connection is not known cannot have its first hop checked: it is
// dropped, and the link it came on stays.
bool KnowsConnection(const GossipSender& sender) {
  if (sender.peer == nullptr) WEX_LOG_ERROR("error:member info without its connection");
  return sender.peer != nullptr;
}

}  // namespace

// The code alone decides, except for QVL_BROADCAST_STOP_EX, where the body is read for its error.
std::optional<uint32_t> BroadcastStopReason(uint16_t code, std::span<const uint8_t> body) {
  switch (code) {
    case QvlMsg::QVL_BROADCAST_STOP:
    case QvlMsg::QVL_BROADCAST_STOP_V1:
      return kStopBroadcastStopped;
    case QvlMsg::QVL_BROADCAST_BLOCK:
    case QvlMsg::QVL_BROADCAST_BLOCK_V1:
      return kStopBroadcastBlocked;
    case QvlMsg::QVL_BROADCAST_TERMINATE:
      return kStopBroadcastTerminated;
    case QvlMsg::QVL_BROADCAST_STOP_EX: {
      uint32_t error = 0;
      // A body that does not parse is not taken as a stop, so a damaged message cannot end the
      // broadcast here.
      if (wire::ParseBroadcastStopEx(body, error) != 0) return std::nullopt;
      WEX_LOG_INFO("errCode=0x%08X", error);
      return error == kResultBroadcastStopError ? kStopBroadcastStopError : kStopBroadcastStopped;
    }
    default:
      return std::nullopt;
  }
}

uint32_t process_QVL_SYS_NOTIFY(CQVLChannel& channel, const SysNotifyBody& notice, std::span<const uint8_t> body) {
  if (CQVLChannel::IsAlreadyStopped(&channel)) return kResultAlreadyStopped;
  // The text up to its first zero byte.
  const std::string text(notice.text.c_str());
  // This both tests the time stamp and records it, so the same notice arriving by a second parent
  // ends here with 0.
  if (!channel.TakeSysNoticeTime(notice.time_stamp)) return 0;

  WEX_LOG_INFO("start:tms=%lld,code=0x%08X", static_cast<long long>(notice.time_stamp), notice.notice_code);
  // The marks are set before the host event, so a host that looks at the channel from its callback
  // finds the new state.
  if (notice.notice_code == SysNotifyBody::kHoldOn) channel.SetHoldOn();
  if (notice.notice_code == SysNotifyBody::kResurrected) {
    channel.SetResurrected();
    WEX_LOG_INFO("resurrected");
  }
  // The data points into the local text, so the pointer is good only until this handler returns. A
  // notice without text gives the host a null pointer, not an empty string.
  QVL_SYS_NOTICE_DATA data{notice.notice_code, text.empty() ? nullptr : text.c_str()};
  channel.RaiseHostEvent(QVL_EVENT_SYS_NOTICE, &data);
  WEX_LOG_INFO("end");

  // Relayed whatever its notice code, so children also get the codes this channel has no special
  // handling for.
  RelayToChildren(channel, QvlMsg::QVL_SYS_NOTIFY, body);
  return 0;
}

uint32_t process_QVL_BROADCAST_INFO(CQVLChannel& channel, const wire::BroadcastInfoMessage& update,
                                    std::span<const uint8_t> body, ParentLink* parent) {
  if (StoppedForMessage(channel, parent)) return kResultAlreadyStopped;
  // The decoder refused a body whose text runs past it, so a malformed update never
  // raises the sequence and locks out the real one.
  if (!channel.TakeBroadcastInfoSequence(update.sequence)) return 0;

  // An update with an empty text still uses up its sequence and is relayed, but changes no record
  // and raises no event.
  if (!update.text.empty()) {
    WEX_LOG_INFO("start");
    const wire::BroadcastInfo fields = wire::ParseBroadcastInfoText(update.text);
    // The record must be updated before the event: the event carries no data, so the host has to
    // read the new description from the channel.
    channel.Info().UpdateChannelInfo(fields, true);
    if (fields.title && !fields.title->empty()) WEX_LOG_INFO("title=%s", LogText(*fields.title).c_str());
    WEX_LOG_INFO("desc=%s", LogText(fields.desc.value_or(std::string())).c_str());
    channel.RaiseHostEvent(QVL_EVENT_BROADCAST_INFO, nullptr);
    WEX_LOG_INFO("end");
  }
  RelayToChildren(channel, QvlMsg::QVL_BROADCAST_INFO, body);
  return 0;
}

uint32_t process_QVL_REDIRECT_INFO(CQVLChannel& channel, const RedirectInfoBody& redirect,
                                   std::span<const uint8_t> body, ParentLink* parent,
                                   const RedirectStartUp& start_up) {
  return ProcessRedirect(channel, redirect, body, parent, start_up);
}

uint32_t process_QVL_REDIRECT_INFO_EX(CQVLChannel& channel, const RedirectInfoExBody& redirect,
                                      std::span<const uint8_t> body, ParentLink* parent,
                                      const RedirectStartUp& start_up) {
  return ProcessRedirect(channel, redirect, body, parent, start_up);
}

uint32_t ProcessChannelMessage(CQVLChannel& channel, const QVL_MSG_HEADER& header, std::span<const uint8_t> body,
                               ParentLink* parent, const RedirectStartUp& start_up, const GossipSender& sender) {
  DecodeResult decoded = DecodeMessage(header, body);
  // A body that does not decode is refused before any handler runs, so it leaves the channel
  // unchanged.
  if (decoded.result != 0) {
    WEX_LOG_ERROR("error[0x%08X]:process msg(0x%X)", decoded.result, static_cast<unsigned>(header.code));
    return decoded.result;
  }
  return ProcessChannelMessage(channel, decoded.message, body, parent, start_up, sender);
}

uint32_t ProcessChannelMessage(CQVLChannel& channel, const DecodedMessage& decoded, std::span<const uint8_t> body,
                               ParentLink* parent, const RedirectStartUp& start_up, const GossipSender& sender) {
  const MessageBody& message = decoded.body;
  if (auto* notice = std::get_if<SysNotifyBody>(&message)) return process_QVL_SYS_NOTIFY(channel, *notice, body);
  if (auto* update = std::get_if<wire::BroadcastInfoMessage>(&message)) {
    return process_QVL_BROADCAST_INFO(channel, *update, body, parent);
  }
  if (auto* redirect = std::get_if<RedirectInfoBody>(&message)) {
    return process_QVL_REDIRECT_INFO(channel, *redirect, body, parent, start_up);
  }
  if (auto* redirect = std::get_if<RedirectInfoExBody>(&message)) {
    return process_QVL_REDIRECT_INFO_EX(channel, *redirect, body, parent, start_up);
  }
  if (auto* alert = std::get_if<AlertBody>(&message)) {
    // An alert from the wire is passed on without force. The restore job in channel_migration.cpp
    // uses the forced form once it has given up.
    channel.Alert(alert->alert_code, false);
    return 0;
  }
  // Asked after the typed records above, since these messages are told apart by header code.
  if (const std::optional<uint32_t> reason = BroadcastStopReason(decoded.header.code, body)) {
    if (CQVLChannel::IsAlreadyStopped(&channel)) {
      WEX_LOG_ERROR("error:maybe already stopped");
      return kResultAlreadyStopped;
    }
    channel.Stop(*reason);
    return 0;
  }
  if (auto* member = std::get_if<MemberInfoBody>(&message)) {
    return KnowsConnection(sender) ? process_QVL_MEMBER_INFO(channel.Gossip(), *member, sender) : 0;
  }
  if (auto* member = std::get_if<MemberInfoExBody>(&message)) {
    return KnowsConnection(sender) ? process_QVL_MEMBER_INFO_EX(channel.Gossip(), *member, sender) : 0;
  }
  if (std::holds_alternative<PeerNotifyBody>(message) || std::holds_alternative<PeerNotifyExBody>(message)) return 0;
  return kResultUnexpectedMessage;
}

}  // namespace qvl

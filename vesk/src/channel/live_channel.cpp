/*
 * Handles what peers send to a live channel and answers them through the scheduler.
 * ProcessPeerMessage decodes a message and picks the handler: handshakes set up the session key
 * that piece traffic needs, announcements become segment contexts, piece requests are served from
 * the segment store, and piece responses go to the segment generator. A handler returns true once
 * a message is dealt with, even if it was dropped; false means it did not decode, has no handler
 * here, or is a handshake naming another client than its sender. Much of the logging is limited
 * per peer, and those limits never change how a message is handled.
 */
#include "channel/live_channel.h"

#include <algorithm>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/logger.h"
#include "download_controller/live_download_controller.h"
#include "peer/bandwidth_meter.h"
#include "peer/peer.h"
#include "peer/peer_manager.h"
#include "peer/peer_message.h"
#include "scheduler/job_key.h"
#include "scheduler/peer_have_map.h"
#include "scheduler/piece_serving.h"
#include "util/aes.h"
#include "wex/steady_clock.h"

namespace vesk {

LiveChannel::LiveChannel(ChannelObserver* observer, ServiceID service, std::string_view channel_id,
                         ChannelEnvironment environment)
    : Channel(observer, service, channel_id, std::move(environment)) {
  // The defaults are filled in before the parts below are made, since these receive pointers into
  // the configuration. The service type is set after them, so it holds whatever the defaults say.
  SetDefaultConfig();
  config().service_type = ServiceType::kLive;
  record_.service_type = static_cast<uint32_t>(ServiceType::kLive);
  segment_manager_ = std::make_unique<SegmentManager>(this->channel_id(), this, &config().segment_manager,
                                                      memory_pool_.get(), /*keep_all=*/false,
                                                      &config().memory_pool.size);
  // The constructor's environment parameter was moved into the base class and must not be read any
  // more; `this->` reaches the stored one behind the parameter of the same name.
  download_controller_ = std::make_unique<LiveDownloadController>(
      this, &config().download_controller, &config(), segment_contexts(), this->environment().library_version_text);
  peer_manager_ = std::make_unique<PeerManager>(this, &config().peer_manager, &record_, this->environment().identity);
}

// Called here and not left to the base destructor, because by then this class's members are gone
// and virtual calls no longer reach its overrides.
LiveChannel::~LiveChannel() { Release(); }

void LiveChannel::SetDefaultConfig() { SetLiveDefaultConfig(config(), environment().client_id_md5); }

// A live channel ignores metadata; the call has no effect.
void LiveChannel::AddMetadata(std::string_view /*metadata*/, bool /*forward*/) {}

std::string LiveChannel::Prefix() const {
  // At most the first four characters of the id: "abcdef" gives "[P2P][abcd]". A shorter id is
  // used whole.
  return "[P2P][" + channel_id().substr(0, 4) + "]";
}

bool LiveChannel::ProcessPeerMessage(Message& message) {
  // Copied first, because decoding moves the message away and the handlers still need the sender.
  const std::string from = message.from;
  std::optional<PeerRecord> record = DecodePeerMessage(std::move(message));
  if (!record) return false;
  return std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, HandshakeRequest>) return ProcessHandShakeRequest(from, r);
        else if constexpr (std::is_same_v<R, HandshakeResponse>) return ProcessHandShakeResponse(from, r);
        else if constexpr (std::is_same_v<R, Refusal>) return ProcessHandShakeRefusal(from, r);
        else if constexpr (std::is_same_v<R, PreAnnouncement>) return ProcessPreHave(from, r);
        else if constexpr (std::is_same_v<R, Announcement>) return ProcessHave(from, r);
        else if constexpr (std::is_same_v<R, SessionClose>) return ProcessSessionClose(from);
        else if constexpr (std::is_same_v<R, PieceResponse>) return ProcessPieceResponse(from, r);
        else if constexpr (std::is_same_v<R, PieceRequest>) return ProcessPieceRequest(from, r);
        else if constexpr (std::is_same_v<R, MultiPieceRequest>) return ProcessMultiPieceRequest(from, r);
        else return false;  // the peer manager's own types never reach a channel
      },
      *record);
}

// --- session ---

bool LiveChannel::ProcessHandShakeRequest(const std::string& from, const HandshakeRequest& request) {
  // The peer manager named the sender after the request's client id; anything else
  // would file a session key under a name the connection does not have.
  if (request.client_id != from) return false;
  // Only decides whether lines are written. The handshake goes on the same way when it is empty.
  const std::optional<uint64_t> left_out = TakeSessionLine(from);
  if (left_out) {
    VLOG_INFO << Prefix() << " <<   [HSREQ] " << from << " / start_index : " << request.start_index
              << LeftOutText(*left_out);
  }
  Scheduler* jobs = scheduler();
  KeyManager* keys = key_manager();
  if (jobs == nullptr || keys == nullptr) return true;
  Bytes wrapped = keys->CreateSessionKey(request.public_key, request.client_id);
  // An empty result means no session key could be wrapped for the sender's public key. The peer is
  // refused and never enters the peer table.
  if (wrapped.empty()) {
    if (left_out) VLOG_WARN << Prefix() << " <<   [HSREQ] " << from << " unusable public key";
    jobs->AddHSREF(request.client_id, static_cast<uint32_t>(PeerErrorCode::InvalidMessage));
    return true;
  }
  jobs->AddPeer(request.client_id);
  // Read before the key is moved: inside the call below, the order in which arguments are
  // evaluated is not fixed.
  const uint32_t length = static_cast<uint32_t>(wrapped.size());
  jobs->AddHSRES(request.client_id, request.start_index, std::move(wrapped), length, 0);
  return true;
}

bool LiveChannel::ProcessHandShakeResponse(const std::string& from, const HandshakeResponse& response) {
  if (response.client_id != from) return false;
  const std::optional<uint64_t> left_out = TakeSessionLine(from);
  if (left_out) {
    VLOG_INFO << Prefix() << " <<   [HSRES] [" << response.start_index << "] " << from << LeftOutText(*left_out);
  }
  Scheduler* jobs = scheduler();
  KeyManager* keys = key_manager();
  if (jobs == nullptr || keys == nullptr) return true;
  // A key that does not open to a session key leaves nothing to seal pieces with: the
  // session is refused instead of left open without one.
  if (!keys->SetSessionKey(response.client_id, response.encrypted_session_key)) {
    if (left_out) VLOG_WARN << Prefix() << " <<   [HSRES] " << from << " session key does not open";
    jobs->AddHSREF(response.client_id, static_cast<uint32_t>(PeerErrorCode::InvalidMessage));
    return true;
  }
  jobs->AddPeer(response.client_id);
  // Answered with an empty key of length 0, since the session key came from the other side and
  // there is none to hand back.
  jobs->AddHSRES(response.client_id, response.start_index, Bytes(), 0, 0);
  return true;
}

bool LiveChannel::ProcessHandShakeRefusal(const std::string& from, const Refusal& refusal) {
  if (const std::optional<uint64_t> left_out = TakeSessionLine(from)) {
    VLOG_WARN << Prefix() << " <<   [HSREF] " << from << " / error_code : " << PeerErrorCodeName(refusal.code)
              << LeftOutText(*left_out);
  }
  // Runs whether or not the line above was written, so a refused session leaves neither a table
  // entry nor a key behind.
  ForgetPeer(from);
  return true;
}

bool LiveChannel::ProcessSessionClose(const std::string& from) {
  if (const std::optional<uint64_t> left_out = TakeSessionLine(from)) {
    VLOG_INFO << Prefix() << " <<   [CLOSE] " << from << LeftOutText(*left_out);
  }
  ForgetPeer(from);
  return true;
}

// An empty result tells the caller to hold its line back; a value lets it write and is the number
// to pass to LeftOutText. Without a limiter the result is 0, so each line is written.
std::optional<uint64_t> LiveChannel::TakeSessionLine(const std::string& peer_id) {
  SessionLines* lines = environment().scheduler.session_lines.get();
  if (lines == nullptr) return 0;
  if (PeerManager* peers = peer_manager()) {
    if (std::shared_ptr<Peer> peer = peers->FindPeer(peer_id)) {
      const std::string address = peer->AddressText();
      // Cuts the port off at the last colon, so that an address which itself contains colons stays
      // whole: "host:5000" gives "host". Text without a colon is kept as it is.
      lines->Name(peer_id, address.substr(0, address.rfind(':')));
    }
  }
  return lines->Take(peer_id, wex::SteadyNowNs());
}

// Undoes what a handshake set up. With the key gone, ServePieces and ProcessPieceResponse ignore
// this peer until a new handshake brings another key.
void LiveChannel::ForgetPeer(const std::string& peer_id) {
  if (Scheduler* jobs = scheduler()) jobs->peer_table().Remove(peer_id);
  if (KeyManager* keys = key_manager()) keys->RemoveSessionKey(peer_id);
}

// --- announcements ---

bool LiveChannel::AddContext(std::shared_ptr<SegmentContext> context, bool prepare) {
  if (!context) return false;
  // Passed as a copy, because the context is still read below.
  const bool added = Channel::AddContext(context, prepare);
  Scheduler* jobs = scheduler();
  // Only segments this engine obtains itself are announced ahead. A context made by ProcessHave
  // has the source Peer and starts no pre-announcement here.
  if (jobs != nullptr && context->source.load() == SegmentSource::Local) {
    const uint32_t lifetime = config().scheduler.prehave_default_lifetime.load();
    const int64_t created = context->created_time.load();
    // Sent with the full default lifetime, which is how the receiver tells a first-hand
    // announcement from a relayed one.
    for (const std::string& peer : jobs->peer_table().GetPeersWithout(context->index))
      jobs->AddPHAVE(peer, context->index, created, lifetime);
  }
  return added;
}

bool LiveChannel::ProcessPreHave(const std::string& from, const PreAnnouncement& announcement) {
  const uint32_t index = announcement.segment_index;
  const int64_t created = announcement.creation_time;
  const uint32_t lifetime = announcement.lifetime;
  // Compares with this engine's own default, so it recognises a first-hand announcement only if
  // the sender uses the same value.
  const bool direct = lifetime == config().scheduler.prehave_default_lifetime.load();
  VLOG_INFO << Prefix() << " <<   [PHAVE][" << index << "] " << from << " / created_time : " << created << " "
            << lifetime;
  SegmentContexts* contexts = segment_contexts();
  if (contexts == nullptr) return true;
  Scheduler* jobs = scheduler();
  if (!contexts->AddPreHave(index, created, direct)) {
    // The sender knows of the segment later than another peer: told the earlier time, it
    // waits for the peers instead of fetching the segment as its first holder. A relayed
    // announcement, so it goes no further; the times only fall, so answers end.
    const std::optional<int64_t> earliest = contexts->EarliestCreatedTime(index);
    if (jobs != nullptr && earliest && *earliest < created) jobs->AddPHAVE(from, index, *earliest, 1);
    return true;
  }
  // The lifetime counts the hops left. With a default of 3, the maker sends 3, its receivers relay
  // 2, theirs relay 1, and there it ends. An announcement that AddPreHave turned down has already
  // returned above, so repeats are not spread again.
  if (jobs == nullptr || lifetime < 2) return true;
  for (const std::string& peer : jobs->peer_table().GetPeersWithout(index)) {
    // The sender obviously knows of the segment, though the table may not list it as a holder yet.
    if (peer == from) continue;
    jobs->AddPHAVE(peer, index, created, lifetime - 1);
  }
  return true;
}

bool LiveChannel::ProcessHave(const std::string& from, const Announcement& have) {
  const uint32_t index = have.segment_index;
  // The location travels into origin requests: one that is not on the configured origin
  // would make this engine fetch wherever a peer says. Such an announcement is dropped.
  // An empty location names no host.
  const auto& allowed = environment().origin_allowed;
  // Without a configured check, any location that is not empty is dropped as well. Returning here
  // also keeps the peer from being recorded as a holder.
  if (!have.origin.empty() && (!allowed || !allowed(have.origin))) {
    if (const auto left_out = have_lines_.Take(from, wex::SteadyNowNs()))
      VLOG_WARN << Prefix() << " <<   [HAVE ][" << index << "] " << from << " / not on the configured origin, dropped"
                << LeftOutText(*left_out);
    return true;
  }
  Scheduler* jobs = scheduler();
  if (jobs == nullptr) return true;
  // Recorded before the checks below, because the peer holds the segment even if this engine no
  // longer needs it, and GetPeersWithout must then leave it out.
  jobs->peer_table().Add(from, index);
  if (jobs->HasCompleted(index)) {
    if (const auto left_out = have_lines_.Take(from, wex::SteadyNowNs()))
      VLOG_INFO << Prefix() << " <<   [HAVE ][" << index << "] " << from << " / ALREADY HAVE" << LeftOutText(*left_out);
    return true;
  }
  // The player sought beyond it or the trim let it go: a context made again would wait
  // for a location the host never gives again.
  if (SegmentContexts* contexts = segment_contexts(); contexts != nullptr && contexts->Passed(index)) {
    if (const auto left_out = have_lines_.Take(from, wex::SteadyNowNs()))
      VLOG_INFO << Prefix() << " <<   [HAVE ][" << index << "] " << from << " / already past" << LeftOutText(*left_out);
    return true;
  }
  // Without a server clock the context gets the time 0.
  const int64_t now = environment().scheduler.server_now_us ? environment().scheduler.server_now_us() : 0;
  auto context = std::make_shared<SegmentContext>(index, have.size, have.duration, have.server_download_only, now,
                                                  SegmentSource::Peer, 0, have.segment_name, have.checksum,
                                                  have.origin);
  // What the peer says is its claim, kept so that the origin's bytes can name it a liar.
  context->AddClaim(from, have.checksum, have.size);
  // The claim is filed before this call, as the context is handed over here and other parts may
  // use it from then on.
  AddContext(std::move(context), true);
  // Written once the announcement went through its checks, and bounded: a peer chooses
  // how many it sends.
  if (const auto left_out = have_lines_.Take(from, wex::SteadyNowNs()))
    VLOG_INFO << Prefix() << " <<   [HAVE ][" << index << "] " << from << LeftOutText(*left_out);
  return true;
}

// --- pieces ---

bool LiveChannel::ProcessPieceRequest(const std::string& from, const PieceRequest& request) {
  if (request_lines_.Take(from, wex::SteadyNowNs()))
    VLOG_INFO << Prefix() << " <<   [P REQ][" << request.segment_index << "][" << request.piece_index << "] " << from;
  const uint32_t pieces = StoredPieceCount(request.segment_index);
  if (request.piece_index < pieces) {
    const uint32_t piece = request.piece_index;
    // The span points at the local variable above, which is enough because ServePieces is done
    // with it when it returns.
    ServePieces(from, request.segment_index, std::span<const uint32_t>(&piece, 1));
  } else {
    WarnGetPieceFail(from, request.segment_index, UnservablePieces{request.piece_index, 1});
  }
  return true;
}

void LiveChannel::WarnGetPieceFail(const std::string& peer, uint32_t segment, const UnservablePieces& pieces) {
  // Draws on the same per-peer limit as the request lines, so a peer asking for missing pieces
  // cannot fill the log with warnings.
  if (!request_lines_.Take(peer, wex::SteadyNowNs())) return;
  // The count includes the piece that is named, so 3 unservable pieces print the first one and "(2
  // more)".
  VLOG_WARN << Prefix() << " <<   [P REQ][" << segment << "][" << pieces.first << "] " << peer << " GetPiece fail"
            << (pieces.count > 1 ? " (" + std::to_string(pieces.count - 1) + " more)" : std::string());
}

bool LiveChannel::ProcessMultiPieceRequest(const std::string& from, const MultiPieceRequest& request) {
  // One entry per distinct piece the segment has: a request that names a piece many
  // times, or pieces past the segment's end, costs no more than the segment.
  const uint32_t stored = StoredPieceCount(request.segment_index);
  const std::vector<uint32_t> pieces = ServablePieces(request.pieces, stored);
  if (const auto left_out = request_lines_.Take(from, wex::SteadyNowNs())) {
    // Logs the list as the peer sent it, duplicates and unknown pieces included; what is served is
    // the filtered one.
    VLOG_INFO << Prefix() << " <<   [MPREQ][" << request.segment_index << "] " << from
              << " / count : " << request.pieces.size() << "\tlist : " << RequestedPieceList(request.pieces)
              << LeftOutText(*left_out);
  }
  if (const std::optional<UnservablePieces> unservable = FindUnservable(request.pieces, stored))
    WarnGetPieceFail(from, request.segment_index, *unservable);
  ServePieces(from, request.segment_index, pieces);
  // If the request gives no batch count, the value stored for this peer stays as it was.
  if (const std::optional<uint32_t> count = BatchRequestCount(request.pieces))
    if (Scheduler* jobs = scheduler()) jobs->peer_table().SetRequestCount(from, *count);
  return true;
}

uint32_t LiveChannel::StoredPieceCount(uint32_t segment) const {
  SegmentManager* store = segment_manager();
  if (store == nullptr) return 0;
  uint64_t size = 0;
  // The segment is looked at only inside the callback, and just its size is carried out. The size
  // stays 0 if the store has no such segment or the segment has no data.
  store->ReadSegment(segment, [&](const Segment& stored) { size = stored.data != nullptr ? stored.size : 0; });
  return PieceCount(size, config().segment_generator.piece_default_size.load());
}

void LiveChannel::ServePieces(const std::string& peer_id, uint32_t segment, std::span<const uint32_t> pieces) {
  PeerManager* peers = peer_manager();
  KeyManager* keys = key_manager();
  std::shared_ptr<Peer> peer = peers != nullptr ? peers->FindPeer(peer_id) : nullptr;
  // Without a session key nothing would be sealed or queued.
  if (!peer || keys == nullptr || !keys->GetSessionKey(peer_id)) return;
  const uint32_t piece_size = config().segment_generator.piece_default_size.load();
  for (uint32_t piece : pieces) {
    // Each piece takes a place in the peer's serving budget before any sealing work is done. When
    // the budget is full the rest of the list is refused, not only this piece.
    if (!peer->TakeServingPiece(piece_size)) {
      if (request_lines_.Take(peer_id, wex::SteadyNowNs()))
          VLOG_WARN << Prefix() << " <<   [MPREQ][" << segment << "] " << peer_id << " / serving budget full, "
                  << "pieces from " << piece << " refused";
      return;
    }
    // A false result means nothing was queued, so the place is given back at once. For a queued
    // piece it stays taken.
    if (!ProcessPieceRequestImpl(peer_id, segment, piece)) peer->ReleaseServingPiece();
  }
}

bool LiveChannel::ProcessPieceRequestImpl(const std::string& peer_id, uint32_t segment, uint32_t piece) {
  SegmentManager* store = segment_manager();
  const uint32_t piece_size = config().segment_generator.piece_default_size.load();
  KeyManager* keys = key_manager();
  const std::optional<std::string> key = keys != nullptr ? keys->GetSessionKey(peer_id) : std::nullopt;
  const uint8_t algorithm = config().base.encryption_key_algorithm.load();
  bool found = false;
  Bytes sending;
  if (store != nullptr && piece_size != 0) {
    // Sealed straight from the stored segment: the piece is not copied out first.
    store->ReadSegment(segment, [&](const Segment& stored) {
      // Widened to 64 bits before multiplying: piece 5,000 of 1,000,000 bytes starts at
      // 5,000,000,000, which would wrap in 32 bits.
      const uint64_t offset = uint64_t{piece} * piece_size;
      if (stored.data == nullptr || offset >= stored.size) return;
      const uint8_t* begin = stored.data + offset;
      // The last piece may be shorter. For a segment of 2,500 bytes and pieces of 1,000, piece 2
      // starts at 2,000 and has 500 bytes, while piece 3 would start past the end and is not
      // found.
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(piece_size, stored.size - offset));
      // Set before any sealing, so that a missing piece and a failed encryption can be told apart
      // below.
      found = true;
      if (!key) return;
      // 0 sends the bytes as they are and 2 seals them with the session key. Any other value, or a
      // key of the wrong length, leaves the buffer empty and ends as "Encrypt fail".
      if (algorithm == 0) {
        sending.assign(begin, begin + length);
      } else if (algorithm == 2 && key->size() == kAesKeySize) {
        sending = SealPiece(std::span<const uint8_t>(begin, length), reinterpret_cast<const uint8_t*>(key->data()));
      }
    });
  }
  if (!found) {
    VLOG_WARN << Prefix() << " <<   [P REQ][" << segment << "][" << piece << "] " << peer_id << " GetPiece fail";
    return false;
  }
  if (!key) return true;
  if (sending.empty()) {
    VLOG_WARN << Prefix() << " <<   [P REQ][" << segment << "][" << piece << "] " << peer_id << " Encrypt fail";
    return false;
  }
  Scheduler* jobs = scheduler();
  if (jobs == nullptr) return false;
  const uint32_t length = static_cast<uint32_t>(sending.size());
  jobs->AddPRES(peer_id, segment, piece, length, std::move(sending));
  monitor().AddPieceEvent(peer_id, segment, piece, true);
  return true;
}

bool LiveChannel::ProcessPieceResponse(const std::string& from, const PieceResponse& response) {
  const uint32_t segment = response.segment_index;
  const uint32_t piece = response.piece_index;
  const Bytes& bytes = response.piece;
  KeyManager* keys = key_manager();
  std::optional<std::string> key = keys != nullptr ? keys->GetSessionKey(from) : std::nullopt;
  // Without a session key the piece is ignored: there is no open session with this peer.
  if (!key) return true;
  Scheduler* jobs = scheduler();
  // A piece nobody asked this peer for is not taken: it could take the place of one that
  // the asked peer answers for, and the segment would fail with nobody to blame.
  if (jobs == nullptr || !jobs->peer_table().IsRequested(from, PieceRequestKey(segment, piece))) {
    if (const auto left_out = response_lines_.Take(from, wex::SteadyNowNs()))
      VLOG_WARN << Prefix() << " <<   [P RES][" << segment << "][" << piece << "] " << from << " / not requested, dropped"
                << LeftOutText(*left_out);
    return true;
  }
  const uint8_t algorithm = config().base.encryption_key_algorithm.load();
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  // Owns the decrypted bytes. It must stay in scope until AddPiece has run, because data may point
  // into it.
  std::unique_ptr<uint8_t[]> opened;
  if (algorithm == 0) {
    data = bytes.data();
    length = static_cast<uint32_t>(bytes.size());
  } else if (algorithm == 2 && key->size() == kAesKeySize && bytes.size() > kGcmIvSize) {
    AesGcmDecrypt(bytes.data(), static_cast<uint32_t>(bytes.size()), reinterpret_cast<const uint8_t*>(key->data()),
                  opened, length);
    data = opened.get();
  }
  // Catches an empty piece, an unknown algorithm, a key of the wrong length and a decryption that
  // produced nothing.
  if (data == nullptr || length == 0) {
    if (response_lines_.Take(from, wex::SteadyNowNs())) VLOG_ERROR_C({}, channel_id()) << "Null piece";
    // Once a response matched a request, each path from there reports its outcome to the
    // scheduler, here a failure under the peer's name.
    jobs->OnPieceResponse(segment, piece, false, from);
    return true;
  }
  SegmentGenerator* generator = segment_generator();
  // Without a generator the piece counts as not accepted, and the scheduler is told so below.
  const bool accepted = generator != nullptr && generator->AddPiece(segment, piece, data, length, from);
  // Written once the piece went through its checks, and bounded: a peer chooses how
  // many it sends.
  if (const auto left_out = response_lines_.Take(from, wex::SteadyNowNs()))
    VLOG_INFO << Prefix() << " <<   [P RES][" << segment << "][" << piece << "] " << from
              << (accepted ? "" : " / not taken") << LeftOutText(*left_out);
  jobs->OnPieceResponse(segment, piece, accepted, from);
  // Counts the bytes after opening, whether or not the generator took the piece, since they were
  // downloaded either way.
  if (StatisticAggregator* statistics = statistic_aggregator()) statistics->AddDownloadSize(segment, 0, length);
  monitor().AddPieceEvent(from, segment, piece, false);
  return true;
}

// --- segment callbacks ---

void LiveChannel::OnSegmentCompleted(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  // The size is read before the segment is moved on to the base class.
  AddContentBytes(segment->size);
  Channel::OnSegmentCompleted(std::move(segment));
}

void LiveChannel::OnSegmentSeeked(uint32_t index) {
  // Stored before the others are told, so that a part reading it in reaction already gets the new
  // position.
  playback_from_.store(index);
  if (DownloadController* controller = download_controller()) controller->NotifySeeked(index);
  ReportSeek(index);
  if (Scheduler* jobs = scheduler()) jobs->Notify(index);
  // Drops the contexts the player has left behind. ProcessHave later asks Passed, so that a late
  // announcement does not bring one of them back.
  if (SegmentContexts* contexts = segment_contexts()) contexts->EraseBefore(index);
}

}  // namespace vesk

/*
 * Moves a stream's segments from description to storage: AddContext takes a segment's context and
 * queues it for download, the origin's replies feed the segment generator, and OnSegmentCompleted
 * stores the result, updates the counters and trims old contexts. Requests to peers come from the
 * scheduler as messages and leave through the peer manager once SessionOpening has put them in
 * order. The parts report back through the observer callbacks, and because Release empties their
 * pointers, the callbacks test a pointer before using it. The expected order is constructor,
 * Initialize, InitializeStartIndex, Release; Release stops the message lanes before it destroys a
 * part.
 */
#include "channel/channel.h"

#include <string>
#include <utility>
#include <vector>

#include "channel/channel_args.h"
#include "core/logger.h"
#include "core/message_router.h"
#include "key_store/key_store.h"
#include "peer/peer_message.h"
#include "peer/peer_name_check.h"
#include "peer/peer_state.h"
#include "scheduler/peer_have_map.h"
#include "server/config_server.h"
#include "server/fennlive_server.h"

namespace vesk {
namespace {

constexpr std::string_view kModule = "channel";

bool OnEngineOrigin(std::string_view origin) {
  const std::string url =
      origin.starts_with("http") ? std::string(origin) : "https://" + std::string(origin);
  if (IsUrlOnOrigin(url, ConfigServer::GetInstance().fennlive.address.Get())) return true;
  FennLiveServer& server = FennLiveServer::GetInstance();
  const std::string hls = server.hls().domain;
  const std::string dash = server.dash().domain;
  // An empty domain means that server is not configured, so it is skipped and not compared.
  return (!hls.empty() && IsUrlOnOrigin(url, hls)) || (!dash.empty() && IsUrlOnOrigin(url, dash));
}

// (size − 1) / piece size + 1; 0 when either is 0 (nothing to ask peers for).
uint32_t PieceCountOf(uint32_t size, uint32_t piece_size) {
  if (size == 0 || piece_size == 0) return 0;
  // Rounds up without the overflow that size + piece_size - 1 could cause near the 32-bit limit.
  // With pieces of 300, size 900 gives 899 / 300 + 1 = 3 and size 901 gives 900 / 300 + 1 = 4.
  return (size - 1) / piece_size + 1;
}

// Every channel bounds its session lines, with its scheduler, unless it was handed a bound.
ChannelEnvironment WithSessionLines(ChannelEnvironment environment) {
  // Has to happen before environment_ is initialised, as that member is const. The scheduler's
  // copy of the environment then shares this same SessionLines object through the shared pointer.
  if (!environment.scheduler.session_lines) environment.scheduler.session_lines = std::make_shared<SessionLines>();
  return environment;
}

}  // namespace

ChannelEnvironment ChannelEnvironment::FromEngine() {
  ConfigServer& config = ConfigServer::GetInstance();
  ChannelEnvironment environment;
  environment.identity.client_id = config.client_id.Get();
  environment.identity.library_version = config.library_version.load();
  environment.client_id_md5 = config.client_id_digest.Get();
  environment.scheduler = SchedulerEnvironment::FromEngine();
  environment.key_store = &KeyStore::GetInstance();
  // A pointer to the live text, unlike the client id and version above, which are copied as they
  // stand at this moment.
  environment.library_version_text = &config.library_version_text;
  environment.origin_allowed = OnEngineOrigin;
  return environment;
}

// The initialisers run in the order the members are declared, so environment_ is filled before
// client_id_md5_ reads from it. The parts that the kinds supply are still null when this
// constructor ends.
Channel::Channel(ChannelObserver* observer, ServiceID service, std::string_view channel_id,
                 ChannelEnvironment environment)
    : MessageHandler(0),
      environment_(WithSessionLines(std::move(environment))),
      client_id_md5_(environment_.client_id_md5),
      observer_(observer),
      created_at_(wex::SteadyNowNs()) {
  config_.channel_id = std::string(channel_id);
  config_.service_id = static_cast<uint8_t>(service);
  // Copied before the kind's own constructor body runs, so this is the value ChannelConfig starts
  // with. Code that changes config_.service_type later has to set record_ too, or the peer manager
  // reads the old one.
  record_.service_type = static_cast<uint32_t>(config_.service_type);
  record_.service_id = config_.service_id;
  record_.channel_id = config_.channel_id;
  // Made before the config updater and the segment generator, since both are handed its raw
  // pointer.
  memory_pool_ = std::make_unique<MemoryPool>(RawWord(config_.memory_pool.size), nullptr);
  config_updater_ = std::make_unique<ChannelConfigUpdater>(&config_, memory_pool_.get(), &client_id_md5_,
                                                           [this](uint32_t size) { monitor_.SetAllocatedSize(size); });
  segment_generator_ =
      std::make_unique<SegmentGenerator>(config_.channel_id, &config_.segment_generator, this, memory_pool_.get());
  segment_generator_->Initialize();
  // An unproven sender's pieces cost a whole comparison with the origin's copy: pieces are
  // asked of proven peers first.
  SchedulerEnvironment scheduler_environment = environment_.scheduler;
  // The lambda holds the proven() handle and not the channel or the generator member, because
  // Release empties segment_generator_ while the scheduler still exists.
  scheduler_environment.proven_peer = [proven = segment_generator_->builders().proven()](const std::string& peer) {
    return proven->IsProven(peer);
  };
  scheduler_ = std::make_unique<Scheduler>(config_.channel_id, &config_.scheduler, std::move(scheduler_environment));
  statistic_aggregator_ = std::make_unique<StatisticAggregator>(&config_.statistic_aggregator, &config_);
  key_manager_ = std::make_unique<KeyManager>(
      config_.channel_id, environment_.key_store != nullptr ? *environment_.key_store : KeyStore::GetInstance());
  segment_contexts_ = std::make_unique<SegmentContexts>(config_.channel_id);
}

// Catches a kind that was not released earlier, but the kind's own destructor still has to call
// Release first: a message handled after the derived part is gone would reach the pure virtual
// ProcessPeerMessage.
Channel::~Channel() { Release(); }

// Internal names are compared first, so a sender is treated as a peer only when it matches none of
// them. `from` refers into the message and must not be read after the message has been moved on.
void Channel::OnMessage(Message message) {
  const std::string& from = message.from;
  if (from == kTracker) {
    if (peer_manager_) peer_manager_->ProcessTrackerMessage(std::move(message));
  } else if (from == kCacheManager) {
    ProcessCacheMessage(message);
  } else if (from == kFennLiveServer || from == kYarroServer) {
    ProcessServerMessage(message);
  } else if (from == kScheduler) {
    ProcessSchedulerMessage(message);
  } else if (from == kVasp) {
    ProcessStorageMessage(message);
  } else if (from == kConfigServer) {
    if (message.id == ChannelConfigUpdater::kGetChannelConfig) OnConfigServerMessage(message);
  } else if (AcceptsPeerSender(from, message.id)) {
    ProcessPeerMessage(message);
  }
}

// Checks the name, then that the peer manager knows the peer, then the session state. Without a
// peer manager every peer sender is refused.
bool Channel::AcceptsPeerSender(std::string_view peer_id, uint16_t id) const {
  const std::string_view own[] = {config_.channel_id};
  if (!IsAcceptablePeerId(peer_id, own) || !peer_manager_) return false;
  std::shared_ptr<Peer> peer = peer_manager_->FindPeer(peer_id);
  if (!peer) return false;
  // The request reaches us before our answer establishes the session; a refusal or a
  // close may come from a session that never was.
  if (IsType(id, PeerMessageType::HSREQ) || IsType(id, PeerMessageType::HSREF) || IsType(id, PeerMessageType::CLOSE))
    return true;
  // Everything outside the three handshake and closing types needs an established session, so
  // content messages from a peer that is merely known are dropped.
  return IsEstablishedState(peer->state());
}

// The location and the statistics are set up before registration, because messages can arrive as
// soon as the router knows the channel id.
bool Channel::Initialize(std::string_view location) {
  VLOG_INFO << "[Initialize] " << config_.channel_id;
  if (download_controller_) download_controller_->set_location(std::string(location));
  if (statistic_aggregator_) statistic_aggregator_->Initialize(created_at_);
  if (!MessageRouter::GetInstance()->Register(this, config_.channel_id)) {
    VLOG_ERROR_C(kModule, config_.channel_id) << "[Initialize] the channel id is already registered";
    if (statistic_aggregator_) statistic_aggregator_->Release();
    return false;
  }
  // Set only after the router accepted the name. A channel refused as a duplicate leaves it false,
  // so its Release does not unregister the channel that holds the id.
  registered_.store(true);
  // Has to follow registration: the configuration reply comes back through the router, addressed
  // to the channel id.
  if (config_updater_) config_updater_->Start();  // arms the refresh, then asks once
  if (peer_manager_) peer_manager_->Initialize();
  return true;
}

void Channel::RequestChannelConfig() {
  if (config_updater_) config_updater_->RequestChannelConfig();
}

void Channel::OnConfigServerMessage(Message& message) {
  if (config_updater_) config_updater_->OnConfigServerMessage(std::move(message));
}

void Channel::ProcessCacheMessage(Message& /*message*/) {}
void Channel::ProcessStorageMessage(Message& /*message*/) {}

void Channel::ProcessServerMessage(Message& message) {
  if (!segment_contexts_ || !segment_generator_ || !statistic_aggregator_) return;
  if (message.id == kWholeSegment) {
    // Arguments are counted from the end: a whole segment has the index last and the data before
    // it. If either is missing the message is dropped.
    const uint32_t* index = ArgFromEnd<uint32_t>(message, 0);
    const Bytes* data = ArgFromEnd<Bytes>(message, 1);
    if (index == nullptr || data == nullptr) return;
    const uint32_t length = static_cast<uint32_t>(data->size());
    // The size is stored before the data goes to the generator, because OnSegmentInitialized and
    // OnSegmentCompleted read it from the context.
    if (!segment_contexts_->SetSize(*index, length)) return;  // no context: dropped
    statistic_aggregator_->AddDownloadSize(*index, 1, length);
    segment_generator_->AddData(*index, data->data(), length);
  } else if (message.id == kPartialSegment) {
    const RangePairs* ranges = ArgFromEnd<RangePairs>(message, 0);
    const uint32_t* index = ArgFromEnd<uint32_t>(message, 1);
    const Bytes* data = ArgFromEnd<Bytes>(message, 2);
    // Optional, unlike the other three arguments: without it the generator is given a total of 0.
    const uint64_t* total = ArgFromEnd<uint64_t>(message, 3);
    if (ranges == nullptr || index == nullptr || data == nullptr) return;
    const uint32_t length = static_cast<uint32_t>(data->size());
    // The length here covers just the delivered ranges, so it is counted as traffic but not
    // written to the context as the segment's size.
    statistic_aggregator_->AddDownloadSize(*index, 1, length);
    segment_generator_->AddPartialData(*index, *ranges, data->data(), length, total != nullptr ? *total : 0);
  }
}

void Channel::ProcessSchedulerMessage(Message& message) {
  if (!peer_manager_) return;
  // The target is taken off the arguments so that what is left can be decoded as a peer message;
  // AppendTargetPeer puts it back before sending.
  std::optional<std::string> target = TakeTargetPeer(message);
  if (!target) return;
  // Piece requests count towards their segment's peer traffic; one that does not decode
  // as its type is not sent.
  if (IsType(message.id, PeerMessageType::PREQ) || IsType(message.id, PeerMessageType::MPREQ)) {
    std::optional<PeerRecord> record = DecodePeerMessage(message);
    if (!record) return;
    uint32_t segment = 0;
    if (const auto* single = std::get_if<PieceRequest>(&*record)) segment = single->segment_index;
    if (const auto* multi = std::get_if<MultiPieceRequest>(&*record)) segment = multi->segment_index;
    if (statistic_aggregator_) statistic_aggregator_->segment().Update(segment, 1, 0);
  }
  // A copy, because the next line moves the target into the message while the id is still needed
  // for the lookup and for Route.
  const std::string peer_id = *target;
  AppendTargetPeer(message, std::move(*target));
  std::shared_ptr<Peer> peer = peer_manager_->FindPeer(peer_id);
  const bool established = peer && IsEstablishedState(peer->state());
  // Handed on under the lock: what leaves in one order reaches the peer's queue in it.
  std::lock_guard hold(session_opening_lock_);
  std::vector<std::string> gone;
  {
    std::lock_guard removed(removed_peers_lock_);
    // Swapped out so that this inner lock is held only briefly and OnPeerRemoved can take it even
    // during a send.
    gone.swap(removed_peers_);
  }
  // Done before Route, so that what was remembered of a departed peer's session does not affect
  // this message.
  for (const std::string& removed : gone) session_opening_.Forget(removed);
  // Route decides what may leave now, so the loop sends what it returns and not simply the message
  // passed in.
  for (Message& out : session_opening_.Route(std::move(message), peer_id, established))
    peer_manager_->SendMessageToPeer(std::move(out));
}

// Stores the context and acts on the verdict even when the store refuses it: a refused context can
// still expose lying peers or a dispute, so the `added` test comes after that handling.
bool Channel::AddContext(std::shared_ptr<SegmentContext> context, bool prepare) {
  if (!context || !segment_contexts_) return false;
  ContextVerdict verdict;
  const bool added = config_.base.active_download_flag.load() ? segment_contexts_->Add(context, &verdict)
                                                              : segment_contexts_->AddV2(context, &verdict);
  const uint32_t index = context->index;
  // Liars are banned before the segment is reset or requested again.
  if (!verdict.liars.empty()) OnPeersLied(index, verdict.liars);
  // Peers disagree, or the host contradicted them: what peers sent so far may be the
  // lie, so the segment comes whole from the origin.
  if ((verdict.disputed || verdict.overridden) && segment_generator_ &&
      segment_generator_->ResetForOrigin(index)) {
    OnOriginCopyNeeded(index);
  } else if (verdict.located) {
    // The origin could not be asked before the host said where the segment lives: a
    // check that waited to be planned goes now, and so does a request that waited. The
    // generator goes first: its builder may have to be made again to take the copy.
    const bool completed = scheduler_ && scheduler_->HasCompleted(index);
    if (segment_generator_ && !completed) segment_generator_->OnLocated(segment_contexts_->Get(index));
    if (download_controller_) download_controller_->OnLocated(index);
  }
  if (!added) return false;
  if (download_controller_) download_controller_->EnqueueSegment(index);
  // The context is fetched from the store again, so the generator works on the stored object
  // whether or not it is the one passed in.
  if (prepare && segment_generator_) segment_generator_->AddContext(segment_contexts_->Get(index));
  return true;
}

void Channel::InitializeStartIndex(uint32_t index) {
  bool expected = false;
  // Of several callers, even at the same moment, just one sees false turn to true; later calls
  // return without changing the start index.
  if (!started_.compare_exchange_strong(expected, true)) return;
  VLOG_INFO << "[Initialize] Channel::InitializeStartIndex - " << index;
  if (download_controller_) download_controller_->Initialize(index);
  if (scheduler_) scheduler_->Start(index);
}

// Shuts the channel down from the outside in: no more configuration requests, no more routed
// messages, no running handlers, then the parts.
void Channel::Release() {
  VLOG_INFO << "[Release] Channel : " << config_.channel_id;
  released_.store(true);
  if (config_updater_) config_updater_->Stop();
  // The exchange makes a repeated Release skip the router, so a name that a newer channel has
  // since registered is left alone.
  if (registered_.exchange(false)) MessageRouter::GetInstance()->Unregister(config_.channel_id);
  // Must come before the resets, since message handlers use the part pointers without a lock.
  StopQueue();
  // Parts whose threads call back into the channel go first; each reset empties the
  // member before the part is destroyed, so a callback made from inside a destructor
  // finds it gone.
  download_controller_.reset();
  segment_manager_.reset();
  segment_generator_.reset();
  peer_manager_.reset();
  scheduler_.reset();
  statistic_aggregator_.reset();
  key_manager_.reset();
  // The memory pool is left in place, as memory_pool() dereferences it without a null test.
  segment_contexts_.reset();
}

// --- segment generator ---

void Channel::OnSegmentInitialized(uint32_t index, uint32_t piece_size) {
  std::shared_ptr<SegmentContext> context = segment_contexts_ ? segment_contexts_->Get(index) : nullptr;
  if (!context) {
    VLOG_ERROR_C(kModule, config_.channel_id) << "[" << index << "] OnSegmentInitialized Failed";
    return;
  }
  // A context whose size is still 0 gives a count of 0, and then no segment request is queued
  // below.
  const uint32_t piece_count = PieceCountOf(context->size.load(), piece_size);
  VLOG_INFO << "[" << config_.channel_id << "][" << index << "] OnSegmentInitialized\t / piece_count : "
            << piece_count;
  if (config_.base.caching.load()) {
    if (statistic_aggregator_) statistic_aggregator_->segment().Update(index, 1, 0);
    PostCacheNotice(kCacheSegmentStarted, {MessageValue(index), MessageValue(config_.service_id)});
  }
  if (scheduler_ && piece_count > 0) scheduler_->AddSREQ(index, piece_count);
}

void Channel::OnSegmentReinitialized(uint32_t index, uint32_t piece_size) {
  std::shared_ptr<SegmentContext> context = segment_contexts_ ? segment_contexts_->Get(index) : nullptr;
  if (!context) {
    VLOG_ERROR_C(kModule, config_.channel_id) << "[" << index << "] OnSegmentReinitialized Failed";
    return;
  }
  VLOG_ERROR_C(kModule, config_.channel_id) << "[" << config_.channel_id << "][" << index
                                            << "] OnSegmentReinitialized";
  // Counted afresh, because the piece size is passed in and may differ from the one used at first.
  const uint32_t piece_count = PieceCountOf(context->size.load(), piece_size);
  if (scheduler_ && piece_count > 0) scheduler_->AddSREQ(index, piece_count);
  if (statistic_aggregator_) statistic_aggregator_->segment().Update(index, 2, 0);
}

// Ends a segment's download: without a context nothing is stored or counted, since the size used
// throughout comes from there.
void Channel::OnSegmentCompleted(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  const uint32_t index = segment->index;
  std::shared_ptr<SegmentContext> context = segment_contexts_ ? segment_contexts_->Get(index) : nullptr;
  if (!context) {
    VLOG_ERROR_C(kModule, config_.channel_id) << "[" << index << "] OnSegmentCompleted Failed";
    return;
  }
  const uint32_t size = context->size.load();
  VLOG_INFO << "[" << config_.channel_id << "][" << index << "] OnSegmentCompleted : " << size << " bytes";
  if (segment_manager_) segment_manager_->AddSegment(segment);
  if (download_controller_) download_controller_->CompleteSegment(index);
  // Told before the trim below, whose predicate asks the scheduler which segments have completed.
  if (scheduler_) scheduler_->OnSegmentCompleted(context);
  if (statistic_aggregator_) statistic_aggregator_->segment().Update(index, 3, size);
  CacheSegment(segment);
  const uint32_t preserve = config_.base.context_preserve_count.load();
  // Zero turns trimming off. The second test keeps index - preserve from wrapping: with preserve
  // 30, index 100 notifies the scheduler with 70, while index 29 skips the block.
  if (preserve != 0 && preserve <= index) {
    if (segment_contexts_) {
      Scheduler* jobs = scheduler_.get();
      // A negative value means no playback position is known yet, and the trim is then given
      // nullopt in place of an index.
      const int64_t from = playback_from_.load();
      segment_contexts_->TrimToCount(
          preserve, index, [jobs](uint32_t i) { return jobs != nullptr && jobs->HasCompleted(i); },
          from < 0 ? std::nullopt : std::optional<uint32_t>(static_cast<uint32_t>(from)));
    }
    if (scheduler_) scheduler_->Notify(index - preserve);
  }
  const bool from_server = statistic_aggregator_ && statistic_aggregator_->segment().HasOriginBytes(index);
  // `true` marks memory gained; OnSegmentRemoved reports the matching `false`.
  monitor_.AddMemoryEvent(index, size, true);
  monitor_.AddDownloadEvent(index, from_server);
}

// The ranges are used here for the log alone. The download controller gets what to fetch by
// calling GetIncompleteRange, which asks the generator.
void Channel::OnSpotCheckNeeded(uint32_t index, const RangePairs& ranges) {
  uint64_t bytes = 0;
  // Both ends are inclusive, so {0, 99} and {500, 599} give 200 bytes. The sum is 64-bit because
  // the range {0, 0xFFFFFFFF} is 4294967296 bytes, one more than 32 bits hold.
  for (const auto& [first, last] : ranges) bytes += uint64_t{last} - first + 1;
  if (ranges == RangePairs{{0, 0xFFFFFFFF}})
    VLOG_INFO << "[" << config_.channel_id << "][" << index << "] compared whole with the origin's copy";
  else
    VLOG_INFO << "[" << config_.channel_id << "][" << index << "] spot check of " << bytes << " bytes in "
              << ranges.size() << " ranges at the origin";
  // The builder answers the missing ranges with the check's ranges.
  if (download_controller_) download_controller_->QuickRequestSegmentDownload(index);
}

void Channel::OnSegmentCorrected(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  VLOG_WARN << "[" << config_.channel_id << "][" << segment->index
            << "] the origin's copy takes the place of the segment that passed a spot check";
  // Replaces the stored segment without repeating the completion steps, so the statistics,
  // scheduler and monitor do not count the index twice.
  if (segment_manager_) segment_manager_->ReplaceSegment(std::move(segment));
}

// Reached both as a generator callback and directly from AddContext after a successful
// ResetForOrigin.
void Channel::OnOriginCopyNeeded(uint32_t index) {
  VLOG_WARN << "[" << config_.channel_id << "][" << index << "] the origin's copy is fetched";
  if (download_controller_) download_controller_->QuickRequestSegmentDownload(index);
}

void Channel::OnPeersLied(uint32_t index, const std::vector<std::string>& peers) {
  for (const std::string& peer_id : peers) {
    VLOG_WARN << "[" << config_.channel_id << "][" << index << "] " << peer_id
              << " announced what the origin's bytes disprove: dropped";
    if (peer_manager_) peer_manager_->BanPeer(peer_id);
    // Called directly so that the scheduler's entry and the session key go even when there is no
    // peer manager to ban the peer.
    OnPeerRemoved(peer_id);
  }
}

// --- download controller ---

void Channel::OnServerDownloadRequested(uint32_t index) {
  // The generator hears of the origin request first; then the index leaves the scheduler's segment
  // requests, so that peers are not asked for it as well, and the scheduler is woken to look at
  // its work again.
  if (segment_generator_) segment_generator_->OnOriginRequested(index);
  if (scheduler_) {
    scheduler_->segment_requests()->Remove(index);
    scheduler_->WakeUp();
  }
  if (statistic_aggregator_) statistic_aggregator_->segment().Update(index, 1, 0);
}

RangePairs Channel::GetIncompleteRange(uint32_t index) {
  return segment_generator_ ? segment_generator_->GetMissingRanges(index) : RangePairs{};
}

// --- segment manager ---

void Channel::OnSegmentRemoved(uint32_t index, uint32_t size) {
  if (scheduler_) scheduler_->RemoveCompleted(index);
  monitor_.AddMemoryEvent(index, size, false);
}

void Channel::OnSegmentSeeked(uint32_t index) {
  // Stored before the controller is told, so a segment that completes as a result of the seek
  // trims contexts around the new position.
  playback_from_.store(index);
  if (download_controller_) download_controller_->NotifySeeked(index);
  ReportSeek(index);
}

void Channel::OnSegmentNotFound(uint32_t index) { monitor_.AddNotFound(index); }

void Channel::OnSubscribersReleased() {
  if (observer_ != nullptr) observer_->OnSubscribersReleased();
}

// --- peer manager ---

void Channel::OnPeerConnected(std::string_view peer_id, uint16_t listening_port) {
  // Starts the handshake by queueing a request that carries the public key for this peer. Without
  // a key nothing is queued.
  if (!key_manager_ || !scheduler_) return;
  std::shared_ptr<const Bytes> key = key_manager_->GetPublicKey(peer_id);
  if (!key) {
    VLOG_WARN_C(kModule, config_.channel_id) << "[" << config_.channel_id << "] no key pair for the handshake with "
                                             << peer_id;
    return;
  }
  // Read on its own line because the order in which call arguments are evaluated is not fixed:
  // `key` could already be moved from when its size was taken.
  const uint32_t length = static_cast<uint32_t>(key->size());
  scheduler_->AddHSREQ(std::string(peer_id), listening_port, std::move(key), length);
}

void Channel::OnPeerRemoved(std::string_view peer_id) {
  {
    // Not the session-opening lock: this may be called from inside a send made under it.
    std::lock_guard removed(removed_peers_lock_);
    // The list is emptied only by the next outgoing scheduler message, so the limit keeps it from
    // growing while the channel sends nothing.
    if (removed_peers_.size() < SessionOpening::kMaxHeld) removed_peers_.emplace_back(peer_id);
  }
  if (scheduler_) scheduler_->peer_table().Remove(std::string(peer_id));
  // With the session key gone, a peer that returns cannot carry on under the old one.
  if (key_manager_) key_manager_->RemoveSessionKey(peer_id);
}

void Channel::OnPeerStatusReport(nlohmann::json status, nlohmann::json candidates, nlohmann::json unchoked) {
  // `status` is passed without a move because the statistics still need it on the next line.
  monitor_.SetPeerStatus(status, std::move(candidates), std::move(unchoked));
  if (statistic_aggregator_) statistic_aggregator_->peer().Update(status);
}

// --- monitoring ---

nlohmann::json Channel::GetStatus() { return monitor_.Status(); }
nlohmann::json Channel::GetRecentEvents() { return monitor_.RecentEvents(); }
void Channel::SetMonitoring(bool on) { monitor_.SetEnabled(on); }

std::unique_ptr<SubscriberInterface> Channel::CreateSubscriber(uint32_t type) {
  return segment_manager_ ? segment_manager_->CreateSubscriber(type) : nullptr;
}

// --- notices ---

void Channel::CacheSegment(const std::shared_ptr<Segment>& segment) {
  // PostCacheNotice tests the flag too; testing it here avoids copying a whole segment that would
  // then be thrown away.
  if (!segment || !config_.base.caching.load()) return;
  Bytes copy;
  // The notice owns its bytes and does not depend on how long the segment lives. A segment with
  // null data is sent as an empty block.
  if (segment->data != nullptr) copy.assign(segment->data, segment->data + segment->size);
  PostCacheNotice(kCacheSegment, {MessageValue(segment->index), MessageValue(std::move(copy)),
                                  MessageValue(config_.service_id)});
}

void Channel::PostCacheNotice(uint16_t id, std::vector<MessageValue> args) {
  if (!config_.base.caching.load()) return;
  Message message(id);
  message.from = config_.channel_id;
  message.to = std::string(kCacheManager);
  message.args = std::move(args);
  MessageRouter::GetInstance()->Post(std::move(message));
}

// The qualifier is needed: inside the class the plain name finds this one-argument member and
// hides the free function.
void Channel::ReportSeek(uint32_t index) { vesk::ReportSeek(config_.channel_id, index); }

}  // namespace vesk

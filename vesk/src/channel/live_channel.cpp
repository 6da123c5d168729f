#include "channel/live_channel.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_args.h"
#include "core/logger.h"
#include "download_controller/live_download_controller.h"
#include "peer/peer_message.h"
#include "scheduler/peer_have_map.h"
#include "util/aes.h"

namespace vesk {

LiveChannel::LiveChannel(ChannelObserver* observer, ServiceID service, std::string_view channel_id,
                         ChannelEnvironment environment)
    : Channel(observer, service, channel_id, std::move(environment)) {
  SetDefaultConfig();
  config().service_type = ServiceType::kLive;
  record_.service_type = static_cast<uint32_t>(ServiceType::kLive);
  segment_manager_ = std::make_unique<SegmentManager>(this->channel_id(), this, &config().segment_manager,
                                                      memory_pool_.get(), /*keep_all=*/false,
                                                      &config().memory_pool.size);
  download_controller_ = std::make_unique<LiveDownloadController>(
      this, &config().download_controller, &config(), segment_contexts(), this->environment().library_version_text);
  peer_manager_ = std::make_unique<PeerManager>(this, &config().peer_manager, &record_, this->environment().identity);
}

LiveChannel::~LiveChannel() { Release(); }

void LiveChannel::SetDefaultConfig() { SetLiveDefaultConfig(config(), environment().client_id_md5); }

void LiveChannel::AddMetadata(std::string_view /*metadata*/, bool /*forward*/) {}

std::string LiveChannel::Prefix() const {
  return "[P2P][" + channel_id().substr(0, 4) + "]";
}

void LiveChannel::ProcessPeerMessage(Message& message) {
  switch (message.id) {
    case kHSREQ:
      ProcessHandShakeRequest(message);
      break;
    case kHSRES:
      ProcessHandShakeResponse(message);
      break;
    case kHSREF:
      ProcessHandShakeRefusal(message);
      break;
    case kPHAVE:
      ProcessPreHave(message);
      break;
    case kHAVE:
      ProcessHave(message);
      break;
    case kCLOSE:
      ProcessSessionClose(message);
      break;
    case kPRES:
      ProcessPieceResponse(message);
      break;
    case kPREQ:
      ProcessPieceRequest(message);
      break;
    case kMPREQ:
      ProcessMultiPieceRequest(message);
      break;
    default:
      break;
  }
}

// --- session ---

bool LiveChannel::ProcessHandShakeRequest(Message& message) {
  const uint32_t* start_index = ArgFromEnd<uint32_t>(message, 1);
  const std::string* client_id = ArgFromEnd<std::string>(message, 2);
  const Bytes* public_key = ArgFromEnd<Bytes>(message, 3);
  if (ArgFromEnd<uint16_t>(message, 0) == nullptr || start_index == nullptr || client_id == nullptr ||
      public_key == nullptr || ArgFromEnd<std::string>(message, 4) == nullptr ||
      ArgFromEnd<uint16_t>(message, 5) == nullptr || ArgFromEnd<uint16_t>(message, 6) == nullptr)
    return false;
  // The peer manager named the sender after the request's client id; anything else
  // would file a session key under a name the connection does not have.
  if (*client_id != message.from) return false;
  VLOG_INFO << Prefix() << " <<   [HSREQ] " << message.from << " / start_index : " << *start_index;
  Scheduler* jobs = scheduler();
  KeyManager* keys = key_manager();
  if (jobs == nullptr || keys == nullptr) return true;
  Bytes wrapped = keys->CreateSessionKey(*public_key, *client_id);
  if (wrapped.empty()) {
    VLOG_WARN << Prefix() << " <<   [HSREQ] " << message.from << " unusable public key";
    jobs->AddHSREF(*client_id, static_cast<uint32_t>(PeerErrorCode::InvalidMessage));
    return true;
  }
  jobs->AddPeer(*client_id);
  const uint32_t length = static_cast<uint32_t>(wrapped.size());
  jobs->AddHSRES(*client_id, *start_index, std::move(wrapped), length, 0);
  return true;
}

bool LiveChannel::ProcessHandShakeResponse(Message& message) {
  const uint32_t* start_index = ArgFromEnd<uint32_t>(message, 0);
  const std::string* client_id = ArgFromEnd<std::string>(message, 1);
  const Bytes* wrapped = ArgFromEnd<Bytes>(message, 2);
  if (start_index == nullptr || client_id == nullptr || wrapped == nullptr ||
      ArgFromEnd<std::string>(message, 3) == nullptr || ArgFromEnd<uint16_t>(message, 4) == nullptr ||
      ArgFromEnd<uint16_t>(message, 5) == nullptr)
    return false;
  if (*client_id != message.from) return false;
  VLOG_INFO << Prefix() << " <<   [HSRES] [" << *start_index << "] " << message.from;
  Scheduler* jobs = scheduler();
  if (KeyManager* keys = key_manager()) keys->SetSessionKey(*client_id, *wrapped);
  if (jobs == nullptr) return true;
  jobs->AddPeer(*client_id);
  jobs->AddHSRES(*client_id, *start_index, Bytes(), 0, 0);
  return true;
}

bool LiveChannel::ProcessHandShakeRefusal(Message& message) {
  const uint32_t* code = ArgFromEnd<uint32_t>(message, 0);
  if (code == nullptr) return false;
  VLOG_WARN << Prefix() << " <<   [HSREF] " << message.from << " / error_code : " << PeerErrorCodeName(*code);
  ForgetPeer(message.from);
  return true;
}

bool LiveChannel::ProcessSessionClose(Message& message) {
  VLOG_INFO << Prefix() << " <<   [CLOSE] " << message.from;
  ForgetPeer(message.from);
  return true;
}

void LiveChannel::ForgetPeer(const std::string& peer_id) {
  if (Scheduler* jobs = scheduler()) jobs->peer_table().Remove(peer_id);
  if (KeyManager* keys = key_manager()) keys->RemoveSessionKey(peer_id);
}

// --- announcements ---

bool LiveChannel::AddContext(std::shared_ptr<SegmentContext> context, bool prepare) {
  if (!context) return false;
  const bool added = Channel::AddContext(context, prepare);
  Scheduler* jobs = scheduler();
  if (jobs != nullptr && context->source.load() == SegmentSource::Local) {
    const uint32_t lifetime = config().scheduler.prehave_default_lifetime.load();
    const int64_t created = context->created_time.load();
    for (const std::string& peer : jobs->peer_table().GetPeersWithout(context->index))
      jobs->AddPHAVE(peer, context->index, created, lifetime);
  }
  return added;
}

bool LiveChannel::ProcessPreHave(Message& message) {
  const uint32_t* index = ArgFromEnd<uint32_t>(message, 0);
  const int64_t* created = ArgFromEnd<int64_t>(message, 1);
  const uint32_t* lifetime = ArgFromEnd<uint32_t>(message, 2);
  if (index == nullptr || created == nullptr || lifetime == nullptr) return false;
  const bool direct = *lifetime == config().scheduler.prehave_default_lifetime.load();
  VLOG_INFO << Prefix() << " <<   [PHAVE][" << *index << "] " << message.from << " / created_time : " << *created
            << " " << *lifetime;
  SegmentContexts* contexts = segment_contexts();
  if (contexts == nullptr || !contexts->AddPreHave(*index, *created, direct)) return true;
  Scheduler* jobs = scheduler();
  if (jobs == nullptr || *lifetime < 2) return true;
  for (const std::string& peer : jobs->peer_table().GetPeersWithout(*index)) {
    if (peer == message.from) continue;
    jobs->AddPHAVE(peer, *index, *created, *lifetime - 1);
  }
  return true;
}

bool LiveChannel::ProcessHave(Message& message) {
  const uint32_t* index = ArgFromEnd<uint32_t>(message, 0);
  const bool* server_download_only = ArgFromEnd<bool>(message, 1);
  const uint32_t* duration = ArgFromEnd<uint32_t>(message, 2);
  const uint32_t* size = ArgFromEnd<uint32_t>(message, 3);
  const std::string* origin = ArgFromEnd<std::string>(message, 4);
  const std::string* checksum = ArgFromEnd<std::string>(message, 5);
  const std::string* name = ArgFromEnd<std::string>(message, 6);
  if (index == nullptr || server_download_only == nullptr || duration == nullptr || size == nullptr ||
      origin == nullptr || checksum == nullptr || name == nullptr)
    return false;
  // The location travels into origin requests: one that is not on the configured origin
  // would make this engine fetch wherever a peer says. Such an announcement is dropped.
  // An empty location names no host.
  const auto& allowed = environment().origin_allowed;
  if (!origin->empty() && (!allowed || !allowed(*origin))) {
    VLOG_WARN << Prefix() << " <<   [HAVE ][" << *index << "] " << message.from
              << " / not on the configured origin, dropped";
    return true;
  }
  Scheduler* jobs = scheduler();
  if (jobs == nullptr) return true;
  jobs->peer_table().Add(message.from, *index);
  jobs->WakeUp();
  if (jobs->HasCompleted(*index)) {
    VLOG_INFO << Prefix() << " <<   [HAVE ][" << *index << "] " << message.from << " / ALREADY HAVE";
    return true;
  }
  VLOG_INFO << Prefix() << " <<   [HAVE ][" << *index << "] " << message.from;
  const int64_t now = environment().scheduler.server_now_us ? environment().scheduler.server_now_us() : 0;
  auto context = std::make_shared<SegmentContext>(*index, *size, *duration, *server_download_only, now,
                                                  SegmentSource::Peer, 0, *name, *checksum, *origin);
  AddContext(std::move(context), true);
  return true;
}

// --- pieces ---

bool LiveChannel::ProcessPieceRequest(Message& message) {
  const uint32_t* piece = ArgFromEnd<uint32_t>(message, 0);
  const uint32_t* segment = ArgFromEnd<uint32_t>(message, 1);
  if (piece == nullptr || segment == nullptr) return false;
  VLOG_INFO << Prefix() << " <<   [P REQ][" << *segment << "][" << *piece << "] " << message.from;
  ProcessPieceRequestImpl(message.from, *segment, *piece);
  return true;
}

bool LiveChannel::ProcessMultiPieceRequest(Message& message) {
  const uint32_t* segment = ArgFromEnd<uint32_t>(message, 0);
  const Bytes* pieces = ArgFromEnd<Bytes>(message, 1);
  if (segment == nullptr || pieces == nullptr) return false;
  std::string list;
  for (uint8_t piece : *pieces) {
    list += std::to_string(piece);
    list += ' ';
  }
  VLOG_INFO << Prefix() << " <<   [MPREQ][" << *segment << "] " << message.from << " / count : " << pieces->size()
            << "\tlist : " << list;
  for (uint8_t piece : *pieces) ProcessPieceRequestImpl(message.from, *segment, piece);
  // The request count of the peer table is this scheduler's adaptive capacity, which it
  // measures from the responses itself; the batch size is not stored over it.
  return true;
}

bool LiveChannel::ProcessPieceRequestImpl(const std::string& peer_id, uint32_t segment, uint32_t piece) {
  SegmentManager* store = segment_manager();
  const uint32_t piece_size = config().segment_generator.piece_default_size.load();
  Bytes plain;
  bool found = false;
  if (store != nullptr && piece_size != 0) {
    store->ReadSegment(segment, [&](const Segment& stored) {
      const uint64_t offset = uint64_t{piece} * piece_size;
      if (stored.data == nullptr || offset >= stored.size) return;
      const uint64_t length = std::min<uint64_t>(piece_size, stored.size - offset);
      plain.assign(stored.data + offset, stored.data + offset + length);
      found = true;
    });
  }
  if (!found || plain.empty()) {
    VLOG_WARN << Prefix() << " <<   [P REQ][" << segment << "][" << piece << "] " << peer_id << " GetPiece fail";
    return false;
  }
  KeyManager* keys = key_manager();
  std::optional<std::string> key = keys != nullptr ? keys->GetSessionKey(peer_id) : std::nullopt;
  if (!key) return true;
  Bytes sending;
  const uint8_t algorithm = config().base.encryption_key_algorithm.load();
  if (algorithm == 0) {
    sending = std::move(plain);
  } else if (algorithm == 2 && key->size() == kAesKeySize) {
    std::unique_ptr<uint8_t[]> sealed;
    uint32_t sealed_size = 0;
    AesGcmEncrypt(plain.data(), static_cast<uint32_t>(plain.size()), reinterpret_cast<const uint8_t*>(key->data()),
                  sealed, sealed_size);
    if (sealed && sealed_size > 0) sending.assign(sealed.get(), sealed.get() + sealed_size);
  }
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

bool LiveChannel::ProcessPieceResponse(Message& message) {
  const uint32_t* segment = ArgFromEnd<uint32_t>(message, 1);
  const uint32_t* piece = ArgFromEnd<uint32_t>(message, 2);
  const Bytes* bytes = ArgFromEnd<Bytes>(message, 3);
  if (ArgFromEnd<int64_t>(message, 0) == nullptr || segment == nullptr || piece == nullptr || bytes == nullptr)
    return false;
  VLOG_INFO << Prefix() << " <<   [P RES][" << *segment << "][" << *piece << "] " << message.from;
  KeyManager* keys = key_manager();
  std::optional<std::string> key = keys != nullptr ? keys->GetSessionKey(message.from) : std::nullopt;
  if (!key) return true;
  Scheduler* jobs = scheduler();
  const uint8_t algorithm = config().base.encryption_key_algorithm.load();
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  std::unique_ptr<uint8_t[]> opened;
  if (algorithm == 0) {
    data = bytes->data();
    length = static_cast<uint32_t>(bytes->size());
  } else if (algorithm == 2 && key->size() == kAesKeySize && bytes->size() > kGcmIvSize) {
    AesGcmDecrypt(bytes->data(), static_cast<uint32_t>(bytes->size()), reinterpret_cast<const uint8_t*>(key->data()),
                  opened, length);
    data = opened.get();
  }
  if (data == nullptr || length == 0) {
    VLOG_ERROR_C({}, channel_id()) << "Null piece";
    if (jobs != nullptr) jobs->OnPieceResponse(*segment, *piece, false, message.from);
    return true;
  }
  SegmentGenerator* generator = segment_generator();
  const bool accepted = generator != nullptr && generator->AddPiece(*segment, *piece, data, length);
  if (jobs != nullptr) jobs->OnPieceResponse(*segment, *piece, accepted, message.from);
  if (StatisticAggregator* statistics = statistic_aggregator()) statistics->AddDownloadSize(*segment, 0, length);
  monitor().AddPieceEvent(message.from, *segment, *piece, false);
  return true;
}

// --- segment callbacks ---

void LiveChannel::OnSegmentCompleted(std::shared_ptr<Segment> segment) {
  if (!segment) return;
  AddContentBytes(segment->size);
  Channel::OnSegmentCompleted(std::move(segment));
}

void LiveChannel::OnSegmentSeeked(uint32_t index) {
  playback_from_.store(index);
  if (DownloadController* controller = download_controller()) controller->NotifySeeked(index);
  ReportSeek(index);
  if (Scheduler* jobs = scheduler()) jobs->Notify(index);
  if (SegmentContexts* contexts = segment_contexts()) contexts->EraseBefore(index);
}

}  // namespace vesk

/*
 * Fans one engine channel per program key out to many viewers. Subscribe finds or creates the feed
 * and registers the viewer; the feed's worker pulls units, lets UnitGate decide what is written,
 * muxes them and copies each fragment into the viewers' bounded queues, which sessions drain by
 * popping. Engine notifications set atomics or refresh the channel record, and the worker acts on
 * the flags in its own loop. Locks nest from the manager's to a feed's subscriber lock to a
 * viewer's queue lock, and workers are joined with the manager's lock released.
 */
#include "feed/engine_feed.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "feed/delivery_pacer.h"
#include "feed/engine_status.h"
#include "feed/unit_gate.h"
#include "host/agent_param.h"
#include "host/host_utilities.h"
#include "host/kr_log.h"
#include "host/process_memory.h"
#include "mux/elementary_stream.h"
#include "mux/ffmpeg_muxer.h"
#include "wex/strings.h"
#include "wex/url_escape.h"

namespace halvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kViewerAttribute = 2;
constexpr size_t kRelayTokenBytes = 128;
constexpr auto kQuitSilence = 1500ms;
constexpr auto kPoll = 1ms;
constexpr size_t kMonitorTextBytes = 10240;
constexpr int kLogError = 1;
constexpr int kLogDebug = 4;

std::atomic<int32_t> g_next_subscriber_id{0};

std::string Narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::u16string Widen(const std::string& text) { return {text.begin(), text.end()}; }

void LogNumberingGap(const char* stream, int32_t count, const QVL_MEDIA_DATA_EX& unit, int64_t previous) {
  KRLOGA(kLogDebug, "[debug_log] Squence Discnt%s(%ld), seqNum(%ld), prevSeq(%ld), [%llu,%llu]", stream,
         static_cast<long>(count), static_cast<long>(unit.number), static_cast<long>(previous),
         static_cast<unsigned long long>(unit.time1), static_cast<unsigned long long>(unit.time2));
}

}  // namespace

uint32_t OperationMode(const std::u16string& deploy) {
  if (deploy == u"cbt" || deploy == u"beta") return 0x10000000;
  if (deploy == u"sandbox") return 0x20000000;
  if (deploy == u"dev" || deploy == u"alpha") return 0x40000000;
  return 0;
}

void qvl_init(int log_level, const char16_t* log_path, const char16_t* deploy) {
  QVL_InitializeEx(log_level, log_path, OperationMode(deploy != nullptr ? deploy : u""), true);
  QVL_SetDefaultPeloID(u"guest");
  QVL_SetDefaultNickname(u"guest");
}

void qvl_uninit() { QVL_Finalize(); }

// ---- Subscriber ----

Subscriber::Subscriber() : id_(g_next_subscriber_id++) { KRLOGA(kLogDebug, "[debug_log] [Created] Subscriber #%d", id_); }

// Unregistering comes first: it takes the subscriber lock that Broadcast holds while pushing, so
// once it returns the worker can no longer reach this queue. The feed reference goes last, since
// it may be the final one, and the feed's destructor then joins the worker.
Subscriber::~Subscriber() {
  if (transcoder_ && attached_) transcoder_->Unregister(id_);
  KRLOGA(kLogDebug, "[debug_log] Queue flush start.");
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    queue_.clear();
  }
  KRLOGA(kLogDebug, "[debug_log] [Destroyed] Subscriber #%d", id_);
  transcoder_.reset();
}

bool Subscriber::Push(std::vector<uint8_t> bytes, const FeedOptions& options) {
  std::lock_guard<std::mutex> lock(queue_lock_);
  if (dropped_) return false;
  // The new segment is counted in: with the default limit of 64 segments the 64th is accepted and
  // the 65th ends the viewer. The end marker then replaces the whole backlog, so the reader meets
  // it at its next pop, and false tells Broadcast to detach the viewer.
  if (queue_.size() + 1 > options.max_queued_segments || queued_bytes_ + bytes.size() > options.max_queued_bytes) {
    // A reader this far behind is ended rather than buffered without end.
    queue_.clear();
    queued_bytes_ = 0;
    queue_.push_back(std::make_unique<Segment>(Segment{{kEndMarker.begin(), kEndMarker.end()}}));
    dropped_ = true;
    return false;
  }
  queued_bytes_ += bytes.size();
  queue_.push_back(std::make_unique<Segment>(Segment{std::move(bytes)}));
  return true;
}

// Hands out a copy, since the stored segment serves the other viewers too and SetInitSegment may
// replace it. Null means that the feed has made none yet or that this viewer is detached; after a
// failed acquire the failure marker comes out here instead.
std::unique_ptr<Segment> Subscriber::PopInitSegment() {
  if (!transcoder_ || !attached_) return nullptr;
  std::lock_guard<std::mutex> lock(transcoder_->init_lock_);
  info_ = transcoder_->info_;
  if (!transcoder_->init_segment_) return nullptr;
  return std::make_unique<Segment>(*transcoder_->init_segment_);
}

std::unique_ptr<Segment> Subscriber::PopMediaSegment() {
  std::lock_guard<std::mutex> lock(queue_lock_);
  if (queue_.empty()) return nullptr;
  std::unique_ptr<Segment> segment = std::move(queue_.front());
  queue_.pop_front();
  // The end marker put in by an overflow is not in the byte count, so popping it would subtract
  // its size from 0; the min keeps the unsigned total from wrapping round.
  queued_bytes_ -= std::min(queued_bytes_, segment->bytes.size());
  return segment;
}

StreamInfo Subscriber::GetMediaInfo() {
  if (!transcoder_ || !attached_) return info_;
  // The description of the newest init segment: a reader that meets a new one in the
  // media flow asks for it then.
  std::lock_guard<std::mutex> lock(transcoder_->init_lock_);
  info_ = transcoder_->info_;
  return info_;
}

// ---- Transcoder ----

Transcoder::Transcoder(TranscoderManager* manager, const FeedRequest& request, bool enable_queuetime,
                       FeedOptions options)
    : manager_(manager),
      options_(options),
      server_(Widen(request.server)),
      root_program_id_(request.root_program_id),
      program_id_(request.program_id),
      key_(request.key),
      enable_queuetime_(enable_queuetime),
      callback_context_{manager, request.key, this} {}

Transcoder::~Transcoder() {
  Close();
  KRLOGA(kLogDebug, "[debug_log] [Destroyed] Transcoder %lld", static_cast<long long>(root_program_id_));
}

void Transcoder::StartWorker() {
  std::lock_guard<std::mutex> lock(worker_lock_);
  run_ = true;
  worker_ = std::thread([this] { ProcessThread(); });
}

// Viewers are detached first, so nothing the worker still sends reaches them, not even the end
// marker. The thread object is swapped out under the lock and joined outside it, so a second call,
// such as the destructor's after the manager's, finds nothing to join. The worker must not call
// this, as it would join itself.
void Transcoder::Close() {
  {
    std::lock_guard<std::mutex> lock(subscriber_lock_);
    for (auto& [id, subscriber] : subscribers_) subscriber->attached_ = false;
    subscribers_.clear();
  }
  run_ = false;
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(worker_lock_);
    worker.swap(worker_);
  }
  if (worker.joinable()) worker.join();
}

void Transcoder::Register(Subscriber* subscriber) {
  std::lock_guard<std::mutex> lock(subscriber_lock_);
  subscribers_.emplace(subscriber->id(), subscriber);
  subscriber->attached_ = true;
  has_subscriber_ = true;
  KRLOGA(kLogDebug, "[debug_log] Subscriber #%d registered to %lld. Current subscriber count = %d", subscriber->id(),
         static_cast<long long>(program_id_), static_cast<int>(subscribers_.size()));
}

void Transcoder::Unregister(int32_t id) {
  std::lock_guard<std::mutex> lock(subscriber_lock_);
  if (subscribers_.erase(id) == 0) {
    KRLOGA(kLogDebug, "[debug_log] Subscriber #%d unregistered Fail.", id);
    return;
  }
  KRLOGA(kLogDebug, "[debug_log] Subscriber #%d unregistered. Current subscriber count = %d", id,
         static_cast<int>(subscribers_.size()));
  if (subscribers_.empty()) {
    has_subscriber_ = false;
    last_unsubscribe_ = Clock::now();
  }
}

// last_unsubscribe_ starts at the clock's epoch, so a feed that has not had a viewer yet can count
// as idle at once. Subscribe therefore registers the first viewer before it gives up the manager's
// lock, under which the idle sweep asks.
bool Transcoder::IdleFor(std::chrono::seconds seconds) {
  std::lock_guard<std::mutex> lock(subscriber_lock_);
  return !has_subscriber_ && Clock::now() - last_unsubscribe_ >= seconds;
}

void Transcoder::SetInitSegment(const std::vector<uint8_t>& bytes, std::optional<StreamInfo> info) {
  std::lock_guard<std::mutex> lock(init_lock_);
  init_segment_ = std::make_unique<Segment>(Segment{bytes});
  if (info) info_ = std::move(*info);
}

// Each viewer gets its own copy of the bytes. One whose queue overflows is taken out in the middle
// of the walk, so the iterator continues from what erase returns. If it was the last viewer the
// idle clock starts here, because its destructor sees attached_ false and skips Unregister.
void Transcoder::Broadcast(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(subscriber_lock_);
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (it->second->Push(bytes, options_)) {
      ++it;
      continue;
    }
    KRLOGA(kLogError, "[debug_log] Subscriber #%d dropped: its queue is full", it->first);
    it->second->attached_ = false;
    it = subscribers_.erase(it);
    if (subscribers_.empty()) {
      has_subscriber_ = false;
      last_unsubscribe_ = Clock::now();
    }
  }
}

QVL_CHANNEL_INFO Transcoder::RefreshChannelInfo() {
  QVL_CHANNEL_HANDLE handle = handle_.load();
  // The engine is asked without our lock: it may be calling us back under its own.
  QVL_CHANNEL_INFO read{};
  const bool got = handle != nullptr && EngineStatus::Get().ChannelInfo(handle, read);
  std::lock_guard<std::mutex> lock(channel_info_lock_);
  // When the engine gives no answer, the record and title of the last good read stay and are
  // returned. Before the first good read the record is all zero, which DescribeStream takes as a
  // missing description.
  if (got) {
    channel_info_ = read;
    const std::string_view title(read.title, strnlen(read.title, sizeof read.title));
    encoded_title_ = wex::UrlEscape(title, wex::UrlEscapeStyle::kParameter);
  }
  return channel_info_;
}

std::string Transcoder::encoded_title() {
  std::lock_guard<std::mutex> lock(channel_info_lock_);
  return encoded_title_;
}

std::u16string Transcoder::GetMonitorText() {
  QVL_CHANNEL_HANDLE handle = handle_.load();
  const EngineStatus& status = EngineStatus::Get();
  // The gap comes in 100 ns units and is reported in seconds: 25,000,000 prints as qt=2.500000.
  // Without a handle, before the acquire is done or after the end, it prints as zero.
  const double span =
      handle != nullptr ? static_cast<double>(status.QueueTimeGap(handle, QVL_STREAM_VIDEO)) / 10000000.0 : 0;
  char text[256];
  std::snprintf(text, sizeof text, "prgmid=%lld&bw_down=%d&bw_up=%d&dc_v=%d&dc_a=%d&qt=%f",
                static_cast<long long>(program_id_), static_cast<int>(QVL_GetPeerDnBW()),
                static_cast<int>(QVL_GetPeerUpBW()), dc_v_.load(), dc_a_.load(), span);
  std::u16string monitor = Widen(text) + u"&";
  if (handle != nullptr) monitor += status.NetworkStatus(handle);
  return monitor;
}

uint32_t Transcoder::OnQVLNotification(void* context, QVL_CHANNEL_HANDLE, uint16_t event, void* data) {
  auto* target = static_cast<CallbackContext*>(context);
  if (target == nullptr) return 0;
  // The feed found by key stays alive while this runs; a later feed of the same key is
  // not the one this channel belongs to.
  std::shared_ptr<Transcoder> transcoder = target->manager->Find(target->key);
  if (!transcoder || transcoder.get() != target->owner) return 0;
  transcoder->Notify(event, data);
  return 0;
}

void Transcoder::Notify(uint16_t event, void* data) {
  switch (event) {
    case QVL_EVENT_ALERT:
      if (data == nullptr) return;
      alert_code_ = *static_cast<const uint32_t*>(data);
      KRLOGA(kLogDebug, "[debug_log] channel[%lld] alert[0x%08X]", static_cast<long long>(key_), alert_code_.load());
      // The worker ends by itself and releases the channel; waiting for it here could wait
      // on the engine thread that is delivering this alert.
      run_ = false;
      return;
    case QVL_EVENT_STOPPED: {
      if (data == nullptr) return;
      QVL_CHANNEL_HANDLE handle = handle_.load();
      // The handle is still null while the acquire is under way, and the error is then recorded as
      // 0. A state of 0 or more does not stop the worker by itself: it lets the loop end once the
      // engine has no more units to give.
      error_ = handle != nullptr ? EngineStatus::Get().LastError(handle) : 0;
      state_ = static_cast<int32_t>(*static_cast<const uint32_t*>(data));
      KRLOGA(kLogDebug, "[debug_log] channel[%lld] quit[%d] error[0x%08X]", static_cast<long long>(key_), state_.load(),
             error_.load());
      return;
    }
    case QVL_EVENT_SYS_NOTICE: {
      if (data == nullptr) return;
      const auto* notice = static_cast<const QVL_SYS_NOTICE_DATA*>(data);
      if (notice->message != nullptr) {
        KRLOGA(kLogDebug, "accode=%d,noti_msg=%s", static_cast<int>(notice->code), notice->message);
      } else {
        KRLOGA(kLogDebug, "accode=%d", static_cast<int>(notice->code));
      }
      return;
    }
    case QVL_EVENT_BROADCAST_INFO:
      // The broadcaster changed its description: read it again now.
      RefreshChannelInfo();
      KRLOGA(kLogDebug, "[debug_log] channel[%lld] info title=%s", static_cast<long long>(key_), encoded_title().c_str());
      return;
    default:
      return;
  }
}

void Transcoder::ProcessThread() {
  const EngineStatus& status = EngineStatus::Get();
  uint32_t error = 0;
  char relay_token[kRelayTokenBytes] = {};
  QVL_CHANNEL_HANDLE handle =
      QVL_AcquireChannel_V2(server_.c_str(), nullptr, options_.server_port, program_id_, u"", kViewerAttribute,
                            &callback_context_, &Transcoder::OnQVLNotification, &error, relay_token);
  // The failure marker is stored as the init segment, so viewers who ask now or later both find
  // it. An error can come together with a handle, which still has to be released. ended_ is set
  // last and makes the next Subscribe replace this feed.
  if (handle == nullptr || error != 0) {
    state_ = 3;
    error_ = error;
    KRLOGA(kLogError, "[debug_log] error[0x%08X]:open channel[%lld]", error, static_cast<long long>(program_id_));
    SetInitSegment({kFailureMarker.begin(), kFailureMarker.end()});
    if (handle != nullptr) QVL_ReleaseChannel(handle);
    ended_ = true;
    KRLOGA(kLogDebug, "end");
    return;
  }
  handle_ = handle;
  const uint16_t fps = RefreshChannelInfo().fps;
  status.SessionInfo(handle);
  std::vector<MediaType> types = status.MediaTypes(handle);
  CFFmpegMuxer muxer;
  muxer.SetMediaInfo(types, 0, 0, 0, fps, 1);
  KRLOGA(kLogDebug, "[debug_log] open channel[%lld=>%lld]", static_cast<long long>(program_id_),
         static_cast<long long>(status.ChannelId(handle)));
  UnitGate gate(!types.empty());
  DeliveryPacer pacer;
  bool first_init = true;
  int64_t last_video_time = 0;
  std::optional<Clock::time_point> first_empty;

  while (run_) {
    QVL_MEDIA_DATA_EX unit{};
    if (QVL_GetMediaDataEx(handle, QVL_STREAM_ANY, &unit) != 0) {
      // Nothing to read: the engine's quit arms the end after a silence.
      if (state_ >= 0) {
        if (!first_empty) {
          first_empty = Clock::now();
        } else if (Clock::now() - *first_empty >= kQuitSilence) {
          run_ = false;
          break;
        }
      }
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    // A view into the engine's buffer, not a copy: sniffing and muxing have to come before
    // QVL_FreeMediaDataEx below. Null data gives an empty span, whatever the unit's length says.
    const std::span<const uint8_t> payload(unit.data, unit.data != nullptr ? unit.length : 0);
    const bool video = unit.type == QVL_STREAM_VIDEO;
    const bool key = (unit.attributes & QVL_MEDIA_ATTR_KEY_FRAME) != 0;
    const GateDecision decision = gate.Decide(
        {video, unit.number, key, (unit.attributes & QVL_MEDIA_ATTR_SIDE_UNIT) != 0, {unit.width, unit.height}});
    if (decision.video_break) LogNumberingGap("Video", ++dc_v_, unit, decision.previous_number);
    if (decision.audio_gap) LogNumberingGap("Audio", ++dc_a_, unit, decision.previous_number);
    // The audio type is read from the unit's own ADTS header, and the muxer gets the extended list
    // before the gate is told. If no type can be read, the list and the gate stay as they were.
    if (decision.sniff_audio) {
      if (auto type = AudioTypeFromAdts(payload)) {
        types.push_back(std::move(*type));
        muxer.SetMediaInfo(types, 0, 0, 0, fps, 1);
        gate.AudioDescribed();
      }
    }
    if (decision.picture_changed) muxer.RequestNewContext();
    if (decision.write && video) {
      last_video_time = unit.time1;
      muxer.SetPictureShape(decision.picture.width, decision.picture.height);
      if (muxer.WriteVideo({static_cast<uint64_t>(unit.time1), static_cast<uint64_t>(unit.time2), payload, key,
                            (unit.attributes & QVL_MEDIA_ATTR_REORDER) != 0})) {
        gate.ContextStarted();
      }
    } else if (decision.write) {
      muxer.WriteAudio({static_cast<uint64_t>(unit.time1), payload});
    }
    // Freed ahead of the deliver test, so that a unit that leads to no delivery is released too.
    QVL_FreeMediaDataEx(&unit);
    if (!decision.deliver) continue;

    for (MuxOutput& output : muxer.TakeOutput()) {
      if (output.kind == MuxOutput::Kind::kInit) {
        // The init segment is stored before it is broadcast, so a viewer that meets it in its
        // queue and calls GetMediaInfo gets the matching description or a newer one. The first one
        // is only stored: viewers fetch it with PopInitSegment and would otherwise receive it
        // twice.
        SetInitSegment(output.bytes, DescribeStream(muxer.codec_string(), gate.picture()));
        if (!first_init) Broadcast(output.bytes);
        first_init = false;
      } else {
        Broadcast(output.bytes);
      }
    }
    if (!enable_queuetime_) continue;
    // Step is asked first and moves its base when a wait falls due, even if the catch-up test then
    // skips the sleep, so a skipped wait is not made up later. A gap of 50,000,000 ticks, which is
    // 5000 ms, or more means no sleep. Until video is written last_video_time is 0, which Step
    // takes as not yet started.
    if (auto wait = pacer.Step(last_video_time);
        wait && !DeliveryPacer::CatchingUp(status.QueueTimeGap(handle, QVL_STREAM_VIDEO))) {
      std::this_thread::sleep_for(*wait);
    }
  }

  KRLOGA(kLogDebug, "[debug_log] now stopping[%lld]...", static_cast<long long>(program_id_));
  // The handle is hidden before the release, so a status query that starts later finds none. The
  // end marker queues up behind the fragments already sent. ended_ comes last, so Subscribe does
  // not replace this feed while it still holds its channel.
  handle_ = nullptr;
  QVL_ReleaseChannel(handle);
  Broadcast({kEndMarker.begin(), kEndMarker.end()});
  KRLOGA(kLogDebug, "[debug_log] stopped[%lld]", static_cast<long long>(program_id_));
  ended_ = true;
  KRLOGA(kLogDebug, "end");
}

// Width and height come from one source: a channel record with a width of 1920 but a height of 0
// counts as undescribed, and both values are then the picture's.
StreamInfo Transcoder::DescribeStream(const std::string& codecs, PictureSize picture) {
  const QVL_CHANNEL_INFO channel = RefreshChannelInfo();
  StreamInfo info;
  info.codecs = codecs;
  const bool described = channel.resH != 0 && channel.resV != 0;
  info.bitrate_kbps = channel.qV;
  info.width = described ? channel.resH : picture.width;
  info.height = described ? channel.resV : picture.height;
  return info;
}

// ---- TranscoderManager ----

TranscoderManager::TranscoderManager(FeedOptions options)
    : options_(options), caching_period_(options.caching_period_seconds) {}

TranscoderManager::~TranscoderManager() { Stop(); }

void TranscoderManager::Start() {
  AgentParam& params = AgentParam::GetInstance();
  std::lock_guard<std::mutex> lock(lock_);
  enable_queuetime_ = params.qt;
  if (options_.own_engine && !engine_started_) {
    LocalTime now = CurrentLocalTime();
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"peloQVL_%04d%02d%02d_%02d%02d%02d_%d.log", now.year, now.month,
                  now.day, now.hour, now.minute, now.second, static_cast<int>(::getpid()));
    std::u16string path = Widen(wex::WideToUtf8(GetLogFolder() + name));
    std::u16string deploy = Widen(wex::WideToUtf8(params.deploy));
    qvl_init(params.loglevel, path.c_str(), deploy.c_str());
    engine_started_ = true;
  }
  if (!running_) {
    running_ = true;
    monitor_ = std::thread([this] { MonitoringThread(); });
  }
}

// Takes things down in order of dependence: the monitor thread, then the feeds, whose workers must
// release their channels, then the engine. Feeds are moved out and closed without the lock,
// because a notification needs that lock in Find and the join could wait on it. Viewers may hold
// their feed longer, but it is closed by then.
void TranscoderManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    running_ = false;
  }
  wake_.notify_all();
  if (monitor_.joinable()) monitor_.join();
  std::map<uint64_t, std::shared_ptr<Transcoder>> feeds;
  {
    std::lock_guard<std::mutex> lock(lock_);
    feeds.swap(feeds_);
  }
  for (auto& [key, feed] : feeds) feed->Close();
  feeds.clear();
  std::lock_guard<std::mutex> lock(lock_);
  if (engine_started_) {
    qvl_uninit();
    engine_started_ = false;
  }
}

std::unique_ptr<SubscriberInterface> TranscoderManager::Subscribe(const FeedRequest& request) {
  auto subscriber = std::make_unique<Subscriber>();
  std::shared_ptr<Transcoder> transcoder;
  // Declared outside the locked block, because dropping the last reference to the old feed runs
  // its destructor, which joins a worker; that has to wait until the manager's lock is released.
  std::shared_ptr<Transcoder> replaced;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto found = feeds_.find(request.key);
    if (found != feeds_.end() && found->second->ended()) {
      // A failed or finished feed does not keep the program: the next viewer starts afresh.
      replaced = std::move(found->second);
      feeds_.erase(found);
      found = feeds_.end();
    }
    if (found == feeds_.end()) {
      transcoder = std::make_shared<Transcoder>(this, request, enable_queuetime_, options_);
      KRLOGA(kLogDebug, "[debug_log] [Created] Transcoder : root_program_id: %lld\t program_id : %lld enable_queuetime=%d",
             static_cast<long long>(request.root_program_id), static_cast<long long>(request.program_id),
             enable_queuetime_ ? 1 : 0);
      feeds_.emplace(request.key, transcoder);
      transcoder->StartWorker();
    } else {
      // A running feed is shared by key alone; the server and program ids of this request are then
      // not looked at.
      transcoder = found->second;
    }
    KRLOGA(kLogDebug, "[debug_log] Transcoder Count %d", static_cast<int>(feeds_.size()));
    subscriber->transcoder_ = transcoder;
    transcoder->Register(subscriber.get());
  }
  return subscriber;
}

size_t TranscoderManager::FeedCount() {
  std::lock_guard<std::mutex> lock(lock_);
  return feeds_.size();
}

std::shared_ptr<Transcoder> TranscoderManager::Find(uint64_t key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = feeds_.find(key);
  return found != feeds_.end() ? found->second : nullptr;
}

std::string TranscoderManager::GetMonitorString() {
  std::lock_guard<std::mutex> lock(lock_);
  if (feeds_.empty()) return monitor_text_;
  std::string text;
  for (auto& [key, feed] : feeds_) text += Narrow(feed->GetMonitorText()) + "\r\n";
  text += "\r\n" + EngineStatus::Get().ChildsStatus();
  if (text.size() > kMonitorTextBytes - 1) text.resize(kMonitorTextBytes - 1);
  monitor_text_ = text;
  return monitor_text_;
}

void TranscoderManager::MonitoringThread() {
  KRLOGA(kLogDebug, "[debug_log] TranscoderManager Monitoring Thread Start");
  if (auto allocator = ConfiguredAllocator()) {
    KRLOGA(kLogDebug, "[memory] allocator: %d shared arenas, blocks of %d bytes and more mapped apart, no fast bins; "
           "threads when set: %d", allocator->arenas, allocator->mapped_block_bytes, allocator->threads_then);
  } else {
    KRLOGA(kLogError, "[memory] allocator not set up: ended feeds' memory may stay with their threads' arenas");
  }
  std::unique_lock<std::mutex> lock(lock_);
  while (running_) {
    KRLOGA(kLogDebug, "[debug_log] ..ing");
    std::vector<std::shared_ptr<Transcoder>> idle;
    // A negative period counts as 0. With the defaults of 60 s and a sweep about every 5 s, a feed
    // goes at the first sweep 60 s or more after its last viewer left, so after roughly 65 s at
    // most. An ended feed goes at the first sweep that finds it without viewers.
    const std::chrono::seconds caching(std::max(0, caching_period_.load()));
    for (auto it = feeds_.begin(); it != feeds_.end();) {
      if (it->second->IdleFor(caching) || (it->second->ended() && it->second->IdleFor(0s))) {
        idle.push_back(std::move(it->second));
        it = feeds_.erase(it);
      } else {
        ++it;
      }
    }
    // The idle feeds are out of the map by now, so no new viewer can join them. Closing them
    // unlocked lets Subscribe and Find go on while the workers are joined.
    lock.unlock();
    for (auto& feed : idle) feed->Close();
    if (!idle.empty()) {
      const int ended = static_cast<int>(idle.size());
      idle.clear();
      // The ended feeds' muxers, channels and fragments were freed on threads of their own.
      ReleaseFreedMemory();
      KRLOGA(kLogDebug, "[memory] %d ended feeds closed, free memory given back", ended);
    }
    lock.lock();
    // The predicate is tested before sleeping, so a Stop that notified while the lock was free is
    // not missed and the thread ends without another full period.
    wake_.wait_for(lock, options_.monitor_period, [this] { return !running_; });
  }
  KRLOGA(kLogDebug, "[debug_log] TranscoderManager Monitoring Thread End");
}

}  // namespace halvane

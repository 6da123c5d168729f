#include "server/hls_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "host/kr_log.h"
#include "session/dash_manifest.h"
#include "wex/http/loopback_request.h"

namespace halvane {

namespace {

using httplib::Request;
using httplib::Response;

wex::http::LoopbackServerOptions BaseOptions(const HlsServerOptions& options) {
  wex::http::LoopbackServerOptions base;
  base.port = options.port;
  base.allowed_origins = options.allowed_origins;
  base.debug_routes = options.debug_routes;
  base.exchange_log = options.exchange_log;
  return base;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr size_t kWriteStep = 1024 * 1024;
// The manifest's fragment duration and time-shift buffer, and how long a request for a
// fragment still being made waits for it.
constexpr int64_t kFragmentSeconds = CHLSSession::kTimelineFragmentMs / 1000;
constexpr int64_t kTimeShiftSeconds = 10;
constexpr auto kFragmentWait = std::chrono::seconds(3 * kFragmentSeconds);
constexpr const char* kNoCache = "max-age=0, no-cache, no-store";

// The segment stays alive until the answer is written, even if the session drops it.
void SendSegment(Response& res, SharedSegment segment, const char* type) {
  const size_t size = segment->bytes.size();
  res.set_content_provider(size, type, [segment = std::move(segment)](size_t offset, size_t length,
                                                                      httplib::DataSink& sink) {
    if (offset > segment->bytes.size()) return false;
    length = std::min({length, kWriteStep, segment->bytes.size() - offset});
    return sink.write(reinterpret_cast<const char*>(segment->bytes.data() + offset), length);
  });
}

// One of the server's wait slots, held while a request waits, given back at its end.
class WaitSlot {
 public:
  explicit WaitSlot(std::atomic<int>& waiting, int limit) : waiting_(waiting) {
    int now = waiting_.load();
    while (now < limit) {
      if (waiting_.compare_exchange_weak(now, now + 1)) {
        held_ = true;
        return;
      }
    }
  }
  ~WaitSlot() {
    if (held_) waiting_.fetch_sub(1);
  }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<int>& waiting_;
  bool held_ = false;
};

// A track's media time at the period's start, in the track's own time scale: each muxing
// context keeps its own time line, and a player places the period's media by it.
DashPeriod::Timeline TrackTimeline(const CHLSSession::Period& stretch, Track track) {
  DashPeriod::Timeline timeline;
  const uint32_t timescale = stretch.timescales[static_cast<size_t>(track)];
  if (timescale != 0) timeline.timescale = timescale;
  timeline.presentation_time_offset =
      static_cast<uint64_t>(std::llround(std::max(stretch.media_start_seconds, 0.0) * timeline.timescale));
  return timeline;
}

// One Period of the manifest: one adaptation set per track (FFmpeg's reader takes a
// representation for one stream), the codec string's parts by their kind.
DashPeriod DescribePeriod(const CHLSSession& session, const CHLSSession::Period& stretch, uint32_t start_number,
                          const std::string& muxed_codecs) {
  DashPeriod period;
  period.init_number = stretch.init_number;
  period.start_number = std::max(stretch.first_sequence, start_number);
  period.start_seconds = kFragmentSeconds * int64_t{period.start_number - start_number};
  const DashCodecs codecs = SplitDashCodecs(muxed_codecs);
  const StreamInfo& info = stretch.info;
  period.video.codecs = codecs.video;
  // A feed that tells no bit rate gets the one its fragments show: DASH players choose
  // and buffer by it.
  const int32_t kbps = info.bitrate_kbps > 0 ? info.bitrate_kbps : session.MeasuredBitrateKbps(Track::kVideo);
  period.video.bandwidth_bps = static_cast<uint64_t>(std::max(kbps, 0)) * 1000;
  period.video.width = static_cast<uint32_t>(std::max(info.width, 0));
  period.video.height = static_cast<uint32_t>(std::max(info.height, 0));
  period.video.timeline = TrackTimeline(stretch, Track::kVideo);
  if (!codecs.audio.empty()) {
    const int32_t audio_kbps = std::max(session.MeasuredBitrateKbps(Track::kAudio), 0);
    period.audio = DashPeriod::Audio{codecs.audio, static_cast<uint64_t>(audio_kbps) * 1000,
                                     TrackTimeline(stretch, Track::kAudio)};
  }
  return period;
}

}  // namespace

CHLSServer::CHLSServer(HlsServerOptions options, SubscribeFunction subscribe)
    : options_(std::move(options)), subscribe_(std::move(subscribe)), server_(BaseOptions(options_)) {
  RegisterRoutes();
}

CHLSServer::~CHLSServer() { Release(); }

bool CHLSServer::Start() { return server_.Start(); }

void CHLSServer::Release() {
  server_.Stop();
  KRLOG(3, L"[Release] [Destroyed] CreationThread");
  std::lock_guard<std::mutex> lock(lock_);
  for (auto& entry : sessions_) {
    entry.second.reset();
    KRLOG(3, L"[Release] [Destroyed]");
  }
  sessions_.clear();
}

bool CHLSServer::ServerAllowed(const std::string& ip) const {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) != 1 && inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  return std::find(options_.allowed_servers.begin(), options_.allowed_servers.end(), ip) !=
         options_.allowed_servers.end();
}

CHLSServer::CreateResult CHLSServer::CreateData(const std::string& text) {
  auto query = ParseCreateText(text, nullptr);
  if (!query) return CreateResult::kBadQuery;
  return Create(*query, Path::kCopyData);
}

CHLSServer::CreateResult CHLSServer::AddSession(const CreateQuery& query) { return Create(query, Path::kHttp); }

CHLSServer::CreateResult CHLSServer::Create(const CreateQuery& query, Path path) {
  if (!subscribe_) return CreateResult::kNoFeed;
  if (!ServerAllowed(query.ip)) return CreateResult::kServerNotAllowed;
  std::lock_guard<std::mutex> lock(lock_);
  auto found = sessions_.find(query.pprgmid);
  if (found != sessions_.end()) {
    CHLSSession& session = *found->second;
    // A stopped session is replaced, never kept dead.
    bool keep = session.running() && (path == Path::kCopyData || session.MediaSegmentCount() > 1);
    if (keep) {
      session.KeepAlive();
      return CreateResult::kKept;
    }
    sessions_.erase(found);
  }
  if (sessions_.size() >= options_.max_sessions) {
    // Room for a new program only where an old one stopped.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      it = it->second->running() ? std::next(it) : sessions_.erase(it);
    }
    if (sessions_.size() >= options_.max_sessions) return CreateResult::kFull;
  }
  auto session = std::make_unique<CHLSSession>(subscribe_);
  session->Start({query.rprgmid, query.pprgmid, query.prgmid, query.ip}, options_.window, FormatUtcTime(NowSeconds()));
  sessions_.emplace(query.pprgmid, std::move(session));
  return CreateResult::kCreated;
}

std::string CHLSServer::GetPlaylist(uint64_t key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) return HlsLivePlaylist::MinimalText();
  if (found->second->MediaSegmentCount() < 2) return HlsLivePlaylist::MinimalText();
  return found->second->PlaylistText();
}

SharedSegment CHLSServer::GetInitSegment(uint64_t key, uint32_t number, Track track) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = sessions_.find(key);
  return found == sessions_.end() ? nullptr : found->second->GetInitSegment(number, track);
}

bool CHLSServer::IsNextFragment(uint64_t key, uint32_t sequence) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = sessions_.find(key);
  if (found == sessions_.end() || !found->second->running()) return false;
  const std::optional<uint32_t> last = found->second->LastSequence();
  return last && sequence > *last && sequence - *last <= 2;
}

SharedSegment CHLSServer::GetMediaSegment(uint64_t key, uint32_t sequence, Track track) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = sessions_.find(key);
  return found == sessions_.end() ? nullptr : found->second->GetMediaSegment(sequence, track);
}

bool CHLSServer::IsStarted(uint64_t key) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto found = sessions_.find(key);
  // A session that stopped serving has not started for a page that asks now.
  if (found == sessions_.end() || !found->second->running()) return false;
  return found->second->MediaSegmentCount() >= 2;
}

size_t CHLSServer::session_count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return sessions_.size();
}

void CHLSServer::RegisterRoutes() {
  server_.Get("/create", [this](const Request& req, Response& res) {
    // A create makes the engine join a swarm and announce this machine: only pages of
    // the deployment may ask (the manager's hand-over comes by window message).
    if (!wex::http::IsFromAllowedPage(req.get_header_value("Origin"), req.get_header_value("Referer"),
                                      options_.allowed_origins)) {
      KRLOGA(2, "[request create] refused: no allowed page");
      res.status = 403;
      return;
    }
    std::string error;
    auto query = ReadCreateQuery(req.params, &error);
    CreateResult result = query ? AddSession(*query) : CreateResult::kBadQuery;
    switch (result) {
      case CreateResult::kBadQuery: res.status = 400; return;
      case CreateResult::kServerNotAllowed: res.status = 403; return;
      case CreateResult::kFull:
      case CreateResult::kNoFeed: res.status = 503; return;
      case CreateResult::kCreated:
      case CreateResult::kKept: break;
    }
    const char* file = query->protocol == "dash" ? "index.mpd" : "index.m3u8";
    res.set_content("http://127.0.0.1:" + std::to_string(port()) + "/" + query->pprgmid_text + "/" + file + "\n",
                    "text/plain");
  });

  server_.Get("/isstart", [this](const Request& req, Response& res) {
    auto key = req.has_param("pprgmid") ? ParseProgramId(req.get_param_value("pprgmid")) : std::nullopt;
    if (!key) {
      res.status = 400;
      return;
    }
    res.set_content(IsStarted(*key) ? "true\n" : "false\n", "text/plain");
  });

  server_.Get(R"(/.*\.m3u8)", [this](const Request& req, Response& res) {
    auto path = ParseProgramPath(req.path);
    if (!path || path->kind != FileKind::kPlaylist) {
      res.status = 400;
      return;
    }
    res.set_header("Cache-Control", kNoCache);
    if (path->name == "master.m3u8") {
      res.set_content("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=6144000,RESOLUTION=1920x1080\nindex.m3u8\n",
                      "application/vnd.apple.mpegurl");
    } else {
      res.set_content(GetPlaylist(path->key), "application/vnd.apple.mpegurl");
    }
  });

  server_.Get(R"(/.*\.mpd)", [this](const Request& req, Response& res) {
    auto path = ParseProgramPath(req.path);
    if (!path || path->kind != FileKind::kManifest) {
      res.status = 400;
      return;
    }
    res.set_header("Cache-Control", kNoCache);
    DashManifestFields fields;
    // A manifest read before the feed's first init segment could name no codecs, and a
    // DASH player gives up on a manifest without a playable stream: a running session's
    // answer waits for its init segment, its first fragment and the end of the burst of
    // older fragments a start may bring (the timeline is fixed by the first answer), for
    // a bounded time and while the server serves.
    const auto deadline = std::chrono::steady_clock::now() + options_.manifest_wait;
    std::optional<WaitSlot> slot;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(lock_);
        auto found = sessions_.find(path->key);
        if (found == sessions_.end()) {
          res.status = 404;
          return;
        }
        CHLSSession& session = *found->second;
        StreamInfo info = session.media_info();
        const bool ready = !info.codecs.empty() && session.StartSequence() && session.CaughtUp();
        if (!ready && !slot) slot.emplace(waiting_, options_.max_waiting);
        if (!session.running() || ready || !slot->held() || !server_.listening() ||
            std::chrono::steady_clock::now() >= deadline) {
          // Players number the fragments from the start time, and the number they reckon
          // for now is a stored one (a player that opens its tracks one after the other
          // must not reckon the next for the second). The time-shift buffer never reaches
          // back before the oldest stored fragment (FFmpeg's reader takes every fragment
          // for an expired one while it would, and seeks anew).
          if (const std::optional<int64_t> start = session.FixTimelineStart()) {
            fields.availability_start_time = FormatUtcTime(*start);
            const uint32_t first = session.StartSequence().value_or(0);
            const uint32_t oldest = std::max(session.FirstSequence().value_or(first), first);
            const int64_t oldest_start = *start + kFragmentSeconds * int64_t{oldest - first};
            fields.time_shift_buffer_seconds = std::clamp<int64_t>(NowSeconds() - oldest_start, 1, kTimeShiftSeconds);
          } else {
            fields.availability_start_time = session.start_time();
          }
          // A Period per init segment of the stored fragments: a new picture size is a
          // new period with its own init segment, which the players read afresh.
          const uint32_t start_number = session.StartSequence().value_or(1);
          std::vector<CHLSSession::Period> periods = session.Periods();
          if (periods.empty()) periods.push_back({0, start_number, info});
          for (const CHLSSession::Period& stretch : periods) {
            fields.periods.push_back(
                DescribePeriod(session, stretch, start_number, session.running() ? stretch.info.codecs : ""));
          }
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fields.publish_time = FormatUtcTime(NowSeconds());
    res.set_content(RenderDashManifest(fields), "application/dash+xml");
  });

  server_.Get(R"(/.*\.mp4)", [this](const Request& req, Response& res) {
    auto path = ParseProgramPath(req.path);
    if (!path || path->kind != FileKind::kInit) {
      res.status = 400;
      return;
    }
    SharedSegment segment = GetInitSegment(path->key, path->number, path->track);
    if (!segment) {
      res.status = 404;
      return;
    }
    SendSegment(res, std::move(segment), path->track == Track::kAudio ? "audio/mp4" : "video/mp4");
  });

  server_.Get(R"(/.*\.m4s)", [this](const Request& req, Response& res) {
    auto path = ParseProgramPath(req.path);
    if (!path || path->kind != FileKind::kFragment) {
      res.status = 400;
      return;
    }
    res.set_header("Cache-Control", kNoCache);
    SharedSegment segment = GetMediaSegment(path->key, path->number, path->track);
    // A reader at the live edge may ask for the fragment being made (FFmpeg's skips to
    // the next number on a 404 and runs away from the stream): the next two numbers wait
    // for their fragment for a bounded time.
    const auto deadline = std::chrono::steady_clock::now() + kFragmentWait;
    std::optional<WaitSlot> slot;
    if (!segment && IsNextFragment(path->key, path->number)) slot.emplace(waiting_, options_.max_waiting);
    while (!segment && slot && slot->held() && IsNextFragment(path->key, path->number) && server_.listening() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      segment = GetMediaSegment(path->key, path->number, path->track);
    }
    if (!segment) {
      res.status = 404;
      return;
    }
    SendSegment(res, std::move(segment), "video/iso.segment");
  });

  server_.DebugGet("/slow", [](const Request&, Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    res.set_content("Slow...\n", "text/plain");
  });
  server_.DebugGet("/dump", [](const Request& req, Response& res) {
    std::string body;
    for (const auto& [name, value] : req.headers) {
      if (name == "Cookie" || name == "Authorization") continue;
      body += name + ": " + value + "\n";
    }
    res.set_content(body, "text/plain");
  });
  server_.DebugGet("/stop", [this](const Request&, Response& res) {
    server_.RequestStop();
    res.status = 200;
  });

  server_.SetErrorPage([](const Request&, Response& res) {
    char page[96];
    std::snprintf(page, sizeof page, "<p>Error Status: <span style='color:red;'>%d</span></p>", res.status);
    res.set_content(page, "text/html");
  });
}

}  // namespace halvane

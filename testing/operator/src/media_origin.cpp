/*
 * Serves media over GET from three places, tried in this order: files held in memory, live streams
 * looped from a finite source, and a directory on disk. Serve first takes a fault set for the
 * path, which may delay, replace or damage the answer; then Find fetches the whole content and
 * BuildRangeAnswer picks the requested ranges from it. Setters and request handlers share the
 * maps, the root and the clock under mutex_. NowMs and Since take no lock and rely on the caller
 * to hold it.
 */
#include "testing/operator/media_origin.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace testsupport::imitation {

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The root-relative form of a request path, or nothing when it could leave the root.
std::optional<std::filesystem::path> RelativeToRoot(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  // Normalising folds inner dots first: "/a/../b" becomes "b" and passes, while "/../b" keeps its
  // ".." and is refused below.
  std::filesystem::path relative = std::filesystem::path(path.substr(1)).lexically_normal();
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  // "/" leaves an empty path, and "//etc" leaves "/etc", which would replace the root when joined
  // to it.
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  return relative;
}

}  // namespace

std::string MediaContentType(const std::string& path) {
  if (EndsWith(path, ".m3u8")) return "application/vnd.apple.mpegurl";
  if (EndsWith(path, ".ts")) return "video/mp2t";
  if (EndsWith(path, ".mp4") || EndsWith(path, ".m4s")) return "video/mp4";
  if (EndsWith(path, ".mpd")) return "application/dash+xml";
  return "application/octet-stream";
}

MediaOrigin::MediaOrigin() : started_(std::chrono::steady_clock::now()) {}

MediaOrigin::~MediaOrigin() { Stop(); }

void MediaOrigin::SetFile(const std::string& path, std::string content, std::string content_type) {
  std::lock_guard lock(mutex_);
  if (content_type.empty()) content_type = MediaContentType(path);
  files_[path] = {std::move(content), std::move(content_type)};
}

void MediaOrigin::RemoveFile(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

void MediaOrigin::SetRoot(const std::filesystem::path& root) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  // The canonical form lets Find compare the root with resolved paths part by part. A root that
  // cannot be resolved turns serving from disk off.
  root_ = std::filesystem::canonical(root, error);
  if (error) root_.clear();
}

void MediaOrigin::AddLiveStream(const std::string& mount, LiveHlsSource source, const LiveStreamOptions& options) {
  std::lock_guard lock(mutex_);
  // Copies the durations before the next line moves source away. A window of 0 becomes 1, so that
  // the playlist lists at least one segment.
  LiveLoop loop{source.durations, options.window == 0 ? 1 : options.window, options.advance_ms};
  live_[mount] = {std::move(source), std::move(loop), NowMs()};
}

// Streams keep the start time they got from the clock in force when they were added, so set the
// clock before AddLiveStream. The function is called with mutex_ held and must not call back into
// this object.
void MediaOrigin::SetClock(std::function<uint64_t()> now_ms) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(now_ms);
}

uint64_t MediaOrigin::NowMs() const {
  if (clock_) return clock_();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
}

uint64_t MediaOrigin::Since(uint64_t started_ms) const {
  uint64_t now = NowMs();
  // A clock that reads earlier than the start gives 0; the unsigned subtraction would otherwise
  // wrap to a huge age.
  return now > started_ms ? now - started_ms : 0;
}

std::optional<uint64_t> MediaOrigin::LiveFirstSequence(const std::string& mount) const {
  std::lock_guard lock(mutex_);
  auto it = live_.find(mount);
  if (it == live_.end()) return std::nullopt;
  return FirstListedSequence(it->second.loop, Since(it->second.started_ms));
}

void MediaOrigin::SetOriginFault(const std::string& path, const OriginFault& fault) {
  std::lock_guard lock(mutex_);
  faults_[path] = fault;
}

void MediaOrigin::ClearOriginFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// A fault for the exact path wins over one under the empty key, which applies to any path. A
// positive count goes down with each use and the fault is erased at zero, so count 2 affects two
// requests; a count that is not positive never runs down.
std::optional<OriginFault> MediaOrigin::TakeFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (const std::string& key : {path, std::string()}) {
    auto it = faults_.find(key);
    if (it == faults_.end()) continue;
    // Copied first, because the erase below invalidates the entry.
    OriginFault fault = it->second;
    if (it->second.count > 0 && --it->second.count == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

std::optional<MediaOrigin::File> MediaOrigin::Find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  if (auto it = files_.find(path); it != files_.end()) return it->second;

  for (const auto& [mount, stream] : live_) {
    // The mount must be followed by a slash and at least one more character, so
    // "/live/demo2/index.m3u8" does not match the mount "/live/demo".
    if (path.size() <= mount.size() + 1 || path.compare(0, mount.size(), mount) != 0 || path[mount.size()] != '/') {
      continue;
    }
    std::string name = path.substr(mount.size() + 1);
    uint64_t first = FirstListedSequence(stream.loop, Since(stream.started_ms));
    if (name == "index.m3u8") {
      return File{BuildLivePlaylist(stream.loop, first, "seg"), MediaContentType(name)};
    }
    if (name.rfind("seg", 0) == 0 && EndsWith(name, ".ts")) {
      // Removes "seg" and ".ts", 6 characters that cannot overlap: "seg12.ts" has 8, which leaves
      // 2 from index 3, "12".
      std::string digits = name.substr(3, name.size() - 6);
      // Up to 18 digits fit in 64 bits, so stoull cannot throw here.
      if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      uint64_t sequence = std::stoull(digits);
      if (!IsServable(stream.loop, first, sequence)) return std::nullopt;
      return File{stream.source.segments[SourceIndexOf(stream.loop, sequence)], MediaContentType(name)};
    }
    // Other names under a mount end here and are not looked up on disk.
    return std::nullopt;
  }

  if (root_.empty()) return std::nullopt;
  auto relative = RelativeToRoot(path);
  if (!relative) return std::nullopt;
  std::error_code error;
  // Resolves symbolic links, which the check of the text of the path cannot see.
  auto resolved = std::filesystem::canonical(root_ / *relative, error);
  if (error || !std::filesystem::is_regular_file(resolved, error)) return std::nullopt;
  // Reaches the end of root_ only if every part of it begins the resolved path. Comparing parts,
  // not characters, keeps "/srv/media2" from passing for "/srv/media".
  auto [root_end, resolved_at] = std::mismatch(root_.begin(), root_.end(), resolved.begin(), resolved.end());
  if (root_end != root_.end()) return std::nullopt;  // a link led out of the root
  std::ifstream in(resolved, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return File{content.str(), MediaContentType(path)};
}

void MediaOrigin::AddRoutes() {
  Route(Method::kGet, "/.*", "media", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
}

void MediaOrigin::Serve(const httplib::Request& req, httplib::Response& res) {
  // Taken before the lookup, so a counted fault is used up even by a path that is not found.
  auto fault = TakeFault(req.path);
  if (fault && fault->delay.count() > 0 && !Pause(fault->delay)) {
    res.status = 503;
    return;
  }
  if (fault && fault->status != 0) {
    res.status = fault->status;
    return;
  }
  auto file = Find(req.path);
  if (!file) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  RangeAnswerOptions options;
  if (fault) {
    options.ignore_ranges = fault->ignore_ranges;
    options.lowercase_content_range = fault->lowercase_content_range;
  }
  std::optional<std::string> range;
  if (req.has_header("Range")) range = req.get_header_value("Range");
  auto answer = BuildRangeAnswer(file->content, file->content_type, range, options);
  // Shortens only the body: the headers are already built, so a Content-Range still names the full
  // range.
  if (fault && fault->truncate_to && *fault->truncate_to < answer.body.size()) answer.body.resize(*fault->truncate_to);
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  if (fault && fault->drop_after) {
    AnswerCut(res, std::move(answer.body), *fault->drop_after, answer.content_type);
  } else if (fault && fault->chunked) {
    // The provider runs after this handler has returned, so the lambda shares ownership of the
    // body.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    res.set_chunked_content_provider(answer.content_type, [body](size_t offset, httplib::DataSink& sink) {
      constexpr size_t kChunk = 64 * 1024;
      // A body of 150000 bytes goes out in pieces of 65536, 65536 and 18928.
      if (offset < body->size()) return sink.write(body->data() + offset, std::min(kChunk, body->size() - offset));
      sink.done();
      return true;
    });
  } else if (!answer.body.empty() || answer.status == 200) {
    res.set_content(std::move(answer.body), answer.content_type);
  }
}

}  // namespace testsupport::imitation

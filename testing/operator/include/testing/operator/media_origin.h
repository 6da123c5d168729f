// Imitation of the live media origin: plain GETs, single byte ranges (206 with
// "Content-Range") and multipart/byteranges answers whose parts end with "Content-Range",
// of files held in memory or under a root folder, and live HLS streams whose window
// advances. Every GET is logged under the route "media" (path, "Range" header, caller).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "testing/operator/byte_ranges.h"
#include "testing/operator/https_imitation.h"
#include "testing/operator/live_hls_source.h"
#include "testing/operator/live_playlist.h"

namespace testsupport::imitation {

// A scripted misbehaviour for one path ("" for every path).
struct OriginFault {
  int status = 0;                       // answer this status with no body (404, 204, 500 ...)
  std::chrono::milliseconds delay{0};   // wait before answering (a slow origin)
  std::optional<size_t> truncate_to;    // cut the answer body to this many bytes (a well-formed, short answer)
  std::optional<size_t> drop_after;     // announce the whole body, send this many bytes, break the connection
  bool chunked = false;                 // send the body in chunks, with no declared length
  bool ignore_ranges = false;           // answer 200 with the whole file
  bool lowercase_content_range = false;
  int count = -1;                       // requests it applies to; -1 for all
};

struct LiveStreamOptions {
  uint64_t window = 4;        // segments in the playlist
  uint64_t advance_ms = 1000; // the window moves on by one segment this often
};

class MediaOrigin : public HttpsImitation {
 public:
  MediaOrigin();
  ~MediaOrigin() override;
  const char* name() const override { return "media_origin"; }

  // A file held in memory at `path` (beginning with "/"); it wins over the root folder.
  void SetFile(const std::string& path, std::string content, std::string content_type = {});
  void RemoveFile(const std::string& path);
  // Serve the files below `root` (nothing beyond it: no "..", no links leading out).
  void SetRoot(const std::filesystem::path& root);

  // A live stream: "<mount>/index.m3u8" and "<mount>/seg<sequence>.ts" (mount like "/live/demo").
  void AddLiveStream(const std::string& mount, LiveHlsSource source, const LiveStreamOptions& options = {});
  // Milliseconds of the clock that moves the live windows (default: the steady clock);
  // a stream begins at the reading when it is added.
  void SetClock(std::function<uint64_t()> now_ms);
  // The first listed sequence of a live stream now; nothing for an unknown mount.
  std::optional<uint64_t> LiveFirstSequence(const std::string& mount) const;

  void SetOriginFault(const std::string& path, const OriginFault& fault);
  void ClearOriginFaults();

 private:
  struct File {
    std::string content;
    std::string content_type;
  };
  struct LiveStream {
    LiveHlsSource source;
    LiveLoop loop;
    uint64_t started_ms = 0;  // clock reading when the stream was added
  };
  void AddRoutes() override;
  void Serve(const httplib::Request& req, httplib::Response& res);
  std::optional<File> Find(const std::string& path) const;
  std::optional<OriginFault> TakeFault(const std::string& path);
  uint64_t NowMs() const;
  uint64_t Since(uint64_t started_ms) const;

  mutable std::mutex mutex_;
  std::map<std::string, File> files_;
  std::filesystem::path root_;
  std::map<std::string, LiveStream> live_;
  std::function<uint64_t()> clock_;
  std::chrono::steady_clock::time_point started_;
  std::map<std::string, OriginFault> faults_;
};

// The content type a media origin gives a file of this name.
std::string MediaContentType(const std::string& path);

}  // namespace testsupport::imitation

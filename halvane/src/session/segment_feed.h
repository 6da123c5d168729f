// What a segment session reads from a program's feed: the muxer's init segments and
// fragments, in the order the muxer made them, through one subscriber per session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// One owned piece of muxer output (or a marker).
struct Segment {
  std::vector<uint8_t> bytes;
};
using SharedSegment = std::shared_ptr<const Segment>;

// Queued to every subscriber once the program's channel is released.
inline constexpr std::string_view kEndMarker = "!@#_QVL_END_#@!";
// Stored as the program's init segment when its channel cannot be opened.
inline constexpr std::array<uint8_t, 8> kFailureMarker = {0x4C, 0x49, 0x4E, 0x43, 0x00, 0x00, 0x00, 0x08};

bool IsEndMarker(std::span<const uint8_t> bytes);
bool IsFailureMarker(std::span<const uint8_t> bytes);

// The program's stream description as the feed publishes it.
struct StreamInfo {
  std::string codecs;  // "avc1.64001f,mp4a.40.2"
  int32_t bitrate_kbps = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One reader's queue of a program's output. Used from the session's worker only.
class SubscriberInterface {
 public:
  virtual ~SubscriberInterface() = default;
  // The program's current init segment (a fresh copy), or null while there is none.
  virtual std::unique_ptr<Segment> PopInitSegment() = 0;
  // The oldest queued fragment, a later init segment after a picture-size change, or the
  // end marker; null while the queue is empty.
  virtual std::unique_ptr<Segment> PopMediaSegment() = 0;
  // The description read with the last init segment.
  virtual StreamInfo GetMediaInfo() = 0;
};

// Which program a session wants.
struct FeedRequest {
  uint64_t root_program_id = 0;
  uint64_t key = 0;
  uint64_t program_id = 0;
  std::string server;
};

// Subscribes to a program's feed; the engine feed in the host, a fake one in tests.
using SubscribeFunction = std::function<std::unique_ptr<SubscriberInterface>(const FeedRequest&)>;

}  // namespace halvane

// The still image a broadcaster uploads for its channel: a multipart form with the image
// and the channel's identifiers, posted to the snapshot server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace qvl {

inline constexpr char kSnapshotDefaultPath[] = "/gls-svc-ss/upload";
inline constexpr size_t kSnapshotServerChars = 255;
inline constexpr size_t kSnapshotPathChars = 1023;

// What the form says about the channel; without a channel both ids are -1 and there is
// no uniq_id part.
struct SnapshotIds {
  int64_t prgmid = -1;
  int64_t rprgmid = -1;
  std::optional<std::string> uniq_id;
  bool locked = false;  // the channel has an entry password
};

// Twelve dashes, twelve characters (an even draw gives a digit, an odd one a lower-case
// letter, each from a second draw), twelve dashes.
std::string MakeSnapshotBoundary(const std::function<int()>& random);

// The form: the image as "userfile1" ("snapshot.jpg", image/pjpeg), then uniq_id (with a
// channel), rprgmid (when known), prgmid and lock, and the closing boundary.
std::string SnapshotUploadBody(const std::string& boundary, std::span<const uint8_t> image, const SnapshotIds& ids);

}  // namespace qvl

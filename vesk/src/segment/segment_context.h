// vesk::SegmentContext: the channel's description of one announced segment (where the
// origin keeps it, its size, checksum and play time, when and how it became known).
// Always held through a shared pointer by the context store, the scheduler, the segment
// builders and the download controller. The store changes checksum, size, created time,
// source and host flag under its own lock while other holders read them without it, so
// those fields are atomic and the checksum sits behind a small lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesk {

// How a context became known; the download controller picks its peer wait by it.
enum class SegmentSource : uint8_t {
  Local = 0x80,          // the host (or VOD metadata), no earlier peer pre-announcement
  PreHaveDirect = 0x40,  // an earlier PHAVE straight from the peer that added it
  Peer = 0x01,           // a HAVE, a relayed PHAVE, or a duplicate announcement
};

class SegmentContext {
 public:
  SegmentContext(uint32_t index, uint32_t size, uint32_t duration, bool server_download_only,
                 int64_t created_time, SegmentSource source, uint8_t host_added, std::string name,
                 std::string checksum, std::string origin)
      : index(index),
        name(std::move(name)),
        origin(std::move(origin)),
        size(size),
        duration(duration),
        created_time(created_time),
        server_download_only(server_download_only),
        source(source),
        host_added(host_added),
        checksum_(std::move(checksum)) {}
  SegmentContext(const SegmentContext&) = delete;
  SegmentContext& operator=(const SegmentContext&) = delete;

  // Lowercase hex MD5 of the whole segment; empty while nobody knows it.
  std::string checksum() const {
    std::lock_guard<std::mutex> hold(checksum_lock_);
    return checksum_;
  }
  void set_checksum(std::string value) {
    std::lock_guard<std::mutex> hold(checksum_lock_);
    checksum_ = std::move(value);
  }

  const uint32_t index;
  const std::string name;
  const std::string origin;
  std::atomic<uint32_t> size;          // bytes
  const uint32_t duration;             // microseconds
  std::atomic<int64_t> created_time;   // server-synchronised microseconds since 1970
  const bool server_download_only;
  std::atomic<SegmentSource> source;
  std::atomic<uint8_t> host_added;     // 1 when the host announced it, 0 when only a peer did

 private:
  mutable std::mutex checksum_lock_;
  std::string checksum_;
};

// The MD5 of no bytes: a context of size 0 with this checksum is complete at once.
inline constexpr const char* kEmptySegmentChecksum = "d41d8cd98f00b204e9800998ecf8427e";

// Whether `text` can be an MD5 that the builders compare against (32 lowercase hex).
bool IsWellFormedChecksum(const std::string& text);

}  // namespace vesk

// The muxer interface the feed holds: the media description of the program, read once
// after the channel is acquired, and the file-writing operations a muxer may offer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mux/media_type.h"
#include "mux/media_unit.h"

namespace halvane {

class CQVLBaseFileMuxer {
 public:
  explicit CQVLBaseFileMuxer(std::u16string path) : path_(std::move(path)) {}
  virtual ~CQVLBaseFileMuxer() = default;
  CQVLBaseFileMuxer(const CQVLBaseFileMuxer&) = delete;
  CQVLBaseFileMuxer& operator=(const CQVLBaseFileMuxer&) = delete;

  // Takes the program's media types (as the engine lists them for the channel) and the
  // time base the feed chooses. The first three values are kept for muxers that need them.
  virtual void SetMediaInfo(std::span<const MediaType> types, uint32_t a, uint32_t b, uint32_t c,
                            uint32_t time_base_num, uint32_t time_base_den);
  virtual bool Open(const std::u16string& path) = 0;
  virtual void PutVideo(const VideoUnit& unit) = 0;
  virtual void PutAudio(const AudioUnit& unit) = 0;
  virtual uint64_t GetSize() = 0;
  virtual std::u16string GetPath() = 0;

  const MediaInfo& media_info() const { return media_; }

 protected:
  MediaInfo media_;
  uint32_t info_a_ = 0, info_b_ = 0, info_c_ = 0;
  int time_base_num_ = 25;  // the feed passes the channel's frame rate and 1
  int time_base_den_ = 1;
  std::u16string path_;
};

}  // namespace halvane

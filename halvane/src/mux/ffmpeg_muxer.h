// Fragmented MP4 for one program, written by FFmpeg's MP4 muxer into memory: an init
// segment (ftyp + moov) per muxing context and one fragment (moof + mdat) per key-frame
// interval. Owned by one feed worker and called from that thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mux/base_file_muxer.h"
#include "mux/elementary_stream.h"

struct AVFormatContext;
struct AVStream;
struct AVCodecParserContext;
struct AVCodecContext;

namespace halvane {
struct MuxerSink;
}

namespace halvane {

// One piece of output, in the order the muxer produced it.
struct MuxOutput {
  enum class Kind { kInit, kFragment };
  Kind kind = Kind::kFragment;
  std::vector<uint8_t> bytes;
};

// Bounds on what one program may make the muxer hold.
struct MuxLimits {
  size_t max_unit_size = 8 * 1024 * 1024;       // a larger unit is dropped
  size_t max_fragment_bytes = 32 * 1024 * 1024;  // an open fragment this large is cut early
};

class CFFmpegMuxer final : public CQVLBaseFileMuxer {
 public:
  explicit CFFmpegMuxer(std::u16string path = {}, MuxLimits limits = {});
  ~CFFmpegMuxer() override;

  // This muxer writes no file.
  bool Open(const std::u16string& path) override;
  void PutVideo(const VideoUnit&) override {}
  void PutAudio(const AudioUnit&) override {}
  uint64_t GetSize() override { return 0; }
  std::u16string GetPath() override { return {}; }

  // The first key frame with parameter sets opens the muxing context and writes its init
  // segment. A later key frame opens a new context (fragment numbers carried on) when the
  // feed asked for a new context or when its parameter sets differ from the current ones.
  // True when the unit began a new context.
  bool WriteVideo(const VideoUnit& unit);
  // Audio before the first init segment is dropped.
  void WriteAudio(const AudioUnit& unit);
  // Writes out the fragment still open and ends the context; a later key frame opens a
  // new one. The destructor does the same without collecting.
  void Finish();

  // Everything written since the last call, in order.
  std::vector<MuxOutput> TakeOutput();

  // The picture size the units carry, as the feed's size watch holds it: a new context
  // takes its sample aspect from it.
  void SetPictureShape(int width, int height) { picture_shape_ = {width, height}; }
  // A new picture size has held for a while: the next key frame with parameter sets
  // starts a new context (a new init segment).
  void RequestNewContext() { new_context_requested_ = true; }
  const std::string& codec_string() const { return codec_string_; }
  bool header_written() const { return header_written_; }
  // Number the next fragment's mfhd will carry.
  int next_fragment_number() const { return next_fragment_; }

 private:
  bool WriteHeader(const ParameterSets& sets, std::pair<int, int> size);
  void CloseContext();
  std::pair<int, int> PictureSize(std::span<const uint8_t> access_unit);
  void WritePacket(AVStream* stream, std::span<const uint8_t> bytes, int64_t pts, int64_t dts, int64_t duration,
                   bool key);
  void CutOversizedFragment(size_t next_bytes);
  void FreeContext();
  void Capture(const uint8_t* bytes, int size, bool header, bool fragment_start);
  friend struct MuxerSink;

  MuxLimits limits_;
  AVFormatContext* format_ = nullptr;
  bool context_open_ = false;  // its header was written, so it takes packets and a trailer
  AVStream* video_ = nullptr;
  AVStream* audio_ = nullptr;
  AVCodecParserContext* parser_ = nullptr;
  AVCodecContext* parser_codec_ = nullptr;

  std::vector<MuxOutput> output_;
  bool discard_output_ = false;  // the trailer's index boxes are not delivered
  size_t open_fragment_bytes_ = 0;
  int next_fragment_ = 1;

  ParameterSets parameter_sets_;
  std::vector<uint8_t> audio_config_;
  std::string codec_string_;
  std::pair<int, int> picture_shape_{1, 1};
  bool new_context_requested_ = false;
  std::optional<uint64_t> base_time_;
  bool header_written_ = false;
  bool first_audio_seen_ = false;
  uint64_t last_audio_time_ = 0;
  std::optional<int64_t> last_video_dts_;  // in the video track's time base
  int64_t video_duration_ = 0;
  int64_t video_tick_ = 1;  // one unit of the video track's time base, in 100 ns
  int64_t last_decode_offset_ = 0;
  int64_t presentation_guard_ = 0;
};

}  // namespace halvane

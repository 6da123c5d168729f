#include "mux/ffmpeg_muxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <climits>
#include <cstring>

#include "host/kr_log.h"

namespace halvane {

namespace {

constexpr AVRational kEngineTimeBase{1, 10000000};  // 100-ns units
constexpr int kOutputBufferSize = 0x500000;
constexpr char kMovFlags[] = "empty_moov+default_base_moof";
constexpr int kLogDebug = 4;
constexpr int64_t kAacFrameSamples = 1024;
constexpr int64_t kMaxInterleaveDelta = AV_TIME_BASE;  // 1 s

// Extradata as FFmpeg wants it: the bytes, then zeroed padding.
bool SetExtradata(AVCodecParameters* par, std::span<const uint8_t> bytes) {
  av_freep(&par->extradata);
  par->extradata_size = 0;
  if (bytes.empty()) return true;
  par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return false;
  std::memcpy(par->extradata, bytes.data(), bytes.size());
  par->extradata_size = static_cast<int>(bytes.size());
  return true;
}

}  // namespace

// The output context's write callback: FFmpeg marks the header and the first bytes of
// every fragment, so the bytes can be cut into whole init segments and fragments.
struct MuxerSink {
  static int Write(void* opaque, uint8_t* bytes, int size, enum AVIODataMarkerType type, int64_t) {
    static_cast<CFFmpegMuxer*>(opaque)->Capture(
        bytes, size, type == AVIO_DATA_MARKER_HEADER,
        type == AVIO_DATA_MARKER_SYNC_POINT || type == AVIO_DATA_MARKER_BOUNDARY_POINT);
    return size;
  }
};

CFFmpegMuxer::CFFmpegMuxer(std::u16string path, MuxLimits limits)
    : CQVLBaseFileMuxer(std::move(path)), limits_(limits) {}

CFFmpegMuxer::~CFFmpegMuxer() {
  CloseContext();
  av_parser_close(parser_);
  avcodec_free_context(&parser_codec_);
}

bool CFFmpegMuxer::Open(const std::u16string&) {
  path_.clear();
  return false;
}

void CFFmpegMuxer::Capture(const uint8_t* bytes, int size, bool header, bool fragment_start) {
  if (discard_output_ || size <= 0) return;
  MuxOutput::Kind kind = header ? MuxOutput::Kind::kInit : MuxOutput::Kind::kFragment;
  if (fragment_start || output_.empty() || output_.back().kind != kind) {
    output_.push_back({kind, {}});
  }
  output_.back().bytes.insert(output_.back().bytes.end(), bytes, bytes + size);
}

std::vector<MuxOutput> CFFmpegMuxer::TakeOutput() {
  std::vector<MuxOutput> taken;
  taken.swap(output_);
  return taken;
}

std::pair<int, int> CFFmpegMuxer::PictureSize(std::span<const uint8_t> access_unit) {
  if (parser_ == nullptr) {
    parser_ = av_parser_init(AV_CODEC_ID_H264);
    parser_codec_ = avcodec_alloc_context3(nullptr);
    if (parser_ == nullptr || parser_codec_ == nullptr) return {0, 0};
    parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  }
  // The parser reads ahead by up to the padding size.
  std::vector<uint8_t> padded(access_unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded.data(), access_unit.data(), access_unit.size());
  uint8_t* out = nullptr;
  int out_size = 0;
  av_parser_parse2(parser_, parser_codec_, &out, &out_size, padded.data(), static_cast<int>(access_unit.size()),
                   AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  return {parser_->width, parser_->height};
}

bool CFFmpegMuxer::WriteHeader(const ParameterSets& sets, std::pair<int, int> size) {
  header_written_ = true;
  const AVOutputFormat* format = av_guess_format("mp4", nullptr, nullptr);
  if (format == nullptr) return false;
  format_ = avformat_alloc_context();
  if (format_ == nullptr) return false;
  format_->oformat = format;
  // FFmpeg holds packets back until every stream has one; a declared audio stream that
  // stays silent must not hold the video back for the default 10 s.
  format_->max_interleave_delta = kMaxInterleaveDelta;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kOutputBufferSize));
  if (buffer == nullptr) return false;
  format_->pb = avio_alloc_context(buffer, kOutputBufferSize, 1, this, nullptr, nullptr, nullptr);
  if (format_->pb == nullptr) {
    av_free(buffer);
    return false;
  }
  format_->pb->write_data_type = &MuxerSink::Write;

  video_ = avformat_new_stream(format_, nullptr);
  if (video_ == nullptr) return false;
  video_->id = static_cast<int>(format_->nb_streams) - 1;
  AVCodecParameters* vpar = video_->codecpar;
  vpar->codec_type = AVMEDIA_TYPE_VIDEO;
  vpar->codec_id = AV_CODEC_ID_H264;
  std::vector<uint8_t> extradata(sets.sps);
  extradata.insert(extradata.end(), sets.pps.begin(), sets.pps.end());
  if (!SetExtradata(vpar, extradata)) return false;
  video_->time_base = AVRational{time_base_num_, time_base_den_};
  vpar->width = size.first;
  vpar->height = size.second;
  // The shape follows the picture size the units carry, when the feed has seen one.
  AVRational aspect{0, 1};
  const auto [shape_width, shape_height] = picture_shape_;
  if (shape_width > 1 && shape_height > 1) {
    av_reduce(&aspect.num, &aspect.den, int64_t{size.second} * shape_width, int64_t{size.first} * shape_height,
              INT_MAX);
  }
  video_->sample_aspect_ratio = aspect;
  vpar->sample_aspect_ratio = aspect;
  KRLOGA(kLogDebug, "[debug_log] Set width %d, height %d, par %d %d ", size.first, size.second,
         size.second * shape_width, size.first * shape_height);

  audio_ = nullptr;
  if (media_.has_audio) {
    audio_ = avformat_new_stream(format_, nullptr);
    if (audio_ == nullptr) return false;
    audio_->id = static_cast<int>(format_->nb_streams) - 1;
    AVCodecParameters* apar = audio_->codecpar;
    apar->codec_type = AVMEDIA_TYPE_AUDIO;
    apar->codec_id = AV_CODEC_ID_AAC;
    apar->sample_rate = media_.sample_rate;
    av_channel_layout_default(&apar->ch_layout, media_.channels);
    apar->frame_size = 2 * media_.channels;
    if (!SetExtradata(apar, audio_config_)) return false;
  }

  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", kMovFlags, 0);
  av_dict_set_int(&options, "fragment_index", next_fragment_, 0);
  int result = avformat_write_header(format_, &options);
  av_dict_free(&options);
  KRLOGA(kLogDebug, "[debug_log] HEADER : width/height %d/%d", size.first, size.second);
  if (result != 0 && result != 1) return false;
  context_open_ = true;
  video_tick_ = std::max<int64_t>(1, av_rescale_q(1, video_->time_base, kEngineTimeBase));
  return true;
}

void CFFmpegMuxer::FreeContext() {
  if (format_ == nullptr) return;
  if (format_->pb != nullptr) {
    av_freep(&format_->pb->buffer);  // FFmpeg may have replaced the buffer it was given
    avio_context_free(&format_->pb);
  }
  avformat_free_context(format_);
  format_ = nullptr;
  video_ = nullptr;
  audio_ = nullptr;
  open_fragment_bytes_ = 0;
  context_open_ = false;
  last_video_dts_.reset();
  video_duration_ = 0;
}

void CFFmpegMuxer::CloseContext() {
  if (format_ == nullptr) return;
  if (context_open_) {
    // Out of the interleaving queue, then the open fragment; the trailer adds only an index.
    av_interleaved_write_frame(format_, nullptr);
    av_write_frame(format_, nullptr);
    int64_t next = next_fragment_;
    if (av_opt_get_int(format_->priv_data, "fragment_index", 0, &next) >= 0 && next > 0 && next < INT_MAX) {
      next_fragment_ = static_cast<int>(next);
    }
    discard_output_ = true;
    av_write_trailer(format_);
    discard_output_ = false;
  }
  FreeContext();
}

void CFFmpegMuxer::Finish() { CloseContext(); }

void CFFmpegMuxer::WritePacket(AVStream* stream, std::span<const uint8_t> bytes, int64_t pts, int64_t dts,
                               int64_t duration, bool key) {
  AVPacket* packet = av_packet_alloc();
  if (packet == nullptr) return;
  if (av_new_packet(packet, static_cast<int>(bytes.size())) == 0) {
    std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->stream_index = stream->index;
    if (key) packet->flags |= AV_PKT_FLAG_KEY;
    packet->pts = pts;
    packet->dts = dts;
    packet->duration = duration;
    av_interleaved_write_frame(format_, packet);  // a refused packet is lost, as with any late unit
  }
  av_packet_free(&packet);
}

void CFFmpegMuxer::CutOversizedFragment(size_t next_bytes) {
  if (open_fragment_bytes_ + next_bytes > limits_.max_fragment_bytes && open_fragment_bytes_ > 0) {
    av_interleaved_write_frame(format_, nullptr);
    av_write_frame(format_, nullptr);
    open_fragment_bytes_ = 0;
  }
  open_fragment_bytes_ += next_bytes;
}

bool CFFmpegMuxer::WriteVideo(const VideoUnit& unit) {
  if (unit.payload.empty() || unit.payload.size() > limits_.max_unit_size) return false;
  bool start = false;
  if (format_ == nullptr || unit.key) {
    if (format_ == nullptr && !unit.key) return false;  // a context starts at a key frame
    ParameterSets sets = FindParameterSets(unit.payload);
    if (format_ == nullptr) {
      if (!sets.complete()) sets = FindParameterSets(media_.video_private);
      if (!sets.complete()) return false;  // nothing to describe the stream with yet
      start = true;
    } else {
      // A key frame without parameter sets stays in the current context; a pending size
      // change waits for one that has them.
      start = sets.complete() && (new_context_requested_ || sets != parameter_sets_);
    }
    if (start) {
      KRLOGA(kLogDebug, "[debug_log] sps size %d pps size %d", static_cast<int>(sets.sps.size()),
             static_cast<int>(sets.pps.size()));
      new_context_requested_ = false;
      CloseContext();
      if (!base_time_) base_time_ = unit.time1;
      std::pair<int, int> size = PictureSize(unit.payload);
      if (size.first <= 0 || size.second <= 0) size = {media_.width, media_.height};
      if (audio_config_.empty() && media_.has_audio) {
        if (!media_.audio_private.empty()) {
          audio_config_ = media_.audio_private;
        } else {
          auto built = BuildAudioSpecificConfig(media_.sample_rate, media_.channels);
          audio_config_.assign(built.begin(), built.end());
        }
      }
      parameter_sets_ = sets;
      if (!WriteHeader(sets, size)) {
        FreeContext();
        return true;
      }
      codec_string_ = CodecString(parameter_sets_.sps, media_.has_audio, AudioObjectType(audio_config_).value_or(2));
    }
  }

  if (unit.key) open_fragment_bytes_ = 0;  // a key frame starts the next fragment
  CutOversizedFragment(unit.payload.size());
  const int64_t rel1 = static_cast<int64_t>(unit.time1 - *base_time_);
  const int64_t rel2 = static_cast<int64_t>(unit.time2 - *base_time_);
  int64_t pts = 0;
  int64_t dts = 0;
  if (!unit.reorder) {
    if (rel1 >= last_decode_offset_) {
      last_decode_offset_ = rel1;
    } else {
      last_decode_offset_ += video_tick_;
    }
    pts = dts = last_decode_offset_;
  } else if (rel1 >= presentation_guard_) {
    dts = rel1;
    pts = rel2;
    last_decode_offset_ = rel1;
    presentation_guard_ = std::max(presentation_guard_, rel1);
  } else {
    last_decode_offset_ += video_tick_;
    presentation_guard_ += video_tick_;
    dts = last_decode_offset_;
    pts = presentation_guard_;
  }
  const int64_t stream_dts = av_rescale_q(dts, kEngineTimeBase, video_->time_base);
  // The last interval, a tick short, stands for this unit's: FFmpeg takes it for a sample
  // that closes a fragment before the next unit is known, and the next unit must not
  // start before that sample ends.
  if (last_video_dts_) video_duration_ = std::max<int64_t>(1, stream_dts - *last_video_dts_ - 1);
  last_video_dts_ = stream_dts;
  WritePacket(video_, unit.payload, av_rescale_q(pts, kEngineTimeBase, video_->time_base), stream_dts,
              video_duration_, unit.key);
  return start;
}

void CFFmpegMuxer::WriteAudio(const AudioUnit& unit) {
  if (!header_written_ || format_ == nullptr || audio_ == nullptr) return;
  if (unit.payload.empty() || unit.payload.size() > limits_.max_unit_size) return;
  if (!first_audio_seen_) {
    // Both tracks are measured from the audio's start when it starts first. An audio start
    // after the first video unit would move video already written behind the video after it.
    if (unit.time1 <= *base_time_) base_time_ = unit.time1;
    first_audio_seen_ = true;
  }
  std::span<const uint8_t> frame = unit.payload;
  if (media_.audio_private.empty()) {
    std::optional<size_t> header = AdtsHeaderLength(frame);
    if (!header || *header == frame.size()) return;  // not an ADTS frame, or an empty one
    frame = frame.subspan(*header);
  }
  const int64_t rel = static_cast<int64_t>(unit.time1 - *base_time_);
  if (rel < 0) return;  // before the start of the program's time line
  CutOversizedFragment(frame.size());
  int64_t duration = av_rescale_q(kAacFrameSamples, AVRational{1, media_.sample_rate}, audio_->time_base);
  int64_t pts = av_rescale_q(rel, kEngineTimeBase, audio_->time_base);
  last_audio_time_ = unit.time1;
  WritePacket(audio_, frame, pts, pts, duration, true);
}

}  // namespace halvane

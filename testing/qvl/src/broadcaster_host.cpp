// A broadcasting host of the engine library, as an encoder program that links
// libpeloqvl.so would be (it uses the public header only): it creates a broadcast channel
// on a channel server, has ffmpeg encode a live test source (H.264 video, AAC audio in
// ADTS) into two named pipes, cuts the streams into access units and ADTS frames and
// writes each with the broadcast write export, then closes the channel and prints what
// it wrote, one "name=value" line each: per type (video_, audio_) the units, bytes and
// hash (CRC-32 over the payloads in writing order). SIGTERM ends the encoding early; the
// units read so far are written and the channel is still closed.
//
//   qvl_broadcaster_host <server address> <port> <seconds> <scratch folder> [own address]
//
// With an own address the engine is started first, with that address as the one every
// socket binds to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvl/peloqvl.h"
#include "testing/process.h"

namespace {

constexpr int kFps = 25;
constexpr int kSampleRate = 44100;
constexpr int kSamplesPerAacFrame = 1024;
constexpr int64_t kTicksPerSecond = 10'000'000;  // media times in 100-ns units
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxUnit = 4 << 20;  // an access unit larger than this ends the run
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

volatile std::sig_atomic_t terminated = 0;
void OnTerminate(int) { terminated = 1; }

struct Written {
  long long bytes = 0;
  uLong hash = crc32(0, nullptr, 0);
};

struct Writer {
  QVL_CHANNEL_HANDLE handle = nullptr;
  std::mutex lock;
  std::atomic<int64_t> video{0};
  std::atomic<int64_t> audio{0};
  std::atomic<int64_t> key_frames{0};
  std::atomic<int64_t> failures{0};
  Written written[2];  // video, audio; under lock

  void Write(uint32_t type, std::vector<uint8_t>& payload, int64_t number, int64_t time, uint32_t attributes) {
    QVL_MEDIA_DATA_EX unit{};
    unit.type = type;
    unit.number = number;
    unit.time1 = time;
    unit.time2 = time;
    unit.attributes = attributes;
    unit.length = static_cast<uint32_t>(payload.size());
    unit.data = payload.data();
    std::lock_guard hold(lock);
    if (QVL_SetMediaDataEx(handle, &unit) != 0) {
      ++failures;
      return;
    }
    Written& tally = written[type == QVL_STREAM_VIDEO ? 0 : 1];
    tally.bytes += static_cast<long long>(payload.size());
    tally.hash = crc32(tally.hash, payload.data(), static_cast<uInt>(payload.size()));
  }
};

// Annex B: NAL units start after 00 00 01 (or 00 00 00 01). A picture may come in several
// slices (the encoder's slice threads cut one per thread), so an access unit ends where the
// next one begins: at a slice whose first macroblock is 0 (ue(v) 0 is a single 1 bit) or at
// a delimiter, SEI or parameter set after a slice. Parameter sets and SEI so travel with
// the picture that follows them.
void ReadVideo(const std::filesystem::path& pipe, Writer& writer, const std::atomic<bool>& stop) {
  const int in = open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> unit;
  bool key = false;
  bool has_slice = false;
  int64_t frames = 0;
  char chunk[kReadChunk];
  auto nal_start = [&](size_t at) {
    return at + 3 <= buffer.size() && buffer[at] == 0 && buffer[at + 1] == 0 && buffer[at + 2] == 1;
  };
  auto write_unit = [&] {
    writer.Write(QVL_STREAM_VIDEO, unit, frames + 1, frames * kTicksPerSecond / kFps,
                 key ? QVL_MEDIA_ATTR_KEY_FRAME : 0);
    ++frames;
    ++writer.video;
    if (key) ++writer.key_frames;
    unit.clear();
    key = false;
    has_slice = false;
  };
  // One NAL unit, its start code left out.
  auto take_nal = [&](const uint8_t* nal, size_t length) {
    if (length == 0) return;
    const uint8_t type = nal[0] & 0x1F;
    const bool slice = type == 1 || type == 5;
    const bool picture_start = slice ? length > 1 && (nal[1] & 0x80) != 0 : type >= 6 && type <= 9;
    if (has_slice && picture_start) write_unit();
    unit.insert(unit.end(), {0, 0, 0, 1});
    unit.insert(unit.end(), nal, nal + length);
    key = key || type == 5;
    has_slice = has_slice || slice;
  };
  ssize_t got = 0;
  size_t first = 0;
  while (in >= 0 && !stop && (got = read(in, chunk, sizeof chunk)) > 0) {
    buffer.insert(buffer.end(), chunk, chunk + got);
    // Every complete NAL unit: from one start code to the next.
    first = 0;
    while (first < buffer.size() && !nal_start(first)) ++first;
    for (;;) {
      size_t next = first + 3;
      while (next < buffer.size() && !nal_start(next)) ++next;
      if (next >= buffer.size()) break;
      size_t end = next;
      if (end > first + 3 && buffer[end - 1] == 0) --end;  // a four-byte start code's leading zero
      take_nal(buffer.data() + first + 3, end - (first + 3));
      if (unit.size() > kMaxUnit) break;
      first = next;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(std::min(first, buffer.size())));
    if (unit.size() > kMaxUnit) break;
  }
  // At the end of the stream the last NAL unit ends with it.
  if (got == 0 && !stop && unit.size() <= kMaxUnit) {
    if (nal_start(0)) take_nal(buffer.data() + 3, buffer.size() - 3);
    if (has_slice) write_unit();
  }
  if (in >= 0) close(in);
}

// ADTS: a 7-byte header (9 with a CRC) whose 13-bit frame length covers the header.
void ReadAudio(const std::filesystem::path& pipe, Writer& writer, const std::atomic<bool>& stop) {
  const int in = open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buffer;
  int64_t frames = 0;
  char chunk[kReadChunk];
  ssize_t got = 0;
  while (in >= 0 && !stop && (got = read(in, chunk, sizeof chunk)) > 0) {
    buffer.insert(buffer.end(), chunk, chunk + got);
    size_t at = 0;
    while (at + 7 <= buffer.size()) {
      if (buffer[at] != 0xFF || (buffer[at + 1] & 0xF0) != 0xF0) {
        ++at;  // not a frame start: look for the next sync word
        continue;
      }
      const size_t length = (size_t{buffer[at + 3] & 0x03u} << 11) | (size_t{buffer[at + 4]} << 3) | (buffer[at + 5] >> 5);
      if (length < 7) {
        ++at;
        continue;
      }
      if (at + length > buffer.size()) break;
      std::vector<uint8_t> frame(buffer.begin() + static_cast<long>(at), buffer.begin() + static_cast<long>(at + length));
      const int64_t time = frames * kSamplesPerAacFrame * kTicksPerSecond / kSampleRate;
      writer.Write(QVL_STREAM_AUDIO, frame, frames + 1, time, 0);
      ++frames;
      ++writer.audio;
      at += length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
  }
  if (in >= 0) close(in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: qvl_broadcaster_host <server address> <port> <seconds> <scratch folder> [own address]\n");
    return 2;
  }
  std::u16string server;
  for (const char* c = argv[1]; *c != '\0'; ++c) server.push_back(static_cast<char16_t>(*c));
  const auto port = static_cast<uint16_t>(std::stoi(argv[2]));
  const std::string seconds = argv[3];
  const std::filesystem::path folder = argv[4];
  const auto video_pipe = folder / "video.h264";
  const auto audio_pipe = folder / "audio.aac";
  if (mkfifo(video_pipe.c_str(), 0600) != 0 || mkfifo(audio_pipe.c_str(), 0600) != 0) {
    std::fprintf(stderr, "mkfifo: %s\n", std::strerror(errno));
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = OnTerminate;
  action.sa_flags = SA_RESTART;  // the pipe readers' reads go on
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);

  const bool engine_started = argc == 6;
  if (engine_started) {
    const std::filesystem::path deployment = folder / "qvl_deployment.json";
    std::ofstream(deployment) << "{\"local_address\":\"" << argv[5] << "\"}";
    setenv("QVL_DEPLOYMENT_FILE", deployment.c_str(), 1);
    std::u16string log_folder;
    for (const char c : folder.string()) log_folder.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    std::printf("init=%u\n", QVL_InitializeEx(4, log_folder.c_str(), 0, false));
  }

  QVL_CHANNEL_INFO info{};
  std::snprintf(info.title, sizeof info.title, "test source");
  info.resH = 320;
  info.resV = 240;
  info.fps = kFps;
  info.qV = 500;
  info.freq = 44;
  uint32_t error = 0xFFFFFFFF;
  Writer writer;
  writer.handle = QVL_CreateChannel(server.c_str(), port, &info, nullptr, nullptr, &error);
  std::printf("create=%u\n", error);
  if (writer.handle == nullptr) {
    if (engine_started) QVL_Finalize();
    return 1;
  }

  auto ffmpeg = testsupport::ChildProcess::Start(
      {"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
       "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-map", "0:v", "-c:v", "libx264",
       "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
       "-t", seconds, "-f", "h264", "-y", video_pipe.string(), "-map", "1:a", "-c:a", "aac", "-b:a", "64k", "-t",
       seconds, "-f", "adts", "-y", audio_pipe.string()},
      {}, folder / "ffmpeg.log");
  if (!ffmpeg) {
    std::printf("ffmpeg=not started\n");
    QVL_CloseChannelEx(writer.handle, 0);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread video([&] { ReadVideo(video_pipe, writer, stop); });
  std::thread audio([&] { ReadAudio(audio_pipe, writer, stop); });
  // ffmpeg ends with its time, or on SIGTERM here: it then ends its outputs, so the
  // readers take every whole unit it wrote.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(seconds) + 60);
  std::optional<int> status;
  bool asked_to_end = false;
  while (!(status = ffmpeg->Wait(kWaitSlice)) && std::chrono::steady_clock::now() < deadline) {
    if (terminated && !asked_to_end) {
      asked_to_end = true;
      ffmpeg->Kill(SIGTERM);
    }
  }
  if (!status) status = ffmpeg->Wait(kWaitSlice);
  // The readers end at their pipes' end; a hung ffmpeg is killed and its partial output
  // left unwritten.
  if (!status) {
    stop = true;
    ffmpeg->Kill(9);
  }
  // A reader still waiting for its pipe to open (ffmpeg never opened it) sees its end.
  for (const auto& pipe : {video_pipe, audio_pipe}) {
    const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  video.join();
  audio.join();

  std::printf("ffmpeg_status=%d\n", status.value_or(-1));
  std::printf("video=%lld\naudio=%lld\nkey_frames=%lld\nwrite_failures=%lld\n",
              static_cast<long long>(writer.video.load()), static_cast<long long>(writer.audio.load()),
              static_cast<long long>(writer.key_frames.load()), static_cast<long long>(writer.failures.load()));
  const char* names[2] = {"video", "audio"};
  for (int t = 0; t < 2; ++t) {
    std::printf("%s_bytes=%lld\n%s_hash=%08lx\n", names[t], writer.written[t].bytes, names[t],
                static_cast<unsigned long>(writer.written[t].hash));
  }
  std::printf("close=%u\n", QVL_CloseChannelEx(writer.handle, 0));
  if (engine_started) std::printf("finalize=%u\n", QVL_Finalize());
  std::fflush(stdout);
  return 0;
}

// The QVL server imitation as a program of its own, for hosts that link the engine
// library and so must not link the imitation too: it serves one channel of real media
// made by ffmpeg (ffmpeg_media.h) at an address in 127.0.0.0/8 and a port, writes
// "ready <address>:<port>" to standard output once it listens and "viewer start <n>" /
// "viewer stop <n>" as viewers come and go, "sent <bytes>" (media sent to all viewers)
// each second while it grows, and ends at SIGTERM or SIGINT. With title=C:T it sends its
// viewers of channel C a new description titled T 2 s after the first viewer started
// ("sent title"). With connections=N it serves up to N connections at once (default 16).
//   qvl_imitation_server <address> <port> <work folder> [size=WxH] [second_size=WxH]
//                        [video_gap_at=N] [seconds=N] [title=C:T] [connections=N]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "wire/message_dispatch.h"
#include "testing/qvl/ffmpeg_media.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/broadcast_messages.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool ReadSize(const std::string& text, int& width, int& height) {
  return std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0 && width <= 4096 &&
         height <= 4096;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <address> <port> <work folder> [options]\n", argv[0]);
    return 2;
  }
  testsupport::qvl::FfmpegMediaRecipe recipe;
  testsupport::qvl::QvlServerImitation::Limits limits;
  std::optional<std::string> title;
  uint64_t title_channel = 0;
  for (int i = 4; i < argc; ++i) {
    std::string option = argv[i];
    auto value = option.substr(option.find('=') + 1);
    if (option.rfind("size=", 0) == 0) {
      if (!ReadSize(value, recipe.width, recipe.height)) return 2;
    } else if (option.rfind("second_size=", 0) == 0) {
      int width = 0, height = 0;
      if (!ReadSize(value, width, height)) return 2;
      recipe.second_size = {width, height};
    } else if (option.rfind("video_gap_at=", 0) == 0) {
      recipe.video_gap_at = std::atoll(value.c_str());
    } else if (option.rfind("title=", 0) == 0) {
      const size_t colon = value.find(':');
      if (colon == std::string::npos) return 2;
      title_channel = std::strtoull(value.c_str(), nullptr, 10);
      title = value.substr(colon + 1);
    } else if (option.rfind("seconds=", 0) == 0) {
      recipe.seconds = std::max(8, std::atoi(value.c_str()) / 8 * 8);
    } else if (option.rfind("connections=", 0) == 0) {
      limits.max_connections = std::clamp(std::atoi(value.c_str()), 1, 1024);
    } else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
  auto media = testsupport::qvl::FfmpegMedia::Make(argv[3], recipe);
  if (!media) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }

  testsupport::qvl::QvlServerImitation imitation(limits);
  imitation.SetMediaOptions(media->Options());
  testsupport::qvl::ViewerStartAnswer answer;
  QVL_CHANNEL_INFO description{};
  // A stream that changes its picture size part-way does not describe one size.
  if (!recipe.second_size) {
    description.resH = static_cast<uint16_t>(recipe.width);
    description.resV = static_cast<uint16_t>(recipe.height);
  }
  description.fps = 25;
  description.qV = 800;
  if (qvl::wire::BuildChannelInfoEx({1, 2, 0x6262}, argv[1], "", description, "", answer.channel_info) !=
      qvl::kResultOk) {
    return 1;
  }
  imitation.SetViewerStartAnswer(answer);
  if (!imitation.Start(argv[1], static_cast<uint16_t>(std::atoi(argv[2])))) {
    std::fprintf(stderr, "cannot listen at %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  std::printf("ready %s:%u\n", imitation.address().c_str(), imitation.port());
  std::fflush(stdout);
  size_t starts = 0;
  size_t stops = 0;
  uint64_t reported_bytes = 0;
  int ticks = 0;
  int title_ticks = 0;
  while (!g_stop) {
    ::usleep(50 * 1000);
    if (title && starts > 0 && ++title_ticks == 40) {
      qvl::wire::BroadcastInfo fields;
      fields.title = *title;
      std::vector<uint8_t> message;
      if (qvl::BuildMessage(qvl::QvlMsg::QVL_BROADCAST_INFO, title_channel,
                            qvl::wire::BroadcastInfoMessage{1, qvl::wire::FormatBroadcastInfoText(fields)},
                            message) == qvl::kResultOk) {
        imitation.SendAsParent(std::move(message));
        std::printf("sent title\n");
      }
    }
    size_t now_starts = imitation.Messages(qvl::QvlMsg::QVL_VIEWER_START_EX).size();
    size_t now_stops = imitation.Messages(qvl::QvlMsg::QVL_VIEWER_STOP_EX).size();
    for (; starts < now_starts; ++starts) std::printf("viewer start %zu\n", starts + 1);
    for (; stops < now_stops; ++stops) std::printf("viewer stop %zu\n", stops + 1);
    if (++ticks % 20 == 0 && imitation.sent_media_bytes() != reported_bytes) {
      reported_bytes = imitation.sent_media_bytes();
      std::printf("sent %llu\n", static_cast<unsigned long long>(reported_bytes));
    }
    std::fflush(stdout);
  }
  imitation.Stop();
  return 0;
}

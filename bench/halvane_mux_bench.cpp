// Fragmented MP4 of 60 s of 720p H.264 + AAC: the streamer's muxer, fed unit by unit from
// memory and collecting its init segment and fragments, against ffmpeg remuxing the same
// frames (-c copy with the ADTS headers stripped, keyframe fragments, empty moov,
// default-base-moof) in the same run.
// Goal: the muxer within 1.2 times ffmpeg's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "media_fixture.h"
#include "mux/ffmpeg_muxer.h"
#include "testing/process.h"

namespace {

// Encodes a fixture, loads its units into memory and sorts them by time, then times ffmpeg on the
// file and the muxer on the units. Both go through the same median helper, and both rates divide
// the same input byte count. The muxer's fragment count is checked before anything is printed, so
// a run that produced the wrong output yields no figures.
constexpr int kRounds = 5;
constexpr int kSeconds = 60;

template <typename Op>
double MedianSeconds(Op op) {
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    auto start = std::chrono::steady_clock::now();
    // One failed round gives -1 for the whole measurement, which main tests for; a real duration
    // is not negative.
    if (!op()) return -1;
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    rounds.push_back(spent.count());
  }
  std::sort(rounds.begin(), rounds.end());
  // With 5 rounds this is index 2, the middle of the sorted times.
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  testsupport::TempDir dir("halvane_mux_bench");
  halvane::fixture::FixtureRecipe recipe{.width = 1280, .height = 720, .seconds = kSeconds, .preset = "ultrafast"};
  auto file = halvane::fixture::Encode(dir.path(), "bench", recipe);
  if (!file) {
    std::printf("ffmpeg could not make the fixture\n");
    return 1;
  }
  auto units = halvane::fixture::ReadUnits(*file);
  if (!units) {
    std::printf("cannot read the fixture\n");
    return 1;
  }
  // Puts audio and video in one time order for feeding; the stable sort keeps units with equal
  // time1 in the order they were read.
  std::stable_sort(units->begin(), units->end(),
                   [](const auto& a, const auto& b) { return a.time1 < b.time1; });
  size_t input_bytes = 0;
  for (const auto& unit : *units) input_bytes += unit.data.size();

  std::filesystem::path out = dir.path() / "ffmpeg.mp4";
  // The time includes starting the process and its file reading and writing. The -y flag lets each
  // round overwrite the output of the one before.
  double ffmpeg_seconds = MedianSeconds([&] {
    return halvane::fixture::RunTool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                      file->string(), "-c", "copy", "-bsf:a", "aac_adtstoasc", "-f", "mp4", "-movflags",
                                      "+frag_keyframe+empty_moov+default_base_moof", out.string()},
                                     dir.path())
        .has_value();
  });

  size_t fragments = 0;
  size_t output_bytes = 0;
  auto types = halvane::fixture::MediaTypes(recipe.width, recipe.height, true);
  double mux_seconds = MedianSeconds([&] {
    // Each round starts with a new muxer and zeroed counters, so the totals checked and printed
    // below are those of the last round, not a sum of five.
    halvane::CFFmpegMuxer muxer;
    muxer.SetMediaInfo(types, 0, 0, 0, 25, 1);
    fragments = 0;
    output_bytes = 0;
    auto collect = [&] {
      for (const auto& output : muxer.TakeOutput()) {
        if (output.kind == halvane::MuxOutput::Kind::kFragment) ++fragments;
        output_bytes += output.bytes.size();
      }
    };
    for (const auto& unit : *units) {
      if (unit.video) {
        muxer.WriteVideo({unit.time1, unit.time2, unit.data, unit.key, false});
      } else {
        muxer.WriteAudio({unit.time1, unit.data});
      }
      collect();
    }
    muxer.Finish();
    // Takes what Finish itself puts out, which the collecting inside the loop came too early for.
    collect();
    return true;
  });
  // Expects one fragment per two seconds of media: 60 / 2 = 30.
  if (ffmpeg_seconds < 0 || fragments != kSeconds / 2) {
    std::printf("a run went wrong: ffmpeg %.3f s, %zu fragments\n", ffmpeg_seconds, fragments);
    return 1;
  }

  std::printf("Fragmented MP4 of %d s at %dx%d (%zu units, %.1f MB), median of %d rounds\n", kSeconds, recipe.width,
              recipe.height, units->size(), input_bytes / 1e6, kRounds);
  std::printf("%-44s %8.1f ms  %7.1f MB/s\n", "ffmpeg -c copy, frag_keyframe (baseline)", ffmpeg_seconds * 1e3,
              input_bytes / ffmpeg_seconds / 1e6);
  std::printf("%-44s %8.1f ms  %7.1f MB/s  %zu fragments, %.1f MB out\n", "muxer, unit by unit from memory",
              mux_seconds * 1e3, input_bytes / mux_seconds / 1e6, fragments, output_bytes / 1e6);
  std::printf("ratio muxer / ffmpeg: %.2f (goal <= 1.20)\n", mux_seconds / ffmpeg_seconds);
  return 0;
}

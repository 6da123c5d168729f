// The whole viewer path: the server imitation serves a 2 Mbit/s channel (25 H.264-sized
// video frames, a 40 kB key frame every 50, and 43 AAC-sized audio frames a second) on 4
// sub-streams as the viewer's server parent, and a host reader in this process takes every
// unit out with QVL_GetMediaDataEx (polling every millisecond when the queue is empty).
// Measured: the delay from the imitation getting a unit to the host reading it (median
// and 99th percentile) and the process's CPU time per Mbit delivered (the imitation's
// and the reader's share included, in both runs). The baseline, in
// the same run, is the same records sent over one plain loopback TCP connection to a
// reader thread. Goals: the viewer path's median delay within 50 ms of the plain reader's,
// and its CPU per Mbit at most twice the plain path's. The stages of the CPU are printed
// too: the host's reading thread (its reads, and its empty reads each followed by a 1 ms
// sleep, as the streamer host's feed does), the thread that feeds the source, and the rest
// (the engine's threads and the imitation's); in the plain run the reader and the sender.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_goal.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/text_codec.h"
#include "testing/qvl/media_source.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/channel_info_block.h"
#include "wire/media_record.h"
#include "wex/scope_exit.h"
#include "wire/message_framing.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kChannel = 0x0000000100000777ull;
constexpr int kSeconds = 12;
constexpr int kVideoFps = 25;
constexpr int kAudioPerSecond = 43;
constexpr int kGop = 50;
constexpr uint32_t kKeyFrameBytes = 40000;
constexpr uint32_t kVideoBytes = 9000;
constexpr uint32_t kAudioBytes = 250;
// Units fed before the host joins; their delays include the start-up and are not counted.
constexpr int kWarmUpSeconds = 2;

const int64_t kBaseNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() - kBaseNs;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU per Mbit in milliseconds.
double MsPerMbit(double cpu_s, double mbit) { return mbit > 0 ? cpu_s * 1000 / mbit : 0; }

struct Planned {
  bool video = false;
  int64_t number = 0;
  uint32_t bytes = 0;
  bool key = false;
};

// The channel's units in sequence order, interleaved by their due times.
std::vector<Planned> Plan() {
  std::vector<Planned> plan;
  int64_t video = 0;
  int64_t audio = 0;
  const int64_t video_total = int64_t{kVideoFps} * kSeconds;
  const int64_t audio_total = int64_t{kAudioPerSecond} * kSeconds;
  while (video < video_total || audio < audio_total) {
    const bool next_video = audio >= audio_total || (video < video_total && video * kAudioPerSecond <= audio * kVideoFps);
    if (next_video) {
      const bool key = video % kGop == 0;
      plan.push_back({true, ++video, key ? kKeyFrameBytes : kVideoBytes + static_cast<uint32_t>(video % 7) * 100, key});
    } else {
      plan.push_back({false, ++audio, kAudioBytes, false});
    }
  }
  return plan;
}

// Seconds after the start at which unit k (from 0) is due.
double DueSeconds(const Planned& unit) {
  return unit.video ? static_cast<double>(unit.number - 1) / kVideoFps
                    : static_cast<double>(unit.number - 1) / kAudioPerSecond;
}

// A record in wire form whose time1 is the feeding moment in 100-ns units.
std::shared_ptr<const std::vector<uint8_t>> MakeRecord(int64_t sequence, const Planned& unit) {
  std::vector<uint8_t> payload(unit.bytes, static_cast<uint8_t>(sequence));
  QVL_MEDIA_DATA_EX record{};
  record.sequence = sequence;
  record.number = unit.number;
  record.type = unit.video ? qvl::kMediaVideo : 2;
  record.attributes = unit.key ? qvl::kMediaKeyFrame : 0;
  record.time1 = NowNs() / 100;
  record.time2 = record.time1;
  record.length = unit.bytes;
  record.data = payload.data();
  auto bytes = std::make_shared<std::vector<uint8_t>>(unit.bytes + qvl::kMediaRecordOverhead);
  qvl::CQVLStreamData::SerializeMediaData(*bytes, &record, 0);
  return bytes;
}

// Feeds the plan at real time into `deliver(sequence, code, record)`.
template <typename Deliver>
void Produce(const std::vector<Planned>& plan, Deliver deliver) {
  const auto start = Clock::now();
  for (size_t k = 0; k < plan.size(); ++k) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(DueSeconds(plan[k]) * 1e6)));
    const auto sequence = static_cast<int64_t>(k + 1);
    deliver(sequence, plan[k].video ? qvl::QvlMsg::QVL_VIDEO_DATA : qvl::QvlMsg::QVL_AUDIO_DATA,
            MakeRecord(sequence, plan[k]));
  }
}

struct Result {
  std::vector<double> delays_ms;  // of the units after the warm-up
  double cpu_s = 0;
  double reader_cpu_s = 0;  // the thread that takes the units out
  double source_cpu_s = 0;  // the thread that makes the units and hands them on
  double mbit = 0;
  size_t units = 0;
  size_t empty_reads = 0;
  size_t expected = 0;

  double Percentile(double p) {
    if (delays_ms.empty()) return 0;
    std::sort(delays_ms.begin(), delays_ms.end());
    return delays_ms[std::min(delays_ms.size() - 1, static_cast<size_t>(p * static_cast<double>(delays_ms.size())))];
  }
};

// Delay of a unit read now whose record was made at time1.
double DelayMs(int64_t time1) { return static_cast<double>(NowNs() - time1 * 100) / 1e6; }

Result RunViewerPath(const std::vector<Planned>& plan) {
  testsupport::qvl::MediaSourceOptions options;
  options.generate = false;
  options.history = std::chrono::seconds(kSeconds + 10);
  auto source = std::make_shared<testsupport::qvl::MediaSource>(options);
  testsupport::qvl::QvlServerImitation imitation;
  imitation.SetMediaSource(source);
  testsupport::qvl::ViewerStartAnswer answer;
  answer.substreams = 4;
  ::QVL_CHANNEL_INFO description{};
  qvl::wire::BuildChannelInfoEx({1, 2, 0x77}, "127.0.0.1", "", description, "", answer.channel_info);
  imitation.SetViewerStartAnswer(answer);
  Result result;
  if (!imitation.Start("127.0.0.1")) return result;

  const double cpu_before = CpuSeconds();
  const double reader_before = ThreadCpuSeconds();
  std::thread producer([&] {
    const double before = ThreadCpuSeconds();
    Produce(plan, [&](int64_t sequence, uint16_t code, std::shared_ptr<const std::vector<uint8_t>> record) {
      source->Feed({sequence, code, std::move(record)});
    });
    result.source_cpu_s = ThreadCpuSeconds() - before;
  });
  const auto warm_up = static_cast<int64_t>((kVideoFps + kAudioPerSecond) * kWarmUpSeconds);
  source->WaitFor(warm_up, std::chrono::seconds(30));
  const std::u16string server = qvl::UTF8ToWide(imitation.address());
  uint32_t error = 0;
  QVL_CHANNEL_HANDLE handle = QVL_AcquireChannel_V2(server.c_str(), nullptr, imitation.port(), kChannel, u"", 2,
                                                    nullptr, nullptr, &error, nullptr);
  const auto last = static_cast<int64_t>(plan.size());
  int64_t last_read = 0;
  int64_t measure_from = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(kSeconds + 30);
  while (handle != nullptr && last_read < last && Clock::now() < deadline) {
    QVL_MEDIA_DATA_EX unit{};
    const uint32_t read = QVL_GetMediaDataEx(handle, 3, &unit);
    if (read != 0) {
      ++result.empty_reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Count from the units fed a second after the reader caught up.
    if (measure_from == 0) measure_from = std::max(warm_up, source->last_sequence()) + kVideoFps + kAudioPerSecond;
    if (unit.sequence >= measure_from) result.delays_ms.push_back(DelayMs(unit.time1));
    result.mbit += static_cast<double>(unit.length) * 8 / 1e6;
    ++result.units;
    last_read = unit.sequence;
    QVL_FreeMediaDataEx(&unit);
  }
  result.reader_cpu_s = ThreadCpuSeconds() - reader_before;
  producer.join();
  result.cpu_s = CpuSeconds() - cpu_before;
  result.expected = static_cast<size_t>(last - measure_from + 1);
  if (handle != nullptr) QVL_ReleaseChannel(handle);
  return result;
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, uint8_t* into, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Result RunPlainReader(const std::vector<Planned>& plan) {
  Result result;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return result;
  }
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    ::close(listener);
    return result;
  }
  const int sender = ::accept(listener, nullptr, nullptr);
  const auto warm_up = static_cast<int64_t>((kVideoFps + kAudioPerSecond) * kWarmUpSeconds);
  std::thread reader([&] {
    const double before = ThreadCpuSeconds();
    wex::ScopeExit count([&] { result.reader_cpu_s = ThreadCpuSeconds() - before; });
    std::array<uint8_t, qvl::kHeaderSize> header{};
    std::vector<uint8_t> body;
    while (ReadAll(client, header.data(), header.size())) {
      const auto decoded = qvl::DecodeHeader(header);
      if (!decoded || decoded->length > qvl::kMediaRecordMaxLength) return;
      body.resize(decoded->length);
      if (!ReadAll(client, body.data(), body.size())) return;
      const auto head = qvl::ReadMediaRecordHead(body);
      if (!head) return;
      if (head->sequence >= warm_up) result.delays_ms.push_back(DelayMs(head->time1));
      result.mbit += static_cast<double>(head->payload_length) * 8 / 1e6;
      ++result.units;
      if (head->sequence == static_cast<int64_t>(plan.size())) return;
    }
  });
  const double cpu_before = CpuSeconds();
  const double sender_before = ThreadCpuSeconds();
  Produce(plan, [&](int64_t, uint16_t code, std::shared_ptr<const std::vector<uint8_t>> record) {
    const auto head = qvl::EncodeHeader(qvl::MakeHeader(code, kChannel, static_cast<uint32_t>(record->size())));
    std::vector<uint8_t> message(head.begin(), head.end());
    message.insert(message.end(), record->begin(), record->end());
    SendAll(sender, message.data(), message.size());
  });
  result.source_cpu_s = ThreadCpuSeconds() - sender_before;
  reader.join();
  result.cpu_s = CpuSeconds() - cpu_before;
  result.expected = plan.size() - static_cast<size_t>(warm_up) + 1;
  ::close(sender);
  ::close(client);
  ::close(listener);
  return result;
}

void BM_ViewerPath(benchmark::State& state) {
  const std::vector<Planned> plan = Plan();
  for (auto _ : state) {
    Result plain = RunPlainReader(plan);
    Result viewer = RunViewerPath(plan);
    const double plain_cpu = MsPerMbit(plain.cpu_s, plain.mbit);
    const double viewer_cpu = MsPerMbit(viewer.cpu_s, viewer.mbit);
    const double cpu_ratio = plain_cpu > 0 ? viewer_cpu / plain_cpu : 0;
    const double plain_median = plain.Percentile(0.5);
    const double viewer_median = viewer.Percentile(0.5);
    state.counters["viewer_median_ms"] = viewer_median;
    state.counters["viewer_p99_ms"] = viewer.Percentile(0.99);
    state.counters["plain_median_ms"] = plain_median;
    state.counters["plain_p99_ms"] = plain.Percentile(0.99);
    state.counters["median_over_plain_ms"] = viewer_median - plain_median;
    state.counters["viewer_cpu_ms_per_mbit"] = viewer_cpu;
    state.counters["plain_cpu_ms_per_mbit"] = plain_cpu;
    state.counters["cpu_ratio"] = cpu_ratio;
    std::printf(
        "viewer path: median %.2f ms, p99 %.2f ms, %.3f ms CPU per Mbit, %zu of %zu measured units; plain TCP "
        "reader: median %.2f ms, p99 %.2f ms, %.3f ms CPU per Mbit; median over plain %.2f ms (goal: within 50 "
        "ms), CPU ratio %.2f (goal <= 2)\n",
        viewer_median, viewer.Percentile(0.99), viewer_cpu, viewer.delays_ms.size(), viewer.expected, plain_median,
        plain.Percentile(0.99), plain_cpu, viewer_median - plain_median, cpu_ratio);
    bench_goal::Print("qvl_viewer_bench:cpu/plain", cpu_ratio, "<=2", plain_cpu > 0 && cpu_ratio <= 2);
    std::printf(
        "CPU per Mbit by stage: viewer path: host reader %.3f ms (%zu reads, %zu empty, each then a 1 ms sleep), "
        "source %.3f ms, engine and imitation %.3f ms; plain: reader %.3f ms, sender %.3f ms, rest %.3f ms\n",
        MsPerMbit(viewer.reader_cpu_s, viewer.mbit), viewer.units, viewer.empty_reads,
        MsPerMbit(viewer.source_cpu_s, viewer.mbit),
        MsPerMbit(viewer.cpu_s - viewer.reader_cpu_s - viewer.source_cpu_s, viewer.mbit),
        MsPerMbit(plain.reader_cpu_s, plain.mbit), MsPerMbit(plain.source_cpu_s, plain.mbit),
        MsPerMbit(plain.cpu_s - plain.reader_cpu_s - plain.source_cpu_s, plain.mbit));
  }
}
BENCHMARK(BM_ViewerPath)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

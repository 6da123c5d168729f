// One parent serving K = 1, 4 and 16 children over loopback TCP, each child taking every
// sub-stream of a 2 Mbit/s channel (100 units a second of 2,500 payload bytes), paced in
// real time for a few seconds. Measured: the process's CPU time per served Mbit/s and the
// mean delay from the fan-out to the child's read. The baseline, in the same run, is K
// plain TCP connections each fed its own copy of the same records by the same producer
// and sent by a thread of its own. The readers are the same code in both runs, so their
// cost is in both figures. Goal: the child links within 2x of the plain copy's CPU, and
// no child starved (every child gets every unit).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tree/peer_childs.h"
#include "wire/media_record.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kChannel = 0x0000000100000999ull;
constexpr int kSubStreams = 4;
constexpr uint32_t kPayload = 2500;
constexpr int kUnitsPerSecond = 100;
constexpr int kSeconds = 3;
// Comes to 100 * 3 = 300 units. AwaitReaders waits for this count on each reader, and Finish
// starts its minimum from it.
constexpr int kUnits = kUnitsPerSecond * kSeconds;

// Only differences between two readings mean anything. The producer's stamp and the reader's clock
// can be subtracted because both threads run in this process and read the same steady clock.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Sums user and system time over all threads of the process, so producer, senders and readers are
// counted together. The value grows from process start, so callers take a reading before the load
// and subtract it.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Admits each request with kSvcServed whatever it asks for, so admission does not limit how many
// children a run can have.
class GrantAll : public qvl::ChildRequestAnswers {
 public:
  uint32_t AnswerQuery(const qvl::CQVLPeerChild&, const qvl::QVL_MSG_HEADER&, std::span<const uint8_t>,
                       std::vector<uint8_t>& answer) override {
    answer.clear();
    return 0;
  }
  qvl::Admission Admit(const qvl::CQVLPeerChild&, const qvl::SvcRequest&) override { return {qvl::kSvcServed, {}}; }
};

// Gives the child list fixed answers around a real media queue. RunChildLinks hands its address to
// CQVLPeerChilds, so it has to outlive that object.
class BenchChannel : public qvl::ChildListChannel {
 public:
  int32_t SubStreamCount() override { return kSubStreams; }
  uint64_t GetChID() override { return kChannel; }
  uint8_t ProtocolVersion() override { return qvl::kProtocolVersion; }
  bool IsStopped() override { return false; }
  bool IsAudioOnly() override { return false; }
  bool IsVideoOnly() override { return false; }
  uint32_t LastError() override { return 0; }
  qvl::CQVLMediaQueue& MediaQueue() override { return queue; }
  qvl::ChildRequestAnswers& ChildAnswers() override { return answers; }
  void ChargeServedStreams(int32_t) override {}
  uint32_t ProcessChildMessage(qvl::CQVLPeerChild&, const qvl::DecodedMessage&) override { return 0; }

  qvl::CQVLMediaQueue queue;
  GrantAll answers;
};

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed connection show
// up as a false return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Returns true only when the full size has arrived. An orderly close (recv gives 0) and an error
// both return false, even after a partial read, and a size of 0 succeeds without touching the
// socket.
bool ReadAll(int fd, uint8_t* into, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// What one reader saw: media units, their bytes and the summed delay.
struct ReaderTally {
  // Atomic because the reader thread adds to it while AwaitReaders polls it from the benchmark
  // thread.
  std::atomic<int> units{0};
  std::atomic<int64_t> delay_ns{0};
};

// Reads header and record pairs until the connection ends; the record's time1 carries
// the producer's clock.
void ReadMedia(int fd, ReaderTally& tally) {
  std::vector<uint8_t> body;
  std::array<uint8_t, qvl::kHeaderSize> header{};
  while (ReadAll(fd, header.data(), header.size())) {
    const auto decoded = qvl::DecodeHeader(header);
    // The length is checked before the resize, so a bad header ends the reader instead of causing
    // a huge allocation.
    if (!decoded || decoded->length > qvl::kPayloadLimit) return;
    body.resize(decoded->length);
    if (!body.empty() && !ReadAll(fd, body.data(), body.size())) return;
    // Other message types are skipped only after their body has been read; skipping earlier would
    // leave the body in the stream to be parsed as the next header.
    if (decoded->code != qvl::QvlMsg::QVL_VIDEO_DATA) continue;
    const auto head = qvl::ReadMediaRecordHead(body);
    if (!head) return;
    // The delay is added before the unit is counted, so once AwaitReaders sees the full count, the
    // sum already covers those units.
    tally.delay_ns += NowNs() - head->time1;
    ++tally.units;
  }
}

// Binds to port 0 so the kernel picks a free port, which getsockname then reports through `port`.
// On failure it returns -1 and leaves `port` unchanged.
int Listen(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The kernel completes the connection from the listener's backlog, so one thread can call this
// first and accept afterwards without deadlock.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Serializes the record into the unit's own buffer, then has the unit read its fields back from
// there, so it reaches the fan-out in the state of a received unit.
std::unique_ptr<qvl::CQVLStreamData> MakeUnit(int64_t sequence, const std::vector<uint8_t>& payload) {
  auto unit = std::make_unique<qvl::CQVLStreamData>(qvl::kMediaVideo, kPayload + qvl::kMediaRecordOverhead);
  QVL_MEDIA_DATA_EX record{};
  record.sequence = sequence;
  record.number = sequence;
  // Sequences start at 1, so key frames fall on 1, 31, 61 and so on: (31 - 1) % 30 is 0.
  record.attributes = (sequence - 1) % 30 == 0 ? qvl::kMediaKeyFrame : 0;
  record.time1 = NowNs();
  record.length = kPayload;
  // The record wants a non-const pointer, but the payload is shared by all units of a run, so a
  // write through it would alter later units too.
  record.data = const_cast<uint8_t*>(payload.data());
  qvl::CQVLStreamData::SerializeMediaData({unit->buffer().data, unit->buffer().length}, &record, 0);
  unit->ReadReceived(0);
  return unit;
}

struct RunResult {
  double cpu_s = 0;
  double mbit = 0;  // served megabits in all
  double mean_delay_ms = 0;
  int min_units = 0;  // what the least-served child got
};

// Paces kUnits units at kUnitsPerSecond into `deliver`.
template <typename Deliver>
void Produce(Deliver deliver) {
  const std::vector<uint8_t> payload(kPayload, 0x5A);
  const auto start = Clock::now();
  for (int i = 1; i <= kUnits; ++i) {
    // Each deadline is counted from the fixed start, so lateness does not add up: unit 1 is due at
    // 10 ms and unit 300 at 3 s. After a slow delivery the overdue units go out without sleeping.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000LL * i / kUnitsPerSecond));
    deliver(MakeUnit(i, payload));
  }
}

// Must run after AwaitReaders and before teardown: the CPU reading is taken first, so stopping and
// joining threads stays out of the figure.
RunResult Finish(double cpu_before, std::vector<std::unique_ptr<ReaderTally>>& tallies, int k) {
  RunResult result;
  result.cpu_s = CpuSeconds() - cpu_before;
  int64_t delay = 0;
  int units = 0;
  result.min_units = kUnits;
  for (auto& tally : tallies) {
    units += tally->units;
    delay += tally->delay_ns;
    result.min_units = std::min(result.min_units, tally->units.load());
  }
  // Counts framing as well as payload. The payload alone for one fully served child is 300 * 2500
  // * 8 / 1e6 = 6 Mbit.
  result.mbit = static_cast<double>(units) * (kPayload + qvl::kMediaRecordOverhead + qvl::kHeaderSize) * 8 / 1e6;
  result.mean_delay_ms = units > 0 ? static_cast<double>(delay) / units / 1e6 : 0;
  (void)k;
  return result;
}

// Waits (bounded) until every reader has every unit.
void AwaitReaders(std::vector<std::unique_ptr<ReaderTally>>& tallies) {
  // One deadline is shared by all readers, so the wait is about 10 s in total, not per reader. A
  // reader that falls short shows up in min_units.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (auto& tally : tallies) {
    while (tally->units < kUnits && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Each child is connected, accepted and taken through request, answer and acknowledgement before
// the next one starts, which keeps clients[i] paired with the i-th accepted socket.
RunResult RunChildLinks(int k) {
  BenchChannel channel;
  auto children = std::make_unique<qvl::CQVLPeerChilds>(&channel);
  uint16_t port = 0;
  const int listener = Listen(port);
  std::vector<int> clients;
  std::vector<std::unique_ptr<ReaderTally>> tallies;
  std::vector<std::thread> readers;
  for (int i = 0; i < k; ++i) {
    const int client = Connect(port);
    const int accepted = ::accept(listener, nullptr, nullptr);
    qvl::AcceptedPeer peer{accepted, "127.0.0.1", static_cast<uint16_t>(40000 + i), {}};
    children->ProcessChild(peer);
    std::vector<uint8_t> request;
    qvl::BuildMessage(qvl::QvlMsg::QVL_SVC_REQ_EX, kChannel, qvl::SvcReqExBody{static_cast<uint64_t>(i + 1), 0xF, 1, 3},
                      request);
    SendAll(client, request.data(), request.size());
    std::array<uint8_t, qvl::kHeaderSize + 4> answer{};
    // The answer has to be consumed here, because ReadMedia later starts at the next byte on this
    // socket and expects a message header there.
    ReadAll(client, answer.data(), answer.size());
    std::vector<uint8_t> ack;
    qvl::BuildMessage(qvl::QvlMsg::QVL_SVC_ACK, kChannel, qvl::SvcAckBody{qvl::kSvcAckOk}, ack);
    SendAll(client, ack.data(), ack.size());
    clients.push_back(client);
    tallies.push_back(std::make_unique<ReaderTally>());
  }
  while (children->ChildCount() < static_cast<size_t>(k)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < k; ++i) readers.emplace_back(ReadMedia, clients[static_cast<size_t>(i)], std::ref(*tallies[static_cast<size_t>(i)]));

  // Taken once all children are counted and the readers started, so connection setup is not
  // charged to the fan-out.
  const double cpu_before = CpuSeconds();
  Produce([&](std::unique_ptr<qvl::CQVLStreamData> unit) {
    // The queue takes ownership of what it is given, so it gets a copy. The original is only lent
    // to BroadcastData and is freed when this lambda returns.
    auto queued = std::make_unique<qvl::CQVLStreamData>(*unit);
    channel.queue.AddData(queued.release());
    children->BroadcastData(unit.get());
  });
  AwaitReaders(tallies);
  RunResult result = Finish(cpu_before, tallies, k);
  children->Stop(0);
  children.reset();
  // Wakes any reader still blocked in recv. The descriptors are closed only after the joins, so no
  // reader can touch a number the system has already reused.
  for (int fd : clients) ::shutdown(fd, SHUT_RDWR);
  for (auto& reader : readers) reader.join();
  for (int fd : clients) ::close(fd);
  ::close(listener);
  return result;
}

// One plain connection: its own queue of records and a thread sending them.
class PlainLink {
 public:
  explicit PlainLink(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~PlainLink() {
    {
      // Setting the flag under the lock keeps the sender from missing the wake-up between testing
      // its condition and going to sleep.
      std::lock_guard hold(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  void Push(std::vector<uint8_t> bytes) {
    {
      std::lock_guard hold(lock_);
      queue_.push_back(std::move(bytes));
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::vector<uint8_t> bytes;
      {
        std::unique_lock hold(lock_);
        wake_.wait(hold, [this] { return done_ || !queue_.empty(); });
        // An empty queue after the wait means done_ is set. Records still queued at shutdown are
        // therefore taken out first, and the thread exits afterwards.
        if (queue_.empty()) return;
        bytes = std::move(queue_.front());
        queue_.pop_front();
      }
      // Sent with the lock released, so a blocked socket holds up this link's thread but not the
      // producer in Push.
      SendAll(fd_, bytes.data(), bytes.size());
    }
  }
  int fd_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::vector<uint8_t>> queue_;
  bool done_ = false;
  // Declared last because members are initialized in declaration order: the thread starts Run at
  // once and needs the lock, condition, queue and flag to exist.
  std::thread thread_;
};

RunResult RunPlainCopies(int k) {
  uint16_t port = 0;
  const int listener = Listen(port);
  std::vector<int> clients;
  std::vector<std::unique_ptr<PlainLink>> links;
  std::vector<std::unique_ptr<ReaderTally>> tallies;
  std::vector<std::thread> readers;
  for (int i = 0; i < k; ++i) {
    clients.push_back(Connect(port));
    links.push_back(std::make_unique<PlainLink>(::accept(listener, nullptr, nullptr)));
    // Kept on the heap so its address stays valid for the running reader when the vector grows.
    tallies.push_back(std::make_unique<ReaderTally>());
    readers.emplace_back(ReadMedia, clients.back(), std::ref(*tallies.back()));
  }
  const double cpu_before = CpuSeconds();
  Produce([&](std::unique_ptr<qvl::CQVLStreamData> unit) {
    const auto header = qvl::EncodeHeader(qvl::MakeHeader(qvl::QvlMsg::QVL_VIDEO_DATA, kChannel, unit->buffer().length));
    for (auto& link : links) {
      // The header is encoded once per unit, but header and record are copied anew for each link;
      // this per-child copy is the cost the child links are compared with.
      std::vector<uint8_t> bytes(header.begin(), header.end());
      bytes.insert(bytes.end(), unit->buffer().data, unit->buffer().data + unit->buffer().length);
      link->Push(std::move(bytes));
    }
  });
  AwaitReaders(tallies);
  RunResult result = Finish(cpu_before, tallies, k);
  // Destroying the links drains their queues, joins their threads and closes the sending sockets,
  // so readers reach the end of the stream.
  links.clear();
  for (int fd : clients) ::shutdown(fd, SHUT_RDWR);
  for (auto& reader : readers) reader.join();
  for (int fd : clients) ::close(fd);
  ::close(listener);
  return result;
}

void BM_ChildFanOut(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const RunResult plain = RunPlainCopies(k);
    const RunResult links = RunChildLinks(k);
    // CPU time is divided by the megabits actually served, so a run that lost units is not made to
    // look cheaper. A run that served nothing gives 0 instead of dividing by zero.
    const double plain_per_mbit = plain.mbit > 0 ? plain.cpu_s / plain.mbit : 0;
    const double links_per_mbit = links.mbit > 0 ? links.cpu_s / links.mbit : 0;
    const double ratio = plain_per_mbit > 0 ? links_per_mbit / plain_per_mbit : 0;
    state.counters["child_links_cpu_ms_per_mbit"] = links_per_mbit * 1000;
    state.counters["plain_tcp_cpu_ms_per_mbit"] = plain_per_mbit * 1000;
    state.counters["cpu_ratio"] = ratio;
    state.counters["child_links_delay_ms"] = links.mean_delay_ms;
    state.counters["plain_tcp_delay_ms"] = plain.mean_delay_ms;
    state.counters["least_served_units"] = links.min_units;
    std::printf(
        "K=%d child links: %.3f ms CPU per Mbit, delay %.2f ms, least served %d/%d units; plain TCP copies: %.3f ms "
        "CPU per Mbit, delay %.2f ms; ratio %.2f\n",
        k, links_per_mbit * 1000, links.mean_delay_ms, links.min_units, kUnits, plain_per_mbit * 1000,
        plain.mean_delay_ms, ratio);
  }
}
// The arguments are the values of K. One iteration already holds two paced runs of 3 s each, and
// wall time is reported because much of the work happens on other threads.
BENCHMARK(BM_ChildFanOut)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

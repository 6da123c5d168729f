// Two channel servers of one program for the switch tests: station A on 127.0.0.1 and
// station B on 127.0.0.2 serve the same media source, so a host's reader can be checked
// across a move from one to the other: every unit once, in order, each type's numbers
// without a gap. A reader thread reads as a host does (any type) until told to stop.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvl/peloqvl.h"
#include "settings/text_codec.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/broadcast_messages.h"

namespace qvl::switch_test {

using namespace std::chrono_literals;

// A channel server on `address` serving `media`.
inline bool StartStation(testsupport::qvl::QvlServerImitation& station, const std::string& address,
                         std::shared_ptr<testsupport::qvl::MediaSource> media, uint64_t session) {
  testsupport::qvl::ViewerStartAnswer answer;
  answer.substreams = 4;
  ::QVL_CHANNEL_INFO description{};
  if (wire::BuildChannelInfoEx({1, 2, session}, "127.0.0.1", "", description, "", answer.channel_info) != 0) {
    return false;
  }
  station.SetViewerStartAnswer(std::move(answer));
  station.SetMediaSource(std::move(media));
  return station.Start(address);
}

struct Stations {
  Stations() {
    testsupport::qvl::MediaSourceOptions options;
    options.with_crc = true;
    media = std::make_shared<testsupport::qvl::MediaSource>(options);
  }
  bool Start() { return StartStation(a, "127.0.0.1", media, 0x6161) && StartStation(b, "127.0.0.2", media, 0x6262); }
  std::shared_ptr<testsupport::qvl::MediaSource> media;
  testsupport::qvl::QvlServerImitation a;
  testsupport::qvl::QvlServerImitation b;
};

// One unit the host read: what tells it from the same sequence of another channel.
struct ReadUnit {
  int64_t sequence = 0;
  uint32_t type = 0;
  uint32_t payload_crc = 0;  // CRC-32 of the payload alone
  uint16_t height = 0;
};

// Reads the handle on a thread of its own and checks every unit against the one before.
class Reader {
 public:
  explicit Reader(QVL_CHANNEL_HANDLE handle) : handle_(handle), thread_([this] { Run(); }) {}
  ~Reader() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until a unit at or after `sequence` was read.
  bool WaitFor(int64_t sequence, std::chrono::milliseconds timeout) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, timeout, [&] { return last_sequence_ >= sequence || failed_; });
  }
  int64_t last_sequence() {
    std::lock_guard hold(lock_);
    return last_sequence_;
  }
  std::vector<int64_t> sequences() {
    std::lock_guard hold(lock_);
    return sequences_;
  }
  std::vector<ReadUnit> units() {
    std::lock_guard hold(lock_);
    return units_;
  }
  // Units read twice or out of order, and per-type numbers that skipped.
  std::vector<std::string> faults() {
    std::lock_guard hold(lock_);
    return faults_;
  }

 private:
  void Run() {
    while (!stop_) {
      QVL_MEDIA_DATA_EX unit{};
      const uint32_t result = QVL_GetMediaDataEx(handle_, 3, &unit);
      if (result != 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      {
        std::lock_guard hold(lock_);
        if (unit.sequence <= last_sequence_) {
          faults_.push_back("sequence " + std::to_string(unit.sequence) + " after " + std::to_string(last_sequence_));
        }
        auto found = numbers_.find(unit.type);
        if (found != numbers_.end() && unit.number != found->second + 1) {
          faults_.push_back("type " + std::to_string(unit.type) + " number " + std::to_string(unit.number) +
                            " after " + std::to_string(found->second));
        }
        numbers_[unit.type] = unit.number;
        last_sequence_ = std::max(last_sequence_, unit.sequence);
        sequences_.push_back(unit.sequence);
        units_.push_back({unit.sequence, unit.type, static_cast<uint32_t>(crc32(0, unit.data, unit.length)),
                          unit.height});
      }
      changed_.notify_all();
      QVL_FreeMediaDataEx(&unit);
    }
  }

  QVL_CHANNEL_HANDLE handle_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  int64_t last_sequence_ = 0;
  bool failed_ = false;
  std::map<uint32_t, int64_t> numbers_;
  std::vector<int64_t> sequences_;
  std::vector<ReadUnit> units_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// Host events with their data word (the handle for QVL_EVENT_SWITCHED).
struct SwitchEvents {
  static uint32_t Callback(void* context, QVL_CHANNEL_HANDLE, uint16_t event, void* data) {
    auto* self = static_cast<SwitchEvents*>(context);
    std::lock_guard hold(self->lock);
    self->seen.push_back({event, data});
    self->changed.notify_all();
    return 0;
  }
  bool WaitFor(uint16_t event, std::chrono::milliseconds timeout) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, timeout, [&] {
      for (const auto& e : seen) {
        if (e.first == event) return true;
      }
      return false;
    });
  }
  std::vector<uint16_t> Events() {
    std::lock_guard hold(lock);
    std::vector<uint16_t> out;
    for (const auto& e : seen) out.push_back(e.first);
    return out;
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<uint16_t, void*>> seen;
};

}  // namespace qvl::switch_test

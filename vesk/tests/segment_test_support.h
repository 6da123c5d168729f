// Shared pieces of the segment pipeline's tests: observers that record what they are
// told and byte fixtures.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel_config.h"
#include "segment/segment.h"
#include "segment/segment_context.h"
#include "segment/segment_generator.h"
#include "segment/segment_manager.h"
#include "util/hex.h"

namespace vesk::test {

// The multiplication alone would repeat every 256 bytes and make all 64 KiB pieces alike. The XOR
// with i >> 9 changes the pattern every 512 bytes: with seed 1, byte 0 is 1 and byte 65536 is 129.
// The sequence starts over at 131072. The same size and seed give the same bytes on each call.
inline std::vector<uint8_t> PatternBytes(uint32_t size, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9));
  return bytes;
}

inline std::string Md5Of(const std::vector<uint8_t>& bytes) {
  return HexDigest("md5", bytes.data(), bytes.size());
}

// Only the index, size and checksum vary between tests. The checksum must be the digest of the
// complete segment, not of a piece.
inline std::shared_ptr<SegmentContext> HostContext(uint32_t index, uint32_t size, std::string checksum) {
  return std::make_shared<SegmentContext>(index, size, 2000000, false, 0, SegmentSource::Local, 1, "seg",
                                          std::move(checksum), "origin/seg.ts");
}

// A channel configuration record holding the live defaults.
struct LiveConfig {
  // Tests pass pointers to the settings inside this record, so it has to be declared before the
  // generator and manager that receive them.
  LiveConfig() { SetLiveDefaultConfig(config, ""); }
  ChannelConfig config;
};

class RecordingGeneratorObserver : public SegmentGeneratorObserver {
 public:
  void OnSegmentInitialized(uint32_t index, uint32_t piece_size) override {
    std::lock_guard<std::mutex> hold(lock_);
    initialized.emplace_back(index, piece_size);
  }
  void OnSegmentReinitialized(uint32_t index, uint32_t piece_size) override {
    std::lock_guard<std::mutex> hold(lock_);
    reinitialized.emplace_back(index, piece_size);
  }
  void OnSegmentCompleted(std::shared_ptr<Segment> segment) override {
    {
      // The lock covers only the recording. It is released before AddSegment, so the manager never
      // runs while this observer's lock is held.
      std::lock_guard<std::mutex> hold(lock_);
      completed.push_back(segment);
    }
    // Where the channel would store it.
    if (manager != nullptr) manager->AddSegment(std::move(segment));
  }
  size_t completed_count() {
    std::lock_guard<std::mutex> hold(lock_);
    return completed.size();
  }

  // Not owned. Null means that completed segments are recorded and go no further.
  SegmentManager* manager = nullptr;
  // These lists are open to direct reads without the lock, so look at them only after the
  // generator calls that fill them have returned.
  std::vector<std::pair<uint32_t, uint32_t>> initialized;
  std::vector<std::pair<uint32_t, uint32_t>> reinitialized;
  std::vector<std::shared_ptr<Segment>> completed;

 private:
  std::mutex lock_;
};

class RecordingManagerObserver : public SegmentManagerObserver {
 public:
  void OnSegmentRemoved(uint32_t index, uint32_t size) override {
    std::lock_guard<std::mutex> hold(lock_);
    removed.emplace_back(index, size);
  }
  void OnSegmentSeeked(uint32_t index) override {
    std::lock_guard<std::mutex> hold(lock_);
    seeked.push_back(index);
  }
  void OnSegmentNotFound(uint32_t index) override {
    std::lock_guard<std::mutex> hold(lock_);
    not_found.push_back(index);
  }
  // A plain count needs no lock because it is atomic.
  void OnSubscribersReleased() override { ++released; }

  // Returns a copy made under the lock, so a test can inspect it while callbacks keep arriving.
  std::vector<std::pair<uint32_t, uint32_t>> Removed() {
    std::lock_guard<std::mutex> hold(lock_);
    return removed;
  }
  std::vector<uint32_t> Seeked() {
    std::lock_guard<std::mutex> hold(lock_);
    return seeked;
  }
  std::vector<uint32_t> NotFound() {
    std::lock_guard<std::mutex> hold(lock_);
    return not_found;
  }

  std::atomic<int> released{0};

 private:
  std::mutex lock_;
  std::vector<std::pair<uint32_t, uint32_t>> removed;
  std::vector<uint32_t> seeked;
  std::vector<uint32_t> not_found;
};

}  // namespace vesk::test

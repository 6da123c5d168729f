// A program feed for the session and server tests: the muxer's real output for ffmpeg
// fixtures, handed to the sessions the way the engine feed hands it over.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "mux/ffmpeg_muxer.h"
#include "session/segment_feed.h"

namespace halvane::fixture {

// The muxer's output for the units of one or more encodes in a row; `change_at` names
// the index of the first unit of each later encode, where the feed's size watch fires.
inline std::vector<MuxOutput> MuxUnits(const std::vector<Unit>& units, int width, int height,
                                       const std::map<size_t, std::pair<int, int>>& change_at = {}) {
  CFFmpegMuxer muxer;
  auto types = MediaTypes(width, height, true);
  muxer.SetMediaInfo(types, 0, 0, 0, 25, 1);
  std::vector<MuxOutput> outputs;
  for (size_t i = 0; i < units.size(); ++i) {
    if (auto change = change_at.find(i); change != change_at.end()) {
      muxer.SetPictureShape(change->second.first, change->second.second);
      muxer.RequestNewContext();
    }
    const Unit& unit = units[i];
    if (unit.video) {
      muxer.WriteVideo({unit.time1, unit.time2, unit.data, unit.key, false});
    } else {
      muxer.WriteAudio({unit.time1, unit.data});
    }
    for (MuxOutput& output : muxer.TakeOutput()) outputs.push_back(std::move(output));
  }
  muxer.Finish();
  for (MuxOutput& output : muxer.TakeOutput()) outputs.push_back(std::move(output));
  return outputs;
}

// Units of an encode in the order of their decode times, as the engine hands them over.
inline std::vector<Unit> EncodeUnits(const std::filesystem::path& dir, const std::string& name,
                                     const FixtureRecipe& recipe) {
  auto file = Encode(dir, name, recipe);
  if (!file) return {};
  auto units = ReadUnits(*file);
  if (!units) return {};
  std::stable_sort(units->begin(), units->end(), [](const Unit& a, const Unit& b) { return a.time1 < b.time1; });
  return std::move(*units);
}

// One program: its init segment and the queue of every subscriber.
class FakeProgram {
 public:
  struct Queue {
    std::mutex lock;
    std::vector<std::unique_ptr<Segment>> segments;  // front first
    size_t next = 0;
  };

  void SetInit(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    init_ = std::move(bytes);
  }
  // To every subscriber there is.
  void Push(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& queue : queues_) {
      std::lock_guard<std::mutex> queue_lock(queue->lock);
      queue->segments.push_back(std::make_unique<Segment>(Segment{bytes}));
    }
  }
  // The first output is the init segment, the rest go to the media flow.
  void PushOutputs(const std::vector<MuxOutput>& outputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
      if (i == 0 && outputs[i].kind == MuxOutput::Kind::kInit) {
        SetInit(outputs[i].bytes);
      } else {
        Push(outputs[i].bytes);
      }
    }
  }
  void PushEnd() { Push(std::vector<uint8_t>(kEndMarker.begin(), kEndMarker.end())); }

  std::unique_ptr<SubscriberInterface> Subscribe(const FeedRequest& request) {
    std::lock_guard<std::mutex> lock(lock_);
    requests_.push_back(request);
    queues_.push_back(std::make_shared<Queue>());
    return std::make_unique<Subscriber>(this, queues_.back());
  }
  size_t subscribers() {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<size_t>(std::count_if(queues_.begin(), queues_.end(),
                                             [](const auto& queue) { return queue.use_count() > 1; }));
  }
  std::vector<FeedRequest> requests() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests_;
  }
  SubscribeFunction AsSubscribe() {
    return [this](const FeedRequest& request) { return Subscribe(request); };
  }

  StreamInfo info{"avc1.64001f,mp4a.40.2", 800, 320, 180};

 private:
  class Subscriber final : public SubscriberInterface {
   public:
    Subscriber(FakeProgram* program, std::shared_ptr<Queue> queue) : program_(program), queue_(std::move(queue)) {}
    std::unique_ptr<Segment> PopInitSegment() override {
      std::lock_guard<std::mutex> lock(program_->lock_);
      if (program_->init_.empty()) return nullptr;
      return std::make_unique<Segment>(Segment{program_->init_});
    }
    std::unique_ptr<Segment> PopMediaSegment() override {
      std::lock_guard<std::mutex> lock(queue_->lock);
      if (queue_->next == queue_->segments.size()) return nullptr;
      return std::move(queue_->segments[queue_->next++]);
    }
    StreamInfo GetMediaInfo() override {
      std::lock_guard<std::mutex> lock(program_->lock_);
      return program_->info;
    }

   private:
    FakeProgram* program_;
    std::shared_ptr<Queue> queue_;
  };

  std::mutex lock_;
  std::vector<uint8_t> init_;
  std::vector<std::shared_ptr<Queue>> queues_;
  std::vector<FeedRequest> requests_;
};

}  // namespace halvane::fixture

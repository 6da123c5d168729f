// The streamer program with a fake engine feed: every program it is asked for is one
// ffmpeg-made encode (320x180, HALVANE_FAKE_SECONDS long, 60 s unless set), muxed by the
// real muxer and handed out from the first subscription on, one fragment per fragment
// duration, as a live channel would.
// The feed writes what the shell asks of it to standard error ("[fake feed] ...").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/pelo_hls_app.h"
#include "fake_feed.h"
#include "testing/process.h"

namespace {

using halvane::fixture::FakeProgram;

void Note(const std::string& text) {
  std::fprintf(stderr, "[fake feed] %s\n", text.c_str());
  std::fflush(stderr);
}

class FakeStreamerFeed final : public halvane::StreamerFeed {
 public:
  explicit FakeStreamerFeed(std::vector<halvane::MuxOutput> outputs) : outputs_(std::move(outputs)) {}

  void Start() override {
    Note("started: " + std::to_string(outputs_.size()) + " outputs");
    pusher_ = std::thread([this] { Push(); });
  }
  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (pusher_.joinable()) pusher_.join();
    Note("stopped");
  }
  std::unique_ptr<halvane::SubscriberInterface> Subscribe(const halvane::FeedRequest& request) override {
    Note("subscribe " + std::to_string(request.key));
    auto subscriber = program_.Subscribe(request);
    {
      std::lock_guard<std::mutex> lock(lock_);
      subscribed_ = true;
    }
    wake_.notify_all();
    return subscriber;
  }
  size_t FeedCount() override { return program_.subscribers(); }
  std::string MonitorText() override { return "prgmid=fake\r\n\r\n"; }
  void SetBuffering(bool on) override { Note(std::string("buffering ") + (on ? "on" : "off")); }
  void SetCaching(bool on) override { Note(std::string("caching ") + (on ? "on" : "off")); }
  void SetCachingPeriod(int32_t seconds) override { Note("caching period " + std::to_string(seconds)); }

 private:
  // From the first subscription on (as a channel opens for its first viewer), one
  // fragment per GOP of the encode (2 s) on the wall clock's schedule, as a live channel
  // hands them over (a player that places fragments by time relies on it).
  void Push() {
    {
      std::unique_lock<std::mutex> lock(lock_);
      wake_.wait(lock, [this] { return stopping_ || subscribed_; });
      if (stopping_) return;
    }
    auto due = std::chrono::steady_clock::now();
    for (size_t i = 0; i < outputs_.size(); ++i) {
      if (i == 0 && outputs_[i].kind == halvane::MuxOutput::Kind::kInit) {
        program_.SetInit(outputs_[i].bytes);
        continue;
      }
      program_.Push(outputs_[i].bytes);
      due += std::chrono::seconds(2);
      std::unique_lock<std::mutex> lock(lock_);
      if (wake_.wait_until(lock, due, [this] { return stopping_; })) return;
    }
    Note("program ended");
  }

  FakeProgram program_;
  std::vector<halvane::MuxOutput> outputs_;
  std::thread pusher_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool subscribed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_line += ' ';
    command_line += argv[i];
  }
  // The program is made before the shell starts, so that its timers start with it.
  std::vector<halvane::MuxOutput> outputs;
  if (command_line.find('/') == std::string::npos) {
    int seconds = 60;
    if (const char* text = std::getenv("HALVANE_FAKE_SECONDS")) seconds = std::max(4, std::atoi(text));
    testsupport::TempDir dir("halvane_fake_feed");
    auto units = halvane::fixture::EncodeUnits(dir.path(), "live", {.width = 320, .height = 180, .seconds = seconds});
    outputs = halvane::fixture::MuxUnits(units, 320, 180);
  }
  halvane::CPeloHlsApp app;
  return app.InitInstance(command_line,
                          [&outputs] { return std::make_unique<FakeStreamerFeed>(std::move(outputs)); });
}

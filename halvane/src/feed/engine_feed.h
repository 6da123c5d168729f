// The engine feed: for every program a session asks for, one `Transcoder` acquires the
// engine's viewer channel, reads its units on a worker thread, muxes them into
// fragmented MP4 and hands the init segment and every fragment to the program's
// subscribers. `TranscoderManager` owns the feeds, ends those left without subscribers
// and builds the monitor text of the status report.
//
// Beyond the plain reading: a feed whose acquire failed or whose stream ended is taken
// out of the map, so that the next viewer of the program starts a fresh one; a
// subscriber whose queue outgrows its bound is dropped with the end marker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/streamer_feed.h"
#include "feed/unit_gate.h"
#include "qvl/peloqvl.h"

namespace halvane {

class TranscoderManager;

struct FeedOptions {
  std::chrono::milliseconds monitor_period{5000};
  int32_t caching_period_seconds = 60;
  // A subscriber holding more than this is dropped (a session that stopped reading).
  size_t max_queued_segments = 64;
  size_t max_queued_bytes = 64 * 1024 * 1024;
  // Start and end the engine with the feed; tests that share one engine leave it off.
  bool own_engine = true;
  uint16_t server_port = 3300;
};

// Starts the engine: the deploy word picks the operation mode (exact words only).
void qvl_init(int log_level, const char16_t* log_path, const char16_t* deploy);
void qvl_uninit();
uint32_t OperationMode(const std::u16string& deploy);

class Transcoder;

class Subscriber final : public SubscriberInterface {
 public:
  Subscriber();
  ~Subscriber() override;
  std::unique_ptr<Segment> PopInitSegment() override;
  std::unique_ptr<Segment> PopMediaSegment() override;
  StreamInfo GetMediaInfo() override;
  int32_t id() const { return id_; }

 private:
  friend class Transcoder;
  friend class TranscoderManager;
  // Under the queue lock; false when the queue is over its bound.
  bool Push(std::vector<uint8_t> bytes, const FeedOptions& options);

  const int32_t id_;
  std::shared_ptr<Transcoder> transcoder_;  // set once by Subscribe; kept while this lives
  // Registered with the transcoder: cleared when it drops this one or closes, after which
  // nothing of the program reaches this subscriber.
  std::atomic<bool> attached_{false};
  std::mutex queue_lock_;
  std::deque<std::unique_ptr<Segment>> queue_;
  size_t queued_bytes_ = 0;
  bool dropped_ = false;
  StreamInfo info_;
};

class Transcoder {
 public:
  Transcoder(TranscoderManager* manager, const FeedRequest& request, bool enable_queuetime, FeedOptions options);
  ~Transcoder();
  Transcoder(const Transcoder&) = delete;
  Transcoder& operator=(const Transcoder&) = delete;

  void StartWorker();
  // Detaches every subscriber, stops the worker and waits for it (the channel released).
  void Close();
  void Register(Subscriber* subscriber);
  void Unregister(int32_t id);
  // The worker has ended: the acquire failed or the stream is over.
  bool ended() const { return ended_.load(); }
  // Without subscribers since at least `seconds` ago.
  bool IdleFor(std::chrono::seconds seconds);
  std::u16string GetMonitorText();
  uint64_t program_id() const { return program_id_; }
  int32_t state() const { return state_.load(); }
  int32_t dc_v() const { return dc_v_.load(); }
  int32_t dc_a() const { return dc_a_.load(); }
  // The channel's title as the engine last told it, URL-encoded.
  std::string encoded_title();

  static uint32_t OnQVLNotification(void* context, QVL_CHANNEL_HANDLE handle, uint16_t event, void* data);

 private:
  friend class Subscriber;
  struct CallbackContext {
    TranscoderManager* manager;
    uint64_t key;
    Transcoder* owner;
  };

  void ProcessThread();
  // The description an init segment goes out with: the channel's, else the picture's.
  StreamInfo DescribeStream(const std::string& codecs, PictureSize picture);
  void SetInitSegment(const std::vector<uint8_t>& bytes, std::optional<StreamInfo> info = std::nullopt);
  void Broadcast(const std::vector<uint8_t>& bytes);
  // Reads the channel's information again; answers a copy.
  QVL_CHANNEL_INFO RefreshChannelInfo();
  void Notify(uint16_t event, void* data);

  TranscoderManager* const manager_;
  const FeedOptions options_;
  const std::u16string server_;
  const uint64_t root_program_id_;
  const uint64_t program_id_;
  const uint64_t key_;
  const bool enable_queuetime_;
  CallbackContext callback_context_;

  std::atomic<int32_t> dc_v_{0};
  std::atomic<int32_t> dc_a_{0};
  std::atomic<uint32_t> alert_code_{0};
  std::atomic<uint32_t> error_{0};
  std::atomic<int32_t> state_{-1};
  std::atomic<bool> run_{false};
  std::atomic<bool> ended_{false};
  std::atomic<QVL_CHANNEL_HANDLE> handle_{nullptr};

  std::mutex subscriber_lock_;
  std::map<int32_t, Subscriber*> subscribers_;
  bool has_subscriber_ = false;
  std::chrono::steady_clock::time_point last_unsubscribe_{};

  std::mutex init_lock_;
  std::unique_ptr<Segment> init_segment_;
  StreamInfo info_;  // under the init lock
  std::mutex channel_info_lock_;       // the worker and the engine's 0x108 both refresh it
  QVL_CHANNEL_INFO channel_info_{};    // under channel_info_lock_
  std::string encoded_title_;          // under channel_info_lock_

  std::mutex worker_lock_;
  std::thread worker_;
};

class TranscoderManager final : public StreamerFeed {
 public:
  explicit TranscoderManager(FeedOptions options = {});
  ~TranscoderManager() override;

  void Start() override;
  void Stop() override;
  std::unique_ptr<SubscriberInterface> Subscribe(const FeedRequest& request) override;
  size_t FeedCount() override;
  std::string MonitorText() override { return GetMonitorString(); }
  void SetBuffering(bool on) override { buffering_ = on; }
  void SetCaching(bool on) override { caching_ = on; }
  void SetCachingPeriod(int32_t seconds) override { caching_period_ = seconds; }

  std::shared_ptr<Transcoder> Find(uint64_t key);
  std::string GetMonitorString();

 private:
  void MonitoringThread();

  FeedOptions options_;
  std::mutex lock_;
  std::map<uint64_t, std::shared_ptr<Transcoder>> feeds_;
  bool running_ = false;
  bool engine_started_ = false;
  std::condition_variable wake_;
  std::thread monitor_;
  std::string monitor_text_;
  std::atomic<bool> buffering_{true};
  std::atomic<bool> caching_{false};
  std::atomic<int32_t> caching_period_;
  bool enable_queuetime_ = false;
};

}  // namespace halvane

// vesk::LogServer: the engine's client of the operator's log service ("Log Server").
// Components post it messages whose last argument is one MessagePack document; it wraps
// them in JSON records carrying the agent's identity and POSTs them to
// {address}/api/v1/log: some kinds at once, the others queued per kind and sent as one
// request per kind at every logging interval (see log_record.h for the rules).
// Senders never wait on a transfer: a flush takes the queues out under a short lock and
// posts outside it, and every queue is bounded (the oldest records give way).
// One instance per process (GetInstance); tests may build their own while no other
// instance is registered. The configuration record is owned by the configuration holder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/periodic_worker.h"
#include "msg/message.h"
#include "server/config_records.h"
#include "server/server_base.h"

namespace vesk {

class LogServer : public ServerBase {
 public:
  enum MessageId : uint16_t {
    kSystem = 0,
    kError = 1,
    kContent = 2,
    kSegment = 3,
    kSegments = 4,
    kPeer = 5,
    kAgentDownload = 6,
    kPeerConnect = 7,
    kServerDownload = 8,
    kWaitingLog = 9,
    kDetail = 10,
    kAddContext = 11,
    kDelay = 12,
    kSocketDelay = 13,
    kPeerRelease = 14,
  };
  // Messages a queue holds at most; beyond it the oldest is dropped.
  static constexpr size_t kMaxQueuedPerKind = 1000;

  static LogServer& GetInstance();

  LogServer();
  ~LogServer() override;

  // Keeps `config` (read live), creates the queues, registers "Log Server" and starts the
  // periodic flush every logging_interval (none while it reads 0).
  bool Initialize(const LogServerConfig* config);
  // Unregisters (messages already queued for the lane are handled first), stops the
  // periodic flush and sends what is queued, so that the last batch is not lost. The
  // kinds whose turn comes more than one request time-out after the start of that
  // last flush are dropped: a dead service cannot hold the engine's stop for long.
  void Release() override;

  void OnMessage(Message message) override;
  // Sends every non-empty queue (12 and 13 only while report bit 7 is set), one request
  // per kind. Periodic worker, crash handler's watcher, tests.
  void Flush() override;

  // Messages dropped because their queue was full.
  uint64_t dropped_count() const { return dropped_.load(); }
  // Messages queued now for `id` (0 for an id that is not queued).
  size_t queued_count(uint16_t id) const;

  // A refused record is logged to the file only: reporting it would queue another record
  // for the same failing service at every flush.
  void OnResponseBody(unsigned int status, const char* data, unsigned int size) override;

 private:
  using ServerBase::Initialize;

  // Flush, with the kinds whose turn comes after `deadline` dropped; with a deadline (a
  // stop), also those after a failed transfer.
  void SendBatches(std::chrono::steady_clock::time_point deadline);
  void ProcessSingleLog(std::string_view level, std::string_view type, const Message& message);
  // False when the record could not be delivered (no reply came).
  bool ProcessLog(std::string_view level, std::string_view type, std::deque<Message> batch);
  bool PostRecord(const nlohmann::json& record);
  uint8_t ReportFlag() const;

  mutable std::mutex batch_lock_;
  std::map<uint16_t, std::deque<Message>> batches_;  // keys fixed at Initialize
  const LogServerConfig* config_ = nullptr;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stop_flush_due_{false};  // set by Initialize, taken by Release
  std::unique_ptr<PeriodicWorker> worker_;
};

}  // namespace vesk

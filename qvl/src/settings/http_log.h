// The HTTP log lines: statistic lines ("key=value" items joined by "&") that channels send to
// the log server as GET "/svc/wexplayer/log/info?<line>". Lines are only queued by the
// caller; one sender thread per sender sends them in order, so a slow or dead log server
// delays no caller and a flood of lines costs a bounded queue, not a thread per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qvl {

inline constexpr char kHttpLogPath[] = "/svc/wexplayer/log/info";

// What the log lines read from the engine settings for each line.
class HttpLogSettings {
 public:
  virtual ~HttpLogSettings() = default;
  // The settings' send_status: lines are sent only while it is non-zero.
  virtual bool SendStatus() const = 0;
  // The log server, "host[:port]"; empty: lines go nowhere.
  virtual std::string LogServer() const = 0;
};

class HttpLogSender {
 public:
  struct Limits {
    size_t max_queued = 64;         // lines beyond it are dropped
    size_t max_line_bytes = 4096;   // a longer line is dropped
    int timeout_seconds = 5;        // of each GET
  };

  // `settings` must outlive the sender; the sender thread never reads it.
  explicit HttpLogSender(const HttpLogSettings& settings);
  HttpLogSender(const HttpLogSettings& settings, Limits limits);
  ~HttpLogSender();  // Stop()
  HttpLogSender(const HttpLogSender&) = delete;
  HttpLogSender& operator=(const HttpLogSender&) = delete;

  // Queues one line unless sending is off (and `force` is false), no log server is set, the
  // line is too long or the queue is full; answers whether it was queued. Never waits for
  // the network. Bytes that do not belong in a query (blanks, controls, "#", non-ASCII) are
  // percent-encoded; the line's "key=value&..." structure is kept.
  bool Send(bool force, std::u16string_view line);

  // Ends the sender thread: queued lines are dropped, the line in flight ends with its
  // time-out. Answers whether the thread ended within `wait_ms`; either way it is joined
  // before Stop returns. A later Send starts a new thread.
  bool Stop(uint32_t wait_ms = 6000);
  // Stop for good: later lines are dropped and start no thread.
  void Close();

  uint64_t dropped() const;

 private:
  struct Worker;
  static void Run(std::shared_ptr<Worker> worker, int timeout_seconds);

  const HttpLogSettings& settings_;
  const Limits limits_;
  mutable std::mutex mutex_;
  std::shared_ptr<Worker> worker_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

// The line as it goes into the query: every byte outside printable ASCII, and "#", as "%xx".
std::string HttpLogQueryText(std::u16string_view line);

// The engine's log lines through the process's sender, which reads the engine settings.
void SendHttpLogEx(bool force, std::u16string_view line);
// Ends the process sender for good (engine shutdown, once the channels are gone).
void StopHttpLog();

}  // namespace qvl

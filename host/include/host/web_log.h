// Delivers JSON records to the web-log collector over HTTPS, one POST per record, from
// a sender thread of its own, so producers never wait for the network. One process-
// wide instance (GetInstance), created on first use and never destroyed. Records that
// cannot be posted are dropped, never retried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class CWebLog {
 public:
  // Starts the sender thread. `flush_interval_ms`: how often the thread flushes
  // without being woken.
  explicit CWebLog(uint32_t flush_interval_ms = 600000);
  // Sends what is queued, stops the thread, waits for it up to 1 s and then leaves it
  // to end on its own (its state stays alive until it does).
  virtual ~CWebLog();
  CWebLog(const CWebLog&) = delete;
  CWebLog& operator=(const CWebLog&) = delete;

  static CWebLog* GetInstance();

  // Collector host name and path without scheme ("collector.example/track"); read at
  // every flush. None by default: queued records are dropped unsent. The process-wide
  // instance takes it, when first made, from the working folder's deployment.json
  // (ApplyWebLogDeployment).
  static void SetCollectorAddress(const std::string& address);
  static std::string CollectorAddress();

  // Queues the UTF-8 JSON text and wakes the sender.
  void Push(std::string body);
  // Posts everything queued, oldest first (the sender thread runs it).
  void Flush();
  // Drops every queued command equal to `command` (1 send, 0 stop).
  void RemoveCommand(int32_t command);
  // Queues a raw command and wakes the sender.
  void PushCommand(int32_t command);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The sender's two deployment settings, members of a program's deployment.json:
//   "web_log_collector": "collector.example.net[:port]/track"   the collector's address
//   "ca_bundle": "/etc/orvelvantor/ca.pem"    the CAs the HTTPS session trusts (PEM)
// A member that is absent changes nothing; one of the wrong form is left out with a line
// in the answer, as is a file that cannot be read.
std::vector<std::string> ApplyWebLogDeployment(const std::filesystem::path& file);

// CPeloHlsDlg: the streamer's main window, in the agents' window shell (host/agent_window.h).
// Over the shell it takes the manager's creation texts and closes, runs the status
// report timer, and starts and ends the engine feed and the loopback server. Owned by the
// application object for the length of DoModal; all of it runs on the thread that calls
// DoModal, except the status report's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/agent_settings_reply.h"
#include "app/status_reporter.h"
#include "app/streamer_feed.h"
#include "app/streamer_settings.h"
#include "host/agent_window.h"
#include "server/hls_server.h"

namespace halvane {

inline constexpr uint32_t kStatusReportTimer = 2048;
inline constexpr uint32_t kFirstReportPeriodMs = 3000;
inline constexpr char kWindowTitle[] = "ORVEL_QUORVANE_H";

class CPeloHlsDlg : public AgentWindow {
 public:
  struct Options {
    StreamerSettings settings;
    uint16_t manager_port = 7283;
    StreamerFeedFactory feed_factory;  // empty: the program feeds nothing
  };

  explicit CPeloHlsDlg(Options options);
  ~CPeloHlsDlg() override;

 private:
  void Start() override;
  std::string Description() const override;
  size_t ServedCount() const override;
  int64_t OnProgramMessage(const platform::WindowMessage& message) override;
  void OnProgramTimer(uint32_t id) override;
  void OnKeepAlive() override;
  void OnKeepAwake() override;
  void OnSysCommand(uint64_t command, int64_t lparam) override;
  void OnClose() override;
  void OnDestroyed() override;

  void OnStatusReply(const AgentSettingsReply& reply);
  // The window message's answer: 0 when the session exists now, 1 when the create was
  // refused, so that the manager tells the page it failed.
  int64_t OnCopyData(const std::string& data);

  Options options_;
  bool serving_ = false;

  // Loop thread only.
  bool p2p_mon_ = false;
  uint32_t report_period_ms_ = kFirstReportPeriodMs;

  std::unique_ptr<StreamerFeed> feed_;
  std::unique_ptr<CHLSServer> server_;
  std::unique_ptr<StatusReporter> reporter_;
};

}  // namespace halvane

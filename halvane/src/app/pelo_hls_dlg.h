// CPeloHlsDlg: the streamer's main window. It has no desktop to show: it is a window
// handle served by a message loop. It publishes the handle for the manager, takes the
// manager's creation texts, keep-alives and system commands, runs the keep-awake, keep-
// alive watchdog and status report timers, and starts and ends the engine feed and the
// loopback server. Owned by the application object for the length of DoModal; all of it
// runs on the thread that calls DoModal, except the status report's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/agent_settings_reply.h"
#include "app/status_reporter.h"
#include "app/streamer_feed.h"
#include "app/streamer_settings.h"
#include "platform/message_loop.h"
#include "platform/window_message.h"
#include "server/hls_server.h"
#include "wex/locks.h"

namespace halvane {

// The watchdog's period, restarted by every keep-alive.
inline constexpr uint32_t kKeepAliveWatchdogMs = 10000;
inline constexpr uint32_t kStatusReportTimer = 2048;
inline constexpr uint32_t kFirstReportPeriodMs = 3000;
inline constexpr char kHandleBlockName[] = "__PQVL_AGENT__SHMEM__HLS__HWND__";
inline constexpr char kWindowTitle[] = "ORVEL_QUORVANE_H";

class CPeloHlsDlg {
 public:
  struct Options {
    StreamerSettings settings;
    uint16_t manager_port = 7283;
    StreamerFeedFactory feed_factory;  // empty: the program feeds nothing
  };

  // Opens the agents' mutex and client table, shared with the other agents and the
  // manager (created when missing).
  explicit CPeloHlsDlg(Options options);
  ~CPeloHlsDlg();
  CPeloHlsDlg(const CPeloHlsDlg&) = delete;
  CPeloHlsDlg& operator=(const CPeloHlsDlg&) = delete;

  // Sets everything up, runs the message loop until the dialog ends and tears it down in
  // order. Answers the exit code.
  int DoModal();

 private:
  bool OnInitDialog();
  void OnClose();
  void OnDestroy();
  int64_t OnMessage(const platform::WindowMessage& message);
  void OnSysCommand(uint64_t command, int64_t lparam);
  void OnTimer(uint32_t id);
  void OnStatusReply(const AgentSettingsReply& reply);
  // The window message's answer: 0 when the session exists now, 1 when the create was
  // refused, so that the manager tells the page it failed.
  int64_t OnCopyData(const std::string& data);
  void PostSysCommand(uint64_t command, int64_t lparam);
  size_t FeedCount() const;

  Options options_;
  std::unique_ptr<CWexNamedMutexW> agents_mutex_;
  std::unique_ptr<CWexSharedMemW> client_table_;
  void* client_table_view_ = nullptr;
  std::unique_ptr<CWexSharedMemW> handle_block_;
  std::unique_ptr<platform::WindowEndpoint> window_;
  std::unique_ptr<platform::MessageLoop> loop_;
  bool tray_icon_ = false;
  bool closing_ = false;

  // Loop thread only.
  bool keep_awake_ = true;
  bool p2p_mon_ = false;
  uint32_t report_period_ms_ = kFirstReportPeriodMs;

  std::unique_ptr<StreamerFeed> feed_;
  std::unique_ptr<CHLSServer> server_;
  std::unique_ptr<StatusReporter> reporter_;
};

}  // namespace halvane

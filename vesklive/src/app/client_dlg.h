// vesk::CclientDlg: the agent's main window. It has no desktop to show: it is a window
// handle served by a message loop. It publishes the handle for the manager, answers
// keep-alives and system commands, keeps the idle-exit, keep-awake and memory-release
// timers, and starts and stops the engine bridge and the loopback server. Owned by the
// application object for the length of DoModal; everything runs on the thread that calls
// it.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/vesk_main.h"
#include "platform/message_loop.h"
#include "platform/window_message.h"
#include "server/http_server.h"
#include "wex/locks.h"

namespace vesk {

class CclientDlg {
 public:
  // Opens the agents' mutex and client table, shared with the other agents and the
  // manager (created when missing).
  CclientDlg();
  ~CclientDlg();
  CclientDlg(const CclientDlg&) = delete;
  CclientDlg& operator=(const CclientDlg&) = delete;

  // Sets up the window and the engine, runs the message loop until the dialog ends and
  // tears everything down in order. Answers the exit code.
  int DoModal(unsigned log_level);

 private:
  bool OnInitDialog(unsigned log_level);
  void OnDestroy();
  int64_t OnMessage(const platform::WindowMessage& message);
  void OnSysCommand(uint64_t command, int64_t lparam);
  void OnTimer(uint32_t id);
  void OnExitCommand();
  void ShowAboutBox();
  void PostSysCommand(uint64_t command, int64_t lparam);
  void StartEngine(unsigned log_level);
  void StopEngine();
  size_t CoordinatorCount() const;

  std::unique_ptr<CWexNamedMutexW> agents_mutex_;
  std::unique_ptr<CWexSharedMemW> client_table_;
  void* client_table_view_ = nullptr;
  std::unique_ptr<CWexSharedMemW> handle_block_;
  std::unique_ptr<platform::WindowEndpoint> window_;
  std::unique_ptr<platform::MessageLoop> loop_;
  bool tray_icon_ = false;

  std::shared_ptr<VeskMain> bridge_;
  std::unique_ptr<CHTTPServer> server_;
};

}  // namespace vesk

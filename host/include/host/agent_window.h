// AgentWindow: the window an agent program runs in, shared by the agent programs. It has
// no desktop to show: it is a window handle served by a message loop. It opens the
// agents' mutex and client table, publishes its handle in the program's handle block,
// keeps the keep-awake tick and the keep-alive watchdog, answers keep-alives, the tray
// menu and the system commands, turns SIGTERM and SIGINT into a close, and tears all of
// it down in order. Each program derives from it and fills the hooks: its engine and
// server, its own messages and timers, its names and texts. Owned by the program's
// application object for the length of DoModal; everything runs on the thread that calls
// DoModal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/message_loop.h"
#include "platform/window_message.h"
#include "wex/locks.h"

// What tells one program's window apart; each text is used as it stands.
struct AgentWindowNames {
  const char* debug_tag;          // starts each debugger line of the window: "[VeskLive] "
  const char* handle_block_name;  // the block whose slot 1 holds the window's handle
  uint32_t watchdog_period_ms;    // the keep-alive watchdog's period; each keep-alive restarts it
  const char* watchdog_close;     // the debugger line of a close by the watchdog
  const char* tray_tip;
  const char* prompt_title;       // the title of the close warning and of the exit question
  const char* about_title;
  const char* about_text;
  // Asked before the tray menu's exit while something is served; null: the exit never asks.
  const char* exit_question = nullptr;
};

// The warning the manager's close (lParam -2) shows before the window ends.
inline constexpr char kCloseWarning[] = "현재 시청 중인 모든 방송이 종료됩니다.";

// Writes `handle` into slot 1 (bytes 4 to 7) of a mapped handle block; slot 0 is not
// touched. The manager reads the slot from another process while it is written.
void PublishWindowHandle(void* handle_block, platform::WindowHandle handle);

class AgentWindow {
 public:
  // Opens the agents' mutex and the client table (each created when missing).
  explicit AgentWindow(const AgentWindowNames& names);
  virtual ~AgentWindow();
  AgentWindow(const AgentWindow&) = delete;
  AgentWindow& operator=(const AgentWindow&) = delete;

  // Makes the window, starts up, runs the message loop until a close ends it and tears
  // everything down in order. Answers the exit code: 1 when no window could be made.
  int DoModal();

 protected:
  // The program's part, on the loop thread.
  // Start-up, after the handle block and the shell's timers and before the termination
  // signals are taken (an engine's crash handlers would take them otherwise): the
  // program's engine, server and own timers, and the tray icon (AddTrayIcon) at the point
  // of its start-up where the program adds it.
  virtual void Start() = 0;
  // The end of the start-up line "window <handle>...": " on 127.0.0.1:<port>".
  virtual std::string Description() const = 0;
  // What the watchdog and the exit question count: the streams or feeds being served.
  virtual size_t ServedCount() const = 0;
  // A window message the shell does not take; answers the message's result.
  virtual int64_t OnProgramMessage(const platform::WindowMessage& /*message*/) { return 0; }
  // A timer the program set.
  virtual void OnProgramTimer(uint32_t /*id*/) {}
  virtual void OnKeepAlive() {}
  // The keep-awake tick: nothing to hold awake without a desktop session; the tick stays
  // for its rhythm.
  virtual void OnKeepAwake() {}
  // The system-command switch; a program that does more on a command calls this first.
  virtual void OnSysCommand(uint64_t command, int64_t lparam);
  // Teardown, in this order: the loop has ended and the shell's timers are stopped;
  virtual void OnClose() {}
  // the tray icon is gone;
  virtual void OnDestroy() {}
  // the handle block, the client table and the agents' mutex are closed.
  virtual void OnDestroyed() {}

  // For the hooks.
  void Trace(const std::string& text) const;  // a debugger line with the program's tag
  void AddTrayIcon();
  void RemoveTrayIcon();
  void PostSysCommand(uint64_t command, int64_t lparam);
  platform::MessageLoop& loop() { return *loop_; }
  platform::WindowHandle window_handle() const { return window_->handle(); }
  bool has_client_table() const { return client_table_view_ != nullptr; }
  // True once a close has asked the loop to end.
  bool closing() const { return closing_; }

 private:
  void OnInitDialog();
  int64_t OnMessage(const platform::WindowMessage& message);
  void OnTimer(uint32_t id);
  void OnWatchdog();
  void OnExitCommand();
  void ShowAboutBox();
  void CloseSharedObjects();

  const AgentWindowNames names_;
  std::unique_ptr<CWexNamedMutexW> agents_mutex_;
  std::unique_ptr<CWexSharedMemW> client_table_;
  void* client_table_view_ = nullptr;
  std::unique_ptr<CWexSharedMemW> handle_block_;
  std::unique_ptr<platform::WindowEndpoint> window_;
  std::unique_ptr<platform::MessageLoop> loop_;
  bool tray_icon_ = false;
  bool closing_ = false;
};

/*
 * Runs the hidden shell around an agent program: DoModal creates the window and message loop,
 * publishes the window handle in shared memory, runs the loop and takes everything down in order.
 * Messages, timers and termination signals arrive as loop callbacks, and what the shell does not
 * know goes to the program's own hooks. Every way of closing ends in OnSysCommand, where closing_
 * lets only the first one quit the loop. The idle timer, restarted by each keep-alive message,
 * closes an agent that serves nobody.
 */
#include "host/agent_window.h"

#include <atomic>
#include <cstdio>

#include "host/shell_commands.h"
#include "platform/debug_output.h"
#include "platform/message_box.h"

namespace {

constexpr uint32_t kWmRButtonUp = 0x0205;

}  // namespace

void PublishWindowHandle(void* handle_block, platform::WindowHandle handle) {
  // The block is shared with other processes, so the handle is stored atomically and a reader
  // cannot see half of it. Index 1 is bytes 4 to 7 of the block.
  std::atomic_ref<uint32_t>(static_cast<uint32_t*>(handle_block)[1]).store(handle);
}

// Opens the agents' mutex and client table before any window exists. A failure does not stop
// construction; OnWatchdog tests both objects before it uses them.
AgentWindow::AgentWindow(const AgentWindowNames& names) : names_(names) {
  agents_mutex_ = std::make_unique<CWexNamedMutexW>(kAgentsMutexName, false);
  if (agents_mutex_->handle() == nullptr) Trace("error:agents' mutex");
  // On Windows these two objects are labelled for low-integrity writers; here they stay
  // private to this user, which is all the other agents and the manager need. Each
  // program tells a missing client table in its own way (has_client_table).
  client_table_ = std::make_unique<CWexSharedMemW>(false);
  client_table_view_ = client_table_->Create(kClientTableName, kClientTableSize);
}

AgentWindow::~AgentWindow() = default;

void AgentWindow::Trace(const std::string& text) const { platform::DebugOutput(names_.debug_tag + text); }

// Answers 1 when no window can be made, otherwise the code the loop ended with. The caller stays
// in here for the whole life of the window.
int AgentWindow::DoModal() {
  window_ = platform::WindowEndpoint::Create();
  if (!window_) {
    Trace("error:no window");
    return 1;
  }
  loop_ = std::make_unique<platform::MessageLoop>(window_.get());
  // Both handlers are set before OnInitDialog, which starts the timers and publishes the handle
  // that lets others send messages.
  loop_->SetMessageHandler([this](const platform::WindowMessage& message) { return OnMessage(message); });
  loop_->SetTimerHandler([this](uint32_t id) { OnTimer(id); });
  OnInitDialog();
  int code = loop_->Run();

  // Timers stop first. OnClose and OnDestroy still find the shared objects open; OnDestroyed runs
  // when they are gone.
  loop_->KillTimer(kIdleTimer);
  loop_->KillTimer(kKeepAwakeTimer);
  OnClose();
  RemoveTrayIcon();
  OnDestroy();
  CloseSharedObjects();
  OnDestroyed();
  return code;
}

void AgentWindow::OnInitDialog() {
  handle_block_ = std::make_unique<CWexSharedMemW>(false);
  if (void* block = handle_block_->Create(names_.handle_block_name, kHandleBlockSize)) {
    // Published only once the loop and its handlers exist. Without the block the agent runs on,
    // but its handle is not announced there.
    PublishWindowHandle(block, window_->handle());
  } else {
    Trace("error:handle block");
  }
  loop_->SetTimer(kKeepAwakeTimer, kKeepAwakeMs);
  loop_->SetTimer(kIdleTimer, names_.watchdog_period_ms);
  // The program's own start comes after the handle and both timers are in place.
  Start();
  // A termination signal closes the window, so that everything stops in order.
  loop_->HandleTerminationSignals([this] {
    Trace("termination signal");
    OnSysCommand(kScClose, kCloseQuietly);
  });
  char handle_text[16];
  std::snprintf(handle_text, sizeof handle_text, "%08x", window_->handle());
  Trace(std::string("window ") + handle_text + Description());
}

// Each object is tested and then reset, so a second call does nothing. The view goes with the
// table, since it points into that mapping.
void AgentWindow::CloseSharedObjects() {
  if (handle_block_) {
    handle_block_->Close();
    handle_block_.reset();
  }
  if (client_table_) {
    client_table_->Close();
    client_table_.reset();
    client_table_view_ = nullptr;
  }
  agents_mutex_.reset();
}

void AgentWindow::AddTrayIcon() {
  tray_icon_ = true;
  Trace(std::string("tray icon added: ") + names_.tray_tip);
}

void AgentWindow::RemoveTrayIcon() {
  if (!tray_icon_) return;
  tray_icon_ = false;
  Trace("tray icon removed");
}

void AgentWindow::PostSysCommand(uint64_t command, int64_t lparam) {
  // Queued, not run at once: OnWatchdog can release the agents' mutex before the close is handled.
  loop_->Post([this, command, lparam] { OnSysCommand(command, lparam); });
}

int64_t AgentWindow::OnMessage(const platform::WindowMessage& message) {
  switch (message.message) {
    case kKeepAliveMessage:
      OnKeepAlive();
      // Setting the timer again begins a full new period, which is what keeps the watchdog from
      // firing.
      loop_->SetTimer(kIdleTimer, names_.watchdog_period_ms);
      return 1;
    case platform::WM_SYSCOMMAND:
      OnSysCommand(message.wparam, message.lparam);
      return 0;
    case kWmCommand:
      // The command number is in the low 16 bits: a wparam of 0x00018005 still means 0x8005, that
      // is 32773, the About command.
      if ((message.wparam & 0xFFFF) == kAboutCommand) ShowAboutBox();
      if ((message.wparam & 0xFFFF) == kExitCommand) OnExitCommand();
      return 0;
    case kTrayNotifyMessage:
      // The tray menu has no desktop to appear on; its commands arrive as WM_COMMAND.
      if ((static_cast<uint64_t>(message.lparam) & 0xFFFF) == kWmRButtonUp) Trace("tray menu");
      return 0;
    default:
      return OnProgramMessage(message);
  }
}

void AgentWindow::OnSysCommand(uint64_t command, int64_t lparam) {
  switch (DecideSysCommand(command, lparam)) {
    case SysCommandAction::kAbout:
      ShowAboutBox();
      break;
    case SysCommandAction::kSwallow:
    case SysCommandAction::kDefault:
      break;
    case SysCommandAction::kWarnThenClose:
      // The box only informs: its answer is not used, and control goes on into the close.
      platform::ShowMessageBox(names_.prompt_title, kCloseWarning, platform::MessageBoxButtons::kOk,
                               platform::MessageBoxIcon::kWarning);
      [[fallthrough]];
    case SysCommandAction::kClose:
      // Closes that queued up behind the first (the manager's, the watchdog's, a signal)
      // find the loop ending already.
      if (!closing_) {
        closing_ = true;
        Trace("close(" + std::to_string(lparam) + ")");
        loop_->Quit(0);
      }
      break;
    case SysCommandAction::kMinimise:
      Trace("minimised");
      break;
  }
}

void AgentWindow::OnTimer(uint32_t id) {
  switch (id) {
    case kKeepAwakeTimer:
      OnKeepAwake();
      return;
    case kIdleTimer:
      OnWatchdog();
      return;
    default:
      OnProgramTimer(id);
      return;
  }
}

// Does nothing without the client table or the mutex, so idleness then never closes the agent.
void AgentWindow::OnWatchdog() {
  // Fires only when no keep-alive came for a whole period.
  if (client_table_view_ == nullptr || !agents_mutex_ || agents_mutex_->handle() == nullptr) return;
  agents_mutex_->Lock(kAgentsMutexWaitMs);  // the outcome does not matter
  // Counted while the agents' mutex is held. An agent that still serves someone is left running
  // even without keep-alives.
  if (ServedCount() == 0) {
    Trace(names_.watchdog_close);
    PostSysCommand(kScClose, kCloseQuietly);
  }
  agents_mutex_->Unlock();
}

// Asks first only when the program has a question text and is serving someone; otherwise it closes
// straight away.
void AgentWindow::OnExitCommand() {
  if (names_.exit_question != nullptr && ServedCount() > 0) {
    // The watchdog is off while the box waits, so it cannot close the agent under an open
    // question. Any answer but yes starts a full new period.
    loop_->KillTimer(kIdleTimer);
    auto answer = platform::ShowMessageBox(names_.prompt_title, names_.exit_question,
                                           platform::MessageBoxButtons::kYesNo, platform::MessageBoxIcon::kWarning);
    if (answer != platform::MessageBoxAnswer::kYes) {
      loop_->SetTimer(kIdleTimer, names_.watchdog_period_ms);
      return;
    }
  }
  PostSysCommand(kScClose, kCloseQuietly);
}

void AgentWindow::ShowAboutBox() {
  platform::ShowMessageBox(names_.about_title, names_.about_text, platform::MessageBoxButtons::kOk);
}

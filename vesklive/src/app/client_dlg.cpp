#include "app/client_dlg.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "coordinator/hls_coordinator.h"
#include "core/logger.h"
#include "host/host_utilities.h"
#include "host/shell_commands.h"
#include "platform/debug_output.h"
#include "platform/message_box.h"

namespace vesk {
namespace {

constexpr char kHandleBlockName[] = "__PQVL_AGENT__SHMEM__VESK__HWND__";
constexpr uint32_t kIdleMs = 30000;
// Segments come and go every few seconds; what they held goes back to the system each
// minute, or the freed pages between the blocks still in use stay resident for good.
constexpr uint32_t kReleaseMemoryTimer = 512;
constexpr uint32_t kReleaseMemoryMs = 60000;
constexpr uint32_t kWmRButtonUp = 0x0205;
constexpr char kPromptTitle[] = "Vesk Live";
constexpr char kCloseWarning[] = "현재 시청 중인 모든 방송이 종료됩니다.";
constexpr char kExitQuestion[] = "현재 시청 중인 모든 방송이 종료됩니다. 종료하시겠습니까?";
// Streams served at once; each holds a coordinator and, once the origin knows it, an
// engine channel (which the bridge bounds on its own).
constexpr size_t kMaxLiveCoordinators = 16;

// Debugger output: standard error, one line each.
void TaggedDebugOutput(const std::string& text) { platform::DebugOutput("[VeskLive] " + text); }

}  // namespace

CclientDlg::CclientDlg() {
  agents_mutex_ = std::make_unique<CWexNamedMutexW>(kAgentsMutexName, false);
  if (agents_mutex_->handle() == nullptr) TaggedDebugOutput("error:agents' mutex");
  // On Windows these two objects are labelled for low-integrity writers; here they stay
  // private to this user, which is all the other agents and the manager need.
  client_table_ = std::make_unique<CWexSharedMemW>(false);
  client_table_view_ = client_table_->Create(kClientTableName, kClientTableSize);
  if (client_table_view_ == nullptr) TaggedDebugOutput("error:client table");
}

CclientDlg::~CclientDlg() = default;

int CclientDlg::DoModal(unsigned log_level) {
  window_ = platform::WindowEndpoint::Create();
  if (!window_) {
    TaggedDebugOutput("error:no window");
    return 1;
  }
  loop_ = std::make_unique<platform::MessageLoop>(window_.get());
  loop_->SetMessageHandler([this](const platform::WindowMessage& message) { return OnMessage(message); });
  loop_->SetTimerHandler([this](uint32_t id) { OnTimer(id); });
  if (!OnInitDialog(log_level)) {
    OnDestroy();
    return 1;
  }
  int code = loop_->Run();
  OnDestroy();
  return code;
}

bool CclientDlg::OnInitDialog(unsigned log_level) {
  handle_block_ = std::make_unique<CWexSharedMemW>(false);
  void* block = handle_block_->Create(kHandleBlockName, kHandleBlockSize);
  if (block != nullptr) {
    // The manager reads the slot from another process while we write it.
    std::atomic_ref<uint32_t>(static_cast<uint32_t*>(block)[1]).store(window_->handle());
  } else {
    TaggedDebugOutput("error:handle block");
  }
  loop_->SetTimer(kKeepAwakeTimer, kKeepAwakeMs);
  loop_->SetTimer(kIdleTimer, kIdleMs);
  loop_->SetTimer(kReleaseMemoryTimer, kReleaseMemoryMs);
  tray_icon_ = true;
  TaggedDebugOutput("tray icon added: VESK Live");
  StartEngine(log_level);
  // The engine's crash handlers end the process on SIGTERM and SIGINT; here they close
  // the window instead, so that everything stops in order.
  loop_->HandleTerminationSignals([this] {
    TaggedDebugOutput("termination signal");
    OnSysCommand(kScClose, kCloseQuietly);
  });
  char handle_text[16];
  std::snprintf(handle_text, sizeof handle_text, "%08x", window_->handle());
  TaggedDebugOutput(std::string("window ") + handle_text + " on 127.0.0.1:" + std::to_string(server_->port()));
  return true;
}

void CclientDlg::OnDestroy() {
  if (tray_icon_) {
    tray_icon_ = false;
    TaggedDebugOutput("tray icon removed");
  }
  StopEngine();
  if (handle_block_) {
    handle_block_->Close();
    handle_block_.reset();
    TaggedDebugOutput("handle block closed");
  }
  if (client_table_) {
    client_table_->Close();
    client_table_.reset();
    client_table_view_ = nullptr;
    TaggedDebugOutput("client table closed");
  }
  if (agents_mutex_) {
    agents_mutex_.reset();
    TaggedDebugOutput("agents' mutex closed");
  }
}

void CclientDlg::StartEngine(unsigned log_level) {
  if (!bridge_) {
    bridge_ = std::make_shared<VeskMain>();
    bridge_->Initialize(0, log_level);
  }
  if (!server_) {
    server_ = std::make_unique<CHTTPServer>(HLSCoordinatorFactory(bridge_, kMaxLiveCoordinators));
    server_->Initialize();
  }
}

void CclientDlg::StopEngine() {
  if (server_) {
    server_.reset();
    TaggedDebugOutput("server stopped");
  }
  if (bridge_) {
    bridge_.reset();
    TaggedDebugOutput("bridge released");
  }
}

size_t CclientDlg::CoordinatorCount() const { return server_ ? server_->coordinator_count() : 0; }

void CclientDlg::PostSysCommand(uint64_t command, int64_t lparam) {
  loop_->Post([this, command, lparam] { OnSysCommand(command, lparam); });
}

int64_t CclientDlg::OnMessage(const platform::WindowMessage& message) {
  switch (message.message) {
    case kKeepAliveMessage:
      loop_->KillTimer(kIdleTimer);
      loop_->SetTimer(kIdleTimer, kIdleMs);
      return 1;
    case platform::WM_SYSCOMMAND:
      OnSysCommand(message.wparam, message.lparam);
      return 0;
    case kWmCommand:
      if ((message.wparam & 0xFFFF) == kAboutCommand) ShowAboutBox();
      if ((message.wparam & 0xFFFF) == kExitCommand) OnExitCommand();
      return 0;
    case kTrayNotifyMessage:
      // The tray menu has no desktop to appear on; its commands arrive as WM_COMMAND.
      if ((static_cast<uint64_t>(message.lparam) & 0xFFFF) == kWmRButtonUp) TaggedDebugOutput("tray menu");
      return 0;
    case kWmPowerBroadcast:
      if (message.wparam == kPbtApmResumeAutomatic && server_) {
        TaggedDebugOutput("resumed: every stream starts afresh");
        server_->ResumeSystem();
      }
      return 0;
    default:
      // WM_COPYDATA and the rest: default processing, which does nothing here.
      return 0;
  }
}

void CclientDlg::OnSysCommand(uint64_t command, int64_t lparam) {
  switch (DecideSysCommand(command, lparam)) {
    case SysCommandAction::kAbout:
      ShowAboutBox();
      break;
    case SysCommandAction::kSwallow:
    case SysCommandAction::kDefault:
      break;
    case SysCommandAction::kWarnThenClose:
      platform::ShowMessageBox(kPromptTitle, kCloseWarning, platform::MessageBoxButtons::kOk,
                               platform::MessageBoxIcon::kWarning);
      [[fallthrough]];
    case SysCommandAction::kClose:
      TaggedDebugOutput("close(" + std::to_string(lparam) + ")");
      loop_->Quit(0);
      break;
    case SysCommandAction::kMinimise:
      TaggedDebugOutput("minimised");
      break;
  }
}

void CclientDlg::OnTimer(uint32_t id) {
  if (id == kKeepAwakeTimer) {
    // Nothing to hold awake without a desktop session; the tick stays for its rhythm.
    VLOG_DEBUG << "[OnTimer] keep awake";
    return;
  }
  if (id == kReleaseMemoryTimer) {
    ReleaseFreedMemory();
    return;
  }
  if (id != kIdleTimer) return;
  if (client_table_view_ == nullptr || !agents_mutex_ || agents_mutex_->handle() == nullptr) return;
  agents_mutex_->Lock(kAgentsMutexWaitMs);  // the outcome does not matter
  size_t count = CoordinatorCount();
  if (count == 0) {
    TaggedDebugOutput("idle: no stream and no keep-alive");
    PostSysCommand(kScClose, kCloseQuietly);
  }
  agents_mutex_->Unlock();
}

void CclientDlg::OnExitCommand() {
  if (CoordinatorCount() > 0) {
    loop_->KillTimer(kIdleTimer);
    auto answer = platform::ShowMessageBox(kPromptTitle, kExitQuestion, platform::MessageBoxButtons::kYesNo,
                                           platform::MessageBoxIcon::kWarning);
    if (answer != platform::MessageBoxAnswer::kYes) {
      loop_->SetTimer(kIdleTimer, kIdleMs);
      return;
    }
  }
  PostSysCommand(kScClose, kCloseQuietly);
}

void CclientDlg::ShowAboutBox() {
  platform::ShowMessageBox("VESK Agent 정보", "VESK Agent, 버전 1.0.0.0", platform::MessageBoxButtons::kOk);
}

}  // namespace vesk

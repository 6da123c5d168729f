#include "app/client_dlg.h"

#include <string>

#include "coordinator/hls_coordinator.h"
#include "core/logger.h"
#include "host/process_memory.h"
#include "host/shell_commands.h"

namespace vesk {
namespace {

// Segments come and go every few seconds; what they held goes back to the system each
// minute, or the freed pages between the blocks still in use stay resident for good.
constexpr uint32_t kReleaseMemoryTimer = 512;
constexpr uint32_t kReleaseMemoryMs = 60000;

constexpr AgentWindowNames kWindowNames = {
    .debug_tag = "[VeskLive] ",
    .handle_block_name = kVeskHandleBlock,
    .watchdog_period_ms = 30000,
    .watchdog_close = "idle: no stream and no keep-alive",
    .tray_tip = "VESK Live",
    .prompt_title = "Vesk Live",
    .about_title = "VESK Agent 정보",
    .about_text = "VESK Agent, 버전 1.0.0.0",
    .exit_question = "현재 시청 중인 모든 방송이 종료됩니다. 종료하시겠습니까?",
};
// Streams served at once; each holds a coordinator and, once the origin knows it, an
// engine channel (which the bridge bounds on its own).
constexpr size_t kMaxLiveCoordinators = 16;

}  // namespace

CclientDlg::CclientDlg(unsigned log_level) : AgentWindow(kWindowNames), log_level_(log_level) {
  if (!has_client_table()) Trace("error:client table");
}

CclientDlg::~CclientDlg() = default;

void CclientDlg::Start() {
  loop().SetTimer(kReleaseMemoryTimer, kReleaseMemoryMs);
  AddTrayIcon();
  StartEngine(log_level_);
}

std::string CclientDlg::Description() const { return " on 127.0.0.1:" + std::to_string(server_->port()); }

void CclientDlg::OnDestroy() {
  loop().KillTimer(kReleaseMemoryTimer);
  StopEngine();
}

void CclientDlg::OnDestroyed() {
  Trace("handle block closed");
  Trace("client table closed");
  Trace("agents' mutex closed");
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
    Trace("server stopped");
  }
  if (bridge_) {
    bridge_.reset();
    Trace("bridge released");
  }
}

size_t CclientDlg::ServedCount() const { return server_ ? server_->coordinator_count() : 0; }

int64_t CclientDlg::OnProgramMessage(const platform::WindowMessage& message) {
  if (message.message == kWmPowerBroadcast && message.wparam == kPbtApmResumeAutomatic && server_) {
    Trace("resumed: every stream starts afresh");
    server_->ResumeSystem();
  }
  // WM_COPYDATA and the rest: default processing, which does nothing here.
  return 0;
}

void CclientDlg::OnProgramTimer(uint32_t id) {
  if (id == kReleaseMemoryTimer) ReleaseFreedMemory();
}

void CclientDlg::OnKeepAwake() { VLOG_DEBUG << "[OnTimer] keep awake"; }

}  // namespace vesk

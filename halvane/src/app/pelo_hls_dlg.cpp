#include "app/pelo_hls_dlg.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "host/kr_log.h"
#include "host/shell_commands.h"
#include "host/wemba_log.h"
#include "platform/debug_output.h"
#include "platform/message_box.h"

namespace halvane {
namespace {

constexpr uint32_t kWmRButtonUp = 0x0205;
constexpr char kPromptTitle[] = "Orvel Quorvane H";
constexpr char kCloseWarning[] = "현재 시청 중인 모든 방송이 종료됩니다.";
constexpr int32_t kHlsStreamerKind = 3;

// Debugger output: standard error, one line each.
void TaggedDebugOutput(const std::string& text) { platform::DebugOutput("[Halvane] " + text); }

const char* CreateResultText(CHLSServer::CreateResult result) {
  switch (result) {
    case CHLSServer::CreateResult::kCreated: return "created";
    case CHLSServer::CreateResult::kKept: return "kept";
    case CHLSServer::CreateResult::kBadQuery: return "refused: malformed text";
    case CHLSServer::CreateResult::kServerNotAllowed: return "refused: channel server not allowed";
    case CHLSServer::CreateResult::kFull: return "refused: session table full";
    case CHLSServer::CreateResult::kNoFeed: return "refused: no engine feed";
  }
  return "";
}

}  // namespace

CPeloHlsDlg::CPeloHlsDlg(Options options) : options_(std::move(options)) {
  agents_mutex_ = std::make_unique<CWexNamedMutexW>(kAgentsMutexName, false);
  if (agents_mutex_->handle() == nullptr) TaggedDebugOutput("error:agents' mutex");
  // On Windows these two objects are labelled for low-integrity writers; here they stay
  // private to this user, which is all the other agents and the manager need.
  client_table_ = std::make_unique<CWexSharedMemW>(false);
  client_table_view_ = client_table_->Create(kClientTableName, kClientTableSize);
  if (client_table_view_ == nullptr) KRLOG(1, L"error: client table");
}

CPeloHlsDlg::~CPeloHlsDlg() = default;

int CPeloHlsDlg::DoModal() {
  window_ = platform::WindowEndpoint::Create();
  if (!window_) {
    TaggedDebugOutput("error:no window");
    return 1;
  }
  loop_ = std::make_unique<platform::MessageLoop>(window_.get());
  loop_->SetMessageHandler([this](const platform::WindowMessage& message) { return OnMessage(message); });
  loop_->SetTimerHandler([this](uint32_t id) { OnTimer(id); });
  OnInitDialog();
  int code = loop_->Run();
  OnClose();
  OnDestroy();
  return code;
}

bool CPeloHlsDlg::OnInitDialog() {
  handle_block_ = std::make_unique<CWexSharedMemW>(false);
  void* block = handle_block_->Create(kHandleBlockName, kHandleBlockSize);
  if (block != nullptr) {
    // The manager reads the slot from another process while we write it.
    std::atomic_ref<uint32_t>(static_cast<uint32_t*>(block)[1]).store(window_->handle());
  } else {
    TaggedDebugOutput("error:handle block");
  }
  loop_->SetTimer(kKeepAwakeTimer, kKeepAwakeMs);
  loop_->SetTimer(kIdleTimer, kKeepAliveWatchdogMs);
  loop_->SetTimer(kStatusReportTimer, report_period_ms_);

  if (options_.feed_factory) feed_ = options_.feed_factory();
  if (feed_) {
    feed_->Start();
  } else {
    TaggedDebugOutput("no engine feed: programs cannot be created");
    KRLOG(1, L"no engine feed: programs cannot be created");
  }
  CWembaLog::SendAppLaunchFor(kHlsStreamerKind);
  tray_icon_ = true;
  TaggedDebugOutput(std::string("tray icon added: ") + kPromptTitle);

  HlsServerOptions server_options;
  server_options.port = options_.settings.player_port;
  server_options.allowed_origins = options_.settings.allowed_origins;
  server_options.allowed_servers = options_.settings.channel_servers;
  server_options.debug_routes = options_.settings.debug_routes;
  if (options_.settings.exchange_log) server_options.exchange_log = &std::cout;
  SubscribeFunction subscribe;
  if (feed_) {
    subscribe = [feed = feed_.get()](const FeedRequest& request) { return feed->Subscribe(request); };
  }
  server_ = std::make_unique<CHLSServer>(server_options, std::move(subscribe));
  // A port that cannot be bound leaves the program running without a server.
  bool serving = server_->Start();
  if (!serving) {
    TaggedDebugOutput("error:server port " + std::to_string(server_options.port) + " not available");
    KRLOG(1, L"error: server port %u not available", static_cast<unsigned>(server_options.port));
  }

  reporter_ = std::make_unique<StatusReporter>(options_.manager_port, [this](std::string text) {
    AgentSettingsReply reply = ParseAgentSettingsReply(text);
    loop_->Post([this, reply] { OnStatusReply(reply); });
  });

  loop_->HandleTerminationSignals([this] {
    TaggedDebugOutput("termination signal");
    OnSysCommand(kScClose, kCloseQuietly);
  });
  char handle_text[16];
  std::snprintf(handle_text, sizeof handle_text, "%08x", window_->handle());
  TaggedDebugOutput(std::string("window ") + handle_text + " \"" + kWindowTitle + "\"" +
              (serving ? " on 127.0.0.1:" + std::to_string(server_->port()) : std::string(" without a server")));
  return true;
}

void CPeloHlsDlg::OnClose() {
  loop_->KillTimer(kIdleTimer);
  loop_->KillTimer(kKeepAwakeTimer);
  loop_->KillTimer(kStatusReportTimer);
  // No report may outlive the feed it describes.
  reporter_.reset();
  // The server ends first, so that no request subscribes to a feed that is ending.
  if (server_) {
    server_->Release();
    KRLOG(3, L"[Release] server released");
  }
  if (feed_) {
    feed_->Stop();
    TaggedDebugOutput("engine feed stopped");
  }
}

void CPeloHlsDlg::OnDestroy() {
  if (tray_icon_) {
    tray_icon_ = false;
    TaggedDebugOutput("tray icon removed");
  }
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
  server_.reset();
  feed_.reset();
  TaggedDebugOutput("closed");
}

size_t CPeloHlsDlg::FeedCount() const { return feed_ ? feed_->FeedCount() : 0; }

void CPeloHlsDlg::PostSysCommand(uint64_t command, int64_t lparam) {
  loop_->Post([this, command, lparam] { OnSysCommand(command, lparam); });
}

int64_t CPeloHlsDlg::OnMessage(const platform::WindowMessage& message) {
  switch (message.message) {
    case kKeepAliveMessage:
      KRLOG(3, L"get keep_alive");
      loop_->SetTimer(kIdleTimer, kKeepAliveWatchdogMs);
      return 1;
    case platform::WM_SYSCOMMAND:
      OnSysCommand(message.wparam, message.lparam);
      return 0;
    case kWmCommand:
      if ((message.wparam & 0xFFFF) == kAboutCommand) OnSysCommand(kSysMenuAbout, 0);
      if ((message.wparam & 0xFFFF) == kExitCommand) PostSysCommand(kScClose, kCloseQuietly);
      return 0;
    case kTrayNotifyMessage:
      // The tray menu has no desktop to appear on; its commands arrive as WM_COMMAND.
      if ((static_cast<uint64_t>(message.lparam) & 0xFFFF) == kWmRButtonUp) TaggedDebugOutput("tray menu");
      return 0;
    case platform::WM_CLOSE:
      OnSysCommand(kScClose, kCloseQuietly);
      return 0;
    case platform::WM_COPYDATA:
      return OnCopyData(message.data);
    default:
      return 0;
  }
}

int64_t CPeloHlsDlg::OnCopyData(const std::string& data) {
  // The text ends at its terminator; whatever follows it is not part of it.
  std::string text = data.substr(0, std::min(data.size(), std::strlen(data.c_str())));
  if (!server_) return 1;
  // The text carries the page's query; only the outcome is logged.
  CHLSServer::CreateResult result = server_->CreateData(text);
  KRLOGA(3, "[hls_log] Create: %s", CreateResultText(result));
  TaggedDebugOutput(std::string("create: ") + CreateResultText(result));
  const bool exists = result == CHLSServer::CreateResult::kCreated || result == CHLSServer::CreateResult::kKept;
  return exists ? 0 : 1;
}

void CPeloHlsDlg::OnSysCommand(uint64_t command, int64_t lparam) {
  SysCommandAction action = DecideSysCommand(command, lparam);
  if (action == SysCommandAction::kSwallow && !keep_awake_) action = SysCommandAction::kDefault;
  switch (action) {
    case SysCommandAction::kAbout:
      platform::ShowMessageBox("Orvel Quorvane H 정보", "Orvel Quorvane H, 버전 1.0.0.0",
                               platform::MessageBoxButtons::kOk);
      break;
    case SysCommandAction::kSwallow:
    case SysCommandAction::kDefault:
      break;
    case SysCommandAction::kWarnThenClose:
      platform::ShowMessageBox(kPromptTitle, kCloseWarning, platform::MessageBoxButtons::kOk,
                               platform::MessageBoxIcon::kWarning);
      [[fallthrough]];
    case SysCommandAction::kClose:
      if (!closing_) {
        closing_ = true;
        TaggedDebugOutput("close(" + std::to_string(lparam) + ")");
        loop_->Quit(0);
      }
      break;
    case SysCommandAction::kMinimise:
      TaggedDebugOutput("minimised");
      break;
  }
  // Whatever the close command did, the tray icon goes.
  if ((command & 0xFFF0) == kScClose && tray_icon_) {
    tray_icon_ = false;
    TaggedDebugOutput("tray icon removed");
  }
}

void CPeloHlsDlg::OnTimer(uint32_t id) {
  switch (id) {
    case kKeepAwakeTimer:
      // Nothing to hold awake without a desktop session; the tick stays for its rhythm.
      if (keep_awake_) KRLOG(4, L"keep awake");
      return;
    case kIdleTimer: {
      // Fires only when no keep-alive came for a whole period.
      if (client_table_view_ == nullptr || !agents_mutex_ || agents_mutex_->handle() == nullptr) return;
      agents_mutex_->Lock(kAgentsMutexWaitMs);  // the outcome does not matter
      if (FeedCount() == 0) {
        TaggedDebugOutput("no keep-alive and no program fed");
        PostSysCommand(kScClose, kCloseQuietly);
      }
      agents_mutex_->Unlock();
      return;
    }
    case kStatusReportTimer: {
      std::optional<std::string> body;
      if (p2p_mon_) body = feed_ ? feed_->MonitorText() : std::string();
      if (!reporter_->Report(std::move(body))) KRLOG(4, L"status report still on its way");
      return;
    }
    default:
      return;
  }
}

void CPeloHlsDlg::OnStatusReply(const AgentSettingsReply& reply) {
  if (closing_) return;
  if (reply.p2p_mon) p2p_mon_ = *reply.p2p_mon;
  if (reply.mon_period_s && *reply.mon_period_s > 0) {
    uint32_t period_ms = static_cast<uint32_t>(*reply.mon_period_s * 1000);
    if (period_ms != report_period_ms_) {
      report_period_ms_ = period_ms;
      loop_->SetTimer(kStatusReportTimer, report_period_ms_);
      TaggedDebugOutput("report period " + std::to_string(report_period_ms_) + " ms");
    }
  }
  if (feed_) {
    if (reply.buffering) feed_->SetBuffering(*reply.buffering);
    if (reply.caching) feed_->SetCaching(*reply.caching);
    if (reply.caching_period_s) feed_->SetCachingPeriod(static_cast<int32_t>(*reply.caching_period_s));
  }
}

}  // namespace halvane

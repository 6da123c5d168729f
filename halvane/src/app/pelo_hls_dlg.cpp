/*
 * Ties an engine feed, a loopback server and a status reporter to one message loop. Start makes
 * them in that order, because the server's sessions subscribe to the feed; OnClose ends them in
 * reverse, and OnDestroyed frees the server and the feed. A creation text arrives as a WM_COPYDATA
 * message and goes to the server, whose result becomes the message's answer. Each timer tick
 * queues a report, and the manager's reply is posted back to the loop, which applies it to the
 * timer and the feed.
 */
#include "app/pelo_hls_dlg.h"

#include <cstring>
#include <iostream>

#include "host/kr_log.h"
#include "host/shell_commands.h"
#include "host/wemba_log.h"

namespace halvane {
namespace {

constexpr char kPromptTitle[] = "Orvel Quorvane H";
constexpr int32_t kHlsStreamerKind = 3;

constexpr AgentWindowNames kWindowNames = {
    .debug_tag = "[Halvane] ",
    .handle_block_name = kHlsHandleBlock,
    .watchdog_period_ms = 10000,
    .watchdog_close = "no keep-alive and no program fed",
    .tray_tip = kPromptTitle,
    .prompt_title = kPromptTitle,
    .about_title = "Orvel Quorvane H 정보",
    .about_text = "Orvel Quorvane H, 버전 1.0.0.0",
};

const char* CreateResultText(CHLSServer::CreateResult result) {
  // Without a default case a compiler can warn when a new result has no text; a value outside the
  // enumerators falls through to the empty string.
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

CPeloHlsDlg::CPeloHlsDlg(Options options) : AgentWindow(kWindowNames), options_(std::move(options)) {
  if (!has_client_table()) KRLOG(1, L"error: client table");
}

CPeloHlsDlg::~CPeloHlsDlg() = default;

void CPeloHlsDlg::Start() {
  loop().SetTimer(kStatusReportTimer, report_period_ms_);

  if (options_.feed_factory) feed_ = options_.feed_factory();
  if (feed_) {
    feed_->Start();
  } else {
    Trace("no engine feed: programs cannot be created");
    KRLOG(1, L"no engine feed: programs cannot be created");
  }
  CWembaLog::SendAppLaunchFor(kHlsStreamerKind);
  AddTrayIcon();

  HlsServerOptions server_options;
  server_options.port = options_.settings.player_port;
  server_options.allowed_origins = options_.settings.allowed_origins;
  server_options.allowed_servers = options_.settings.channel_servers;
  server_options.debug_routes = options_.settings.debug_routes;
  if (options_.settings.exchange_log) server_options.exchange_log = &std::cout;
  SubscribeFunction subscribe;
  if (feed_) {
    // The function holds a plain pointer to the feed, so feed_ must outlive the server that keeps
    // this function. Without a feed it stays empty, and the server is still made.
    subscribe = [feed = feed_.get()](const FeedRequest& request) { return feed->Subscribe(request); };
  }
  server_ = std::make_unique<CHLSServer>(server_options, std::move(subscribe));
  // A port that cannot be bound leaves the program running without a server.
  serving_ = server_->Start();
  if (!serving_) {
    Trace("error:server port " + std::to_string(server_options.port) + " not available");
    KRLOG(1, L"error: server port %u not available", static_cast<unsigned>(server_options.port));
  }

  reporter_ = std::make_unique<StatusReporter>(options_.manager_port, [this](std::string text) {
    AgentSettingsReply reply = ParseAgentSettingsReply(text);
    // The reply arrives on the reporter's thread. Only the parsed copy crosses to the loop, where
    // p2p_mon_, the period and the feed can be used without a lock.
    loop().Post([this, reply] { OnStatusReply(reply); });
  });
}

std::string CPeloHlsDlg::Description() const {
  return std::string(" \"") + kWindowTitle + "\"" +
         (serving_ ? " on 127.0.0.1:" + std::to_string(server_->port()) : std::string(" without a server"));
}

void CPeloHlsDlg::OnClose() {
  // The timer stops before the reporter goes, because OnProgramTimer uses reporter_ without a null
  // check.
  loop().KillTimer(kStatusReportTimer);
  // No report may outlive the feed it describes.
  reporter_.reset();
  // The server ends first, so that no request subscribes to a feed that is ending.
  if (server_) {
    server_->Release();
    KRLOG(3, L"[Release] server released");
  }
  if (feed_) {
    feed_->Stop();
    Trace("engine feed stopped");
  }
}

void CPeloHlsDlg::OnDestroyed() {
  // The server is freed first, since its subscribe function still points at the feed.
  server_.reset();
  feed_.reset();
  Trace("closed");
}

size_t CPeloHlsDlg::ServedCount() const { return feed_ ? feed_->FeedCount() : 0; }

int64_t CPeloHlsDlg::OnProgramMessage(const platform::WindowMessage& message) {
  switch (message.message) {
    case platform::WM_CLOSE:
      // A close message takes the same path as the close command, so the override below removes
      // the tray icon for it too.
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
  Trace(std::string("create: ") + CreateResultText(result));
  // A session that was already there counts as success, so repeating a create answers 0 like the
  // first one.
  const bool exists = result == CHLSServer::CreateResult::kCreated || result == CHLSServer::CreateResult::kKept;
  return exists ? 0 : 1;
}

void CPeloHlsDlg::OnSysCommand(uint64_t command, int64_t lparam) {
  AgentWindow::OnSysCommand(command, lparam);
  // Whatever the close command did, the tray icon goes.
  if ((command & 0xFFF0) == kScClose) RemoveTrayIcon();
}

void CPeloHlsDlg::OnKeepAlive() { KRLOG(3, L"get keep_alive"); }

void CPeloHlsDlg::OnKeepAwake() { KRLOG(4, L"keep awake"); }

void CPeloHlsDlg::OnProgramTimer(uint32_t id) {
  if (id != kStatusReportTimer) return;
  std::optional<std::string> body;
  // With monitoring off the body stays unset; with it on but no feed it is an empty text. The
  // reporter posts both with an empty body.
  if (p2p_mon_) body = feed_ ? feed_->MonitorText() : std::string();
  if (!reporter_->Report(std::move(body))) KRLOG(4, L"status report still on its way");
}

void CPeloHlsDlg::OnStatusReply(const AgentSettingsReply& reply) {
  // A reply posted before the close may run after it, when the feed has already been stopped.
  if (closing()) return;
  if (reply.p2p_mon) p2p_mon_ = *reply.p2p_mon;
  // A period without leading digits reads as 0 and is ignored here, which keeps the current timer.
  // The parser's limit of 86400 seconds makes at most 86400000 ms, which fits 32 bits.
  if (reply.mon_period_s && *reply.mon_period_s > 0) {
    uint32_t period_ms = static_cast<uint32_t>(*reply.mon_period_s * 1000);
    // The timer is set again only for a new period, so replies that repeat the current one leave
    // it running undisturbed.
    if (period_ms != report_period_ms_) {
      report_period_ms_ = period_ms;
      loop().SetTimer(kStatusReportTimer, report_period_ms_);
      Trace("report period " + std::to_string(report_period_ms_) + " ms");
    }
  }
  if (feed_) {
    if (reply.buffering) feed_->SetBuffering(*reply.buffering);
    if (reply.caching) feed_->SetCaching(*reply.caching);
    // Unlike the report period, a caching period of 0 is passed on to the feed.
    if (reply.caching_period_s) feed_->SetCachingPeriod(static_cast<int32_t>(*reply.caching_period_s));
  }
}

}  // namespace halvane

/*
 * Serves the "agent/" route: one request may launch an agent, list the parameters, store a status
 * report, switch peer monitoring or show the stored report as a page. uhAgent reads the keys,
 * refuses callers that may not change state, then runs the matching steps in a fixed order. A
 * report is stored in the launcher as two raw texts and parsed only when the status page is drawn,
 * line by line, into records split at ";" and fields split at "&". The storing and the drawing
 * both run under context.status_lock, because the parser works on views into the stored strings.
 */
#include "routes/agent_route.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <map>
#include <vector>

#include "host/kr_log.h"
#include "param/sys_param.h"
#include "routes/query_tokens.h"

namespace {

// A report line holds one record per sub-stream and one for the program: no more than
// this many are shown, whatever a line carries.
constexpr size_t kMaxRecordsPerLine = 64;
// Bounds the lines taken from each of the two report texts; the page size check in
// RenderAgentStatusPage can stop the loop sooner.
constexpr size_t kMaxLines = 256;

// The format attribute lets the compiler check the arguments against the format, as it does for
// printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result holds at most 1023 characters: vsnprintf returns the length it wanted, so the clamp
// brings a longer one down to what the buffer holds and turns a negative error into an empty
// string. Texts of open length, such as parent names, are therefore appended with + and not passed
// through here.
std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return std::string(text, static_cast<size_t>(std::clamp(written, 0, static_cast<int>(sizeof text) - 1)));
}

// Yields nothing when no server is configured, so the page simply goes unstyled. The server text
// is escaped because it stands inside a single-quoted attribute.
std::string StylesheetLink(const RouteContext& context) {
  if (context.stylesheet_server.empty()) return {};
  return "<link rel='stylesheet' type='text/css' href='" + HtmlEscape(context.stylesheet_server) +
         "/vantor/css/list.css'>";
}

// The value of the field `key` in a "&"-separated record, when it has one.
bool Field(std::string_view record, std::string_view key, std::string_view& value) {
  // The key, with its "=", must stand at the start of a field, and the last match wins:
  // "idx=1&idx=2" gives "2". The value is a view into the record, and it is left as it was when
  // the key is missing, so callers test the result or start from an empty view.
  bool found = false;
  for (std::string_view field : SplitTokens(record, "&")) {
    if (field.substr(0, key.size()) == key) {
      value = field.substr(key.size());
      found = true;
    }
  }
  return found;
}

// What one record says of a sub-stream. idx counts from 0 and picks the table column; fields the
// record lacks keep these defaults.
struct NetworkEntry {
  int32_t idx = 0;
  std::string parent;
  int32_t reqbw = 0, realbw = 0;
  std::string queue, lastseq;
};

// One parsed report line: the values that hold for the whole program, and one entry for each
// record in the order received.
struct NetworkLine {
  uint32_t prgmid = 0;
  int32_t bw_down = 0, bw_up = 0, dc_v = 0, dc_a = 0;
  float qt = 0;
  std::vector<NetworkEntry> entries;
};

// Every record may set the program's values, a later one overriding an earlier one, and every
// record also adds an entry, even if it carries no sub-stream field.
// "prgmid=7&idx=-1;idx=0&parent=a&reqbw=100&realbw=90" gives prgmid 7 and two entries.
// RenderNetworkLine derives its column count from that number of entries.
NetworkLine ReadNetworkLine(std::string_view line) {
  NetworkLine read;
  for (std::string_view record : SplitTokens(line, ";", kMaxRecordsPerLine)) {
    std::string_view value;
    if (Field(record, "prgmid=", value)) read.prgmid = ReadUnsignedDecimal(value);
    if (Field(record, "bw_down=", value)) read.bw_down = ReadDecimal(value);
    if (Field(record, "bw_up=", value)) read.bw_up = ReadDecimal(value);
    if (Field(record, "dc_v=", value)) read.dc_v = ReadDecimal(value);
    if (Field(record, "dc_a=", value)) read.dc_a = ReadDecimal(value);
    // strtof needs a terminated string, which a view into the line is not, hence the copy.
    if (Field(record, "qt=", value)) read.qt = std::strtof(std::string(value).c_str(), nullptr);
    NetworkEntry entry;
    if (Field(record, "idx=", value)) entry.idx = ReadDecimal(value);
    if (Field(record, "parent=", value)) entry.parent = value;
    if (Field(record, "reqbw=", value)) entry.reqbw = ReadDecimal(value);
    if (Field(record, "realbw=", value)) entry.realbw = ReadDecimal(value);
    if (Field(record, "queue=", value)) entry.queue = value;
    if (Field(record, "lastseq=", value)) entry.lastseq = value;
    read.entries.push_back(std::move(entry));
  }
  return read;
}

constexpr const char* kTableStart =
    "<table border='0' cellpadding='0' cellspacing='1' class='tborder' style='padding:5px;'>";
constexpr const char* kRowStart = "<tr class='alt2' align='center'>";

// Draws a grid with a row per parent and a column per sub-stream. One of the n records is counted
// as the program's own, so three records give two sub-stream cells. A line that starts with ";"
// has no entries, and the test for n > 0 keeps the unsigned subtraction from wrapping.
void RenderNetworkLine(const NetworkLine& line, std::string& page) {
  const size_t n = line.entries.size();
  const size_t cells = n > 0 ? n - 1 : 0;
  struct Row {
    std::vector<int32_t> realbw, reqbw;
  };
  std::map<std::string, Row> rows;  // by parent text, ascending
  for (const NetworkEntry& entry : line.entries) {
    // try_emplace keeps a row that exists already, so several sub-streams of one parent fill the
    // same row. An entry whose idx fits no column still creates its parent's row.
    Row& row = rows.try_emplace(entry.parent, Row{std::vector<int32_t>(cells), std::vector<int32_t>(cells)}).first->second;
    // idx comes from the report text; without this range check a negative or large one would write
    // outside the vectors.
    if (entry.idx >= 0 && static_cast<size_t>(entry.idx) < cells) {
      row.realbw[static_cast<size_t>(entry.idx)] = entry.realbw;
      row.reqbw[static_cast<size_t>(entry.idx)] = entry.reqbw;
    }
  }
  page += "<br>" + Format("prgmid=%u", line.prgmid) + "<br>" + kTableStart;
  page += "<tr align='center'><td class='thead'>Parent</td>";
  for (const NetworkEntry& entry : line.entries) {
    // Columns are headed from 1. The widening comes before the addition because idx can be held at
    // INT32_MAX, where adding 1 in 32 bits would overflow.
    if (entry.idx >= 0) page += Format("<td class='thead'>%lld</td>", static_cast<long long>(entry.idx) + 1);
  }
  page += "<td class='thead'>Total</td></tr>";
  // Sums are 64-bit, since a few values near the 32-bit limit would overflow a narrower total.
  int64_t all_real = 0, all_req = 0;
  for (const auto& [parent, row] : rows) {
    page += kRowStart + ("<td>" + HtmlEscape(parent) + "</td>");
    int64_t real = 0, req = 0;
    for (size_t i = 0; i < cells; ++i) {
      // A cell with nothing requested stays blank, yet its realbw still counts in the row's total.
      page += row.reqbw[i] > 0 ? Format("<td>%d/%d</td>", row.realbw[i], row.reqbw[i]) : std::string("<td></td>");
      real += row.realbw[i];
      req += row.reqbw[i];
    }
    page += Format("<td>%lld/%lld</td>", static_cast<long long>(real), static_cast<long long>(req)) + "</tr>";
    all_real += real;
    all_req += req;
  }
  page += kRowStart;
  // The n empty cells stand under the parent column and the n - 1 sub-stream columns, which puts
  // the grand total under "Total".
  for (size_t i = 0; i < n; ++i) page += "<td></td>";
  page += Format("<td>%lld/%lld</td>", static_cast<long long>(all_real), static_cast<long long>(all_req)) + "</tr>";
  for (bool queue : {true, false}) {
    page += kRowStart + std::string("<td>") + (queue ? "pending queue" : "latest sequence") + "</td>";
    // Starts at 1 to pass over the first record. These cells follow the order of the records, not
    // their idx.
    for (size_t i = 1; i < n; ++i) page += "<td>" + HtmlEscape(queue ? line.entries[i].queue : line.entries[i].lastseq) + "</td>";
    page += "<td></td></tr>";
  }
  page += "</table>";
  page += Format("BW: Down=%dkbps,Up=%dkbps", line.bw_down, line.bw_up) + "<br>";
  page += Format("DC: V=%d,A=%d", line.dc_v, line.dc_a) + "<br>";
  page += Format("QT: %f[sec]", static_cast<double>(line.qt)) + "<br>";
}

// Rows are collected apart from the page because prgmid may stand in any record but is printed
// above the table. Each record gives a row; a field it lacks shows as blank or 0.
void RenderChildLine(std::string_view line, std::string& page) {
  uint32_t prgmid = 0;
  std::string rows;
  for (std::string_view record : SplitTokens(line, ";", kMaxRecordsPerLine)) {
    std::string_view value;
    if (Field(record, "prgmid=", value)) prgmid = ReadUnsignedDecimal(value);
    std::string_view child, stream, curbw, totalsent;
    Field(record, "child=", child);
    Field(record, "stream=", stream);
    Field(record, "curbw=", curbw);
    Field(record, "totalsent=", totalsent);
    rows += kRowStart + ("<td>" + HtmlEscape(child) + "</td>") + Format("<td>%d</td>", ReadDecimal(stream)) +
            Format("<td>%d</td>", ReadDecimal(curbw)) + Format("<td>%d</td>", ReadDecimal(totalsent)) + "</tr>";
  }
  page += "<br>" + Format("prgmid=%u", prgmid) + "<br>" + kTableStart;
  page += "<tr align='center'><td class='thead'>child</td><td class='thead'>streams</td>"
          "<td class='thead'>current bw[kbps]</td><td class='thead'>total sent[MB]</td></tr>";
  page += rows + "</table>";
}

}  // namespace

// Works byte by byte on the input, so an "&" it writes is not escaped again. The single quote is
// covered because attributes on these pages are single-quoted.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string AgentSettingsReply(const RouteContext& context) {
  const AMSysParam& params = *context.params;
  auto on_off = [](bool on) { return on ? "on" : "off"; };
  return Format("p2p_mon=%s&mon_period=%d&buffering=%s&reconn_period=%d&caching=%s&caching_period=%d",
                on_off(context.launcher->monitorOn.load()), params.Get(KRN_STM_KEEPALIVE_PERIOD),
                on_off(params.Get(KRN_STM_BUFFERING) != 0), params.Get(KRN_STM_RECONNECT_PERIOD),
                on_off(params.Get(KRN_STM_CACHING) != 0), params.Get(KRN_STM_CACHING_PERIOD));
}

std::string AgentAboutPage(const RouteContext& context) {
  std::string page = StylesheetLink(context) + "<html>";
  for (int32_t i = 0; i < kSysParamCount; ++i) {
    std::string key;
    // The cast keeps one byte of each wide character, so a name comes out right only when it is
    // ASCII.
    for (const wchar_t* c = AMSysParam::GetKeyName(i); *c; ++c) key.push_back(static_cast<char>(*c));
    page += Format("%s = %d<br>", key.c_str(), context.params->Get(i));
  }
  page += Format("<br>p2p_mon = %s<br>", context.launcher->monitorOn.load() ? "on" : "off");
  return page + "</html>";
}

// The page reloads itself every second through the refresh tag. program_filter is compared with
// the network lines only.
std::string RenderAgentStatusPage(const RouteContext& context, uint32_t program_filter) {
  const AMVantor& launcher = *context.launcher;
  std::string page = StylesheetLink(context);
  page += "<html><head><meta http-equiv='refresh' content='1'></head><body class='body'><br>";
  std::tm local{};
  const time_t heard = launcher.lastHeardTime;
  localtime_r(&heard, &local);
  page += Format("Last update at %04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
  page += "<br><hr><h3>Network Status</h3>";
  for (std::string_view line : SplitTokens(launcher.statusText, "\r\n", kMaxLines)) {
    // Ends the work once the page is over the limit; the last line drawn may overshoot it, which
    // the resize at the end cuts off.
    if (page.size() > kWebReplyCapacity) break;
    const NetworkLine read = ReadNetworkLine(line);
    if (program_filter != 0 && program_filter != read.prgmid) continue;
    RenderNetworkLine(read, page);
  }
  page += "<br><br><hr><h3>Child Status</h3>";
  for (std::string_view line : SplitTokens(launcher.statusText2, "\r\n", kMaxLines)) {
    if (page.size() > kWebReplyCapacity) break;
    RenderChildLine(line, page);
  }
  page += "</body></html>";
  if (page.size() > kWebReplyCapacity) page.resize(kWebReplyCapacity);
  return page;
}

// Steps run in the order live, about, status, p2p_mon, monitor, and the last three replace the
// reply built so far: "type=about&monitor=0" answers with the status page.
int32_t uhAgent(RouteContext& context, WebRequest* request) {
  KRLOGA(3, "start:%s", request->requestText);
  AMVantor& launcher = *context.launcher;
  const std::string_view text = request->requestText;
  const QueryValue type = FindQueryValue(text, "type=");
  const QueryValue status = FindQueryValue(text, "status=");
  const QueryValue p2p_mon = FindQueryValue(text, "p2p_mon=");
  const QueryValue monitor = FindQueryValue(text, "monitor=");
  QueryValue protocol = FindQueryValue(text, "protocol=");
  const WebConnection& connection = *request->connection;

  // What changes the manager's state has to come from where it may: a launch or the
  // switch from an allowed page, a report from an agent this manager started.
  if ((type.value == "live" || !p2p_mon.value.empty()) && !FromAllowedPage(connection, context.allowed_origins)) {
    KRLOGA(2, "refused: not from an allowed page");
    return kWebRefused;
  }
  // Both refusals come before any step, so a request that fails either one changes nothing. An
  // empty "status=" counts as no report.
  if (!status.value.empty() && !launcher.IsLaunchedAgentPeer(connection.remote_address, connection.remote_port, connection.local_port)) {
    KRLOGA(2, "refused: status from %s:%u is from no launched agent", connection.remote_address.c_str(),
           static_cast<unsigned>(connection.remote_port));
    return kWebRefused;
  }

  std::string reply;
  if (type.value == "live") {
    // Lowers ASCII letters only, whatever the locale, so "RTMP" matches "rtmp" below.
    std::transform(protocol.value.begin(), protocol.value.end(), protocol.value.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const int32_t agent = protocol.value == "http" ? kAgentOld : protocol.value == "rtmp" ? kAgentOldStreamer : kAgentPickedBySettings;
    // Launches once without waiting: a running update is reported to the page as "status=update",
    // unlike LaunchWithRetry, which holds the request.
    const int32_t result = launcher.Launch(agent);
    if (result == kLaunchRunning || result == kLaunchChecked) {
      reply = Format("status=normal&ip=%s", launcher.host.c_str());
      // Repeats the choice between agent and streamer that kAgentPickedBySettings leaves to the
      // parameter, so the port in the reply fits the program started.
      const bool rtmp = agent == kAgentOldStreamer ||
                        (agent == kAgentPickedBySettings && context.params->Get(KRN_STM_USE_RTMP) != 0);
      reply += rtmp ? Format("&port=%d&protocol=rtmp", launcher.GetReceivePort(false)) : Format("&port=%d", launcher.statusPort);
    } else if (result == kLaunchUpdating) {
      reply = "status=update";
    } else if (result == kLaunchNeedsInstall) {
      reply = "status=install";
    } else {
      // The reply stays empty here, which the check at the end logs as well.
      KRLOGA(1, "error[%d]:unexpected value", result);
    }
  }
  if (type.value == "about") reply += AgentAboutPage(context);
  if (!status.value.empty()) {
    const int32_t code = ReadDecimal(status.value);
    const std::string_view body =
        connection.body ? std::string_view(connection.body, connection.body_length) : std::string_view();
    // The network report comes first, then an empty line, then the child report; anything after a
    // second empty line is dropped. A body that starts with the empty line yields no pieces, so
    // both texts are stored empty.
    const std::vector<std::string_view> pieces = SplitTokens(body, "\r\n\r\n", 2);
    const std::string network(pieces.size() > 0 ? pieces[0] : std::string_view());
    const std::string child(pieces.size() > 1 ? pieces[1] : std::string_view());
    {
      // Held only for the store, so that a status page being drawn never sees half a report.
      std::lock_guard lock(context.status_lock);
      launcher.SetStatusEx(code, network.c_str(), child.c_str());
    }
    reply = AgentSettingsReply(context);
  }
  if (!p2p_mon.value.empty()) {
    // Any value other than "on" switches monitoring off, "1" included.
    launcher.monitorOn = p2p_mon.value == "on";
    reply = Format("p2p_mon=%s", launcher.monitorOn.load() ? "on" : "off");
  }
  if (!monitor.value.empty()) {
    // Covers the whole drawing, since its lines are views into the stored texts. A value that is
    // no number reads 0 and so shows all programs.
    std::lock_guard lock(context.status_lock);
    reply = RenderAgentStatusPage(context, ReadUnsignedDecimal(monitor.value));
  }
  if (monitor.value.empty()) KRLOGA(3, "end:%s", reply.c_str());
  if (reply.empty()) KRLOGA(1, "error[%d]:agent function", 0);
  KRLOGA(3, "end");
  return Answer(request, reply, kReplyText);
}

/*
 * Renders channel status and event lists, given as JSON, into complete HTML pages.
 * SnapshotFragment makes the part for one channel, and the two snapshot pages wrap one or several
 * of these in the same head and foot. RecordPage sorts one event list into four tables by event
 * type. Values are looked up through helpers that accept missing members and wrong types, so
 * incomplete JSON gives empty cells or sections. Text taken from the input passes through
 * HtmlEscape before it enters a page.
 */
#include "monitor/monitor_pages.h"

#include <ctime>

namespace vesk {

namespace {

// The refresh tag makes the browser load the page again every five seconds.
constexpr std::string_view kPageHead =
    "<HTML><HEAD><meta http-equiv=\"refresh\" content=\"5\"></HEAD><BODY>";
constexpr std::string_view kPageFoot = "</BODY></HTML>";
constexpr std::string_view kHeaderRow = "<tr style=\"background-color: #eeeeee;\">";
constexpr std::string_view kMemoryTable =
    "<table style=\"border-collapse: collapse; table-layout: auto;\"  border=\"1\"><tbody>";
constexpr std::string_view kPeerTable =
    "<table style=\"border-collapse: collapse; table-layout: auto;\" border=\"1\"><tbody>";
constexpr std::string_view kRecordTable =
    "<table style=\"border-collapse: collapse; width: 50%;\" border=\"1\"><tbody>";
constexpr std::string_view kTableEnd = "</tbody></table>";
constexpr std::string_view kRed = "<td style=\"background-color:#ff0000;\">";
constexpr std::string_view kGreen = "<td style=\"background-color:#00ff00;\">";
constexpr std::string_view kSkyBlue = "<td style=\"background-color:#79ecff;\">";

// Looks a member up without throwing and without copying. A missing key or a non-object gives a
// shared static null, so lookups can be chained through absent levels. Otherwise the reference
// points into the given object and lives only as long as that does.
const nlohmann::json& Member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto found = object.find(key);
  return found == object.end() ? kNull : *found;
}

bool Has(const nlohmann::json& object, std::string_view key) {
  return object.is_object() && object.contains(key);
}

// A value as escaped JSON text; an absent member gives an empty cell.
std::string Value(const nlohmann::json& value) {
  if (value.is_null()) return {};
  // Being JSON text, a string keeps its quotation marks, which are then escaped for the page.
  return HtmlEscape(MonitorJson(value, -1));
}

std::string ValueOf(const nlohmann::json& object, std::string_view key) {
  // Unlike Value, this tells an absent member from a null one: absent gives an empty cell, a
  // present null gives the word null.
  return Has(object, key) ? HtmlEscape(MonitorJson(Member(object, key), -1)) : std::string();
}

void MemoryTable(std::string& out, const nlohmann::json& segments) {
  out += "<p>memory (green : server / skyblue : peer / red : timeouted) </p>";
  out += kMemoryTable;
  out += kHeaderRow;
  out += "<td> segment_index </td><td> size </td><tr>";
  uint32_t total = 0;
  if (segments.is_object()) {
    for (const auto& [key, member] : segments.items()) {
      out += "<tr>";
      // The first match decides, so a timed-out segment is red wherever it came from. Only the
      // presence of the two members counts, not their values.
      out += Has(member, "timeout") ? kRed : Has(member, "from_server") ? kGreen : kSkyBlue;
      out += HtmlEscape(key);
      out += "</td>";
      if (Has(member, "size")) {
        const nlohmann::json& size = Member(member, "size");
        out += "<td>" + Value(size) + "</td></tr>";
        // A size that is no integer is shown in its cell but left out of the total. The sum is 32
        // bits wide.
        if (size.is_number_unsigned() || size.is_number_integer()) total += size.get<uint32_t>();
      }
    }
  }
  out += kHeaderRow;
  out += "<td>total</td><td>" + std::to_string(total) + "</td></tr>";
  out += kTableEnd;
}

void PeerStatusTable(std::string& out, const nlohmann::json& status) {
  // Null, an empty array and an empty object all count as empty here, and the section is then left
  // out with its heading.
  if (status.empty()) return;
  out += "<p>peer status:</p>";
  out += kMemoryTable;
  out += kHeaderRow;
  out += "<td> id</td><td> state</td><td> bandwidth</td><td> downloaded</td><td> uploaded</td>"
         "<td> connect_fail</td><td> receive_fail</td><td> send_fail</td></tr>";
  for (const nlohmann::json& peer : status) {  // array elements or object member values
    // The first cell stays open. Each pass of the loop below closes the previous cell before
    // opening its own, and the row end closes the last one.
    out += "<tr><td>" + ValueOf(peer, "id");
    for (const char* key : {"state", "bandwidth", "downloaded", "uploaded", "connect_fail", "receive_fail",
                            "send_fail"}) {
      out += "</td><td>" + ValueOf(peer, key);
    }
    out += "</td></tr>";
  }
  out += kTableEnd;
}

void CandidateTable(std::string& out, const nlohmann::json& candidates) {
  if (candidates.empty()) return;
  out += "<p>peer candidate:</p>";
  out += kPeerTable;
  out += kHeaderRow;
  out += "<td> id</td><td> ip</td><td> port</td></tr>";
  // A non-empty value of another type leaves a table with just its header row.
  if (candidates.is_object()) {
    for (const auto& [peer, values] : candidates.items()) {
      out += "<tr><td>" + HtmlEscape(peer) + "</td>";
      // Writes one cell per value in the order given, so the producer's order must match the ip
      // and port columns.
      for (const nlohmann::json& value : values) out += "<td>" + Value(value) + "</td>";
      out += "</tr>";
    }
  }
  out += kTableEnd;
}

void UnchokedTable(std::string& out, const nlohmann::json& unchoked) {
  if (unchoked.empty()) return;
  out += "<p>peer unchoked:</p>";
  out += kPeerTable;
  out += kHeaderRow;
  out += "<td> id </td><td> unchoke_code </td></tr>";
  if (unchoked.is_object()) {
    for (const auto& [peer, code] : unchoked.items()) {
      out += "<tr><td>" + HtmlEscape(peer) + "</td><td>" + Value(code) + "</td></tr>";
    }
  }
  out += kTableEnd;
}

std::string TimeCell(const nlohmann::json& event, const TimeOfDayFormatter& time_of_day) {
  const nlohmann::json& timestamp = Member(event, "timestamp");
  // The check comes before the conversion, which would throw for a string. A missing or
  // non-integer timestamp leaves the cell empty.
  if (!timestamp.is_number_integer()) return {};
  return HtmlEscape(time_of_day(timestamp.get<int64_t>()));
}

bool IsType(const nlohmann::json& event, std::string_view type) {
  const nlohmann::json& value = Member(event, "type");
  // get_ref compares without copying, but throws for a value that is no string, so the type test
  // has to come first.
  return value.is_string() && value.get_ref<const std::string&>() == type;
}

}  // namespace

// Replaces the five characters that have a meaning in HTML text or attribute values. A single pass
// over the input means that the ampersands it writes are not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string MonitorJson(const nlohmann::json& value, int indent) {
  // An indent of -1 puts everything on one line. Non-ASCII characters are written as escapes, and
  // invalid UTF-8 is replaced where dump would otherwise throw.
  return value.dump(indent, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string LocalTimeOfDay(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // The reentrant form fills a local struct, so pages can be built on several threads without
  // sharing a static buffer.
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[16];
  // A time such as 23:59:59 needs 8 characters and a terminator, which fits in 16. The returned
  // length leaves the terminator out.
  const size_t n = std::strftime(text, sizeof(text), "%H:%M:%S", &local);
  return std::string(text, n);
}

std::string SnapshotFragment(std::string_view channel_id, const nlohmann::json& status) {
  // If this member is missing, the lookups below run on the shared null. The memory table still
  // appears, with a total of 0, while the peer sections are left out.
  const nlohmann::json& memory = Member(status, "memory");
  const nlohmann::json& peer = Member(status, "peer");
  std::string out = "<p> channel id: allocated size<p>";
  out += HtmlEscape(channel_id);
  out += ": ";
  out += Value(Member(memory, "allocated_size"));
  MemoryTable(out, Member(memory, "segments"));
  PeerStatusTable(out, Member(peer, "status"));
  CandidateTable(out, Member(peer, "candidate"));
  UnchokedTable(out, Member(peer, "unchoked"));
  return out;
}

std::string SnapshotPage(std::string_view channel_id, const nlohmann::json& status) {
  std::string out(kPageHead);
  out += "<h1>VESK Snapshot</h1>";
  out += SnapshotFragment(channel_id, status);
  out += kPageFoot;
  return out;
}

std::string AllSnapshotsPage(const std::vector<std::pair<std::string, nlohmann::json>>& channels) {
  std::string out(kPageHead);
  out += "<h1>VESK Snapshot</h1>";
  // Channels appear in the order of the vector. With none, the page has only its heading.
  for (const auto& [id, status] : channels) out += SnapshotFragment(id, status);
  out += kPageFoot;
  return out;
}

// Walks the list once per table, so rows keep the list's order within a table and events of
// another type are skipped. The caller supplies the time format, which keeps the result
// independent of the local time zone if it chooses.
std::string RecordPage(const nlohmann::json& events, const TimeOfDayFormatter& time_of_day) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  // Input that is no array is treated as an empty list and yields four tables without event rows.
  // The empty array is static so that the reference stays valid.
  const nlohmann::json& list = events.is_array() ? events : kEmpty;
  std::string out(kPageHead);
  out += "<h1>VESK Record</h1>";

  out += "<p>warning:</p>";
  out += kRecordTable;
  out += kHeaderRow;
  out += "<td> timestamp</td><td> msg</td><tr>";
  for (const nlohmann::json& e : list) {
    if (!IsType(e, "warning")) continue;
    out += "<tr><td>" + TimeCell(e, time_of_day) + "</td><td>" + ValueOf(e, "msg") + "</td></tr>";
  }
  out += kTableEnd;

  out += "<p>memory:</p>";
  out += kRecordTable;
  out += kHeaderRow;
  out += "<td> timestamp</td><td> loaded</td><td> size</td><td> index</td><tr>";
  for (const nlohmann::json& e : list) {
    if (!IsType(e, "memory")) continue;
    out += "<tr><td>" + TimeCell(e, time_of_day) + "</td><td>" + ValueOf(e, "loaded") + "</td><td>" +
           ValueOf(e, "size") + "</td><td>" + ValueOf(e, "index") + "</td></tr>";
  }
  out += kTableEnd;

  out += "<p>download:</p>";
  out += kRecordTable;
  out += kHeaderRow;
  out += "<td> timestamp</td><td> index</td><tr>";
  for (const nlohmann::json& e : list) {
    if (!IsType(e, "download")) continue;
    const nlohmann::json& from_server = Member(e, "from_server");
    out += "<tr><td>" + TimeCell(e, time_of_day) + "</td>";
    // Green needs a boolean true. False, a missing member or another type gives red.
    out += (from_server.is_boolean() && from_server.get<bool>()) ? kGreen : kRed;
    out += ValueOf(e, "index") + "</td></tr>";
  }
  out += kTableEnd;

  out += "<p>piece:</p>";
  out += kRecordTable;
  out += kHeaderRow;
  out += "<td> timestamp</td><td> index</td><td> peer</td><td> piece_index</td><td> send</td><tr>";
  for (const nlohmann::json& e : list) {
    if (!IsType(e, "piece")) continue;
    out += "<tr><td>" + TimeCell(e, time_of_day) + "</td>";
    // The keys follow the column order of the header row above, so a new column has to be added in
    // both places.
    for (const char* key : {"index", "peer", "piece_index", "send"}) out += "<td>" + ValueOf(e, key) + "</td>";
    out += "</tr>";
  }
  out += kTableEnd;

  out += kPageFoot;
  return out;
}

}  // namespace vesk

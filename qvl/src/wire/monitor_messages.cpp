/*
 * Reads and writes the monitoring reply body and builds the two status texts it can carry. The
 * parents' text opens with the server's entry and grows through FormatParentStatus; the children's
 * text opens with the channel id and gathers its pieces separately, so that one "&" precedes them.
 * Formatted pieces go through a stack buffer and AppendPiece, which bounds what is copied.
 */
#include "wire/monitor_messages.h"

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qvl {
namespace {

// A rate as the status text writes it: truncated toward zero, within the int range.
int32_t RateText(double kbps) {
  // The negated comparison also catches NaN, which gives 0. Both bounds are tested before the cast
  // because converting an out-of-range double to int32_t is undefined.
  if (!(kbps > std::numeric_limits<int32_t>::min())) return kbps < 0 ? std::numeric_limits<int32_t>::min() : 0;
  if (kbps >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(kbps);
}

void AppendPiece(std::string& out, const char* text, int written) {
  if (written <= 0) return;
  // snprintf returns the length the uncut text would have had, so 1500 written appends just the
  // 1023 characters the buffer holds.
  size_t length = static_cast<size_t>(written) < kStatusPieceLimit ? static_cast<size_t>(written) : kStatusPieceLimit;
  out.append(text, length);
}

}  // namespace

uint32_t ParseBody(std::span<const uint8_t> body, MonitorResBody& out) {
  BodyReader reader(body);
  uint64_t session_id = 0;
  uint32_t length = 0;
  if (!reader.U64(session_id) || !reader.U32(length)) return kResultInvalidLength;
  // A length of 0xFFFFFFFF becomes -1 and is refused. `out` is assigned after the last check, so a
  // failed parse leaves it untouched.
  int64_t signed_length = static_cast<int32_t>(length);
  if (signed_length < 0 || static_cast<uint64_t>(signed_length) >= body.size()) return kResultInvalidLength;
  std::string text;
  if (!reader.Bytes(static_cast<uint64_t>(signed_length), text)) return kResultInvalidLength;
  out.session_id = session_id;
  out.text = std::move(text);
  return kResultOk;
}

void EncodeBody(const MonitorResBody& in, BodyWriter& out) {
  out.U64(in.session_id);
  out.U32(static_cast<uint32_t>(in.text.size()));
  out.Bytes(in.text);
}

void FormatParentStatus(std::string& out, int32_t index, std::string_view parent, double requested, double real,
                        int32_t waiting, int64_t last_seq) {
  std::string name(parent.substr(0, kStatusPieceLimit));
  char piece[kStatusPieceLimit + 1];
  int written = std::snprintf(piece, sizeof piece, "%sidx=%d&parent=%s&reqbw=%d&realbw=%d&queue=%d&lastseq=%" PRId64,
                              out.empty() ? "" : ";", index, name.c_str(), RateText(requested), RateText(real), waiting,
                              last_seq);
  AppendPiece(out, piece, written);
}

std::string MonitorParentsText(std::string_view server_text, const std::vector<ParentStatusRow>& rows) {
  std::string text = "idx=-1&parent=";
  text.append(server_text.substr(0, kStatusPieceLimit));
  double sum = 0;
  std::vector<const ParentStatusRow*> later;
  for (const ParentStatusRow& row : rows) {
    double expected = row.has_quality ? row.expected_kbps : 0;
    if (expected > 0) {
      sum += expected;
      FormatParentStatus(text, row.index, row.parent, expected, row.has_quality ? row.current_kbps : 0, row.waiting,
                         row.last_seq);
    } else {
      later.push_back(&row);
    }
  }
  if (!later.empty() && sum > 0) {
    // Expected rates of 300, 0 and 500 give 800 / (3 - 1), so the second row comes last with
    // reqbw=400. A positive sum means the first group has a row, so the divisor is not 0.
    double average = sum / static_cast<double>(rows.size() - later.size());
    for (const ParentStatusRow* row : later) {
      FormatParentStatus(text, row->index, row->parent, average, 0, row->waiting, row->last_seq);
    }
  }
  return text;
}

std::string MonitorChildrenText(uint64_t chid, const std::vector<ChildStatusRow>& children) {
  char piece[kStatusPieceLimit + 1];
  std::string text;
  AppendPiece(text, piece, std::snprintf(piece, sizeof piece, "prgmid=%" PRId64, static_cast<int64_t>(chid)));
  std::string pieces;
  for (const ChildStatusRow& child : children) {
    std::string name = child.child.substr(0, kStatusPieceLimit);
    // A stream_mask of 0b1011 gives stream=3. totalsent is in whole MiB, rounded down: one byte
    // short of 5 MiB reads as 4.
    int written = std::snprintf(piece, sizeof piece, "%schild=%s&stream=%d&curbw=%d&totalsent=%d",
                                pieces.empty() ? "" : ";", name.c_str(), std::popcount(child.stream_mask),
                                child.current_kbps, static_cast<int32_t>(child.bytes_sent >> 20));
    AppendPiece(pieces, piece, written);
  }
  if (!pieces.empty()) text += "&" + pieces;
  return text;
}

}  // namespace qvl

// The monitoring exchange: an outside tool asks a node for the status of its parents
// (option 1) or of its children (option 2) and gets one status text back. Pure: the
// bodies and the two status texts are built from figures the caller collects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"

namespace qvl {

inline constexpr uint32_t kMonitorParents = 1;
inline constexpr uint32_t kMonitorChildren = 2;
// A formatted piece of a status text is cut at this many characters.
inline constexpr size_t kStatusPieceLimit = 1023;

// QVL_MONITOR_REQ: the option, then a word that is written as 0 and never read.
struct MonitorReqBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_MONITOR_REQ;
  uint32_t option = kMonitorChildren;
  bool operator==(const MonitorReqBody&) const = default;
};
void Fields(auto& io, BodyRef<MonitorReqBody> auto& body) {
  io.U32(body.option);
  io.Zero(4);
}

// QVL_MONITOR_RES: the answering channel's session id and the status text.
struct MonitorResBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_MONITOR_RES;
  uint64_t session_id = 0;
  std::string text;
  bool operator==(const MonitorResBody&) const = default;
};

// The text length, read as a signed number, must be 0..body length - 1 and the text must
// lie within the body (kResultInvalidLength otherwise).
uint32_t ParseBody(std::span<const uint8_t> body, MonitorResBody& out);
void EncodeBody(const MonitorResBody& in, BodyWriter& out);

// One incoming sub-stream as the parents' status shows it.
struct ParentStatusRow {
  int32_t index = 0;
  std::string parent;     // "%lld@[%s(%s)]:%d"
  bool has_quality = false;  // the in-stream gave its rates
  double expected_kbps = 0;
  double current_kbps = 0;
  int32_t waiting = 0;    // units queued in the in-stream
  int64_t last_seq = 0;
};

// One child as the children's status shows it.
struct ChildStatusRow {
  std::string child;  // the child's text form
  uint32_t stream_mask = 0;
  int32_t current_kbps = 0;
  uint64_t bytes_sent = 0;
};

// Appends "idx=..&parent=..&reqbw=..&realbw=..&queue=..&lastseq=..", after ";" when `out`
// is not empty; the rates truncated to integers.
void FormatParentStatus(std::string& out, int32_t index, std::string_view parent, double requested, double real,
                        int32_t waiting, int64_t last_seq);

// Option 1: "idx=-1&parent=<server>", then the sub-streams with a positive expected rate,
// then the others at the first group's average rate with realbw 0 (left out when the
// first group's rates sum to 0 or less).
std::string MonitorParentsText(std::string_view server_text, const std::vector<ParentStatusRow>& rows);
// Option 2: "prgmid=<chid>", then "&" and one piece per child, ";" between pieces.
std::string MonitorChildrenText(uint64_t chid, const std::vector<ChildStatusRow>& children);

}  // namespace qvl

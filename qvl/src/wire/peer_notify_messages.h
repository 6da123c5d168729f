// The peer notification a node sends its channel server about itself (bandwidth, what it
// serves and receives, depth, attribute, port, quality, network provider) and the
// server's answer, the public addresses under which it sees the node. The engine sends
// the _EX form; the plain one also names the user. Pure: bytes in, records out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "wire/body_fields.h"
#include "wire/body_reader.h"
#include "wire/message_framing.h"
#include "wire/qvl_string.h"

namespace qvl {

inline constexpr uint32_t kPeerNotifyEvent = 0x80;
inline constexpr size_t kPeerInfoLength = 84;

// QVL_PEER_NOTIFY: session id (low 32 bits), event, text length, text.
struct PeerNotifyBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_PEER_NOTIFY;
  uint32_t session_id = 0;
  uint32_t event = kPeerNotifyEvent;
  std::string text;
  bool operator==(const PeerNotifyBody&) const = default;
};
void Fields(auto& io, BodyRef<PeerNotifyBody> auto& body) {
  io.U32(body.session_id);
  io.U32(body.event);
  io.LengthPrefixed(body.text);
}

struct PeerNotifyExBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_PEER_NOTIFY_EX;
  uint64_t session_id = 0;
  uint32_t event = kPeerNotifyEvent;
  std::string text;
  bool operator==(const PeerNotifyExBody&) const = default;
};
void Fields(auto& io, BodyRef<PeerNotifyExBody> auto& body) {
  io.U64(body.session_id);
  io.U32(body.event);
  io.LengthPrefixed(body.text);
}

// QVL_PEER_INFO: an option word and this node's public address texts (empty: none).
struct PeerInfoBody {
  static constexpr uint16_t kCode = QvlMsg::QVL_PEER_INFO;
  uint32_t option = 0;
  std::string ipv4;  // at most 16 bytes
  std::string ipv6;  // at most 64 bytes
  bool operator==(const PeerInfoBody&) const = default;
};
void Fields(auto& io, BodyRef<PeerInfoBody> auto& body) {
  io.U32(body.option);
  io.Text(body.ipv4, kIpv4TextField);
  io.Text(body.ipv6, kIpv6TextField);
}


// What the notification text reports; an unset member is a field whose condition fails.
struct PeerNotifyFields {
  uint32_t upload_kbps = 0;               // BWUP
  uint32_t download_kbps = 0;             // BWDN
  std::optional<int32_t> full_streams;    // NSERVING: with a children container
  std::u16string user_id;                 // ID: plain form only, left out when empty
  std::u16string nickname;                // NICKNAME: likewise
  uint64_t attribute = 0;                 // ATTR, as a signed decimal
  uint16_t port = 0;                      // PORT
  std::optional<int32_t> server_streams;  // SVRSTREAM: with a parents container
  int32_t depth = 0;                      // DEPTH
  std::optional<int32_t> current_users;   // NCURRENT: with a caster
  int32_t quality = 0;                    // USTAT
  uint32_t isp_index = 0;                 // ISPINDEX
  bool ipv6_enabled = true;               // without IPv6 the _EX text ends with "IPV6="
};

// The text in its fixed field order; `ex` picks the _EX form's fields.
CQVLString MakePeerNotifyText(const PeerNotifyFields& fields, bool ex);

}  // namespace qvl

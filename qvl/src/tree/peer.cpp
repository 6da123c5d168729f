/*
 * Builds, compares, names and closes the peer record that candidates and other parties share. Both
 * constructors create a fresh socket and stamp createdTick from the peer's own clock, and the
 * destructor closes whatever handle is still open. The log text is formed lazily under its own
 * lock.
 */
#include "tree/peer.h"

#include <unistd.h>

#include <cstdio>

#include "settings/system_parameters.h"
#include "settings/engine_settings.h"

namespace qvl {
namespace {

std::unique_ptr<CWexSocket> NewSocket() {
  bool dual_stack = CQVLSysParam::GetInstance().Get(SysParam::QVL_SUPPORT_IPV6) != 0;
  return std::make_unique<CWexSocket>(dual_stack, EngineSocketOptions());
}

}  // namespace

std::string AddressText(const std::u16string& address) {
  std::string out;
  out.reserve(address.size());
  // Works per UTF-16 unit, so a surrogate pair shows as two question marks.
  for (char16_t c : address) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

CQVLPeer::CQVLPeer(CQVLChannel* owner, wex::SteadyClock clock)
    : socket(NewSocket()), channel(owner), clock_(std::move(clock)) {
  createdTick = Now();
}

CQVLPeer::CQVLPeer(const CQVLPeer& other, wex::SteadyClock clock)
    : ipv4(other.ipv4),
      ipv6(other.ipv6),
      port(other.port),
      channelId(other.channelId),
      peerId(other.peerId),
      socket(NewSocket()),
      channel(other.channel),
      attr(other.attr),
      clock_(std::move(clock)) {
  createdTick = Now();
}

CQVLPeer::~CQVLPeer() {
  // A handle of -1 means none is open; it is set here before the socket member itself is
  // destroyed.
  if (socket && socket->m_socket >= 0) {
    ::close(socket->m_socket);
    socket->m_socket = -1;
  }
}

bool CQVLPeer::IsEqual(const CQVLPeer& other) const {
  // One matching family is enough, even if the other differs; two peers without addresses are not
  // equal.
  if (!ipv4.empty() && ipv4 == other.ipv4) return true;
  return !ipv6.empty() && ipv6 == other.ipv6;
}

bool CQVLPeer::IsEqual(const char16_t* address) const {
  if (address == nullptr || *address == 0) return false;
  std::u16string_view text(address);
  if (!ipv4.empty() && ipv4 == text) return true;
  return !ipv6.empty() && ipv6 == text;
}

const std::string& CQVLPeer::ToString() const {
  textLock_.Lock();
  if (text_.empty()) {
    std::string v4 = AddressText(ipv4);
    std::string v6 = AddressText(ipv6);
    char line[256];
    std::snprintf(line, sizeof line, "%lld@[%s(%s)]:%d", static_cast<long long>(peerId), v4.c_str(), v6.c_str(),
                  static_cast<int>(port));
    text_ = line;
  }
  // The reference outlives the lock, which works because the text is never empty once formed and
  // so is not written again.
  textLock_.Unlock();
  return text_;
}

std::string ConnectionAddress(const CQVLPeer& peer) { return AddressText(peer.ipv4.empty() ? peer.ipv6 : peer.ipv4); }

}  // namespace qvl

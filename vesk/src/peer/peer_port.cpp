#include "peer/peer_port.h"

#include <cstdlib>
#include <mutex>

#include "core/logger.h"
#include "wex/socket.h"
#include "wex/upnp_wrapper.h"

namespace vesk {

uint16_t PeerPortOffset(std::string_view client_id) {
  int32_t sum = 0;
  for (char c : client_id) {
    // Bytes of 0x80 and above count as negative values; the sum wraps in 32 bits.
    sum = static_cast<int32_t>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(static_cast<int8_t>(c)));
  }
  const uint32_t k = static_cast<uint32_t>(sum) % kPeerPortBases;
  return static_cast<uint16_t>(kPeerPortStep * k);
}

uint16_t PeerPortBase(std::string_view client_id) {
  static std::once_flag once;
  static uint16_t base = 0;
  std::call_once(once, [client_id] {
    CWexSocket::SocketInit();
    const uint16_t offset = PeerPortOffset(client_id);
    base = static_cast<uint16_t>(kPeerPortFirst + offset);
    CWexSocket::SetEngineLibraryPortRange(base, kPeerPortLast);
    CUPnPWrapper* upnp = CUPnPWrapper::GetInstance(CUPnPOptions::EngineLibrary(offset));
    VLOG_INFO << "[P2P] peer port base " << base << " (range " << base << "-" << kPeerPortLast << ")";
    // Without a gateway the range alone decides; the pass only maps what it can.
    if (upnp != nullptr) upnp->DoCheck();
    std::atexit([] { CUPnPWrapper::DeleteInstance(); });
  });
  return base;
}

}  // namespace vesk

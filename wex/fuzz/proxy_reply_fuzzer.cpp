// Feeds arbitrary proxy answers to every reply parser the handshakes call.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wex/proxy_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  using namespace wex::proxy;

  // HTTP: the head as RecvHttpHead hands it over (up to its terminator, at most 4096).
  std::span<const uint8_t> limited = bytes.first(size < kHttpReplyLimit ? size : kHttpReplyLimit);
  size_t head = HttpHeadLength(limited);
  int status = 0;
  (void)ParseHttpConnectHead(head != 0 ? limited.first(head) : limited, &status);

  (void)ParseSocks4Reply(bytes.first(size < kSocks4ReplyLength ? size : kSocks4ReplyLength));
  (void)ParseSocks5MethodReply(bytes.first(size < 2 ? size : 2), size > 0 ? data[0] : 0);
  (void)ParseSocks5AuthReply(bytes.first(size < 2 ? size : 2));

  // SOCKS5: the prefix decides how much more is read; parse exactly that much.
  if (size >= kSocks5ReplyPrefix) {
    size_t length = Socks5ReplyLength(bytes.first(kSocks5ReplyPrefix));
    if (length != 0 && length <= size) (void)ParseSocks5Reply(bytes.first(length));
    else (void)ParseSocks5Reply(bytes.first(kSocks5ReplyPrefix));
  }
  (void)ParseSocks5Reply(bytes);
  return 0;
}

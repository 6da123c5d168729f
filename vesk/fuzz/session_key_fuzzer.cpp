// Feeds arbitrary bytes to the HSRES path: LiveChannel::ProcessHandShakeResponse hands
// the response's encrypted session key to KeyManager::SetSessionKey, which unwraps it
// with the channel's private key (DecryptSessionKey) and checks what opens. An input
// whose first byte is odd is wrapped under the channel's own public key first, so that
// what opens (any text, not only a session key) reaches the checks behind the decryption.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "key_manager/key_manager.h"
#include "key_store/key_store.h"
#include "peer/handshake_key.h"

namespace {

struct Channel {
  Channel() : manager("fuzz", store) { public_key = manager.GetPublicKey(""); }
  vesk::KeyStore store;  // never initialised: the manager makes its own key pair once
  vesk::KeyManager manager;
  std::shared_ptr<const vesk::Bytes> public_key;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Channel channel;
  if (!channel.public_key) return 0;
  const std::span<const uint8_t> input(data, size);
  if (size > 0 && (data[0] & 1) != 0) {
    const std::optional<vesk::Bytes> wrapped = vesk::WrapWithPublicKey(*channel.public_key, input.subspan(1));
    if (wrapped) (void)channel.manager.SetSessionKey("peer", *wrapped);
    return 0;
  }
  (void)channel.manager.SetSessionKey("peer", input);
  return 0;
}

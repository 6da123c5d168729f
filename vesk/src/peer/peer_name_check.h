// Whether a client id that a remote engine claims may name it inside this engine. A
// peer's id becomes the sender of the router messages its packets turn into, and the
// channel routes by sender, so an id that equals an internal endpoint ("Tracker",
// "Scheduler", a channel id, ...) would let a peer pass for that component. The
// handshake refuses such ids before anything is stored under them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vesk {

// Longest client id accepted from a peer (a hardware id is 64 hex characters).
inline constexpr std::size_t kMaxPeerIdLength = 64;

// The router names of the engine's own components.
bool IsInternalEndpointName(std::string_view name);

// 1 to kMaxPeerIdLength characters of [A-Za-z0-9_-], not an internal endpoint name and
// none of `channel_ids`.
bool IsAcceptablePeerId(std::string_view id, std::span<const std::string_view> channel_ids);

}  // namespace vesk

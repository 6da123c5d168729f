// The engine's socket time-outs, ms: each defined once here, for the connections of every
// layer above to start from.
#pragma once

namespace qvl {

// An exchange with a peer or a server (connect, send, receive).
inline constexpr int kSocketTimeoutMs = 3000;
// The long waits of the channel server's start-up exchanges and the broadcast server.
inline constexpr int kLongSocketTimeoutMs = 15000;
// A stop or a notice sent in passing: a peer that does not take it at once is not waited for.
inline constexpr int kQuickSendTimeoutMs = 500;
// One slice of a wait loop that also watches for the stop (the sockets' select time-out).
inline constexpr int kSocketWaitSliceMs = 500;

}  // namespace qvl

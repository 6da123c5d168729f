// The engine's own capacity and provider, learnt from the redirect server. The bandwidth
// test times a download on the node's own connection and an upload on a connection the
// server makes back to a port the node listens on; the ISP lookup asks the same server
// which provider (and which public addresses) it sees. Both run on the task-runner thread
// with their own socket, and connect to the redirect server name and default port of the
// settings; with no redirect server configured nothing is sent.
#pragma once

#include <cstdint>

#include "settings/net_capacity.h"
#include "wex/steady_clock.h"
#include "wire/viewer_session_messages.h"

namespace qvl {

// The network mode as the host reports it: -1 disconnected, 0 wired, 1 or more other
// (metered) networks.
inline constexpr int kNetworkDisconnected = -1;

inline constexpr uint32_t kMeteredPayloadSize = 65536;
// A payload the server announces, or the configured upload size, above this is refused:
// the test needs no more, and the size comes from outside.
inline constexpr uint32_t kMaxBandwidthPayload = 8 * 1024 * 1024;
// Figures when a direction moves its payload in no measurable time.
inline constexpr uint32_t kZeroTimeDownKbps = 71680;
inline constexpr uint32_t kZeroTimeUpKbps = 30720;
// Passes run when the upload keeps measuring no time.
inline constexpr int kMaxBandwidthPasses = 4;

// (bytes + 60) x 8 / seconds / 1024, truncated; `zero_time_kbps` when `seconds` is 0.
uint32_t KbpsOf(uint64_t bytes, double seconds, uint32_t zero_time_kbps);

// The figures as reported: each capped at 102400, then an upload of 10240 or more that is
// at least ten times the download is taken as the download (such an upload is not
// believed: the server's side limits it).
void FinishFigures(uint32_t& up_kbps, uint32_t& down_kbps);

// Runs the test and writes both figures in kbps (either pointer may be null). Failures
// are logged and leave the figures measured so far (0 when not measured). `clock` times
// the transfers.
void EstimateBandwidth(uint32_t* up_kbps, uint32_t* down_kbps, int network_mode,
                       const wex::SteadyClock& clock = wex::SteadyNowNs);

// Looks the ISP index up unless `capacity` holds one already (a network change clears
// it, so one lookup runs per change).
void FetchISPInfo(int network_mode, CQVLNetCapacity& capacity = CQVLNetCapacity::GetInstance());

// The ISP reply's effect: with flag bit 0 the name and the index (the table's when the
// server gives 0); with flag bit 1 and the address part there, each address that is not
// empty (numeric literals only).
void ApplyIpInfo(const IpInfoResBody& reply, CQVLNetCapacity& capacity);

}  // namespace qvl

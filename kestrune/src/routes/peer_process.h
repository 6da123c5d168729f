// Which process opened a loopback connection to one of our servers: the launcher takes a
// status report as an agent's sign of life only when the agent it started opened it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Whether process `pid` holds the TCP socket bound to `peer_address`:`peer_port` and
// connected to 127.0.0.1:`server_port` (the connection as our server saw it). Only an
// IPv4 loopback peer is looked up; false when the tables cannot be read.
bool LoopbackPeerBelongsTo(pid_t pid, const std::string& peer_address, uint16_t peer_port, uint16_t server_port);

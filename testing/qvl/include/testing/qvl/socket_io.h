// Blocking socket reads and writes with the bounds the QVL imitations need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/message_dispatch.h"

namespace testsupport::qvl {

// Reads exactly `size` bytes before `deadline`; false on a close, an error, the deadline
// or a stop (seen within 50 ms).
bool ReadExactly(int fd, uint8_t* into, size_t size, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>& stop);

bool SendAll(int fd, const std::vector<uint8_t>& bytes);

// One whole message, framed with its header; false when it cannot be built or sent.
bool SendMessage(int fd, uint16_t code, uint64_t chid, const ::qvl::MessageBody& body, uint8_t param = 0);

// A listening TCP socket on `address` (a 127.0.0.0/8 address) and `port` (0: any free
// port); -1 when the address is not loopback or binding fails. `bound_port` gets the port.
int ListenLoopback(const std::string& address, uint16_t port, uint16_t& bound_port);

}  // namespace testsupport::qvl

// The one blocking read of a framed stream: the socket is asked for exactly what a
// push-fed assembler still wants for its current piece (the rest of a header, or of a
// checked header's body), so a read never takes a byte of the next message and a header
// is checked before its body is waited for. The assembler gives out the room at the end
// of its buffer (Room()) and counts in what was filled (Commit(n)).
#pragma once

#include <cstdint>

#include "wex/socket.h"

namespace wex {

// One exact read into `assembler`: 0 (also when it wants nothing) or the socket's code,
// with the socket's own time-out and, when given, its cancel test.
template <typename Assembler>
uint32_t RecvWanted(CWexSocket& socket, Assembler& assembler, CWexSocketCancel cancel = nullptr,
                    void* context = nullptr) {
  auto room = assembler.Room();
  if (room.empty()) return 0;
  const int length = static_cast<int>(room.size());
  const uint32_t result = socket.RecvDataWithCB(room.data(), length, cancel, context);
  assembler.Commit(result == 0 ? room.size() : 0);
  return result;
}

}  // namespace wex

// vesk::ServingBudget: the pieces this engine has taken on for one peer and not yet
// handed to the socket (sealed, waiting in the scheduler's store, on their way to the
// peer or in its send queue). A piece is taken on only while the pieces on their way,
// counted at the piece size, stay within the budget: a peer that asks faster than it
// reads is refused until its queue drains, so it cannot make us seal and hold without
// bound. Each Peer owns one; any thread may call it.
#pragma once

#include <atomic>
#include <cstdint>

namespace vesk {

class ServingBudget {
 public:
  // Takes one piece on when (pieces on their way + 1) x piece_bytes <= budget_bytes.
  bool TryTake(uint64_t piece_bytes, uint64_t budget_bytes);
  // A piece left (sent, or dropped on the way); never below zero.
  void Release(uint32_t pieces = 1);
  void Clear() { pieces_.store(0); }
  uint32_t pieces() const { return pieces_.load(); }

 private:
  std::atomic<uint32_t> pieces_{0};
};

}  // namespace vesk

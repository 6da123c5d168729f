/*
 * Counts one peer's outstanding pieces with compare-and-swap loops, which check again after a lost
 * race so that concurrent takers cannot overshoot the budget together.
 */
#include "peer/serving_budget.h"

namespace vesk {

bool ServingBudget::TryTake(uint64_t piece_bytes, uint64_t budget_bytes) {
  uint32_t current = pieces_.load();
  for (;;) {
    // At 1000 bytes a piece and a budget of 2500, counts 0 and 1 pass; count 2 is refused, since
    // 3000 exceeds 2500.
    if (piece_bytes == 0 || (uint64_t{current} + 1) * piece_bytes > budget_bytes) return false;
    if (pieces_.compare_exchange_weak(current, current + 1)) return true;
  }
}

void ServingBudget::Release(uint32_t pieces) {
  uint32_t current = pieces_.load();
  for (;;) {
    const uint32_t next = current > pieces ? current - pieces : 0;
    if (pieces_.compare_exchange_weak(current, next)) return;
  }
}

}  // namespace vesk

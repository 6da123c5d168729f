#include "chunk/chunks.h"

#include "core/logger.h"

namespace vesk {

namespace {
constexpr const char* kIndent = "\t\t\t\t\t\t\t\t\t\t";
}

void Chunks::Push(uint32_t index, std::unique_ptr<Chunk> chunk) {
  std::lock_guard<std::mutex> hold(lock_);
  auto [where, stored] = chunks_.try_emplace(index, std::move(chunk));
  (void)where;
  if (!stored) return;  // the chunk that lost goes out of scope with the argument
  VLOG_INFO << kIndent << "BUFFERING[" << owner_number_ << "]\tCount : " << chunks_.size() << "\tPush: " << index;
}

std::unique_ptr<Chunk> Chunks::Pop(uint32_t index) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = chunks_.find(index);
  if (found == chunks_.end()) return nullptr;
  std::unique_ptr<Chunk> chunk = std::move(found->second);
  chunks_.erase(found);
  VLOG_INFO << kIndent << "BUFFERING[" << owner_number_ << "]\tCount : " << chunks_.size() << "\t\tPop : " << index;
  return chunk;
}

uint32_t Chunks::Evict(uint32_t start, uint32_t keep, uint32_t reserve) {
  std::lock_guard<std::mutex> hold(lock_);
  uint32_t next = start;
  // The run cannot be longer than the store, which also ends the walk if it wraps.
  for (size_t run = 0; run < chunks_.size() && chunks_.count(next) != 0; ++run) ++next;

  int32_t surplus = static_cast<int32_t>(static_cast<uint32_t>(chunks_.size()) - (next - start) - keep + reserve);
  if (surplus <= 0) return next;

  // Behind the reader first, lowest index first, never the chunk at `start` itself.
  while (surplus > 0 && !chunks_.empty() && chunks_.begin()->first != start) {
    chunks_.erase(chunks_.begin());
    --surplus;
  }
  // Then from the top.
  while (surplus > 0 && !chunks_.empty()) {
    chunks_.erase(std::prev(chunks_.end()));
    --surplus;
  }
  return next;
}

void Chunks::set_owner_number(uint32_t number) {
  std::lock_guard<std::mutex> hold(lock_);
  owner_number_ = number;
}

size_t Chunks::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return chunks_.size();
}

}  // namespace vesk

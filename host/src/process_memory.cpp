#include "host/process_memory.h"

#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kArenas = 4;
// A fixed threshold also keeps the allocator from raising it to the largest block freed.
constexpr int kMappedBlockBytes = 256 * 1024;

// The threads ConfigureAllocator counted; 0 until it ran.
std::atomic<int> g_threads_then{0};

int ThreadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count;
}

}  // namespace

void ConfigureAllocator() {
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  // No fast bins: a small block left in one keeps the free space beside it from joining a
  // thread arena's top as it is freed, and the trim's own merging then moves that space into
  // the top, which the trim gives back only in the main arena.
  ::mallopt(M_MXFAST, 0);
  g_threads_then.store(ThreadCount());
}

std::optional<AllocatorSetting> ConfiguredAllocator() {
  const int threads = g_threads_then.load();
  if (threads == 0) return std::nullopt;
  return AllocatorSetting{kArenas, kMappedBlockBytes, threads};
}

void ReleaseFreedMemory() { ::malloc_trim(0); }

// How the C library's allocator serves a program whose threads come and go, and giving
// what it freed back to the system. Kept apart from the other host utilities so that a
// test built without a sanitizer (whose allocator would replace the C library's) can
// compile it alone.
#pragma once

#include <optional>

// Sets the allocator up for a program whose threads come and go, before it starts any: a
// few arenas that all threads share (one per thread, never given back, would each keep
// what its thread left), large blocks mapped apart so that freeing one gives it back, and
// small blocks merged as they are freed so that ReleaseFreedMemory finds the space free.
void ConfigureAllocator();

// What ConfigureAllocator set, and how many threads the process had when it ran: one
// when it ran before any thread, as it must.
struct AllocatorSetting {
  int arenas = 0;
  int mapped_block_bytes = 0;
  int threads_then = 0;
};
// Empty until ConfigureAllocator has run.
std::optional<AllocatorSetting> ConfiguredAllocator();

// Gives the allocator's free pages back to the system now, also those between the blocks
// still in use.
void ReleaseFreedMemory();

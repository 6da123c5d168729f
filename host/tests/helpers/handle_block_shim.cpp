/*
 * Maps a program's two-slot handle block from its file in the runtime folder, creating the file if
 * need be, so a test can read and write the slots. If any step fails the view stays null, and then
 * reads give 0 and writes do nothing.
 */
#include "handle_block_shim.h"

#include <atomic>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/session.h"
#include "platform/user_dirs.h"

HandleBlock::HandleBlock(const std::string& name) {
  auto dir = platform::RuntimeDir();
  if (dir.empty()) return;
  auto path = dir / (platform::ScopedObjectName(name) + ".shm");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  if (::ftruncate(fd, kSize) == 0) {
    // The mapping outlives the descriptor, which is closed below either way.
    void* view = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) view_ = static_cast<unsigned char*>(view);
  }
  ::close(fd);
}

HandleBlock::~HandleBlock() {
  if (view_ != nullptr) ::munmap(view_, kSize);
}

uint32_t HandleBlock::Slot(int index) const {
  if (view_ == nullptr || index < 0 || index > 1) return 0;
  // Slots are four bytes each, so slot 1 starts at byte 4.
  auto* slot = reinterpret_cast<std::atomic<uint32_t>*>(view_ + 4 * index);
  return slot->load();  // x86-64 is little-endian: the slot's bytes as the layout has them
}

void HandleBlock::SetSlot(int index, uint32_t value) {
  if (view_ == nullptr || index < 0 || index > 1) return;
  reinterpret_cast<std::atomic<uint32_t>*>(view_ + 4 * index)->store(value);
}

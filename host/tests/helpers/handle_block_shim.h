// The agents' 8-byte handle block (two little-endian u32 slots; slot 1 holds the host's
// window handle) over a per-user, per-session file mapping. It stands in for the
// utility library's named shared memory until that is available here.
#pragma once

#include <cstdint>
#include <string>

class HandleBlock {
 public:
  explicit HandleBlock(const std::string& name);
  ~HandleBlock();
  HandleBlock(const HandleBlock&) = delete;
  HandleBlock& operator=(const HandleBlock&) = delete;

  bool ok() const { return view_ != nullptr; }
  uint32_t Slot(int index) const;  // index 0 or 1
  void SetSlot(int index, uint32_t value);

  static constexpr uint32_t kSize = 8;

 private:
  unsigned char* view_ = nullptr;
};

inline constexpr char kVeskHandleBlock[] = "__PQVL_AGENT__SHMEM__VESK__HWND__";

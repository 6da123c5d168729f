// The live HLS media playlist of one session: a sliding window of fragments, with a
// discontinuity and the new map wherever the init segment changed. Not thread-safe; the
// session guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace halvane {

class HlsLivePlaylist {
 public:
  enum class EntryKind : uint8_t { kMap = 0, kMedia = 1 };

  HlsLivePlaylist();

  void set_window(int window) { window_ = window < 1 ? 1 : window; }
  // A map entry waits in the window for the next media entry, which renders the text.
  void AddEntry(EntryKind kind, const std::string& name, double duration);
  // The program ended: no entry follows.
  void AppendEndList();

  const std::string& text() const { return text_; }
  int target_duration() const { return target_duration_; }

  // Before any media entry.
  static const std::string& MinimalText();

 private:
  struct Entry {
    EntryKind kind;
    std::string name;
    double duration;
  };
  void UpdateTargetDuration();
  void Render();

  std::string text_;
  int version_ = 7;
  int target_duration_ = 1;
  int window_ = 5;
  int64_t media_sequence_ = 0;
  int64_t media_count_ = 0;
  int64_t discontinuity_sequence_ = 0;
  std::string map_name_ = "init_0.mp4";
  std::deque<Entry> entries_;
};

}  // namespace halvane

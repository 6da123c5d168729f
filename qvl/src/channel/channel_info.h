// A channel's description: its information record (media types included) and its
// password, which lives beside the record, under the channel-information lock. The
// channel owns one; the host reads and writes it through the channel, the server's reply
// replaces it whole, and updates of the description change single fields. Every
// operation holds the lock from its first to its last access, so a reader sees either the
// old or the new description, never half of one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qvl/peloqvl.h"
#include "wire/broadcast_messages.h"
#include "wire/channel_info_block.h"

namespace qvl {

// The bropt bit that kP2PModeCasterBropt puts on every record a host stores.
inline constexpr uint64_t kBroptFromP2pMode = 0x2000;

class ChannelInfo {
 public:
  ChannelInfo() = default;
  ~ChannelInfo() { ClearChannelInfo(); }
  ChannelInfo(const ChannelInfo&) = delete;
  ChannelInfo& operator=(const ChannelInfo&) = delete;

  // Stores a host record's fields (not its head, not its media types) and takes the
  // password from all 12 bytes of pwd. False for null, which stores nothing; on true the
  // channel tells its caster to resend its broadcast information.
  bool SetChannelInfo(const QVL_CHANNEL_INFO* info, uint32_t p2pMode);
  // Copies the fields into `out`, the password cut to 11 bytes; out's head and media-type
  // fields stay as they were. kResultInvalidArgument for null.
  uint32_t GetChannelInfo(QVL_CHANNEL_INFO* out) const;
  // Takes over another record: its fields but not its password nor the bropt rule, and a
  // deep copy of its media types. On failure the whole record is cleared.
  uint32_t CopyChannelInfo(const QVL_CHANNEL_INFO* info);
  // Frees the media types and zeroes the record.
  void ClearChannelInfo();

  // Replaces the record whole with one parsed from the server's reply.
  void ReplaceChannelInfo(wire::OwnedChannelInfo&& parsed);
  // Appends the record's block for a broadcast start.
  void WriteChannelInfoBlock(wire::BlockForm form, std::string_view extension, BodyWriter& out) const;

  // The twelve values a caster sends in a description update.
  wire::BroadcastInfo BroadcastInfoFields() const;
  // Applies a received update: the numbers it carries (low bits, as wide as each field),
  // the title only when not empty, the description always (a missing one clears it), and
  // the password, always, when `takePassword` is set.
  void UpdateChannelInfo(const wire::BroadcastInfo& update, bool takePassword);

  std::string password() const;
  void SetPassword(std::string_view password);

  // Runs `read(record)` under the lock, for readers that need several fields at once.
  template <typename Read>
  auto WithRecord(Read&& read) const {
    std::lock_guard<std::mutex> hold(lock_);
    return read(record_);
  }

 private:
  mutable std::mutex lock_;
  QVL_CHANNEL_INFO record_{};
  std::string password_;
};

}  // namespace qvl

/*
 * Cuts a buffered byte stream into messages. Bytes enter through Append, or through Room and then
 * Commit; both run CheckHeader, and Next hands out a message once its header has passed and its
 * body is complete. start_ marks the first byte not yet consumed. A refused header ends the stream
 * for good, since Fail drops the buffer and the other methods test failed().
 */
#include "wire/frame_assembler.h"

#include <algorithm>

namespace qvl {

void FrameAssembler::Append(std::span<const uint8_t> bytes) {
  if (failed() || bytes.empty()) return;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  CheckHeader();
}

void FrameAssembler::CheckHeader() {
  if (failed() || header_checked_ || buffered() < kHeaderSize) return;
  header_ = *DecodeHeader(std::span<const uint8_t>(buffer_).subspan(start_, kHeaderSize));
  // The length is refused here, before any byte of the body it announces is held.
  if (uint32_t code = CheckMsgEx(check_.chid, &header_, check_.version, check_.payload_limit); code != kResultOk) {
    Fail(code);
    return;
  }
  header_checked_ = true;
}

FrameAssembler::Status FrameAssembler::Next(Frame& out) {
  if (failed()) return Status::Invalid;
  if (!header_checked_) return Status::NeedMore;
  const std::size_t total = kHeaderSize + header_.length;
  if (buffered() < total) return Status::NeedMore;
  const auto body = std::span<const uint8_t>(buffer_).subspan(start_ + kHeaderSize, header_.length);
  out.header = header_;
  out.body.assign(body.begin(), body.end());
  header_checked_ = false;
  Consume(total);
  // The next header may already be buffered. Without this check, Next would answer NeedMore
  // although a whole message waits.
  CheckHeader();
  return Status::Ready;
}

const QVL_MSG_HEADER* FrameAssembler::header() const { return header_checked_ ? &header_ : nullptr; }

std::size_t FrameAssembler::BytesWanted() const {
  if (failed()) return 0;
  // CheckHeader runs after each arrival, so an unchecked header means fewer than kHeaderSize bytes
  // are buffered and the subtraction cannot wrap.
  if (!header_checked_) return kHeaderSize - buffered();
  const std::size_t total = kHeaderSize + header_.length;
  return buffered() < total ? total - buffered() : 0;
}

std::span<uint8_t> FrameAssembler::Room() {
  // Takes back room from an earlier call that was never committed, which would otherwise count as
  // received bytes.
  Commit(0);
  room_ = BytesWanted();
  buffer_.resize(buffer_.size() + room_);
  return std::span<uint8_t>(buffer_).last(room_);
}

void FrameAssembler::Commit(std::size_t filled) {
  if (room_ == 0) return;
  // With 20 bytes given out and 12 filled, the last 8 are cut off and BytesWanted then asks for
  // those 8.
  buffer_.resize(buffer_.size() - room_ + std::min(filled, room_));
  room_ = 0;
  CheckHeader();
}

// Erasing moves the unread rest to the front, so it waits until at least half the buffer is
// consumed: no more bytes are moved than dropped.
void FrameAssembler::Consume(std::size_t count) {
  start_ += count;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= 65536 && start_ * 2 >= buffer_.size()) {
    // Drop consumed bytes now and then so a long-lived stream does not grow the buffer.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

void FrameAssembler::Fail(uint32_t code) {
  error_ = code;
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = 0;
  header_checked_ = false;
}

}  // namespace qvl

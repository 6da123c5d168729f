/*
 * Buffers a stream in one vector and cuts packets from its front. Append, or Room followed by
 * Commit, moves end_ forward; Next checks the header, waits for the full payload, checks that and
 * moves start_ past the packet. A failed check empties the buffer and sets failed_, which turns
 * later input away.
 */
#include "peer/packet_assembler.h"

#include <algorithm>
#include <cstring>

namespace vesk {

void PacketAssembler::Append(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  const std::span<uint8_t> room = Room(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  Commit(bytes.size());
}

// The bytes may move or the vector may grow here, so a span from an earlier call must not be used
// after this one.
std::span<uint8_t> PacketAssembler::Room(std::size_t size) {
  if (failed_) return {};
  if (buffer_.size() - end_ < size && start_ > 0) {
    // Consumed bytes make way before the buffer grows.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buffer_.size() - end_ < size) buffer_.resize(end_ + size);
  return std::span<uint8_t>(buffer_).subspan(end_, size);
}

void PacketAssembler::Commit(std::size_t count) {
  if (failed_) return;
  // Clamped to the space after end_, so a count above the room given cannot push end_ past the
  // buffer.
  end_ += std::min(count, buffer_.size() - end_);
}

void PacketAssembler::Reset() {
  buffer_.clear();
  start_ = end_ = 0;
}

PacketAssembler::Status PacketAssembler::Next(Packet& out) {
  if (failed_) return Status::Invalid;
  const auto data = pending();
  if (data.size() < kPacketHeaderSize) return Status::NeedMore;
  PacketHeader header;
  // The header is tested before any payload is waited for, so a bad length is refused
  // before we hold its bytes.
  if (ParseHeader(data.first<kPacketHeaderSize>(), header, max_payload_) != SocketError::Success) {
    failed_ = true;
    Reset();
    return Status::Invalid;
  }
  const std::size_t total = kPacketHeaderSize + header.payload_length;
  if (data.size() < total) return Status::NeedMore;
  const auto payload = data.subspan(kPacketHeaderSize, header.payload_length);
  if (!PayloadMatches(header, payload)) {
    failed_ = true;
    Reset();
    return Status::Invalid;
  }
  out.header = header;
  out.payload.assign(payload.begin(), payload.end());
  Consume(total);
  return Status::Ready;
}

std::size_t PacketAssembler::BytesWanted() const {
  if (failed_) return 0;
  const auto data = pending();
  if (data.size() < kPacketHeaderSize) return kPacketHeaderSize - data.size();
  PacketHeader header;
  // 0 stands for a refused header as well as for a whole packet waiting; the following Next tells
  // them apart.
  if (ParseHeader(data.first<kPacketHeaderSize>(), header, max_payload_) != SocketError::Success) return 0;
  const std::size_t total = kPacketHeaderSize + header.payload_length;
  return data.size() < total ? total - data.size() : 0;
}

void PacketAssembler::Consume(std::size_t count) {
  start_ += count;
  if (start_ == end_) {
    // With nothing left buffered, the indexes go back to the front without a copy.
    start_ = end_ = 0;
  } else if (start_ >= 65536 && start_ * 2 >= end_) {
    // Drop consumed bytes now and then so a long-lived stream does not grow the buffer.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
}

}  // namespace vesk

#include "peer/packet_assembler.h"

namespace vesk {

void PacketAssembler::Append(std::span<const uint8_t> bytes) {
  if (failed_ || bytes.empty()) return;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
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
    buffer_.clear();
    start_ = 0;
    return Status::Invalid;
  }
  const std::size_t total = kPacketHeaderSize + header.payload_length;
  if (data.size() < total) return Status::NeedMore;
  const auto payload = data.subspan(kPacketHeaderSize, header.payload_length);
  if (!PayloadMatches(header, payload)) {
    failed_ = true;
    buffer_.clear();
    start_ = 0;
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
  if (ParseHeader(data.first<kPacketHeaderSize>(), header, max_payload_) != SocketError::Success) return 0;
  const std::size_t total = kPacketHeaderSize + header.payload_length;
  return data.size() < total ? total - data.size() : 0;
}

void PacketAssembler::Consume(std::size_t count) {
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

}  // namespace vesk

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "channel/in_stream.h"
#include "tree/peer_parent.h"
#include "wire/message_dispatch.h"

// Input: a flags byte, then what a parent sends. Flags: bits 0-1 the sub-stream count
// less 1, bit 2 the P2P mode that asks for media CRCs, bit 3 a peer parent (else the
// channel server), bit 4 a raw byte stream (else records of code, param, 16-bit length
// and body, each framed with a valid header), bits 5-7 how the bytes are split. The
// stream goes to the receive step of a whole parent link, as its receive thread feeds
// it, and its media to real in-streams with their CRC check.
namespace {

constexpr uint64_t kChannel = 0x0000000100000077ull;

class FuzzChannel : public qvl::ParentLinkChannel, public qvl::InStreamChannel {
 public:
  FuzzChannel(int substreams, uint32_t p2p_mode) : substreams_(substreams), p2p_mode_(p2p_mode) {
    server.ipv4 = u"127.0.0.1";
    server.port = 7000;
    server.channelId = kChannel;
    server.peerId = 0;
  }

  int32_t SubStreamCount() override { return substreams_; }
  uint32_t P2PMode() override { return p2p_mode_; }
  uint32_t OpMode() override { return 0; }
  const qvl::CQVLSysParam& Params() override { return qvl::CQVLSysParam::GetInstance(); }
  bool IsStopped() override { return false; }
  uint64_t GetChID() override { return kChannel; }
  uint64_t SessionId() override { return 5; }
  const qvl::CQVLPeer& ServerRecord() override { return server; }
  bool IsStarting() override { return false; }
  uint64_t OpenTick() override { return 0; }
  int64_t VideoQueueGap() override { return 100'000'000; }
  std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string&) override { return ipv4; }
  bool IsAlreadyEstablished(int) override { return true; }
  uint32_t ProcessParentMessage(qvl::CQVLPeerParent&, const qvl::DecodedMessage&, std::span<const uint8_t>) override {
    return qvl::kResultOk;
  }
  uint32_t LastError() override { return 0; }
  void ParentDropped(qvl::CQVLPeerParent&, uint32_t) override {}

  bool IsPossibleSequence(int64_t) override { return true; }
  int32_t DownloadBandwidthKbps() override { return 10000; }
  void SendLogLine(std::u16string_view) override {}

  qvl::CQVLPeer server;

 private:
  const int substreams_;
  const uint32_t p2p_mode_;
};

std::vector<uint8_t> FrameRecords(std::span<const uint8_t> data) {
  std::vector<uint8_t> stream;
  while (data.size() >= 4) {
    const uint16_t code = data[0] == 0 ? qvl::QvlMsg::QVL_VIDEO_DATA : data[0] == 1 ? qvl::QvlMsg::QVL_AUDIO_DATA : data[0];
    const uint8_t param = data[1];
    const size_t length = std::min<size_t>((size_t{data[2]} << 8) | data[3], data.size() - 4);
    const auto head = qvl::EncodeHeader(qvl::MakeHeader(code, kChannel, static_cast<uint32_t>(length), param));
    stream.insert(stream.end(), head.begin(), head.end());
    stream.insert(stream.end(), data.begin() + 4, data.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    data = data.subspan(4 + length);
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const int substreams = (flags & 3) + 1;
  FuzzChannel channel(substreams, (flags & 4) != 0 ? qvl::kP2PModeMediaCrc : 0);
  std::vector<std::unique_ptr<qvl::CQVLInStream>> in_streams;
  qvl::CQVLPeer parent = channel.server;
  if ((flags & 8) != 0) {
    parent.port = 7001;
    parent.peerId = 1;
  }
  qvl::CQVLPeerParent link(parent, &channel);
  for (int i = 0; i < substreams; ++i) {
    in_streams.push_back(std::make_unique<qvl::CQVLInStream>(&channel, i));
    link.AttachSubStream(in_streams.back().get());
  }
  const std::vector<uint8_t> stream = (flags & 0x10) != 0 ? std::vector<uint8_t>(rest.begin(), rest.end()) : FrameRecords(rest);
  constexpr size_t kSplits[] = {0, 1, 7, 19, 20, 21, 333, 4096};
  const size_t split = kSplits[flags >> 5] == 0 ? std::max<size_t>(stream.size(), 1) : kSplits[flags >> 5];
  for (size_t at = 0; at < stream.size(); at += split) {
    const auto piece = std::span<const uint8_t>(stream).subspan(at, std::min(split, stream.size() - at));
    if (link.Received(piece) != qvl::kResultOk || link.stopped()) break;
  }
  for (auto& in_stream : in_streams) {
    while (auto unit = in_stream->PopFront()) {
      // Only units whose CRC held reach the gathering side under the CRC mode.
      if ((flags & 4) != 0 && !unit->CrcHolds(qvl::kP2PModeMediaCrc)) __builtin_trap();
    }
  }
  return 0;
}

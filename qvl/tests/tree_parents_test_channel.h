// A viewer channel as the parent set, its links and its in-streams read it: four real
// in-streams, the server imitation as the channel server, figures the test sets, and a
// record of the links dropped and the candidates the set forgot. The one fake of a
// parent link's channel for every tree test.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "channel/in_stream.h"
#include "result_codes.h"
#include "tree/peer_parents.h"

namespace qvl::testing_parents {

using namespace std::chrono_literals;

inline constexpr uint64_t kChannel = 0x0000000100000077ull;
inline constexpr uint64_t kSession = 0x1122334455667788ull;
inline constexpr int kSubStreams = 4;

class ParentsChannel : public ParentLinkChannel, public InStreamChannel, public ParentSetChannel {
 public:
  ParentsChannel(uint16_t server_port, const CQVLSysParam& params = CQVLSysParam::GetInstance(),
                 uint64_t channel = kChannel, uint64_t session = kSession)
      : params_(params), channel_(channel), session_(session) {
    server.ipv4 = u"127.0.0.1";
    server.port = server_port;
    server.channelId = channel;
    server.peerId = 0;
    for (int i = 0; i < kSubStreams; ++i) in_streams.push_back(std::make_unique<CQVLInStream>(this, i));
  }

  std::vector<CQVLInStream*> Streams() {
    std::vector<CQVLInStream*> streams;
    for (auto& stream : in_streams) streams.push_back(stream.get());
    return streams;
  }

  // A peer parent record at `address:port` (peer id 1).
  CQVLPeer Peer(const char16_t* address, uint16_t port) const {
    CQVLPeer peer;
    peer.ipv4 = address;
    peer.port = port;
    peer.channelId = channel_;
    peer.peerId = 1;
    return peer;
  }

  // ParentLinkChannel.
  int32_t SubStreamCount() override { return kSubStreams; }
  uint32_t P2PMode() override { return p2p_mode; }
  uint32_t OpMode() override { return 0; }
  const CQVLSysParam& Params() override { return params_; }
  bool IsStopped() override { return false; }
  uint64_t GetChID() override { return channel_; }
  uint64_t SessionId() override { return session_; }
  const CQVLPeer& ServerRecord() override { return server; }
  bool IsAudioOnly() override { return audio_only.load(); }
  bool IsStarting() override { return starting; }
  uint64_t OpenTick() override { return open_tick; }
  int64_t VideoQueueGap() override { return video_gap.load(); }
  std::u16string SelectAddress(const std::u16string& ipv4, const std::u16string&) override { return ipv4; }
  bool IsAlreadyEstablished(int index) override {
    return parents == nullptr ? established : parents->IsAlreadyEstablished(index);
  }
  uint32_t ProcessParentMessage(CQVLPeerParent&, const DecodedMessage&, std::span<const uint8_t>) override { return kResultOk; }
  uint32_t LastError() override { return last_error; }
  void ParentDropped(CQVLPeerParent&, uint32_t result) override {
    drop_result = result;
    ++dropped;
  }

  // InStreamChannel.
  bool IsPossibleSequence(int64_t) override { return true; }
  int32_t DownloadBandwidthKbps() override { return 10000; }
  void SendLogLine(std::u16string_view) override {}

  // ParentSetChannel.
  int64_t InitialRequestSequence() override { return request_sequence.load(); }
  void ForgetCandidate(const CQVLPeer& peer) override {
    std::lock_guard hold(lock);
    forgotten.push_back(peer.port);
  }
  bool ResurrectedFlag() override { return resurrected.load(); }
  void ClearResurrectedFlag() override { resurrected = false; }

  std::vector<uint16_t> Forgotten() {
    std::lock_guard hold(lock);
    return forgotten;
  }

  const CQVLSysParam& params_;
  const uint64_t channel_;
  const uint64_t session_;
  CQVLPeer server;
  std::vector<std::unique_ptr<CQVLInStream>> in_streams;
  CQVLPeerParents* parents = nullptr;  // set by the test once made
  // Figures the test sets before a link starts.
  uint32_t p2p_mode = 0;
  bool starting = false;
  uint64_t open_tick = 0;
  uint32_t last_error = 0;
  bool established = true;  // without a parent set
  std::atomic<bool> audio_only{false};
  std::atomic<int64_t> video_gap{100'000'000};  // 10 s
  std::atomic<int64_t> request_sequence{0};
  std::atomic<bool> resurrected{false};
  std::atomic<int> dropped{0};
  std::atomic<uint32_t> drop_result{0};
  std::mutex lock;
  std::vector<uint16_t> forgotten;
};

// Waits for a condition that an event makes true; generous for a loaded machine.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace qvl::testing_parents

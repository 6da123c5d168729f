// A peer that lies, for the pollution tests. It dials each agent's peer port on
// loopback, completes the handshake as an engine would, and for every segment it hears
// of (a PHAVE or a HAVE from the agent) announces that segment and the next two by HAVE
// with the MD5 and size of bytes of its own; every piece request it answers with those
// bytes, sealed under the session key. When an agent closes the connection it dials
// once more under the same id and notes whether the agent refused it.
//
// Usage: vesk_polluting_peer <status file> <peer id> <channel> <origin prefix> <port>...
// <origin prefix> is what the hosts put before a segment's name ("host:port/live/ch/").
// The status file, rewritten after each change, is JSON:
//   {"agents": [{"port", "established", "haves", "pieces", "closed", "redialled",
//                "refused"}...]}
// The program ends when a file named "<status file>.stop" appears.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "key_store/key_store.h"
#include "peer/handshake_key.h"
#include "peer/peer_message.h"
#include "peer_forgery.h"
#include "raw_peer.h"

namespace {

using namespace std::chrono_literals;
using vesk::Bytes;
using vesk::Message;
using vesk::PeerMessageType;
using vesk::test::RawPeer;

constexpr uint16_t kVersion = (VESK_VERSION_MAJOR << 12) | (VESK_VERSION_MINOR << 8);

struct AgentState {
  uint16_t port = 0;
  bool established = false;
  uint32_t haves = 0;
  uint32_t pieces = 0;
  bool closed = false;
  bool redialled = false;
  bool refused = false;
};

std::mutex g_lock;
std::vector<AgentState> g_agents;
std::string g_status_file;

void WriteStatus() {
  nlohmann::json agents = nlohmann::json::array();
  for (const AgentState& a : g_agents)
    agents.push_back({{"port", a.port},
                      {"established", a.established},
                      {"haves", a.haves},
                      {"pieces", a.pieces},
                      {"closed", a.closed},
                      {"redialled", a.redialled},
                      {"refused", a.refused}});
  const std::string temporary = g_status_file + ".tmp";
  std::ofstream(temporary) << nlohmann::json{{"agents", agents}}.dump();
  std::filesystem::rename(temporary, g_status_file);
}

template <typename Change>
void Update(size_t agent, Change change) {
  std::lock_guard hold(g_lock);
  change(g_agents[agent]);
  WriteStatus();
}

bool Stopped() { return std::filesystem::exists(g_status_file + ".stop"); }

std::optional<Message> Decoded(const std::optional<vesk::Packet>& packet) {
  if (!packet) return std::nullopt;
  return Message::Deserialize(packet->payload);
}

class Liar {
 public:
  Liar(size_t agent, uint16_t port, std::string id, std::string channel, std::string origin_prefix)
      : agent_(agent), port_(port), id_(std::move(id)), channel_(std::move(channel)), prefix_(std::move(origin_prefix)) {
    key_ = vesk::GenerateRsaKey();
    const std::string pem = vesk::PublicKeyPem(key_.get());
    pem_.assign(pem.begin(), pem.end());
  }

  void Run() {
    for (;;) {
      raw_ = RawPeer::Connect(port_);
      if (raw_ && Handshake()) break;
      if (Stopped()) return;
      std::this_thread::sleep_for(200ms);
    }
    Update(agent_, [](AgentState& a) { a.established = true; });
    auto last_alive = std::chrono::steady_clock::now();
    while (!Stopped()) {
      if (std::chrono::steady_clock::now() - last_alive > 2s) {
        raw_->Send(vesk::BuildKeepAlive());
        last_alive = std::chrono::steady_clock::now();
      }
      auto packet = raw_->Receive(200ms);
      if (!packet) {
        if (raw_->WaitClosed(0ms)) break;
        continue;
      }
      Handle(*packet);
    }
    if (Stopped()) return;
    Update(agent_, [](AgentState& a) { a.closed = true; });
    // Once more under the same id: a banned peer is refused at its handshake.
    raw_ = RawPeer::Connect(port_);
    bool refused = true;
    if (raw_ && raw_->Send(Request())) {
      for (;;) {
        auto packet = raw_->Receive(10s);
        if (!packet) break;  // closed (or silent): not taken
        if (packet->header.type == static_cast<uint16_t>(PeerMessageType::HSRES)) {
          refused = false;
          break;
        }
        if (packet->header.type == static_cast<uint16_t>(PeerMessageType::HSREF)) break;
      }
    }
    Update(agent_, [refused](AgentState& a) {
      a.redialled = true;
      a.refused = refused;
    });
  }

 private:
  Message Request() const {
    vesk::HandshakeRequest r;
    r.version = r.version_copy = kVersion;
    r.channel_id = channel_;
    r.public_key = pem_;
    r.client_id = id_;
    r.start_index = 0;
    r.listening_port = static_cast<uint16_t>(11900 + agent_);
    return vesk::BuildHandshakeRequest(r);
  }

  bool Handshake() {
    if (!raw_->Send(Request())) return false;
    auto response = Decoded(raw_->ReceiveType(PeerMessageType::HSRES, 10s));
    if (!response) return false;
    auto fields = vesk::DecodeHandshakeResponse(*response);
    if (!fields) return false;
    auto key = vesk::DecryptSessionKey(key_.get(), fields->encrypted_session_key);
    if (!key) return false;
    session_key_ = *key;
    return true;
  }

  void Announce(uint32_t index) {
    if (!announced_.insert(index).second) return;
    const Message have = vesk::test::AnnounceBytes(vesk::test::ForgedSegment(index), index,
                                                   "seg" + std::to_string(index) + ".ts", prefix_);
    if (raw_->Send(have)) Update(agent_, [](AgentState& a) { ++a.haves; });
  }

  void Serve(uint32_t segment, uint32_t piece) {
    auto response = vesk::test::SealedPiece(vesk::test::ForgedSegment(segment), segment, piece, session_key_);
    if (response && raw_->Send(*response)) Update(agent_, [](AgentState& a) { ++a.pieces; });
  }

  void Handle(const vesk::Packet& packet) {
    auto message = Decoded(packet);
    if (!message) return;
    switch (static_cast<PeerMessageType>(packet.header.type)) {
      case PeerMessageType::PHAVE:
        if (auto pre = vesk::DecodePreAnnouncement(*message))
          for (uint32_t i = 0; i < 3; ++i) Announce(pre->segment_index + i);
        break;
      case PeerMessageType::HAVE:
        if (auto have = vesk::DecodeAnnouncement(*message))
          for (uint32_t i = 1; i < 4; ++i) Announce(have->segment_index + i);
        break;
      case PeerMessageType::MPREQ:
        if (auto request = vesk::DecodeMultiPieceRequest(*message)) {
          std::set<uint32_t> distinct(request->pieces.begin(), request->pieces.end());
          for (uint32_t piece : distinct) Serve(request->segment_index, piece);
        }
        break;
      case PeerMessageType::PREQ:
        if (auto request = vesk::DecodePieceRequest(*message)) Serve(request->segment_index, request->piece_index);
        break;
      default:
        break;
    }
  }

  const size_t agent_;
  const uint16_t port_;
  const std::string id_;
  const std::string channel_;
  const std::string prefix_;
  vesk::RsaKey key_;
  Bytes pem_;
  std::string session_key_;
  std::unique_ptr<RawPeer> raw_;
  std::set<uint32_t> announced_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s <status file> <peer id> <channel> <origin prefix> <port>...\n", argv[0]);
    return 2;
  }
  g_status_file = argv[1];
  std::vector<std::unique_ptr<Liar>> liars;
  for (int i = 5; i < argc; ++i) {
    AgentState state;
    state.port = static_cast<uint16_t>(std::stoul(argv[i]));
    g_agents.push_back(state);
  }
  {
    std::lock_guard hold(g_lock);
    WriteStatus();
  }
  for (size_t i = 0; i < g_agents.size(); ++i)
    liars.push_back(std::make_unique<Liar>(i, g_agents[i].port, argv[2], argv[3], argv[4]));
  std::vector<std::thread> threads;
  for (auto& liar : liars) threads.emplace_back([&liar] { liar->Run(); });
  for (auto& thread : threads) thread.join();
  while (!Stopped()) std::this_thread::sleep_for(100ms);
  return 0;
}

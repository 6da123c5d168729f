// A peer parent for tree tests: on one loopback address it accepts one viewer, agrees to
// serve it (QVL_SVC_RES 0, then the acknowledgement) and relays the asked sub-streams of
// a media source, the one a server imitation serves, so that both send the same units.
// It may pace the units below the rate they are made, and may close the connection
// after a number of units, as a peer that dies mid-stream. It reads nothing after the
// acknowledgement: with a fixed receive buffer, a viewer's sends fill the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "testing/qvl/media_source.h"
#include "wire/message_dispatch.h"
#include "wire/message_framing.h"

namespace qvl::testing_parents {

class RelayingParent {
 public:
  struct Options {
    int sequences_per_second = 0;  // 0: each unit as soon as it is made
    size_t close_after = 0;        // units sent before the connection is closed; 0: never
    int substreams = 4;            // the sub-stream of a unit is its sequence mod this
    int receive_buffer = 0;        // bytes of the connection's receive buffer; 0: the system's, which grows
  };

  RelayingParent(std::shared_ptr<testsupport::qvl::MediaSource> media, uint32_t address, Options options)
      : media_(std::move(media)), options_(options) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(address);
    // Set before listening: the accepted connection inherits it.
    if (options_.receive_buffer > 0) {
      setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer, sizeof options_.receive_buffer);
    }
    bind(listener_, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
    listen(listener_, 1);
    socklen_t length = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RelayingParent() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    // The serving thread may be sending on the connection: it ends before the descriptor goes.
    if (const int fd = connection_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    CloseConnection();
    close(listener_);
  }
  RelayingParent(const RelayingParent&) = delete;
  RelayingParent& operator=(const RelayingParent&) = delete;

  uint16_t port() const { return port_; }
  size_t sent() const { return sent_.load(); }
  bool closed() const { return closed_.load(); }
  int64_t last_sent() const { return lastSent_.load(); }

 private:
  void CloseConnection() {
    int fd = connection_.exchange(-1);
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  bool Read(int fd, std::vector<uint8_t>& message) {
    std::array<uint8_t, kHeaderSize> head{};
    if (recv(fd, head.data(), head.size(), MSG_WAITALL) != static_cast<ssize_t>(head.size())) return false;
    QVL_MSG_HEADER header = *DecodeHeader(head);
    if (header.length > 4096) return false;
    message.assign(head.begin(), head.end());
    std::vector<uint8_t> body(header.length);
    if (!body.empty() && recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) {
      return false;
    }
    message.insert(message.end(), body.begin(), body.end());
    return true;
  }
  static bool Send(int fd, uint16_t code, uint64_t chid, const MessageBody& body) {
    std::vector<uint8_t> wire;
    BuildMessage(code, chid, body, wire);
    return send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
  }
  void Serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    connection_ = fd;
    if (stop_) return CloseConnection();
    std::vector<uint8_t> message;
    if (!Read(fd, message)) return;
    QVL_MSG_HEADER header = *DecodeHeader(std::span<const uint8_t>(message).first(kHeaderSize));
    DecodeResult request = DecodeMessage(header, std::span<const uint8_t>(message).subspan(kHeaderSize));
    const auto* service = std::get_if<SvcReqExBody>(&request.message.body);
    if (service == nullptr || !Send(fd, QvlMsg::QVL_SVC_RES, header.chid, SvcResBody{kSvcServed})) return;
    const SvcReqExBody asked = *service;
    if (!Read(fd, message)) return;
    int64_t next = static_cast<int64_t>(asked.start_sequence);
    const int64_t first = next;
    const auto started = std::chrono::steady_clock::now();
    while (!stop_) {
      auto units = media_->UnitsFrom(next, 1);
      if (units.empty()) {
        media_->WaitFor(next, std::chrono::milliseconds(20));
        continue;
      }
      const auto& unit = units.front();
      next = unit.sequence + 1;
      if (((asked.stream_mask >> (unit.sequence % options_.substreams)) & 1) == 0) continue;
      if (options_.sequences_per_second > 0) {
        std::this_thread::sleep_until(started + std::chrono::milliseconds((unit.sequence - first) * 1000 /
                                                                          options_.sequences_per_second));
      }
      if (!Send(fd, unit.code, header.chid, RawBody{*unit.record})) return;
      lastSent_ = unit.sequence;
      if (++sent_ == options_.close_after) {
        closed_ = true;
        return CloseConnection();
      }
    }
  }

  std::shared_ptr<testsupport::qvl::MediaSource> media_;
  const Options options_;
  int listener_ = -1;
  std::atomic<int> connection_{-1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastSent_{0};
  std::thread thread_;
};

}  // namespace qvl::testing_parents

/*
 * Connects to a loopback parent as a viewer and copies the media records it sends into a
 * MediaSource, from which a peer can then serve them. Start opens the connection and hands it to
 * one thread; Run makes the request, response and acknowledgement exchange, then feeds records
 * until the sequence breaks, a read fails or a stop is asked. The descriptor and the stop flag are
 * shared with that thread, so Stop joins it before closing the descriptor.
 */
#include "testing/qvl/misbehaving_feed.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "testing/qvl/socket_io.h"
#include "testing/operator/https_imitation.h"
#include "wire/media_record.h"
#include "wire/message_dispatch.h"
#include "wire/stream_service_messages.h"

namespace testsupport::qvl {
namespace {

using namespace ::qvl;
using Clock = std::chrono::steady_clock;


}  // namespace

ParentFeed::ParentFeed(Target target, std::shared_ptr<MediaSource> into, std::chrono::milliseconds read_deadline)
    : target_(std::move(target)), into_(std::move(into)), read_deadline_(read_deadline) {}

ParentFeed::~ParentFeed() { Stop(); }

bool ParentFeed::Start() {
  if (thread_.joinable() || into_ == nullptr || into_->options().generate ||
      !imitation::IsLoopbackAddress(target_.address)) {
    return false;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target_.port);
  inet_pton(AF_INET, target_.address.c_str(), &to.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  // Set before the thread starts, because Run loads the descriptor once at its top.
  fd_ = fd;
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ParentFeed::Stop() {
  stop_ = true;
  // The shutdown wakes a read that is waiting in Run. The close comes after the join, so the
  // descriptor number cannot be reused while Run still reads from it.
  if (int fd = fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (int fd = fd_.exchange(-1); fd >= 0) close(fd);
}

void ParentFeed::Run() {
  const int fd = fd_.load();
  auto read_message = [&](QVL_MSG_HEADER& header, std::vector<uint8_t>& body, uint32_t max_body) {
    std::array<uint8_t, kHeaderSize> head{};
    // One deadline covers header and body together. A parent that sends nothing for longer than
    // this ends the feed.
    const auto deadline = Clock::now() + read_deadline_;
    if (!ReadExactly(fd, head.data(), head.size(), deadline, stop_)) return false;
    header = *DecodeHeader(head);
    if (CheckMsg(kAnyChannel, &header, max_body) != kResultOk) return false;
    body.assign(header.length, 0);
    return ReadExactly(fd, body.data(), body.size(), deadline, stop_);
  };
  QVL_MSG_HEADER header;
  std::vector<uint8_t> body;
  // Every sub-stream, from the oldest unit the parent holds.
  bool served = SendMessage(fd, QvlMsg::QVL_SVC_REQ_EX, target_.chid, SvcReqExBody{target_.session, 0xFFFFFFFF, 0, 0}) &&
                read_message(header, body, kSmallPayloadLimit) && header.code == QvlMsg::QVL_SVC_RES;
  if (served) {
    SvcResBody result;
    served = ParseBody(body, result) == kResultOk && result.result == kSvcServed &&
             SendMessage(fd, QvlMsg::QVL_SVC_ACK, target_.chid, SvcAckBody{kSvcAckOk});
  }
  // Zero lets the first record carry any positive sequence. After 500 only 501 is taken; 503 or a
  // second 500 ends the loop.
  int64_t last = 0;
  while (served && !stop_ && read_message(header, body, kPayloadLimit)) {
    if (header.code != QvlMsg::QVL_VIDEO_DATA && header.code != QvlMsg::QVL_AUDIO_DATA) continue;
    std::optional<MediaRecordHead> head = ReadMediaRecordHead(body);
    // Sequences in order, one source: anything else ends the feed.
    if (!head || head->sequence <= last || (last != 0 && head->sequence != last + 1)) break;
    last = head->sequence;
    into_->Feed({head->sequence, header.code, std::make_shared<const std::vector<uint8_t>>(std::move(body))});
    ++records_;
    body = {};
  }
  running_ = false;
}

}  // namespace testsupport::qvl

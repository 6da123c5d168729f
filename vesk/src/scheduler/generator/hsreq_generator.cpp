/*
 * Builds a handshake request from the job, the environment and the stored start index, then logs
 * and posts it. The index has its own lock, so it can be moved while jobs run.
 */
#include "scheduler/generator/hsreq_generator.h"

#include <algorithm>
#include <mutex>

#include "core/logger.h"
#include "peer/peer_message.h"
#include "scheduler/generator/generator_log.h"

namespace vesk {

uint32_t HsreqGenerator::start_index() const {
  std::shared_lock guard(lock_);
  return start_index_;
}

void HsreqGenerator::set_start_index(uint32_t index) {
  std::unique_lock guard(lock_);
  start_index_ = index;
}

bool HsreqGenerator::Run(JobBase& base) {
  auto* job = dynamic_cast<JobHSREQ*>(&base);
  if (!job) return true;
  HandshakeRequest request;
  request.version = request.version_copy = environment_->library_version();
  request.channel_id = std::string(channel_id_);
  if (job->public_key) {
    // Never reads past the buffer: a key_length of 300 with 256 bytes held copies 256, and a
    // length of 100 copies 100.
    const size_t length = std::min<size_t>(job->key_length, job->public_key->size());
    request.public_key.assign(job->public_key->begin(), job->public_key->begin() + length);
  }
  request.client_id = environment_->client_id();
  // Read once, so the log line and the message carry the same index.
  request.start_index = start_index();
  request.listening_port = job->port;
  VLOG_INFO << generator_log::HsreqLine(channel_id_, request.start_index, job->peer_id());
  Post(BuildHandshakeRequest(request), job->peer_id());
  return true;
}

}  // namespace vesk

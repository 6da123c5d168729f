/*
 * Answers a handshake with the job's session key, the client id and the local start index. The
 * message is built first, since that can fail, and the log line, which may be held back, is
 * written before the message is posted.
 */
#include "scheduler/generator/hsres_generator.h"

#include "core/logger.h"
#include "peer/peer_message.h"
#include "scheduler/generator/generator_log.h"

namespace vesk {

bool HsresGenerator::Run(JobBase& base) {
  auto* job = dynamic_cast<JobHSRES*>(&base);
  if (!job) return true;
  HandshakeResponse response;
  response.version = response.version_copy = environment_->library_version();
  response.channel_id = std::string(channel_id_);
  response.encrypted_session_key = job->session_key;
  response.client_id = environment_->client_id();
  response.start_index = job->local_start_index;
  std::optional<Message> message = BuildHandshakeResponse(response);
  if (!message) {
    // The key manager never makes a longer ciphertext; a peer must not be sent one.
    VLOG_ERROR << "[P2P][" << channel_id_.substr(0, 4) << "] session key too long for HSRES to "
               << job->peer_id();
    // True here does not mean that a message went out.
    return true;
  }
  // Starts at 0 so that the line is written when there is no session_lines. An empty result from
  // Take skips only the line; the response is posted either way.
  std::optional<uint64_t> left_out = 0;
  if (environment_->session_lines) left_out = environment_->session_lines->Take(job->peer_id(), SteadyNowNs());
  if (left_out) {
    VLOG_INFO << generator_log::HsresLine(channel_id_, job->peer_id(), response.start_index) << LeftOutText(*left_out);
  }
  Post(std::move(*message), job->peer_id());
  return true;
}

}  // namespace vesk

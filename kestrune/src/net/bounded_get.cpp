/*
 * Runs one GET through an httplib client and breaks it off once the status, the size or the
 * elapsed time is unacceptable. Fetch is Stream with a status check and a sink that fills a
 * string. Stream's two callbacks share its locals: one records the status, the other counts bytes
 * and notes a refusal, and the final code is settled only after Get returns.
 */
#include "net/bounded_get.h"

#include <cstdlib>

#include "platform/clock.h"

namespace {

constexpr int kStepTimeoutSeconds = 5;

uint64_t ContentLength(const httplib::Response& response) {
  const std::string text = response.get_header_value("Content-Length");
  // At most 19 digits fit in 64 bits, so strtoull cannot overflow here.
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

void Configure(httplib::Client& client) {
  client.set_connection_timeout(kStepTimeoutSeconds);
  client.set_read_timeout(kStepTimeoutSeconds);
  client.set_write_timeout(kStepTimeoutSeconds);
  client.set_follow_location(false);
  client.set_default_headers({{"User-Agent", "Kestrune"}});
}

}  // namespace

BoundedGet::BoundedGet(const std::string& server) : client_(server) { Configure(client_); }

BoundedGet::BoundedGet(const std::string& host, uint16_t port) : client_(host, port) { Configure(client_); }

// Appends to body without clearing it, and pieces taken before a failure stay in it.
bool BoundedGet::Fetch(const std::string& path, const GetLimits& limits, std::string& body, int& code) {
  return Stream(
      path, limits, [](int status, uint64_t) { return status == 200; },
      [&](const char* data, size_t length) {
        body.append(data, length);
        return true;
      },
      code);
}

bool BoundedGet::Stream(const std::string& path, const GetLimits& limits, const HeadCheck& head,
                        const PieceSink& piece, int& code) {
  code = 0;
  const uint64_t deadline = platform::TickCount64() + limits.limit_ms;
  uint64_t received = 0;
  bool refused = false;
  httplib::Result result = client_.Get(
      path,
      [&](const httplib::Response& response) {
        code = response.status;
        return head(response.status, ContentLength(response));
      },
      [&](const char* data, size_t length) {
        // Tested before the piece is handed on, so the sink never gets more than max_bytes in
        // total.
        if (received + length > limits.max_bytes || platform::TickCount64() > deadline) {
          refused = true;
          return false;
        }
        received += length;
        return piece(data, length);
      });
  // A refusal replaces the status already stored; an httplib error of 2 before any status gives
  // -102.
  if (refused) code = kGetRefused;
  else if (!result && code == 0) code = kGetTransportError - static_cast<int>(result.error());
  // An answer that breaks off midway gives false even though code still reads 200.
  return result && !refused && result->status == 200;
}

void BoundedGet::Stop() { client_.stop(); }

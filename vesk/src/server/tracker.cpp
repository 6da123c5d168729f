/*
 * Turns each tracker message into one HTTP request and the response into a reply to the sender.
 * OnMessage records the sender and id on the base class, Send lets PlanTrackerRequest build or
 * refuse the request, and SendRequest waits for the transfer, during which OnResponseBody runs.
 * OnResponseBody takes its decision from PlanTrackerAnswer and reads the requester and id back
 * from the base class. The configuration pointer is set once by Initialize, but its values are
 * read again for each message, so a changed address or client id applies from the next request on.
 */
#include "server/tracker.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "server/http_status.h"
#include "server/tracker_answer.h"

namespace vesk {
namespace {

constexpr char kName[] = "Tracker";
// An error answer's body goes into one log line; the tracker's are short texts.
constexpr size_t kLoggedBodyLimit = 512;

// Makes a body fit for one log line: at most 512 bytes are kept, bytes below 0x20 become spaces so
// that a line break cannot split the entry, and "..." marks a cut. "bad\nid" gives "bad id"; null
// data gives an empty text.
std::string OneLine(const char* data, unsigned int size) {
  std::string text(data ? data : "", data ? std::min<size_t>(size, kLoggedBodyLimit) : 0);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (data && size > kLoggedBodyLimit) text += "...";
  return text;
}

}  // namespace

Tracker& Tracker::GetInstance() {
  // The lock makes concurrent first calls agree on one instance. As that instance is never
  // deleted, its destructor does not run at process exit.
  static std::mutex lock;
  static Tracker* instance = nullptr;
  std::lock_guard guard(lock);
  if (!instance) instance = new Tracker();  // lives to the end of the process
  return *instance;
}

Tracker::Tracker() : ServerBase(kName) {}

// Has to happen here and not in the base destructor: messages still queued are handled before the
// lane stops, and they need this class's OnMessage and config_.
Tracker::~Tracker() { Release(); }

bool Tracker::Initialize(TrackerConfig* config) {
  if (!config) {
    VLOG_ERROR << "[Initialize] Tracker without a configuration";
    return false;
  }
  TrackerConfig* expected = nullptr;
  // Only the first configuration is taken, even when two threads call at once. A later call
  // answers true and keeps the first one, also when it brings a different pointer.
  if (!config_.compare_exchange_strong(expected, config)) return true;
  VLOG_INFO << "[Initialize] Tracker";
  VLOG_DEBUG << "              - server address  : " << config->address.Get();
  VLOG_DEBUG << "              - request timeout : " << config->request_timeout.load() << " ms";
  VLOG_DEBUG << "              - client id       : " << config->client_id.Get();
  VLOG_DEBUG << "              - client ip       : " << config->client_ip.Get();
  VLOG_DEBUG << "              - library version : " << config->library_version.Get();
  // Must come before the base Initialize, which creates the client that reads this time-out. One
  // client is enough, as SendRequest uses only the first of the pool.
  SetRequestTimeout(&config->request_timeout);
  return ServerBase::Initialize(1);
}

void Tracker::Release() {
  VLOG_INFO << "[Release] Tracker";
  ServerBase::Release();
}

void Tracker::OnMessage(Message message) {
  // Both fields are set before the dispatch because the SendRequest form used by Send takes the
  // requester and id of the transfer from them.
  set_requester(message.from);
  set_current_id(message.id);
  switch (message.id) {
    case kPeerList:
      SendGetPeerlistMessage(message);
      break;
    case kUnregisterPeer:
      SendUnregisterPeerMessage(message);
      break;
    case kRegisterPeer:
      SendRegisterPeerMessage(message);
      break;
    case kPeerStatistic:
      SendPeerStatistic(message);
      break;
    default:
      break;  // 3 and unknown ids
  }
}

bool Tracker::SendRegisterPeerMessage(Message& message) {
  Send(message);
  return true;
}
void Tracker::SendUnregisterPeerMessage(Message& message) { Send(message); }
void Tracker::SendGetPeerlistMessage(Message& message) { Send(message); }
void Tracker::SendPeerStatistic(Message& message) { Send(message); }

TrackerIdentity Tracker::Identity() const {
  TrackerIdentity identity;
  // Before Initialize the identity stays empty, and PlanTrackerRequest then refuses the message
  // for want of an address.
  if (const TrackerConfig* config = config_.load()) {
    identity.address = config->address.Get();
    identity.client_id = config->client_id.Get();
    identity.client_ip = config->client_ip.Get();
    identity.library_version = config->library_version.Get();
  }
  return identity;
}

bool Tracker::Send(const Message& message) {
  TrackerPlan plan = PlanTrackerRequest(message, Identity());
  // A plan is a refusal, a request, or empty for an id that is not the tracker's. The first and
  // last send nothing, and the sender gets no reply.
  if (const auto* refusal = std::get_if<TrackerRefusal>(&plan)) {
    VLOG_WARN_T(kName) << "<Tracker> refused " << refusal->reason << "; nothing sent";
    return false;
  }
  const auto* request = std::get_if<TrackerRequest>(&plan);
  if (!request) return false;
  switch (request->id) {
    case kRegisterPeer:
      VLOG_INFO << "<Tracker>   >> kRegisterPeer\t " << request->url;
      break;
    case kUnregisterPeer:
      VLOG_INFO << "<Tracker>   >> kUnregisterPeer\t " << request->url;
      break;
    case kPeerList:
      VLOG_INFO << "<Tracker>   >> kPeerList\t" << request->url;
      break;
    default:
      VLOG_INFO << "<Tracker>   >> " << request->url;
      // The level is tested first so that the body is parsed and indented only when the dump will
      // be written. Neither call throws: parsing has exceptions turned off, and invalid UTF-8 is
      // replaced in the dump.
      if (Logger::GetInstance().Enabled(kLogDebug) && request->body) {
        auto body = nlohmann::json::parse(*request->body, nullptr, false);
        VLOG_DEBUG << body.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      break;
  }
  // Null stands for a request without a body (peer list and removal). The pointer refers to text
  // inside `plan`, which outlives the blocking call below.
  const char* body = request->body ? request->body->c_str() : nullptr;
  // On false no callback has run, so this line is the only trace of the failure.
  if (!SendRequest(request->method, request->url, body)) {
    VLOG_INFO << "<Tracker> <<   " << transfer_text();
    return false;
  }
  return true;
}

// The success line is written with the reply, and a 204 is not logged at all.
void Tracker::OnResponseHeader(unsigned int status) { (void)status; }

void Tracker::OnResponseBody(unsigned int status, const char* data, unsigned int size) {
  const std::string to = requester();
  const auto id = static_cast<uint16_t>(current_id());
  const TrackerAnswerPlan plan = PlanTrackerAnswer(status, id, !to.empty());
  if (plan.log_success) VLOG_INFO << "<" << kName << "> <<   " << status << " " << ReasonPhrase(status);
  if (plan.log_error) {
    VLOG_ERROR_C(kName, to) << "<" << kName << "> <<   " << status << " " << ReasonPhrase(status) << " "
                            << OneLine(data, size);
  }
  // The check only writes log lines and runs even when nobody is to be answered; the reply below
  // does not depend on it.
  if (status == 200) CheckAnswer(id, data, size);
  // No reply id is planned for a 204, for a missing requester, or for an error status on a removal
  // or a statistic. A 500 on kPeerStatistic therefore ends here, with its ERROR line already
  // written.
  if (!plan.reply_id) return;
  Message reply(*plan.reply_id);
  if (plan.reply_with_body) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // With null data the range is empty, but the argument is still appended, so a 200 reply
    // carries one bytes argument in either case.
    reply.Append<Bytes>(bytes, bytes + (data ? size : 0));
  } else {
    reply.Append<std::string>(transfer_text());
  }
  Reply(std::move(reply));
}

void Tracker::CheckAnswer(uint16_t request_id, const char* data, unsigned int size) const {
  const std::span<const uint8_t> body(reinterpret_cast<const uint8_t*>(data), data ? size : 0);
  // Only these two answers have a format to check; the bodies of removals and statistics are not
  // looked at.
  if (request_id == kPeerList) {
    const PeerListAnswer answer = ParsePeerListAnswer(body);
    for (const std::string& problem : answer.problems) VLOG_WARN_T(kName) << "<Tracker> " << problem;
  } else if (request_id == kRegisterPeer) {
    const RegisterAnswer answer = ParseRegisterAnswer(body);
    if (!answer.parsed) {
      VLOG_WARN_T(kName) << "<Tracker> registration answer is not JSON (" << body.size() << " bytes)";
    }
  }
}

}  // namespace vesk

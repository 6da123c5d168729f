/*
 * Fetches manifests and media segments over HTTPS for other components, which ask and are answered
 * by router message. OnMessage unpacks a request, checks its URL against the configured origins
 * and pushes a GET to the pool; the pool thread runs it and posts the reply to the sender. Whole
 * GETs go through SendGet and its callbacks, which find their request again by a serial number,
 * while range GETs borrow a client directly. Settings come from the config service and sit behind
 * one lock, pending GETs and keys of running segment requests behind two others.
 */
#include "server/fennlive_server.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/logger.h"
#include "core/message_router.h"
#include "server/http_status.h"
#include "server/segment_request.h"
#include "wex/scope_exit.h"

namespace vesk {
namespace {

constexpr std::string_view kType = "fennlive_server";
// Name and id must match the config server's own registration and its kGetServiceConfig value,
// since requests are addressed, and replies recognised, by these two.
constexpr std::string_view kConfigServerName = "Config Server";
constexpr uint16_t kGetServiceConfig = 3;
constexpr std::string_view kServiceName = "fennlive";
constexpr uint8_t kServiceType = 1;
// Repeats after the first request: with 3, up to four requests go out before the failure is
// logged.
constexpr uint32_t kConfigRetryLimit = 3;
constexpr auto kConfigRetryPause = std::chrono::milliseconds(50);
// Ten passes with a pause of 10 ms after each unsuccessful one: a range GET waits about 100 ms for
// a free client, then gives up.
constexpr int kClientPasses = 10;
constexpr auto kClientPassPause = std::chrono::milliseconds(10);

// Accepts a name of letters, digits, dots and hyphens, with an optional port of one to five
// digits. "media-1:8443" passes; "media-1:" fails on the empty port, and a second colon fails
// because it lands in the port text.
bool IsHostText(std::string_view host) {
  if (host.empty()) return false;
  const size_t colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
      })) {
    return false;
  }
  if (colon == std::string_view::npos) return true;
  std::string_view port = host.substr(colon + 1);
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host[:port]" of an origin given as a base URL or as a bare authority.
std::string_view AuthorityOf(std::string_view origin) {
  // Only the scheme prefix, eight characters long, and trailing slashes are cut. A path in the
  // middle would stay and become part of the text that URLs are compared with.
  if (origin.starts_with("https://")) origin.remove_prefix(8);
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// to unsigned char are needed because std::tolower is undefined for negative char values.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes the field and returns true only when the key is present with exactly the right type;
// otherwise the field keeps its value. A missing key is no problem and adds no entry, a wrong type
// adds one if the caller passed a list.
template <typename T>
bool ReadKey(const nlohmann::json& section, const std::string& where, const char* key, T& field,
             std::vector<std::string>* problems) {
  if (!section.contains(key)) return false;
  const nlohmann::json& value = section.at(key);
  bool ok = false;
  if constexpr (std::is_same_v<T, bool>) {
    ok = value.is_boolean();
    if (ok) field = value.get<bool>();
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    // Negative numbers and fractions are not unsigned in the parser's terms, and 4294967296 is one
    // above the limit, so all of these are refused instead of being wrapped or cut.
    ok = value.is_number_unsigned() && value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
    if (ok) field = value.get<uint32_t>();
  } else {
    ok = value.is_string();
    if (ok) field = value.get<std::string>();
  }
  if (!ok && problems) problems->push_back(where + key + " has the wrong type");
  return ok;
}

// Overlays one stream's section on its settings key by key. A bad key is reported and skipped
// while the others still apply, so a section can take effect in part.
void ApplySection(const nlohmann::json& document, const char* name, OriginStreamConfig& config,
                  std::vector<std::string>* problems) {
  if (!document.contains(name)) return;
  const nlohmann::json& section = document.at(name);
  if (!section.is_object()) {
    if (problems) problems->push_back(std::string(name) + " is not an object");
    return;
  }
  const std::string where = std::string(name) + ".";
  // Read into a local first, because the domain decides which URLs may be fetched: a text that is
  // no host name must not replace the working one.
  std::string domain;
  if (ReadKey(section, where, "domain", domain, problems)) {
    if (IsHostText(domain)) {
      config.domain = domain;
    } else if (problems) {
      problems->push_back(where + "domain is not a host name");
    }
  }
  ReadKey(section, where, "meta_timeout", config.meta_timeout, problems);
  ReadKey(section, where, "segment_timeout", config.segment_timeout, problems);
  ReadKey(section, where, "segment_delay_time", config.segment_delay_time, problems);
  ReadKey(section, where, "service_lifetime", config.service_lifetime, problems);
  ReadKey(section, where, "server_download_only", config.server_download_only, problems);
  ReadKey(section, where, "adaptive_on", config.adaptive_on, problems);
}

}  // namespace

// Both streams start on the same domain and differ only in the delay. These values stay in force
// for each key that the service's document leaves out.
OriginServiceSettings DefaultOriginServiceSettings(std::string_view domain) {
  OriginServiceSettings settings;
  settings.dash.domain = std::string(domain);
  settings.dash.segment_delay_time = 4000;
  settings.hls.domain = std::string(domain);
  settings.hls.segment_delay_time = 2000;
  return settings;
}

// Returns false only for an empty text or one that is not JSON, and then the settings are
// untouched. Wrong types inside a valid document still give true and show up in problems, so a
// caller that repeats on false does not repeat for those.
bool ApplyOriginServiceConfig(std::string_view text, OriginServiceSettings& settings,
                              std::vector<std::string>* problems) {
  if (text.empty()) return false;
  // The last argument turns parser exceptions off; a syntax error gives a discarded value, tested
  // on the next line.
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return false;
  if (!document.is_object()) return true;  // holds no keys
  ApplySection(document, "hls", settings.hls, problems);
  ApplySection(document, "dash", settings.dash, problems);
  ReadKey(document, "", "token_iv", settings.token_iv, problems);
  ReadKey(document, "", "token_key", settings.token_key, problems);
  return true;
}

// The URL must be https and its authority must equal the origin's, ignoring case. An origin
// without a port therefore does not match a URL that names one.
bool IsUrlOnOrigin(std::string_view url, std::string_view origin) {
  const std::string_view authority = AuthorityOf(origin);
  if (authority.empty() || !url.starts_with("https://")) return false;
  url.remove_prefix(8);
  if (url.size() < authority.size() || !EqualNoCase(url.substr(0, authority.size()), authority)) return false;
  url.remove_prefix(authority.size());
  // The prefix match alone is not enough: with origin "media.tv", the host "media.tv.other" also
  // starts with it. The next character there is a dot, so the URL is refused; only the end, a
  // slash or a question mark closes the authority.
  return url.empty() || url.front() == '/' || url.front() == '?';
}

FennLiveServer& FennLiveServer::GetInstance() {
  static FennLiveServer instance;
  return instance;
}

FennLiveServer::FennLiveServer() : ServerBase(kFennLiveServerName) {}

// The pool's tasks capture this object and use the base's clients, so the pool is stopped before
// the base is released. Release keeps the same order.
FennLiveServer::~FennLiveServer() {
  VLOG_INFO << "[Release] FennLive Server";
  pool_.Stop();
  ServerBase::Release();
}

// Keeps the config pointer, so a non-null config must outlive this object. With a null config both
// default domains are empty, and every URL is refused until the service config names a domain.
bool FennLiveServer::Initialize(DeployPhase /*phase*/, const ServiceConfig* config) {
  config_ = config;
  const std::string address = config ? config->address.Get() : std::string();
  VLOG_INFO << "[Initialize] FennLive Server";
  if (config) {
    VLOG_DEBUG << "              - server address                    : " << address;
    VLOG_DEBUG << "";
    VLOG_DEBUG << "              - meta request timeout              : " << config->meta_request_timeout.load() << " ms";
    VLOG_DEBUG << "";
    VLOG_DEBUG << "              - segment request timeout           : " << config->segment_request_timeout.load()
               << " ms";
    VLOG_DEBUG << "";
    // Hands over the address of the setting, not its value, which is one more reason why config
    // must stay alive.
    SetRequestTimeout(&config->segment_request_timeout);
  }
  // Passes the pool's lane count to the base, which holds the clients that the lanes share.
  const bool answer = ServerBase::Initialize(pool_.lane_count());
  {
    std::lock_guard guard(settings_lock_);
    settings_ = DefaultOriginServiceSettings(AuthorityOf(address));
  }
  // Must come after the defaults are stored: the answer is laid over the current settings, and
  // storing the defaults later could wipe it out.
  RequestServiceConfig();
  return answer;
}

void FennLiveServer::Release() {
  VLOG_INFO << "[Release] FennLive Server";
  pool_.Stop();
  ServerBase::Release();
}

// Returns a copy, as the three getters below do, because a new service config may replace the
// settings at any moment. Two calls in a row can therefore see different configurations.
OriginStreamConfig FennLiveServer::hls() const {
  std::lock_guard guard(settings_lock_);
  return settings_.hls;
}

OriginStreamConfig FennLiveServer::dash() const {
  std::lock_guard guard(settings_lock_);
  return settings_.dash;
}

std::string FennLiveServer::token_iv() const {
  std::lock_guard guard(settings_lock_);
  return settings_.token_iv;
}

std::string FennLiveServer::token_key() const {
  std::lock_guard guard(settings_lock_);
  return settings_.token_key;
}

// Only posts the question; the answer arrives later in OnMessage. The sender name is what the
// config server replies to, and the service name has to be the last argument.
void FennLiveServer::RequestServiceConfig() {
  Message message(kGetServiceConfig);
  message.from = std::string(kFennLiveServerName);
  message.to = std::string(kConfigServerName);
  message.Append<std::string>(kServiceName);
  MessageRouter::GetInstance()->Post(std::move(message));
}

// Messages from the config server are split off first, because their ids are numbered separately
// from the media requests handled in the switch. For the latter the id alone selects the handler,
// and unknown ids are ignored.
void FennLiveServer::OnMessage(Message message) {
  if (message.from == kConfigServerName) {
    OnMessageFromConfigServer(message);
    return;
  }
  try {
    switch (message.id) {
      case kMediaRequest:
      case kMediaUpdateRequest:
        ProcessMediaRequest(message);
        break;
      case kSegmentRequest:
        ProcessSegementRequest(message);
        break;
      case kPartialSegmentRequest:
        ProcessPartialSegementRequest(message);
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
    // Missing arguments or arguments of other kinds: nothing is sent.
    VLOG_ERROR_C(kType, message.from) << "[" << message.from << "] <FennLive Server> request " << message.id
                                      << " refused : bad arguments";
  }
}

// An unusable answer leads to a new request after a pause. Failures one to three each ask again;
// the fourth is logged and the settings stay as they are.
void FennLiveServer::OnMessageFromConfigServer(Message& message) {
  if (message.id != kGetServiceConfig) return;
  if (ProcessServiceConfig(message)) return;
  if (config_retry_count_ < kConfigRetryLimit) {
    ++config_retry_count_;
    // The pause blocks the thread that delivers this message, so it is kept short.
    std::this_thread::sleep_for(kConfigRetryPause);
    RequestServiceConfig();
  } else {
    VLOG_ERROR_T(kType) << "fennlive service config download failed.";
  }
}

// Returns false when the caller should ask again: no argument, one that is not a string, an empty
// text or broken JSON. The config server answers without arguments when its HTTP request ended
// with a status from 400 to 599.
bool FennLiveServer::ProcessServiceConfig(Message& message) {
  std::string text;
  if (!message.args.empty()) {
    if (auto* value = std::get_if<std::string>(&message.args.back())) text = std::move(*value);
    message.args.pop_back();
  }
  if (text.empty()) return false;
  OriginServiceSettings settings;
  {
    std::lock_guard guard(settings_lock_);
    // Starts from a copy of the current settings so that keys missing from the document keep their
    // values. Parsing then runs without the lock, and readers never see a half-applied document.
    settings = settings_;
  }
  std::vector<std::string> problems;
  if (!ApplyOriginServiceConfig(text, settings, &problems)) {
    // The text itself is never logged: it may hold the service's tokens.
    VLOG_ERROR_C(kType, kFennLiveServerName) << "JSON parsing error: " << nlohmann::json(nlohmann::json::value_t::discarded).dump();
    return false;
  }
  // Single bad keys are only logged; the rest of the document is still taken over.
  for (const std::string& problem : problems) {
    VLOG_ERROR_C(kType, kFennLiveServerName) << "service config: " << problem;
  }
  std::lock_guard guard(settings_lock_);
  settings_ = std::move(settings);
  return true;
}

// Arguments are taken from the back, so the sender appends key, path, origin and the unused string
// in that order. Manifest requests have no duplicate check: two equal ones make two GETs.
bool FennLiveServer::ProcessMediaRequest(Message& message) {
  message.Take<std::string>();  // not used
  const std::string origin = message.Take<std::string>();
  const std::string path = message.Take<std::string>();
  const std::string key = message.Take<std::string>();
  const std::string url = origin.starts_with("http") ? origin + path : "https://" + origin + path;
  VLOG_INFO << "[" << key << "]" << " <FennLive Server>   >> kMediaRequest\t" << url;
  // Checks the joined URL, not the origin alone, since the path can change the host: origin
  // "media.tv" with path ".other/a" gives a different one.
  if (!OnConfiguredOrigin(url)) {
    VLOG_ERROR_C(kType, key) << "[" << key << "]" << " <FennLive Server> <<   kMediaRequest : \tNot the configured origin : "
                             << url;
    // The requester learns of the refusal now instead of waiting out its time-out.
    Message reply(message.id == kMediaUpdateRequest ? kMediaUpdateRequestFailed : kMediaRequestFailed);
    // Key and service type are also the last two arguments of a successful reply, so the requester
    // can match either to its request.
    reply.Append<std::string>(key);
    reply.Append<uint8_t>(kServiceType);
    Post(std::move(reply), message.from);
    return false;
  }
  PendingGet get{message.id, key, message.from, 0, url, {}};
  pool_.Push([this, get = std::move(get)]() mutable { RunGet(std::move(get)); });
  return true;
}

// The index is taken before the origin text because it was appended last. Each segment GET passes
// PushOnce, so a repeat from the same requester is dropped while the first one runs.
bool FennLiveServer::ProcessSegementRequest(Message& message) {
  const uint32_t index = message.Take<uint32_t>();
  const std::string url = SegmentUrl(message.Take<std::string>());
  const std::string& requester = message.from;
  VLOG_INFO << "[" << requester << "][" << index << "]" << " <FennLive Server>   >> kSegmentRequest\t" << url;
  if (!OnConfiguredOrigin(url)) {
    VLOG_ERROR_C(kType, requester) << "[" << requester << "][" << index << "]"
                                   << " <FennLive Server> <<   kSegmentRequest : \tNot the configured origin : " << url;
    return false;
  }
  // Requester, index and URL together identify the request. Two channels asking for the same
  // segment have different keys, so each gets its own GET and its own reply.
  std::string key = requester + '\n' + std::to_string(index) + '\n' + url;
  // The GET carries its own copy of the key, which lets OnResponseBodyEx free it before posting
  // the reply.
  PendingGet get{kSegmentRequest, {}, requester, index, url, key};
  if (!PushOnce(std::move(key), [this, get = std::move(get)]() mutable { RunGet(std::move(get)); })) {
    VLOG_INFO << "[" << requester << "][" << index << "]"
              << " <FennLive Server> <<   kSegmentRequest : \tAlready on its way : " << url;
    return false;
  }
  return true;
}

// Takes range text, index and origin text, the reverse of the order in which the downloader
// appends them. The range test comes before anything uses the text, and the log lines pass it
// through QuoteRangeText.
bool FennLiveServer::ProcessPartialSegementRequest(Message& message) {
  std::string range_text = message.Take<std::string>();
  const uint32_t index = message.Take<uint32_t>();
  std::string url = SegmentUrl(message.Take<std::string>());
  const std::string& requester = message.from;
  // The text becomes a request header: nothing but "first-last" pairs may go there.
  if (!IsRangeText(range_text)) {
    VLOG_ERROR_C(kType, requester) << "[" << requester << "][" << index << "]"
                                   << " <FennLive Server> <<   kPartialSegmentRequest : \tBad range text "
                                   << QuoteRangeText(range_text) << " : " << url;
    return false;
  }
  if (!OnConfiguredOrigin(url)) {
    VLOG_ERROR_C(kType, requester) << "[" << requester << "][" << index << "]"
                                   << " <FennLive Server> <<   kPartialSegmentRequest : \tNot the configured origin : "
                                   << url;
    return false;
  }
  // The range text is part of the key, so different ranges of one segment may be fetched side by
  // side, and a range request does not block a request for the whole segment.
  std::string key = requester + '\n' + std::to_string(index) + '\n' + url + '\n' + range_text;
  if (!PushOnce(key, [this, url, index, range_text, requester, key]() mutable {
        RunRangeGet(std::move(url), index, std::move(range_text), std::move(requester), key);
      })) {
    VLOG_INFO << "[" << requester << "][" << index << "]"
              << " <FennLive Server> <<   kPartialSegmentRequest : \tAlready on its way : " << url << " "
              << QuoteRangeText(range_text);
    return false;
  }
  return true;
}

// Returns false without queuing anything when the key is already in the set. Test and insertion
// are one step under the lock, so of two equal requests only one gets through.
bool FennLiveServer::PushOnce(std::string key, std::function<void()> get) {
  {
    std::lock_guard guard(in_flight_lock_);
    if (!in_flight_.insert(key).second) return false;
  }
  pool_.Push([this, key = std::move(key), get = std::move(get)] {
    // However the GET ends, the same request may go again afterwards.
    wex::ScopeExit ended([this, &key] { LetGo(key); });
    get();
  });
  return true;
}

void FennLiveServer::LetGo(const std::string& key) {
  std::lock_guard guard(in_flight_lock_);
  in_flight_.erase(key);
}

// Three origins are allowed: the configured address and the domains of the two streams. The
// address is read at each call and the domains follow the latest service config, so a change
// counts from the next request on.
bool FennLiveServer::OnConfiguredOrigin(const std::string& url) const {
  if (config_ && IsUrlOnOrigin(url, config_->address.Get())) return true;
  std::lock_guard guard(settings_lock_);
  return (!settings_.hls.domain.empty() && IsUrlOnOrigin(url, settings_.hls.domain)) ||
         (!settings_.dash.domain.empty() && IsUrlOnOrigin(url, settings_.dash.domain));
}

// Runs on a pool thread. The serial, written as decimal text, is the context that the callbacks
// receive; it tells apart GETs that run at once, even for the same URL.
void FennLiveServer::RunGet(PendingGet get) {
  const uint64_t serial = next_serial_.fetch_add(1);
  const std::string context = std::to_string(serial);
  {
    std::lock_guard guard(pending_lock_);
    // The entry must be in place before SendGet: the callbacks look it up while that call is still
    // running and ignore a context they cannot find.
    pending_.emplace(serial, get);
  }
  // The callbacks run inside SendGet, on this thread.
  const bool sent = SendGet(get.url, context.c_str());
  {
    std::lock_guard guard(pending_lock_);
    pending_.erase(serial);
  }
  if (sent) return;
  if (get.id == kSegmentRequest) {
    VLOG_ERROR_C(kType, get.requester) << "[" << get.requester << "]"
                                       << " <FennLive Server> <<   kSegmentRequest : \tAll clients are busy : " << get.url;
  } else {
    VLOG_ERROR_C(kType, get.key) << "[" << get.key << "]"
                                 << " <FennLive Server> <<   kMediaRequest : \tAll clients are busy : " << get.url;
  }
}

// Runs on a pool thread and handles the answer in line, without the pending table. The early
// returns leave the key to PushOnce, which frees it when the task ends.
void FennLiveServer::RunRangeGet(std::string url, uint32_t index, std::string range_text, std::string requester,
                                 const std::string& once_key) {
  const std::string who = "[" + requester + "][" + std::to_string(index) + "]";
  VLOG_INFO << who << " <FennLive Server>   >> kPartialSegmentRequest\t" << url << " " << QuoteRangeText(range_text);
  std::optional<RangeResult> result;
  for (int pass = 0; pass < kClientPasses && !result; ++pass) {
    for (auto& client : pool()) {
      // Tries the lock without waiting, so a busy client is passed over for the next one. The
      // guard stays held through GetRange, which keeps other threads off the client until its
      // answer is in.
      std::unique_lock guard(client->mutex(), std::try_to_lock);
      if (!guard.owns_lock()) continue;
      result = client->GetRange(url, range_text);
      // The first free client decides: an error text from it also counts as a result and ends the
      // passes. The result is still empty only if no client could be locked.
      break;
    }
    if (!result) std::this_thread::sleep_for(kClientPassPause);
  }
  if (!result) {
    VLOG_ERROR_C(kType, requester) << who << " <FennLive Server> <<   kPartialSegmentRequest : \tAll clients are busy : "
                                   << url;
    return;
  }
  // The result holds either an error text, when there is no HTTP response to judge, or the
  // response that DecideRangeAnswer sorts into one of four kinds.
  if (auto* error = std::get_if<std::string>(&*result)) {
    VLOG_ERROR_C(kType, requester) << who << " <FennLive Server> <<   kPartialSegmentRequest : \t" << *error << " : "
                                   << url;
    return;
  }
  RangeAnswer answer = DecideRangeAnswer(std::get<RangeResponse>(*result));
  // Answered: a requester that hears the reply may ask the same again.
  LetGo(once_key);
  switch (answer.kind) {
    case RangeAnswer::Kind::kWholeSegment: {
      VLOG_INFO << who << " <FennLive Server> <<   kPartialSegmentRequest : \t" << answer.body_size << " bytes";
      // The range request brought the whole segment, so the reply has the id and arguments of a
      // whole-segment reply and the requester can treat it as one.
      Message reply(kSegmentRequest);
      reply.Append<Bytes>(std::move(answer.data));
      reply.Append<uint32_t>(index);
      Post(std::move(reply), requester);
      break;
    }
    case RangeAnswer::Kind::kRanges:
    case RangeAnswer::Kind::kDropped:
      VLOG_INFO << who << " <FennLive Server>   << kPartialSegmentRequest : \t" << answer.body_size << " bytes";
      if (answer.kind == RangeAnswer::Kind::kDropped) {
        // Nothing of a range answer that does not add up is handed on.
        VLOG_WARN_C(kType, requester) << who << " <FennLive Server> <<   kPartialSegmentRequest : \tUnusable range answer : "
                                       << url;
        break;
      }
      {
        // Appended as total, data, index and ranges; a receiver that takes from the back meets the
        // ranges first.
        Message reply(kPartialSegmentRequest);
        reply.Append<uint64_t>(answer.total);
        reply.Append<Bytes>(std::move(answer.data));
        reply.Append<uint32_t>(index);
        reply.Append<RangePairs>(std::move(answer.ranges));
        Post(std::move(reply), requester);
      }
      break;
    case RangeAnswer::Kind::kFailed:
      VLOG_ERROR_C(kType, requester) << who << " <FennLive Server> <<   kPartialSegmentRequest : \t" << answer.status
                                     << " " << ReasonPhrase(answer.status);
      break;
  }
}

// Returns a copy, so that the lock is not held while the callbacks log and post. The whole context
// must be a number that fits 64 bits: null, an empty text, "12x" or an overflowing value finds
// nothing.
std::optional<FennLiveServer::PendingGet> FennLiveServer::FindPending(const char* context) const {
  if (!context) return std::nullopt;
  const std::string_view text(context);
  uint64_t serial = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  std::lock_guard guard(pending_lock_);
  auto it = pending_.find(serial);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

// Overwrites sender and recipient, so callers fill in only the id and the arguments.
void FennLiveServer::Post(Message message, const std::string& requester) const {
  message.from = std::string(kFennLiveServerName);
  message.to = requester;
  MessageRouter::GetInstance()->Post(std::move(message));
}

// Nothing to do yet: the status comes again with the body, where the reply is decided.
void FennLiveServer::OnResponseHeader(unsigned int /*status*/) {}

// Runs inside SendGet on the pool thread, while RunGet keeps the entry alive. Only status 200
// counts as success, so a 206 or 304 is handled as a failure. On success the body is moved into
// the reply and the caller's buffer must not be relied on afterwards.
void FennLiveServer::OnResponseBodyEx(unsigned int status, std::vector<unsigned char>& body, const char* context) {
  const auto get = FindPending(context);
  if (!get) return;
  const bool update = get->id == kMediaUpdateRequest;
  const char* name = update ? " <FennLive Server> <<   kMediaUpdateRequest" : " <FennLive Server> <<   kMediaRequest";
  switch (get->id) {
    case kMediaRequest:
    case kMediaUpdateRequest:
      if (status == 200) {
        Message reply(get->id);
        reply.Append<Bytes>(std::move(body));
        reply.Append<std::string>(get->key);
        reply.Append<uint8_t>(kServiceType);
        Post(std::move(reply), get->requester);
        VLOG_INFO << "[" << get->key << "]" << name;
      } else {
        VLOG_ERROR_C(kType, get->key) << "[" << get->key << "]" << name << " : \t" << status << " "
                                      << ReasonPhrase(status);
        Message reply(update ? kMediaUpdateRequestFailed : kMediaRequestFailed);
        reply.Append<std::string>(get->key);
        reply.Append<uint8_t>(kServiceType);
        Post(std::move(reply), get->requester);
      }
      break;
    case kSegmentRequest:
      // Answered: a requester that hears the reply may ask the same again.
      LetGo(get->once_key);
      if (status == 200) {
        // Read before the move, because the log line below needs the size after the body has gone
        // into the reply.
        const size_t size = body.size();
        Message reply(kSegmentRequest);
        reply.Append<Bytes>(std::move(body));
        reply.Append<uint32_t>(get->index);
        Post(std::move(reply), get->requester);
        VLOG_INFO << "[" << get->requester << "]" << "[" << get->index << "] <FennLive Server> <<   kSegmentRequest : \t"
                  << size << " bytes";
      } else {
        VLOG_ERROR_C(kType, get->requester) << "[" << get->requester << "][" << get->index << "]"
                                            << " <FennLive Server> <<   kSegmentRequest : \t" << status << " "
                                            << ReasonPhrase(status);
      }
      break;
    default:
      break;
  }
}

// Handles a GET that ended with an error text instead of a status. The key of a segment request is
// not freed here; PushOnce does that when the pool task ends, after which the same segment can be
// requested again.
void FennLiveServer::OnResponseFailed(std::string_view error, const std::string& url, const char* context) {
  const auto get = FindPending(context);
  if (!get) return;
  switch (get->id) {
    case kMediaRequest:
      VLOG_ERROR_C(kType, get->key) << "[" << get->key << "]" << " <FennLive Server> <<   kMediaRequest : \t" << error
                                    << " : " << url;
      break;
    case kMediaUpdateRequest:
      VLOG_ERROR_C(kType, get->key) << "[" << get->key << "]" << " <FennLive Server> <<   kMediaUpdateRequest : \t"
                                    << error << " : " << url;
      break;
    case kSegmentRequest:
      VLOG_ERROR_C(kType, get->requester) << "[" << get->requester << "][" << get->index << "]"
                                          << " <FennLive Server> <<   kSegmentRequest : \t" << error << " : " << url;
      break;
    default:
      break;
  }
}

}  // namespace vesk

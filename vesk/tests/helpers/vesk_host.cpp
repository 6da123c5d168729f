// A host of the engine that knows only the public header and libvesk, for tests and the
// swarm bench: one engine process driven by a script. It runs in its working folder
// (user.json, deployment.json as the engine reads them) and reads host.json there:
//   {
//     "log_location": 0, "log_level": 3,
//     "requests": [{"type", "service", "channel", "location"}...]   Request calls, in order;
//                                          the first non-null result is the subscriber read
//     "start_index": N,                    InitializeStartIndex of the first request's
//                                          channel (absent: the first playlist's media sequence)
//     "start_behind_live": K,              ... or the K-th entry from the end of the first
//                                          playlist, as a player joining a live stream does
//     "start_index_again": M,              a second InitializeStartIndex (edge cases)
//     "contexts": [{"channel", "index", "name", "checksum", "origin", "size", "duration_us",
//                   "server_download_only"}...]   AddContext calls, after the start index
//     "playlist": {"url", "ca", "domain", "location", "interval_ms", "channel"}
//                                          follow a live HLS playlist: AddContext for each
//                                          new entry from the start index on (origin =
//                                          domain + location + URI)
//     "read": {"indexes": [...]} or {"from_start": true, "count": K} or {"for_ms": T},
//             "timeout_ms": per GetSegment call, "give_up_ms": per index (default 20000)
//     "delete_subscriber": true            delete the subscriber once the reads are done
//     "announce_delay_ms": N               wait after the start index before announcing
//     "announce_when_file": "name"         ... and until this file appears in the folder
//   }
// It writes status.json (replaced whole) as it goes: what each call answered, and per
// read index the size, MD5 and times (epoch ms) of announcement and arrival. It stops
// when a file named "stop" appears in the folder, destroying the interface in order, and
// exits 0.
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/vesk_lib_interface.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json ReadJson(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

std::string Md5Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Fetches a playlist again and again over one connection, as a player does: a new
// connection per fetch cost a TLS handshake and a read of the CA file every interval,
// more than the engine spends in that time.
class PlaylistClient {
 public:
  PlaylistClient() : curl_(curl_easy_init()) {}
  ~PlaylistClient() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  PlaylistClient(const PlaylistClient&) = delete;
  PlaylistClient& operator=(const PlaylistClient&) = delete;

  std::optional<std::string> Get(const std::string& url, const std::string& ca) {
    if (!curl_) return std::nullopt;
    std::string body;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "https");
    if (!ca.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
    const CURLcode code = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK || status != 200) return std::nullopt;
    return body;
  }

 private:
  CURL* const curl_;
};

struct PlaylistEntry {
  uint32_t index = 0;
  std::string uri;
  uint32_t duration_us = 0;
};

struct Playlist {
  std::optional<uint32_t> media_sequence;
  std::vector<PlaylistEntry> entries;
};

Playlist ParsePlaylist(const std::string& text) {
  Playlist playlist;
  std::istringstream lines(text);
  std::string line;
  double duration = 0;
  uint32_t k = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) {
      playlist.media_sequence = static_cast<uint32_t>(std::stoul(line.substr(line.rfind(':') + 1)));
    } else if (line.rfind("#EXTINF:", 0) == 0) {
      duration = std::atof(line.c_str() + 8);
    } else if (!line.empty() && line[0] != '#') {
      PlaylistEntry entry;
      entry.index = playlist.media_sequence.value_or(0) + k++;
      entry.uri = line;
      entry.duration_us = static_cast<uint32_t>(duration * 1e6);
      playlist.entries.push_back(entry);
    }
  }
  return playlist;
}

class Host {
 public:
  Host(const json& script) : script_(script) {}

  int Run() {
    const json requests = script_.value("requests", json::array());
    channel_ = requests.empty() ? std::string() : requests[0].value("channel", "");
    engine_.emplace(script_.value("log_location", 0u), script_.value("log_level", 3u));
    Note("constructed", true);

    for (const auto& request : requests) {
      auto subscriber = engine_->Request(static_cast<vesk::ServiceType>(request.value("type", 1u)),
                                         static_cast<vesk::ServiceID>(request.value("service", 1u)),
                                         request.value("channel", ""), request.value("location", ""));
      results_.push_back(subscriber != nullptr);
      // Further subscribers are kept, unread, until the first one goes.
      if (subscriber && !subscriber_) {
        subscriber_ = std::move(subscriber);
      } else if (subscriber) {
        extra_.push_back(std::move(subscriber));
      }
    }
    Note("requests", results_);

    const json playlist = script_.value("playlist", json());
    std::optional<Playlist> first;
    if (playlist.is_object()) first = FetchPlaylist(playlist);
    std::optional<uint32_t> start;
    if (script_.contains("start_index")) {
      start = script_["start_index"].get<uint32_t>();
    } else if (script_.contains("start_behind_live") && first && !first->entries.empty()) {
      const size_t behind = std::clamp<size_t>(script_["start_behind_live"].get<size_t>(), 1, first->entries.size());
      start = first->entries[first->entries.size() - behind].index;
    } else if (first && first->media_sequence) {
      start = *first->media_sequence;
    }
    if (start) {
      start_ = *start;
      engine_->InitializeStartIndex(channel_, *start);
      Note("start_index", *start);
    }
    if (script_.contains("start_index_again"))
      engine_->InitializeStartIndex(channel_, script_["start_index_again"].get<uint32_t>());

    // A later joiner may wait for its peers before it announces anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(script_.value("announce_delay_ms", 0)));
    const std::string gate = script_.value("announce_when_file", "");
    while (!gate.empty() && !fs::exists(gate) && !fs::exists("stop")) {
      WriteStatus();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (playlist.is_object() && (script_.value("announce_delay_ms", 0) > 0 || !gate.empty()))
      first = FetchPlaylist(playlist);
    for (const auto& context : script_.value("contexts", json::array())) {
      const uint32_t index = context.value("index", 0u);
      Announce(context.value("channel", channel_), index, context.value("name", ""), context.value("checksum", ""),
               context.value("origin", ""), context.value("size", 0u), context.value("duration_us", 2000000u),
               context.value("server_download_only", false));
    }
    if (first) AnnouncePlaylist(playlist, *first);

    std::thread reader;
    if (script_.contains("read") && subscriber_ && start) reader = std::thread([this, start] { Read(*start); });

    while (!fs::exists("stop")) {
      if (playlist.is_object()) {
        if (auto next = FetchPlaylist(playlist)) AnnouncePlaylist(playlist, *next);
      }
      WriteStatus();
      std::this_thread::sleep_for(std::chrono::milliseconds(playlist.is_object() ? playlist.value("interval_ms", 300)
                                                                                 : 50));
    }
    stopping_ = true;
    if (reader.joinable()) reader.join();
    extra_.clear();
    subscriber_.reset();
    engine_.reset();
    Note("destroyed", true);
    WriteStatus();
    return 0;
  }

 private:
  std::optional<Playlist> FetchPlaylist(const json& playlist) {
    auto text = playlist_client_.Get(playlist.value("url", ""), playlist.value("ca", ""));
    if (!text) return std::nullopt;
    return ParsePlaylist(*text);
  }

  void AnnouncePlaylist(const json& playlist, const Playlist& list) {
    const std::string channel = playlist.value("channel", channel_);
    const std::string origin = playlist.value("domain", "") + playlist.value("location", "");
    for (const auto& entry : list.entries) {
      // A segment before the one playback starts with is of no use to this viewer.
      if (start_ && entry.index < *start_) continue;
      {
        std::lock_guard guard(lock_);
        if (announced_.count(entry.index)) continue;
      }
      Announce(channel, entry.index, entry.uri, "", origin + entry.uri, 0, entry.duration_us, false);
    }
  }

  void Announce(const std::string& channel, uint32_t index, const std::string& name, const std::string& checksum,
                const std::string& origin, uint32_t size, uint32_t duration_us, bool server_download_only) {
    {
      std::lock_guard guard(lock_);
      announced_[index] = EpochMs();
      status_changed_ = true;
    }
    engine_->AddContext(channel, index, name, checksum, origin, size, duration_us, server_download_only);
  }

  void Read(uint32_t start) {
    const json read = script_["read"];
    std::vector<uint32_t> indexes;
    if (read.contains("indexes")) {
      for (const auto& i : read["indexes"]) indexes.push_back(i.get<uint32_t>());
    } else if (!read.contains("for_ms")) {
      const uint32_t count = read.value("count", 1u);
      for (uint32_t i = 0; i < count; ++i) indexes.push_back(start + i);
    }
    // "for_ms": every index from the start on, as a player does, until that time is up.
    const int64_t for_ms = read.value("for_ms", int64_t{-1});
    const int64_t reading_since = EpochMs();
    const uint32_t timeout = read.value("timeout_ms", 500u);
    const int64_t give_up = read.value("give_up_ms", 20000);
    for (size_t k = 0;; ++k) {
      uint32_t index = 0;
      if (for_ms >= 0) {
        if (EpochMs() - reading_since >= for_ms) break;
        index = start + static_cast<uint32_t>(k);
      } else {
        if (k >= indexes.size()) break;
        index = indexes[k];
      }
      const int64_t began = EpochMs();
      std::unique_ptr<vesk::Chunk> chunk;
      while (!stopping_ && !chunk && EpochMs() - began < give_up) chunk = subscriber_->GetSegment(index, timeout);
      if (stopping_) return;
      json entry = {{"index", index}, {"asked_at", began}, {"got_at", EpochMs()}};
      {
        std::lock_guard guard(lock_);
        if (auto at = announced_.find(index); at != announced_.end()) entry["announced_at"] = at->second;
      }
      if (chunk) {
        entry["size"] = chunk->bytes.size();
        entry["md5"] = Md5Hex(chunk->bytes);
        entry["duration_us"] = chunk->tag;
      } else {
        entry["missed"] = true;
      }
      std::lock_guard guard(lock_);
      reads_.push_back(entry);
      status_changed_ = true;
    }
    if (script_.value("delete_subscriber", false)) {
      extra_.clear();
      subscriber_.reset();
      Note("subscriber_deleted", true);
    }
    Note("reads_done", true);
  }

  template <typename T>
  void Note(const std::string& key, const T& value) {
    std::lock_guard guard(lock_);
    status_[key] = value;
    status_changed_ = true;
  }

  void WriteStatus() {
    json status;
    {
      std::lock_guard guard(lock_);
      // Rewritten only when something changed: the loop comes by every playlist interval.
      if (!status_changed_) return;
      status_changed_ = false;
      status = status_;
      status["reads"] = reads_;
      json announced = json::object();
      for (const auto& [index, at] : announced_) announced[std::to_string(index)] = at;
      status["announced"] = announced;
    }
    const fs::path temp = "status.json.tmp";
    std::ofstream(temp) << status.dump();
    fs::rename(temp, "status.json");
  }

  const json script_;
  PlaylistClient playlist_client_;
  std::optional<vesk::VeskLibInterface> engine_;
  std::string channel_;
  std::optional<uint32_t> start_;
  std::vector<bool> results_;
  std::unique_ptr<vesk::SubscriberInterface> subscriber_;
  std::vector<std::unique_ptr<vesk::SubscriberInterface>> extra_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  json status_ = json::object();
  bool status_changed_ = true;  // since status.json was last written
  json reads_ = json::array();
  std::map<uint32_t, int64_t> announced_;
};

}  // namespace

int main() {
  const json script = ReadJson("host.json");
  if (!script.is_object()) {
    std::fprintf(stderr, "vesk_host: host.json is missing or not a JSON object\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = Host(script).Run();
  curl_global_cleanup();
  return status;
}

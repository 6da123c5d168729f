// What the tests of the viewer host program read from it: its "name=value" lines, the
// listening port its notices announce, and whether the media it read is exactly what the
// imitation sent over the same sequences; and how they start it.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "wire/message_framing.h"
#include "wire/peer_list.h"
#include "wire/peer_notify_messages.h"

namespace qvl::viewer_host {

// The channel description of the imitation's media (30 frames of about 4.5 kB, 40 audio
// packets of 200 B a second): a relay weighs its reception against these rates.
inline ::QVL_CHANNEL_INFO SourceDescription() {
  ::QVL_CHANNEL_INFO description{};
  description.qV = 1100;
  description.qA = 64;
  return description;
}

// A viewer host on `address` watching `channel` of `imitation` for `seconds`, its
// settings and output in `folder`; `options` follow the fixed arguments.
inline std::optional<testsupport::ChildProcess> StartViewerHost(const testsupport::qvl::QvlServerImitation& imitation,
                                                                uint64_t channel, const char* address,
                                                                const char* seconds, const std::filesystem::path& folder,
                                                                const std::vector<std::string>& options = {}) {
  std::filesystem::create_directories(folder);
  std::vector<std::string> argv = {(testsupport::ExecutableDir() / "qvl_viewer_host").string(),
                                   folder.string(),
                                   imitation.address(),
                                   std::to_string(imitation.port()),
                                   std::to_string(channel),
                                   seconds,
                                   address};
  argv.insert(argv.end(), options.begin(), options.end());
  return testsupport::ChildProcess::Start(argv, {}, folder / "host.out", folder);
}

// The peer list names one node: `address`:`port`, whose session is `session`.
inline void OfferOnePeer(testsupport::qvl::QvlServerImitation& imitation, const char* address, uint16_t port,
                         uint64_t session) {
  ::qvl::ListResExBody list;
  ::qvl::QVL_PEER_ENTRY_EX entry;
  entry.ipv4 = address;
  entry.port = port;
  entry.id = session;
  list.entries.push_back(entry);
  imitation.SetPeerList(list);
}

// The listening port that the notices from `address` announce, once they also offer
// upload; nullopt when none did within `limit`.
inline std::optional<uint16_t> ListeningPort(const testsupport::qvl::QvlServerImitation& imitation,
                                             const char* address, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<uint16_t> port;
    bool upload = false;
    for (const auto& message : imitation.Messages(QvlMsg::QVL_PEER_NOTIFY_EX)) {
      const auto* notice = std::get_if<PeerNotifyExBody>(&message.message);
      if (notice == nullptr || message.peer.rfind(std::string(address) + ":", 0) != 0) continue;
      for (size_t at = 0; at < notice->text.size();) {
        size_t stop = notice->text.find(';', at);
        if (stop == std::string::npos) stop = notice->text.size();
        const std::string field = notice->text.substr(at, stop - at);
        if (field.rfind("PORT=", 0) == 0 && std::stol(field.substr(5)) > 0) {
          port = static_cast<uint16_t>(std::stol(field.substr(5)));
        }
        if (field.rfind("BWUP=", 0) == 0 && std::stol(field.substr(5)) > 0) upload = true;
        at = stop + 1;
      }
    }
    if (port && upload) return port;
    imitation.WaitForMessages(QvlMsg::QVL_PEER_NOTIFY_EX, imitation.Messages(QvlMsg::QVL_PEER_NOTIFY_EX).size() + 1,
                              std::chrono::seconds(1));
  }
  return std::nullopt;
}

inline std::map<std::string, std::string> ReadValues(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

// Per type: no gap, no duplicate, and the units, bytes and payload CRC the imitation sent
// between the first and the last sequence the host read, which span more than `min_span`.
inline void ExpectReadWhatWasSent(std::map<std::string, std::string>& values,
                                  const testsupport::qvl::QvlServerImitation& imitation, long long min_span) {
  struct Expected {
    long long units = 0;
    long long bytes = 0;
    uLong hash = crc32(0, nullptr, 0);
  };
  const long long first = std::min(std::stoll(values["video_first_sequence"]), std::stoll(values["audio_first_sequence"]));
  const long long last = std::max(std::stoll(values["video_last_sequence"]), std::stoll(values["audio_last_sequence"]));
  std::map<uint16_t, Expected> expected;
  for (long long sequence = first; sequence <= last; ++sequence) {
    auto sent = imitation.Sent(sequence);
    ASSERT_TRUE(sent.has_value()) << sequence;
    Expected& tally = expected[sent->code];
    ++tally.units;
    tally.bytes += sent->payload_length;
    tally.hash = crc32_combine(tally.hash, sent->payload_crc, sent->payload_length);
  }
  const std::pair<const char*, uint16_t> types[] = {{"video", QvlMsg::QVL_VIDEO_DATA}, {"audio", QvlMsg::QVL_AUDIO_DATA}};
  for (const auto& [name, code] : types) {
    const std::string type(name);
    EXPECT_EQ(values[type + "_gaps"], "0") << type;
    EXPECT_EQ(values[type + "_duplicates"], "0") << type;
    EXPECT_EQ(std::stoll(values[type + "_units"]), expected[code].units) << type;
    EXPECT_EQ(std::stoll(values[type + "_bytes"]), expected[code].bytes) << type;
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", static_cast<unsigned long>(expected[code].hash));
    EXPECT_EQ(values[type + "_hash"], hash) << type;
  }
  EXPECT_GT(last - first, min_span);
}

}  // namespace qvl::viewer_host

// What the tests of the viewer host program read from it: its "name=value" lines, and
// whether the media it read is exactly what the imitation sent over the same sequences.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/qvl/qvl_server_imitation.h"
#include "wire/message_framing.h"

namespace qvl::viewer_host {

// The channel description of the imitation's media (30 frames of about 4.5 kB, 40 audio
// packets of 200 B a second): a relay weighs its reception against these rates.
inline ::QVL_CHANNEL_INFO SourceDescription() {
  ::QVL_CHANNEL_INFO description{};
  description.qV = 1100;
  description.qA = 64;
  return description;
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

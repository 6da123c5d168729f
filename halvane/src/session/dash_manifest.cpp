/*
 * Builds the text of a live MPD by plain string concatenation, so the order of the appends is the
 * order of the elements. The caller fills one struct for the whole manifest with an entry per
 * period; each entry yields a video set and, when its audio is present, an audio set through the
 * same helper. Two free functions supply values in the form those structs use, one splitting a
 * muxed codec string by track and one formatting times. No state is kept between calls, and
 * numbers are written as given, without range checks.
 */
#include "session/dash_manifest.h"

#include <ctime>

#include "session/fmp4_tracks.h"

namespace halvane {

namespace {

// Attribute values here are ours (times, numbers, the muxer's codec string); escape anyway.
std::string Escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One track's set around its representation's attributes. The MPD schema puts the
// template before the representations; readers that follow it (FFmpeg's) apply only a
// template they have already met.
std::string AdaptationSet(int id, Track track, const std::string& representation, const DashPeriod::Timeline& timeline,
                          const DashPeriod& f) {
  // One prefix serves both names in the template: for the video with init_number 3 and
  // start_number 7 a player asks for video_init_3.mp4, then video_7.m4s. $Number$ stays literal in
  // the text, as the player fills it in.
  const std::string prefix(TrackFilePrefix(track));
  const char* content = track == Track::kAudio ? "audio" : "video";
  // The segment duration is two seconds in the track's own scale, so a timescale of 90000 gives
  // 180000. The product is taken in 64 bits because a 32-bit one would wrap from a timescale of
  // 2^31 on.
  return "        <AdaptationSet id=\"" + std::to_string(id) + "\" contentType=\"" + content +
         "\" segmentAlignment=\"true\" bitstreamSwitching=\"true\">\n"
         "            <SegmentTemplate media=\"" + prefix + "$Number$.m4s\" initialization=\"" + prefix + "init_" +
         std::to_string(f.init_number) + ".mp4\" presentationTimeOffset=\"" +
         std::to_string(timeline.presentation_time_offset) + "\" duration=\"" +
         std::to_string(uint64_t{2} * timeline.timescale) + "\" startNumber=\"" + std::to_string(f.start_number) +
         "\" timescale=\"" + std::to_string(timeline.timescale) + "\"/>\n"
         "            <Representation " + representation + "/>\n"
         "        </AdaptationSet>\n";
}

}  // namespace

std::string RenderDashManifest(const DashManifestFields& f) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  text +=
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"urn:mpeg:DASH:schema:MPD:2011 DASH-MPD.xsd\" type=\"dynamic\" "
      "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" minBufferTime=\"PT4S\" timeShiftBufferDepth=\"PT" +
      std::to_string(f.time_shift_buffer_seconds) + "S\" minimumUpdatePeriod=\"PT2S\" availabilityStartTime=\"" +
      Escaped(f.availability_start_time) + "\" publishTime=\"" + Escaped(f.publish_time) + "\">\n";
  // The period's id is its init number, not its place in the vector, so it keeps the same id after
  // older periods have left the front.
  for (const DashPeriod& period : f.periods) {
    text += "    <Period id=\"" + std::to_string(period.init_number) + "\" start=\"PT" +
            std::to_string(period.start_seconds) + ".0S\">\n";
    text += AdaptationSet(0, Track::kVideo,
                          "id=\"v_1\" mimeType=\"video/mp4\" codecs=\"" + Escaped(period.video.codecs) +
                              "\" bandwidth=\"" + std::to_string(period.video.bandwidth_bps) + "\" width=\"" +
                              std::to_string(period.video.width) + "\" height=\"" +
                              std::to_string(period.video.height) + "\"",
                          period.video.timeline, period);
    // Without audio only this set is left out; the video keeps id 0 either way.
    if (period.audio) {
      text += AdaptationSet(1, Track::kAudio,
                            "id=\"a_1\" mimeType=\"audio/mp4\" codecs=\"" + Escaped(period.audio->codecs) +
                                "\" bandwidth=\"" + std::to_string(period.audio->bandwidth_bps) + "\"",
                            period.audio->timeline, period);
    }
    text += "    </Period>\n";
  }
  text += "</MPD>\n";
  return text;
}

DashCodecs SplitDashCodecs(const std::string& codecs) {
  DashCodecs split;
  size_t at = 0;
  // The bound includes size() so that the last part is handled like the others:
  // "avc1.64001f,mp4a.40.2" gives parts at 0 and 12, then `at` passes the end. An empty string or
  // a trailing comma yields an empty part, which is skipped below.
  while (at <= codecs.size()) {
    size_t comma = codecs.find(',', at);
    if (comma == std::string::npos) comma = codecs.size();
    const std::string part = codecs.substr(at, comma - at);
    // rfind with position 0 tests only the start of the part. Parts are not trimmed, and several
    // for one track are joined by commas in their old order.
    std::string& into = part.rfind("mp4a", 0) == 0 ? split.audio : split.video;
    if (!part.empty()) into += (into.empty() ? "" : ",") + part;
    at = comma + 1;
  }
  return split;
}

std::string FormatUtcTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm instead of a shared static one, so threads can format at once.
  // 1700000000 becomes 2023-11-14T22:13:20Z, 20 characters and a terminator, which fits the
  // buffer.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace halvane

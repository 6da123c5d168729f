/*
 * Checks how ranged segment requests are written and how their answers are read, without using a
 * network. The tests follow an answer's path: a Content-Range value is parsed, a 206 body is split
 * into data and ranges, the ranges are summed, and DecideRangeAnswer turns the whole response into
 * one verdict. OriginFile supplies a 1000-byte file and Part wraps a slice of it as a multipart
 * section, so expected data can be cut from the same file by offset. Headers and bodies are built
 * by hand, which lets the tables include malformed and truncated answers.
 */
#include "server/segment_request.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A 1000-byte file whose bytes differ from one offset to the next.
std::string OriginFile() {
  std::string file(1000, '\0');
  // Steps of 7 through 26 letters give A, H, O, V, C and repeat only after 26 bytes. Offset 0
  // holds A and offset 200 holds W, so parts joined in the wrong order would show.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('A' + (i * 7) % 26);
  return file;
}

// Both offsets are inclusive: Part(file, 0, 99) carries 100 bytes. A given range_line replaces the
// whole Content-Range header line, not just its value. The closing "--b--" is left to the caller.
std::string Part(const std::string& file, uint32_t first, uint32_t last, std::string_view range_line = {}) {
  std::string part = "--b\r\nContent-Type: video/mp2t\r\n";
  // Content-Range stays the last header of the part: as the table of unusable answers shows, a
  // part with another header after it yields nothing.
  part += range_line.empty() ? "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/1000"
                             : std::string(range_line);
  // The first CRLF pair ends the header block. The CRLF after the data belongs to the next
  // delimiter and must not turn up in the split data.
  part += "\r\n\r\n" + file.substr(first, last - first + 1) + "\r\n";
  return part;
}

TEST(ParseContentRangeTest, ReadsValuesAndHeaderLines) {
  struct Case {
    std::string_view text;
    uint32_t first, last;
  } cases[] = {
      {"bytes 100-199/1000", 100, 199},
      {"Content-Range: bytes 100-199/1000", 100, 199},
      {"bytes 0-99/*", 0, 99},
      {"bytes 5-7x/1000", 5, 7},          // reading stops at a non-digit
      {"bytes */1000", 0, 0},             // no span
      {"bytes 100-/1000", 0, 0},          // no number after "-"
      {"bytes -5/1000", 0, 0},
      {"bytes a-5/1000", 0, 0},
      {"octets 100-199/1000", 0, 0},      // no "bytes" piece
      {"bytes", 0, 0},
      {"", 0, 0},
      {"bytes 99999999999-1/1000", 0, 1},  // overflow reads as 0
      {"bytes 4294967294-4294967295/4294967296", 4294967294u, 4294967295u},
  };
  for (const auto& c : cases) {
    // A value that can't be read gives {0, 0}, which is also the pair for a genuine "bytes 0-0".
    // That is why DecideRangeAnswerTest expects a single byte at offset 0 to be dropped.
    EXPECT_EQ(ParseContentRange(c.text), (std::pair<uint32_t, uint32_t>{c.first, c.last})) << c.text;
  }
}

// The complete length after "/", which a spot check takes as the segment's size.
TEST(ContentRangeTest, TotalFromTable) {
  const struct {
    const char* text;
    uint64_t total;
  } cases[] = {
      {"bytes 100-199/1000", 1000},
      {"Content-Range: bytes 100-199/1000\r", 1000},
      {"bytes 0-99/*", 0},                   // not given
      {"bytes 0-99", 0},
      {"bytes 0-99/", 0},
      {"bytes 0-99/12x", 0},
      {"bytes 0-99/4294967295", 4294967295u},
      {"bytes 0-99/4294967296", 0},          // past what a segment size holds
      {"bytes 0-99/99999999999999999999", 0},
  };
  // Zero means that there is no usable total. This reading is stricter than that of the span:
  // "12x" gives 0 here, while "5-7x" still reads as 5 to 7 above. A total of 4294967296 is refused
  // here, yet ParseContentRange accepts a span in front of it.
  for (const auto& c : cases) EXPECT_EQ(ParseContentRangeTotal(c.text), c.total) << c.text;
}

TEST(SplitByteRangesTest, SingleRangeTakesTheWholeBody) {
  const Bytes body = ToBytes("0123456789");
  auto split = SplitByteRanges({{"Content-Range", "bytes 10-19/1000"}, {"status", "206"}}, body);
  EXPECT_EQ(split.data, body);
  EXPECT_EQ(split.ranges, (RangePairs{{10, 19}}));
  EXPECT_EQ(split.total, 1000u);
}

TEST(SplitByteRangesTest, MultipartPartsAreJoinedInOrder) {
  const std::string file = OriginFile();
  const std::string body = Part(file, 0, 99) + Part(file, 200, 299) + "--b--\r\n";
  // The second, empty header map shows that a missing Content-Type is still read as multipart,
  // whereas a text/plain type is turned away in the table further down.
  for (const HeaderMap& headers : {HeaderMap{{"Content-Type", "multipart/byteranges; boundary=b"}}, HeaderMap{}}) {
    auto split = SplitByteRanges(headers, ToBytes(body));
    // The gap from 100 to 199 disappears in the joined data, so byte 100 of the data is byte 200
    // of the file. Only the ranges let a caller put the bytes back in place.
    EXPECT_EQ(std::string(split.data.begin(), split.data.end()), file.substr(0, 100) + file.substr(200, 100));
    EXPECT_EQ(split.ranges, (RangePairs{{0, 99}, {200, 299}}));
    EXPECT_EQ(split.total, 1000u);
  }
}

TEST(SplitByteRangesTest, PartDataThatLooksLikeAHeaderIsNotWalked) {
  std::string file = OriginFile();
  const std::string fake = "\r\nContent-Range: bytes 0-1/2\r\n\r\n";
  // The fake header overwrites 32 bytes at offsets 10 to 41, inside the part, and leaves the
  // file's length at 1000. The splitter has to step over the 100 bytes that the real header
  // declares; a plain search for the next header would also report the range 0-1.
  file.replace(10, fake.size(), fake);
  const std::string body = Part(file, 0, 99) + "--b--\r\n";
  auto split = SplitByteRanges({{"Content-Type", "multipart/byteranges; boundary=b"}}, ToBytes(body));
  EXPECT_EQ(split.ranges, (RangePairs{{0, 99}}));
  EXPECT_EQ(std::string(split.data.begin(), split.data.end()), file.substr(0, 100));
}

TEST(SplitByteRangesTest, UnusableAnswersGiveNothingOrShortData) {
  const std::string file = OriginFile();
  const std::string good = Part(file, 0, 99) + Part(file, 200, 299);
  const std::string multipart = "multipart/byteranges; boundary=b";
  struct Case {
    const char* what;
    HeaderMap headers;
    std::string body;
    size_t data_size;
    size_t range_count;
  } cases[] = {
      {"plain text type", {{"Content-Type", "text/plain"}}, good, 0, 0},
      {"lower-case single range header", {{"content-range", "bytes 0-99/1000"}, {"Content-Type", "video/mp2t"}},
       file.substr(0, 100), 0, 0},
      {"lower-case part headers", {{"Content-Type", multipart}},
       Part(file, 0, 99, "content-range: bytes 0-99/1000"), 0, 0},
      {"headers after Content-Range", {{"Content-Type", multipart}},
       "--b\r\nContent-Range: bytes 0-9/1000\r\nX-Other: 1\r\n\r\n0123456789\r\n", 0, 0},
      {"cut inside the last part", {{"Content-Type", multipart}}, good.substr(0, good.size() - 40), 162, 2},
      {"cut right after the header block", {{"Content-Type", multipart}},
       "--b\r\nContent-Range: bytes 0-9/1000\r\n\r\n", 0, 1},
      {"header line is the last thing", {{"Content-Type", multipart}}, "--b\r\nContent-Range: bytes 0-9/1000", 0, 0},
      {"empty body", {{"Content-Type", multipart}}, "", 0, 0},
  };
  // Cutting 40 bytes off the good body removes the final CRLF and 38 data bytes. The second part
  // then gives 62 of its 100 bytes, so the data is 100 + 62 = 162 bytes while both ranges are
  // still reported. Splitting alone therefore doesn't prove that the data is complete.
  for (const auto& c : cases) {
    auto split = SplitByteRanges(c.headers, ToBytes(c.body));
    EXPECT_EQ(split.data.size(), c.data_size) << c.what;
    EXPECT_EQ(split.ranges.size(), c.range_count) << c.what;
  }
}

TEST(RangeByteCountTest, SumsIn64BitsAndRefusesReversedPairs) {
  EXPECT_EQ(RangeByteCount({{0, 99}, {200, 299}}), 200u);
  // Each pair spans 4294967296 bytes, one more than 32 bits can hold, so both the single length
  // and the sum need 64 bits.
  EXPECT_EQ(RangeByteCount({{0, 4294967295u}, {0, 4294967295u}}), 2u * 4294967296u);
  EXPECT_EQ(RangeByteCount({{10, 9}}), std::nullopt);
  // One reversed pair spoils the whole list, even beside a valid one. In 32-bit arithmetic 5-4 and
  // 2-1 would each count as 0 bytes and go unnoticed.
  EXPECT_EQ(RangeByteCount({{0, 0}, {5, 4}, {2, 1}}), std::nullopt);
  // An empty list is a valid sum of 0, distinct from the nullopt of a refused list.
  EXPECT_EQ(RangeByteCount({}), 0u);
}

TEST(DecideRangeAnswerTest, TableOfAnswers) {
  using Kind = RangeAnswer::Kind;
  const std::string file = OriginFile();
  const std::string multipart = "multipart/byteranges; boundary=b";
  const std::string two = Part(file, 0, 99) + Part(file, 200, 299) + "--b--\r\n";
  struct Case {
    const char* what;
    HeaderMap headers;
    std::string body;
    Kind kind;
    RangePairs ranges;
    std::string data;
  } cases[] = {
      {"200 whole body", {{"status", "200"}}, file, Kind::kWholeSegment, {}, file},
      {"206 two parts", {{"status", "206"}, {"Content-Type", multipart}}, two, Kind::kRanges, {{0, 99}, {200, 299}},
       file.substr(0, 100) + file.substr(200, 100)},
      {"206 single range", {{"status", "206"}, {"Content-Range", "bytes 0-99/1000"}}, file.substr(0, 100),
       Kind::kRanges, {{0, 99}}, file.substr(0, 100)},
      {"206 one byte at 0 counts as not found", {{"status", "206"}, {"Content-Range", "bytes 0-0/1000"}}, "A",
       Kind::kDropped, {}, ""},
      {"206 single range body shorter than its range", {{"status", "206"}, {"Content-Range", "bytes 100-199/1000"}},
       file.substr(100, 50), Kind::kDropped, {}, ""},
      {"206 wrong Content-Range value", {{"status", "206"}, {"Content-Range", "bytes */1000"}}, file.substr(0, 100),
       Kind::kDropped, {}, ""},
      // 10-9 wraps to 0 bytes in 32 bits, 100-199 adds 100: a 32-bit sum would match the body.
      {"206 reversed pair", {{"status", "206"}, {"Content-Type", multipart}},
       Part(file, 100, 199) + "--b\r\nContent-Range: bytes 10-9/1000\r\n\r\n\r\n", Kind::kDropped, {}, ""},
      {"206 truncated multipart", {{"status", "206"}, {"Content-Type", multipart}}, two.substr(0, two.size() - 60),
       Kind::kDropped, {}, ""},
      {"206 plain text", {{"status", "206"}, {"Content-Type", "text/plain"}}, two, Kind::kDropped, {}, ""},
      {"206 lower-case header", {{"status", "206"}, {"content-range", "bytes 0-99/1000"}}, file.substr(0, 100),
       Kind::kDropped, {}, ""},
      {"404", {{"status", "404"}}, "missing", Kind::kFailed, {}, ""},
      {"no status", {}, "x", Kind::kFailed, {}, ""},
  };
  // A 206 is kept only when the split data is as long as its ranges add up to. In the truncated
  // case, 60 bytes less means the closing delimiter (7), a CRLF (2) and 51 data bytes are gone,
  // which leaves 149 bytes against 200 declared.
  for (auto& c : cases) {
    RangeResponse response{c.headers, ToBytes(c.body)};
    RangeAnswer answer = DecideRangeAnswer(response);
    EXPECT_EQ(answer.kind, c.kind) << c.what;
    EXPECT_EQ(answer.ranges, c.ranges) << c.what;
    EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()), c.data) << c.what;
    // The size of the received body is reported for every kind, even when the data is discarded:
    // the 404 case expects 7 for "missing".
    EXPECT_EQ(answer.body_size, c.body.size()) << c.what;
  }
}

TEST(SegmentRequestTextTest, UrlsQuotesAndRangeTexts) {
  EXPECT_EQ(SegmentUrl("origin.test/live/7.ts"), "https://origin.test/live/7.ts");
  EXPECT_EQ(SegmentUrl("https://origin.test/7.ts"), "https://origin.test/7.ts");
  // The text already begins with "http", so no scheme is put in front although it has none.
  EXPECT_EQ(SegmentUrl("httpbin.test/7.ts"), "httpbin.test/7.ts");  // a plain prefix test
  EXPECT_EQ(QuoteRangeText("0-99,200-299"), "\"0-99,200-299\"");
  // The quote and the backslash each gain a backslash, so five characters become nine including
  // the outer quotes.
  EXPECT_EQ(QuoteRangeText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(RangeText({{0, 99}, {200, 299}}), "0-99,200-299");
  EXPECT_EQ(RangeText({{65536, 131071}}), "65536-131071");
  for (std::string_view good : {"0-99", "0-99,200-299", "65536-131071"}) EXPECT_TRUE(IsRangeText(good)) << good;
  // Every item needs digits on both sides of one dash, with single commas between items. The line
  // break matters most, because inside a header value it would begin another header line.
  for (std::string_view bad : {"", "0-99,", ",0-99", "0-", "-5", "0-99\r\nX-Evil: 1", "0-99;200-299", "a-b", "1-2-3"}) {
    EXPECT_FALSE(IsRangeText(bad)) << bad;
  }
}

}  // namespace
}  // namespace vesk

/*
 * Tests how the value of a Range header becomes an answer, from parsing to status, headers and
 * body. Partial answers go through SplitByteRanges, which gives back the ranges and the joined
 * data, so the tests show that a client can read the answer and not just that its text looks
 * right. A multipart body is also compared byte for byte, and the options that bend the answer
 * have a test of their own.
 */
#include "testing/operator/byte_ranges.h"

#include <gtest/gtest.h>

#include "range_reader.h"

namespace testsupport::imitation {
namespace {

// Letters in steps of 7, shifted by one after every 26, so that a slice taken at a wrong offset is
// likely to differ. Index 0 gives 'a', 1 gives 'h', and 26 gives (182 + 1) % 26 = 1, 'b', where a
// plain repeat would give 'a' again.
std::string Content(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return content;
}

// Adds the content type, which the answer holds apart from its other headers, because the reader
// looks for both in one map.
std::map<std::string, std::string> Headers(const RangeAnswer& answer) {
  std::map<std::string, std::string> headers(answer.headers.begin(), answer.headers.end());
  headers["Content-Type"] = answer.content_type;
  return headers;
}

// One request and its expected answer. Both ends of a range are inclusive, so {0, 99} is 100
// bytes.
struct Case {
  const char* range;  // nullptr: no header
  int status;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // read back; empty for 200 and 416
};

TEST(ByteRanges, AnswersReadBackAsTheEngineReadsThem) {
  const std::string content = Content(1000);
  // The last index is 999, so "bytes=-10" means 990 to 999 and 900-5000 is cut to 900-999. Ranges
  // asked out of order are answered in the order asked. A valid set with nothing inside the
  // content gives 416, while a malformed one is ignored and gives 200.
  const std::vector<Case> cases = {
      {nullptr, 200, {}},
      {"bytes=0-99", 206, {{0, 99}}},
      {"bytes=100-199", 206, {{100, 199}}},
      {"bytes=990-", 206, {{990, 999}}},
      {"bytes=-10", 206, {{990, 999}}},
      {"bytes=900-5000", 206, {{900, 999}}},
      {"bytes=0-99,200-299", 206, {{0, 99}, {200, 299}}},
      {"bytes=200-299,0-99", 206, {{200, 299}, {0, 99}}},
      {"bytes=1-1,500-500,998-999", 206, {{1, 1}, {500, 500}, {998, 999}}},
      {"bytes=0-99,5000-6000", 206, {{0, 99}}},  // the one satisfiable range, single part
      {"bytes=1000-1100", 416, {}},
      {"bytes=5-2", 200, {}},    // not a valid range set: the whole file
      {"items=0-9", 200, {}},
      {"bytes=", 200, {}},
      {"bytes=a-b", 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(no Range)");
    // Stays empty for a null range, which keeps a missing header apart from one with an empty
    // value.
    std::optional<std::string> header;
    if (c.range) header = c.range;
    auto answer = BuildRangeAnswer(content, "video/mp2t", header);
    // Stops the test on a wrong status, since the checks below are chosen by the expected one.
    ASSERT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, content);
      continue;
    }
    if (c.status == 416) {
      EXPECT_EQ(Headers(answer)["Content-Range"], "bytes */1000");
      continue;
    }
    auto split = imitation_tests::SplitByteRanges(Headers(answer), answer.body);
    EXPECT_EQ(split.ranges, c.ranges);
    std::string expected;
    // The data must follow the order of the request, so 200-299,0-99 expects the later bytes
    // first.
    for (auto [first, last] : c.ranges) expected += content.substr(first, last - first + 1);
    EXPECT_EQ(split.data, expected);
  }
}

TEST(ByteRanges, MultipartPartsEndWithContentRange) {
  RangeAnswerOptions options;
  // A fixed boundary makes the whole body predictable.
  options.boundary = "B";
  auto answer = BuildRangeAnswer(Content(1000), "video/mp2t", std::string("bytes=0-1,10-11"), options);
  EXPECT_EQ(answer.content_type, "multipart/byteranges; boundary=B");
  auto content = Content(1000);
  // The line break before a later boundary belongs to the delimiter and not to the data: each part
  // carries just 2 bytes, 0-1 and 10-11.
  std::string expected = "--B\r\nContent-Type: video/mp2t\r\nContent-Range: bytes 0-1/1000\r\n\r\n" +
                         content.substr(0, 2) + "\r\n--B\r\nContent-Type: video/mp2t\r\nContent-Range: bytes 10-11/1000\r\n\r\n" +
                         content.substr(10, 2) + "\r\n--B--\r\n";
  EXPECT_EQ(answer.body, expected);
}

TEST(ByteRanges, FaultOptions) {
  const std::string content = Content(300);
  RangeAnswerOptions lower;
  lower.lowercase_content_range = true;
  auto single = BuildRangeAnswer(content, "video/mp2t", std::string("bytes=0-99"), lower);
  EXPECT_EQ(single.status, 206);
  // Must hold before headers[0] is read below.
  ASSERT_EQ(single.headers.size(), 1u);
  EXPECT_EQ(single.headers[0].first, "content-range");
  // The engine matches the header name exactly: a lower-case one yields nothing.
  EXPECT_TRUE(imitation_tests::SplitByteRanges({{"content-range", "bytes 0-99/300"}, {"Content-Type", "video/mp2t"}},
                                               single.body)
                  .ranges.empty());

  RangeAnswerOptions ignore;
  // The valid range is then treated as absent: status 200 and all 300 bytes.
  ignore.ignore_ranges = true;
  auto whole = BuildRangeAnswer(content, "video/mp2t", std::string("bytes=0-99"), ignore);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
}

// count is the number of ranges parsed, before they are fitted to a content size. Spaces and empty
// list items are skipped, so "0-1,,3-4" gives 2. 18446744073709551616 is 2 to the power of 64, one
// more than 64 bits hold, and must be refused, not wrapped to 0. The unit name is case-sensitive.
TEST(ByteRanges, ParseRangeHeaderTable) {
  struct Parse {
    const char* text;
    bool valid;
    size_t count;
  };
  for (const auto& p : std::vector<Parse>{{"bytes=0-0", true, 1},
                                          {"bytes= 0-1 , 3-4", true, 2},
                                          {"bytes=0-1,,3-4", true, 2},
                                          {"bytes=-0", true, 1},
                                          {"bytes=-", false, 0},
                                          {"bytes=1-0", false, 0},
                                          {"bytes=18446744073709551616-", false, 0},
                                          {"Bytes=0-1", false, 0}}) {
    SCOPED_TRACE(p.text);
    auto specs = ParseRangeHeader(p.text);
    EXPECT_EQ(specs.has_value(), p.valid);
    if (specs) {
      EXPECT_EQ(specs->size(), p.count);
    }
  }
  // A suffix of zero bytes is satisfiable by nothing.
  EXPECT_TRUE(ResolveRanges(*ParseRangeHeader("bytes=-0"), 10).empty());
  // Empty content has no first byte, so even a range from 0 selects nothing.
  EXPECT_TRUE(ResolveRanges(*ParseRangeHeader("bytes=0-5"), 0).empty());
}

}  // namespace
}  // namespace testsupport::imitation

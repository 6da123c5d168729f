/*
 * Checks with small tables that splitting drops empty pieces or cuts at the first separator, and
 * that the prefix test is case-sensitive.
 */
#include "util/text_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each delimiter character cuts by itself, so "99, 200" has an empty piece between comma and
// space, which is dropped. Without delimiters the text stays whole.
TEST(SplitByAny, DropsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  struct Case {
    std::string_view text, delimiters;
    Pieces pieces;
  } cases[] = {
      {"a,,b,", ",", {"a", "b"}},
      {",a", ",", {"a"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"bytes=0-99, 200-299", "=-, ", {"bytes", "0", "99", "200", "299"}},
      {"abc", "", {"abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(vesk::SplitByAny(c.text, c.delimiters), c.pieces) << c.text;
}

TEST(SplitOnce, FirstOccurrenceOnly) {
  struct Case {
    std::string_view text, separator, before, after;
  } cases[] = {
      {"key: value", ": ", "key", "value"},
      {"a: b: c", ": ", "a", "b: c"},
      {"no separator", "::", "no separator", ""},
      {"trailing: ", ": ", "trailing", ""},
      {"", ": ", "", ""},
  };
  for (const Case& c : cases) {
    auto [before, after] = vesk::SplitOnce(c.text, c.separator);
    EXPECT_EQ(before, c.before) << c.text;
    EXPECT_EQ(after, c.after) << c.text;
  }
  std::string_view text = "key: value";
  // The value starts after 3 characters of key and 2 of separator; equal pointers show that
  // nothing was copied.
  EXPECT_EQ(vesk::SplitOnce(text, ": ").second.data(), text.data() + 5) << "views into the caller's text";
}

TEST(StartsWith, ByteForByte) {
  EXPECT_TRUE(vesk::StartsWith("HTTP/1.1 200 OK", "HTTP"));
  EXPECT_FALSE(vesk::StartsWith("HTT", "HTTP"));
  EXPECT_FALSE(vesk::StartsWith("http/1.1", "HTTP"));
  EXPECT_TRUE(vesk::StartsWith("x", ""));
}

}  // namespace

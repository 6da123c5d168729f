/*
 * Checks how ParseStreamPath splits a request path into its parts, and that it refuses malformed
 * paths with a message. Both tests run a table of literal paths through the parser, with no server
 * involved.
 */
#include "server/request_path.h"

#include <gtest/gtest.h>

namespace {

using vesk::ParseStreamPath;

TEST(RequestPath, StreamKeyLocationAndName) {
  // The first path part is dropped and the next three, joined by underscores, form the key. Deeper
  // directories stay in the location only: "/s/A-b/main/720p/sub/x.ts" gives key "A-b_main_720p"
  // but location "/A-b/main/720p/sub/".
  struct Case {
    const char* path;
    const char* stripped;
    const char* key;
    const char* location;
    const char* name;
  } cases[] = {
      {"/fennlive/u1/main/p1/index.m3u8", "/u1/main/p1/index.m3u8", "u1_main_p1", "/u1/main/p1/", "index.m3u8"},
      {"/x/u1/main/p1/seg_000123.ts", "/u1/main/p1/seg_000123.ts", "u1_main_p1", "/u1/main/p1/", "seg_000123.ts"},
      {"/s/A-b/main/720p/sub/x.ts", "/A-b/main/720p/sub/x.ts", "A-b_main_720p", "/A-b/main/720p/sub/", "x.ts"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto path = ParseStreamPath(c.path, &error);
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(path) << c.path << ": " << error;
    EXPECT_EQ(path->stripped, c.stripped);
    EXPECT_EQ(path->key, c.key);
    EXPECT_EQ(path->location, c.location);
    EXPECT_EQ(path->name, c.name);
  }
}

TEST(RequestPath, RefusesWhatCannotBeAnId) {
  const char* refused[] = {
      "", "/", "/fennlive", "/fennlive/index.m3u8", "/fennlive/u1/main/index.m3u8",  // too short
      "/f/u1/main/p1/",                                                              // no name
      "/f/u1?x/main/p1/a.m3u8", "/f/u1#/main/p1/a.m3u8", "/f/u1%25/main/p1/a.m3u8",  // id characters
      "/f/u1\r\nX: y/main/p1/a.m3u8", "/f/u 1/main/p1/a.m3u8", "/f/u1/ma.in/p1/a.m3u8",
      "/f//main/p1/a.m3u8", "/f/u1/main/p1/../a.m3u8", "/f/u1/main/p1/./a.ts", "/f/u1/main/p1//a.ts",
      "/f/u1/main/p1/a b.ts", "/f/u1/main/p1/a?.ts",
      "/f/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/main/p1/a.ts",  // 65 characters
  };
  for (const char* path : refused) {
    // Fresh for each path, so an earlier message cannot satisfy the check.
    std::string error;
    EXPECT_FALSE(ParseStreamPath(path, &error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
  // The name has only accepted characters, so its length is what gets refused; the null argument
  // shows that the message is optional.
  EXPECT_FALSE(ParseStreamPath("/f/u1/main/p1/" + std::string(1100, 'a') + ".ts", nullptr));
}

}  // namespace

#include "server/request_path.h"

#include <gtest/gtest.h>

#include "server/exchange_log.h"

namespace {

using vesk::IsLoopbackHost;
using vesk::ParseStreamPath;

TEST(RequestPath, StreamKeyLocationAndName) {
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
    std::string error;
    EXPECT_FALSE(ParseStreamPath(path, &error)) << path;
    EXPECT_FALSE(error.empty()) << path;
  }
  EXPECT_FALSE(ParseStreamPath("/f/u1/main/p1/" + std::string(1100, 'a') + ".ts", nullptr));
}

TEST(RequestPath, LoopbackHosts) {
  struct Case {
    const char* host;
    bool accepted;
  } cases[] = {{"127.0.0.1:9092", true}, {"localhost:9092", true}, {"LocalHost:9092", true},
               {"127.0.0.1", true},      {"localhost", true},      {"127.0.0.1:9093", false},
               {"evil.example:9092", false}, {"127.0.0.2:9092", false}, {"", false},
               {"localhost.evil:9092", false}, {"127.0.0.1:9092x", false}, {"[::1]:9092", false},
               {"localhost:", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host, 9092), c.accepted) << c.host;
}

TEST(ExchangeLog, ShowsNoCredentialAndNoBody) {
  vesk::ExchangeRecord record;
  record.method = "GET";
  record.version = "HTTP/1.1";
  record.path = "/f/u1/main/p1/a.ts";
  record.params = {{"a", "1"}, {"b", "2"}};
  record.request_headers = {{"Host", "127.0.0.1:9092"}, {"Cookie", "sid=secret"}, {"authorization", "Bearer t"}};
  record.status = 200;
  record.reply_headers = {{"Content-Type", "video/MP2T"}, {"Set-Cookie", "x=secret"}};
  record.body_size = 2097152;
  EXPECT_EQ(vesk::FormatExchange(record),
            "================================\n"
            "GET HTTP/1.1 /f/u1/main/p1/a.ts?a=1&b=2\n"
            "Host: 127.0.0.1:9092\nCookie: [redacted]\nauthorization: [redacted]\n"
            "--------------------------------\n"
            "200 HTTP/1.1\nContent-Type: video/MP2T\nSet-Cookie: [redacted]\n\n"
            "[body: 2097152 bytes]\n");
}

}  // namespace

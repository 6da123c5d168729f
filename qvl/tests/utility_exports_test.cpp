// The hashing, Base64 and HTTP POST exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "qvl/peloqvl.h"
#include "testing/process.h"
#include "testing/qvl/qvl_http_imitation.h"

namespace {

// Looking the names up with dlsym shows that they are exported unmangled, as a host loading the
// library at run time needs them. Linking the test against them would not show that.
TEST(UtilityExportsTest, TheLibraryExportsTheUserAndUtilityFunctions) {
  void* library = dlopen(testsupport::BuildTreeFile("qvl/libpeloqvl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // The test must stop here on failure. On Linux a null handle equals RTLD_DEFAULT, so dlsym would
  // search the test program itself and could find the names there.
  ASSERT_NE(library, nullptr) << dlerror();
  const char* names[] = {"QVL_SetCookie",         "QVL_ClearCookie",        "QVL_ResetAuth",
                         "QVL_SetAuthW",          "QVL_SetAuthA",           "QVL_SetUserInfo",
                         "QVL_SetXAuth",          "QVL_SetZephAuth",        "QVL_SetDefaultPeloID",
                         "QVL_GetDefaultPeloID",  "QVL_SetDefaultNickname", "QVL_GetDefaultNickname",
                         "QVL_MakeMD5",           "QVL_Base64Encode",       "QVL_Base64Decode",
                         "QVL_HTTPSendPost",      "URLEncodeA"};
  for (const char* name : names) EXPECT_NE(dlsym(library, name), nullptr) << name;
  dlclose(library);
}

TEST(UtilityExportsTest, UrlEncodeEscapesAllButTheUnreservedAndNeedsRoom) {
  char out[32];
  // The size is the room on entry and the text's length without the terminator on return, here 24
  // of 32. It therefore has to be set again before a call that depends on the room.
  uint32_t size = sizeof(out);
  ASSERT_EQ(URLEncodeA("a b/\xC3\xA9!()*-._~", out, &size), 0u);
  EXPECT_STREQ(out, "a%20b%2f%c3%a9!()*-._%7e");
  EXPECT_EQ(size, std::strlen(out));
  size = 4;  // "a%20" has no room for its terminator
  // Too little room has a result of its own, distinct from the one for null arguments.
  EXPECT_EQ(URLEncodeA("a ", out, &size), 0xFFFFFFFFu);
  EXPECT_EQ(URLEncodeA(nullptr, out, &size), 0xE0000001u);
  EXPECT_EQ(URLEncodeA("a", nullptr, &size), 0xE0000001u);
  EXPECT_EQ(URLEncodeA("a", out, nullptr), 0xE0000001u);
}

std::string Md5Of(const std::string& data) {
  // 32 hexadecimal digits and the terminator, which the conversion to a string below relies on.
  char out[33];
  EXPECT_EQ(QVL_MakeMD5(data.data(), static_cast<uint32_t>(data.size()), out, sizeof(out)), 0);
  return std::string(out);
}

TEST(UtilityExportsTest, MakeMd5KnownDigests) {
  // RFC 1321's test suite.
  EXPECT_EQ(Md5Of(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Of("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(Md5Of("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Of("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(Md5Of("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
  // The explicit length 2 keeps the leading zero byte in the string. The digest then shows that
  // the export hashes by the given length and does not stop at a zero.
  EXPECT_EQ(Md5Of(std::string("\0\xff", 2)), "d07d34efac6328007ad67c7e0a985e00");
}

TEST(UtilityExportsTest, MakeMd5NeedsRoomForTheTerminator) {
  char out[40];
  // The fill makes a write by the refused call visible.
  std::memset(out, 'x', sizeof(out));
  EXPECT_EQ(QVL_MakeMD5("abc", 3, out, 32), -1);
  EXPECT_EQ(out[0], 'x') << "nothing written";
  EXPECT_EQ(QVL_MakeMD5("abc", 3, out, 33), 0);
  EXPECT_EQ(out[32], '\0');
  EXPECT_EQ(std::string(out), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(QVL_MakeMD5("abc", 3, nullptr, 33), -1);
  EXPECT_EQ(QVL_MakeMD5(nullptr, 3, out, 33), -1);
  // Null data is accepted when the length is 0, since there is nothing to read. With length 3 it
  // is refused.
  EXPECT_EQ(QVL_MakeMD5(nullptr, 0, out, 33), 0);
}

TEST(UtilityExportsTest, Base64EncodeTable) {
  struct Case {
    std::string data;
    int32_t room;
    int32_t result;
    std::string text;  // with result 0
  };
  // The room needed is four characters for each started group of three bytes, plus the terminator:
  // "foo" needs 5 and "foob" needs 9. The bytes FB FF 00 split into the values 62, 63, 60 and 0,
  // which covers '+' and '/' as well as a zero byte in the input.
  const Case cases[] = {
      {"f", 5, 0, "Zg=="},        {"fo", 5, 0, "Zm8="},   {"foo", 5, 0, "Zm9v"},
      {"foob", 9, 0, "Zm9vYg=="}, {"fooba", 9, 0, "Zm9vYmE="}, {"foobar", 9, 0, "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), 5, 0, "+/8A"},
      {"foo", 4, -1, ""},  // no room for the terminator
      {"foo", 0, -1, ""},
  };
  for (const Case& c : cases) {
    char out[16] = {};
    // The call replaces the room with the text's length, so each case starts from its own copy.
    int32_t length = c.room;
    EXPECT_EQ(QVL_Base64Encode(c.data.data(), static_cast<int32_t>(c.data.size()), out, &length), c.result) << c.data;
    if (c.result == 0) {
      EXPECT_EQ(std::string(out), c.text);
      EXPECT_EQ(length, static_cast<int32_t>(c.text.size()));
    }
  }
  char out[8];
  int32_t length = 8;
  // Encoding no bytes is an error, whereas decoding an empty text succeeds.
  EXPECT_EQ(QVL_Base64Encode("a", 0, out, &length), -1) << "no bytes";
  EXPECT_EQ(QVL_Base64Encode(nullptr, 1, out, &length), -1);
  EXPECT_EQ(QVL_Base64Encode("a", 1, nullptr, &length), -1);
  EXPECT_EQ(QVL_Base64Encode("a", 1, out, nullptr), -1);
}

TEST(UtilityExportsTest, Base64DecodeTable) {
  struct Case {
    const char* text;
    int32_t room;
    int32_t result;
    std::string bytes;
  };
  // The room counts decoded bytes without a terminator: "Zm9vYmFy" fits in exactly 6 and fails
  // with 5. Blanks are tolerated at the ends but not between groups.
  const Case cases[] = {
      {"Zm9vYmFy", 6, 0, "foobar"},
      {"Zm9vYg==", 4, 0, "foob"},
      {"Zm9vYmE=", 5, 0, "fooba"},
      {"Zm9v\n", 3, 0, "foo"},                 // a trailing line feed
      {" \tZm9v \r\n--", 3, 0, "foo"},          // blanks at both ends and trailing "-"
      {"Zm9vY", 8, -1, ""},                     // five characters
      {"Zm9v Zm9v", 8, -1, ""},                 // a blank inside
      {"Zm9*", 8, -1, ""},                      // outside the alphabet
      {"Zg=a", 8, -1, ""},                      // padding inside the group
      {"Zm9vYmFy", 5, -1, ""},                  // no room for the bytes
      {"", 8, 0, ""},                           // an empty text decodes to no bytes
      {"   ", 8, 0, ""},
      {"+/8A", 3, 0, std::string("\xfb\xff\x00", 3)},
  };
  for (const Case& c : cases) {
    char out[16] = {};
    int32_t length = c.room;
    // The length passed is 1 for all the texts, yet they are decoded whole, so the text's
    // terminator sets its end. The length just has to be positive, as the zero case below shows.
    EXPECT_EQ(QVL_Base64Decode(c.text, 1, out, &length), c.result) << "'" << c.text << "'";
    if (c.result == 0) {
      // The string is built from the returned length because the bytes may include a zero and no
      // terminator is promised.
      EXPECT_EQ(std::string(out, static_cast<size_t>(length)), c.bytes) << c.text;
    }
  }
  char out[8];
  int32_t length = 8;
  EXPECT_EQ(QVL_Base64Decode("Zm9v", 0, out, &length), -1) << "the length must be positive";
  EXPECT_EQ(QVL_Base64Decode(nullptr, 4, out, &length), -1);
  EXPECT_EQ(QVL_Base64Decode("Zm9v", 4, nullptr, &length), -1);
  EXPECT_EQ(QVL_Base64Decode("Zm9v", 4, out, nullptr), -1);
}

TEST(UtilityExportsTest, HttpSendPostPostsAFormBody) {
  testsupport::qvl::QvlHttpImitation server;
  ASSERT_TRUE(server.Start());
  server.SetReply("/svc/report", {200, "accepted", "text/plain"});
  const std::string body = "a=1&b=%20x";
  EXPECT_EQ(QVL_HTTPSendPost(server.host().c_str(), "/svc/report", body.c_str(), static_cast<uint32_t>(body.size())),
            0);
  // The wait must succeed before the request is read, or at(0) would throw on an empty list.
  ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(30), "post"));
  const auto request = server.Requests("post").at(0);
  EXPECT_EQ(request.path, "/svc/report");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.Header("Content-type"), "application/x-www-form-urlencoded");

  // No reply was set for this path, so the server answers with an error status.
  EXPECT_EQ(QVL_HTTPSendPost(server.host().c_str(), "/missing", "x", 1), -1) << "404 is a failure";
  EXPECT_EQ(QVL_HTTPSendPost(nullptr, "/svc/report", "x", 1), -1);
  EXPECT_EQ(QVL_HTTPSendPost(server.host().c_str(), nullptr, "x", 1), -1);
  // A null body is refused even with length 0, unlike null data in the MD5 export.
  EXPECT_EQ(QVL_HTTPSendPost(server.host().c_str(), "/svc/report", nullptr, 0), -1);
  // The two requests are the accepted one and the one for the missing path. The calls with a null
  // argument fail before anything is sent.
  EXPECT_EQ(server.RequestCount("post"), 2u);
}

}  // namespace

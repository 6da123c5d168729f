// The authentication-record, cast-token, channel-parameter and command exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../../wex/tests/log_capture.h"
#include "qvl/peloqvl.h"
#include "testing/process.h"
#include "settings/user_info.h"

namespace {

// Looks the names up in the built shared object at run time, so a function that compiles but is
// absent from the dynamic symbol table under this exact unmangled name fails here.
TEST(CommandExportsTest, TheLibraryExportsThem) {
  // RTLD_NOW binds undefined symbols during the load, so an unresolved dependency fails at dlopen
  // with a text from dlerror; RTLD_LOCAL keeps the library's symbols from serving libraries loaded
  // later.
  void* library = dlopen(testsupport::BuildTreeFile("qvl/libpeloqvl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : {"QVL_SetCastToken", "QVL_MakeAuthData", "QVL_FreeAuthData", "QVL_ParseChannelParam",
                           "QVL_SetCommand", "QVL_UpdateCommand", "QVL_GetCommand", "QVL_ResetCommand"}) {
    // EXPECT rather than ASSERT lets one run report every missing name and still reach dlclose.
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  dlclose(library);
}

// The 0x5A pattern shows which fields an export wrote: an untouched 32-bit field still reads
// 0x5A5A5A5A. The pointer is null instead, so no pattern bytes can be taken for a buffer address.
QVL_AUTH_DATA Filled() {
  QVL_AUTH_DATA data;
  std::memset(&data, 0x5A, sizeof(data));
  data.data = nullptr;
  return data;
}

TEST(CommandExportsTest, MakeAuthDataTable) {
  struct Case {
    const char* id;
    const char* expected_id;  // null: the id field is left as it was
  };
  // The id field holds 12 bytes, so the 20-character id is cut to its first 11 characters and a
  // terminator.
  const Case cases[] = {
      {"abcdefghijklmnopqrst", "abcdefghijk"},
      {"short", "short"},
      {"", ""},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    QVL_AUTH_DATA data = Filled();
    EXPECT_EQ(QVL_MakeAuthData(1, 2, 3, 4, c.id, &data), 0u);
    EXPECT_EQ(data.dataSize, 0u);
    EXPECT_EQ(data.data, nullptr);
    // The reserved fields must keep the pattern: the export fills its own fields and does not
    // clear the record first.
    EXPECT_EQ(data.reserved, 0x5A5A5A5Au);
    EXPECT_EQ(data.reservedTail[7], 0x5A);
    if (c.expected_id == nullptr) {
      EXPECT_EQ(static_cast<unsigned char>(data.id[0]), 0x5A);
    } else {
      // Comparing all 12 bytes also covers the tail: after "short" the remaining 7 bytes must be
      // zero, not the old pattern.
      char expected[12] = {};
      std::strcpy(expected, c.expected_id);
      EXPECT_EQ(std::memcmp(data.id, expected, sizeof(expected)), 0) << c.id;
    }
  }
  EXPECT_EQ(QVL_MakeAuthData(0, 0, 0, 0, "id", nullptr), 0xE0000001u);
}

TEST(CommandExportsTest, FreeAuthDataFreesAndZeroes) {
  QVL_AUTH_DATA data = Filled();
  data.dataSize = 16;
  // The export releases this buffer itself, so the test must not free it again.
  data.data = static_cast<uint8_t*>(std::malloc(16));
  QVL_FreeAuthData(&data);
  const QVL_AUTH_DATA zero{};
  EXPECT_EQ(std::memcmp(&data, &zero, sizeof(data)), 0);
  QVL_FreeAuthData(&data);  // nothing left to free
  QVL_FreeAuthData(nullptr);
}

// The token lives in the process-wide user info, so resetting before and after each test keeps it
// out of the neighbouring tests.
class CastTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { QVL_ResetAuth(); }
  void TearDown() override { QVL_ResetAuth(); }
  static std::u16string Cookie(int mode) {
    std::u16string cookie;
    EXPECT_EQ(qvl::CQVLUserInfo::Instance().MakeCookie(&cookie, mode), 0u);
    return cookie;
  }
};

TEST_F(CastTokenTest, TheTokenTravelsOnlyInTheBroadcastersCookieAndNeverInTheLog) {
  // The capture starts before the token is set, so lines logged by the setter and by both cookie
  // builds are searched too.
  wextest::LogCapture log;
  QVL_SetCastToken(nullptr);
  EXPECT_EQ(qvl::CQVLUserInfo::Instance().Value(u"CAST_TOKEN"), u"");
  QVL_SetCastToken("castSecret42");
  EXPECT_EQ(qvl::CQVLUserInfo::Instance().Value(u"CAST_TOKEN"), u"castSecret42");
  const std::u16string broadcaster = Cookie(qvl::kCookieModeBroadcaster);
  EXPECT_NE(broadcaster.find(u";CAST_TOKEN=castSecret42"), std::u16string::npos);
  EXPECT_EQ(Cookie(qvl::kCookieModeViewer).find(u"castSecret42"), std::u16string::npos);
  EXPECT_EQ(log.Text().find("castSecret42"), std::string::npos);
}

TEST(CommandExportsTest, ParseChannelParam) {
  // make_unique zero-fills the record, so the limit of 1000 expected below must have been written
  // by the parser, though the text names no limit.
  auto param = std::make_unique<QVL_CHANNEL_PARAM>();
  EXPECT_EQ(QVL_ParseChannelParam(nullptr, param.get()), 0xE0000001u);
  EXPECT_EQ(QVL_ParseChannelParam("fps=1", nullptr), 0xE0000001u);
  ASSERT_EQ(QVL_ParseChannelParam("exemode=cast&prgmid=12&title=My%20Show&port=70000", param.get()), 0u);
  EXPECT_STREQ(param->cmdMode, "cast");
  EXPECT_EQ(param->chID, 12);
  EXPECT_STREQ(param->title, "My Show");
  // A port that does not fit 16 bits is wrapped, not refused: 70000 - 65536 = 4464.
  EXPECT_EQ(param->svrPort, 4464);
  EXPECT_EQ(param->limits, 1000);
}

// A zero-filled command record that the exports free.
struct Command {
  std::unique_ptr<QVL_COMMAND> record = std::make_unique<QVL_COMMAND>();
  // Runs on an early return from a failed ASSERT as well, while the record is still alive, so the
  // strings and lists it owns are released.
  ~Command() { EXPECT_EQ(QVL_ResetCommand(record.get()), 0u); }
  // Asks for the length with a null buffer, then fills a buffer of that size; both calls must
  // return the same length.
  std::string Text() const {
    const int32_t length = QVL_GetCommand(record.get(), nullptr, 0);
    std::string text(static_cast<size_t>(length), '\0');
    EXPECT_EQ(QVL_GetCommand(record.get(), text.data(), static_cast<uint32_t>(text.size())), length);
    return text;
  }
};

TEST(CommandExportsTest, SetUpdateGetAndResetCommand) {
  Command c;
  EXPECT_EQ(QVL_SetCommand(nullptr, c.record.get()), 0xE0000001u);
  EXPECT_EQ(QVL_UpdateCommand("port=1", nullptr), 0xE0000001u);
  EXPECT_EQ(QVL_GetCommand(nullptr, nullptr, 0), -1);
  EXPECT_EQ(QVL_ResetCommand(nullptr), 0u);

  ASSERT_EQ(QVL_SetCommand("prgmid=5&prgmtitle=a%26b&fps=30&streamers=s1|s2|&streams=resH%3D1", c.record.get()), 0u);
  const std::string before = c.Text();
  // rfind with position 0 matches only at the start, so this pins the field order and the defaults
  // of fields the command left out.
  EXPECT_EQ(before.rfind("exemode=&auth=&prgmid=5&pprgmid=-1&rprgmid=-1&ip=&port=3300&lock=0", 0), 0u) << before;
  EXPECT_NE(before.find("&prgmtitle=a%26b&"), std::string::npos);
  // The text is written back encoded in lower-case hex, and the stream gains its default profileid
  // and target ahead of the given resH.
  EXPECT_NE(before.find("&streamers=s1%7cs2%7c&streams=profileid%3d0%26target%3d0%26resH%3d1%26"), std::string::npos)
      << before;

  // An update with only the port changes only the port.
  ASSERT_EQ(QVL_UpdateCommand("port=3301", c.record.get()), 0u);
  std::string expected = before;
  // The 11 characters replaced are "&port=3300&"; the ampersands on both sides tie the match to
  // the whole field.
  expected.replace(expected.find("&port=3300&"), 11, "&port=3301&");
  EXPECT_EQ(c.Text(), expected);

  // A set with the same text takes every other field back to its default.
  ASSERT_EQ(QVL_SetCommand("port=3301&streamers=&streams=", c.record.get()), 0u);
  EXPECT_EQ(c.record->chID, -1);
  EXPECT_EQ(c.record->fps, 0);
  EXPECT_STREQ(c.record->title, "");
  EXPECT_EQ(c.record->svrPort, 3301);
  EXPECT_EQ(c.record->streamers[0], nullptr);
  EXPECT_EQ(c.record->profiles, nullptr);

  // Fills both lists again so that the reset has something to free; the destructor then resets the
  // same record once more, which must also succeed.
  ASSERT_EQ(QVL_UpdateCommand("streamers=x|&streams=resV%3D2", c.record.get()), 0u);
  EXPECT_EQ(QVL_ResetCommand(c.record.get()), 0u);
  EXPECT_EQ(c.record->streamers[0], nullptr);
  EXPECT_EQ(c.record->profiles, nullptr);
}

}  // namespace

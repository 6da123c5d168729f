// The channel command text: the record's layout, the whole written text, the reader's
// tables, the profile and streamer lists, and round trips.
#include "channel/channel_command.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "../../wex/tests/log_capture.h"
#include "qvl/peloqvl.h"

namespace {

using qvl::CQVLCommand;

// Pins the memory layout of the command record at compile time, then checks the code that converts
// it to and from its text. The tests wrap the record in Command, which zeroes it, reads text into
// it through Deserialize and releases its lists with Free. kFreshText is the baseline: expected
// texts are made by editing a copy of it or of a record's own text. Reading unescapes a value
// before cutting it to its field, and writing escapes it again, so a round trip must give back an
// equal text.
static_assert(offsetof(QVL_COMMAND, svrIP) == 2176);
static_assert(offsetof(QVL_COMMAND, svrPort) == 2192);
static_assert(offsetof(QVL_COMMAND, chID) == 2200);
static_assert(offsetof(QVL_COMMAND, rchID) == 2216);
static_assert(offsetof(QVL_COMMAND, lock) == 2224);
static_assert(offsetof(QVL_COMMAND, cat) == 2308);
static_assert(offsetof(QVL_COMMAND, title) == 2312);
static_assert(offsetof(QVL_COMMAND, password) == 2504);
static_assert(offsetof(QVL_COMMAND, managed) == 3524);
static_assert(offsetof(QVL_COMMAND, maxWarning) == 3788);
static_assert(offsetof(QVL_COMMAND, regDate) == 3792);
static_assert(offsetof(QVL_COMMAND, svcType) == 4052);
static_assert(offsetof(QVL_COMMAND, castGopTime) == 4120);
static_assert(offsetof(QVL_COMMAND, uniqId) == 4124);
static_assert(offsetof(QVL_COMMAND, pdUserId) == 4382);
// Starts 22 bytes after pdUserId, enough for the 20 characters the reader keeps and their
// terminator.
static_assert(offsetof(QVL_COMMAND, reserved1) == 4404);
static_assert(offsetof(QVL_COMMAND, qualityA) == 4436);
static_assert(offsetof(QVL_COMMAND, profiles) == 4440);
// Eight bytes after the profiles pointer, so these assertions hold for builds with 64-bit
// pointers.
static_assert(offsetof(QVL_COMMAND, protocolVer) == 4448);
static_assert(offsetof(QVL_COMMAND, chName) == 7668);
static_assert(offsetof(QVL_COMMAND, streamers) == 8696);
// The streamer table ends the record: 1024 pointers of eight bytes each, held in place, while the
// texts they point to are allocated separately.
static_assert(sizeof(QVL_COMMAND) == 8696 + 1024 * 8);
static_assert(offsetof(QVL_COMMAND_PROFILE, attrs) == 44);
// The link to the next profile follows directly after the four bytes of attrs.
static_assert(offsetof(QVL_COMMAND_PROFILE, next) == 48);

// A zero-filled record that frees what it owns.
struct Command {
  QVL_COMMAND record;
  // The record has to be zeroed before the first read, because reading replaces the lists it holds
  // and Free releases them: both need null pointers where there is nothing.
  Command() { std::memset(&record, 0, sizeof(record)); }
  // Reads with a reset, so a record made this way has the defaults for each key the text leaves
  // out.
  explicit Command(const std::string& text) : Command() { Read(text, true); }
  ~Command() { CQVLCommand::Free(record); }
  // With reset true the keys absent from the text go back to their defaults; with false they keep
  // their values.
  void Read(const std::string& text, bool reset) { EXPECT_EQ(CQVLCommand::Deserialize(text, record, reset), 0u); }
  std::string Text() const { return CQVLCommand::Text(record); }
  // Stores a heap copy because the record owns its streamers and Free releases them, which a
  // literal would not survive. The slot must be empty, as a text already there would be lost.
  void AddStreamer(size_t slot, const char* text) { record.streamers[slot] = strdup(text); }
};

// The whole text of a reset record, in the order the writer uses. Every key is written even when
// its value is empty or zero. The defaults that are not zero are the three ids at -1, port 3300,
// pc, permitrelay and pd_recent at 1, and cast_gop_time at 5000.
constexpr char kFreshText[] =
    "exemode=&auth=&prgmid=-1&pprgmid=-1&rprgmid=-1&ip=&port=3300"
    "&lock=0&adult=0&special=0&nlimit=0&login=0&hidden=0&src_hidden=0&geoblock=0&pc=1&mobile=0&tv=0&nosave=0"
    "&multibps=0&dummy=0&permitrelay=1&nochat=0&specific=0"
    "&tough=0&support=0&record=0"
    "&brmode=0&cat=0&password=&file=&managed=0&chat=&ishome=0&rlmode=0&playlist=0&svctype=&cast_gop_time=5000"
    "&uniqid=&cast_token="
    "&prgmtitle=&desc=&notice=&regdt="
    "&resH=0&resV=0&fps=0&qualityV=0&soundmode=0&freq=0&qualityA=0&protocolVer=0&pd_peloid=&pd_recent=1"
    "&src_url=&extdata=&pd_userid=&chname="
    "&streamers=&streams=";

TEST(ChannelCommandTest, AResetRecordHasTheDefaultsAndItsWholeText) {
  // Empty pieces, a key in the wrong case and a piece with no '=' are passed over without an
  // error, and the port stays 3300 despite PORT=1.
  for (const char* text : {"", "&&", "PORT=1&nokey"}) {
    Command c(text);
    EXPECT_EQ(c.record.chID, -1) << text;
    EXPECT_EQ(c.record.pchID, -1) << text;
    EXPECT_EQ(c.record.rchID, -1) << text;
    EXPECT_EQ(c.record.svrPort, 3300) << text;
    EXPECT_EQ(c.record.permitRelay, 1) << text;
    EXPECT_EQ(c.record.pc, 1) << text;
    EXPECT_EQ(c.record.castGopTime, 5000) << text;
    EXPECT_EQ(c.record.pdRecent, 1) << text;
    // Has no key in the written text, so comparing the texts would not notice a wrong default; the
    // field is checked directly.
    EXPECT_EQ(c.record.maxWarning, 5) << text;
    EXPECT_EQ(c.record.reserved1, 8) << text;
    EXPECT_EQ(c.Text(), kFreshText) << text;
  }
}

struct Case {
  const char* name;
  std::string text;
  // Returns void, so a failed ASSERT inside leaves only that check and the loop carries on with
  // the next case.
  std::function<void(const QVL_COMMAND&)> check;
};

TEST(ChannelCommandTest, ReadTable) {
  const Case cases[] = {
      {"ids, server and flags", "prgmid=9007199254740993&pprgmid=2&rprgmid=3&ip=127.0.0.2&port=3301&tv=1&record=1",
       [](const auto& r) {
         // This is 2 to the power 53, plus 1, the first whole number a double cannot hold. An id
         // that passed through floating point would come back as 9007199254740992.
         EXPECT_EQ(r.chID, 9007199254740993);
         EXPECT_EQ(r.pchID, 2);
         EXPECT_EQ(r.rchID, 3);
         EXPECT_STREQ(r.svrIP, "127.0.0.2");
         EXPECT_EQ(r.svrPort, 3301);
         EXPECT_EQ(r.tv, 1);
         EXPECT_EQ(r.record, 1);
       }},
      {"the IPv4 text is taken as written", "ip=%31%32%37.0.0.1xyz",
       [](const auto& r) { EXPECT_STREQ(r.svrIP, "%31%32%37.0.0.1"); }},
      {"texts are decoded, then cut", "prgmtitle=a%26b&password=%41%42%43%44%45%46%47%48%49%4A%4B%4C&pd_userid=" +
                                          std::string(30, 'u'),
       [](const auto& r) {
         EXPECT_STREQ(r.title, "a&b");
         // Twelve escaped letters, A to L, are 36 characters of text. Decoding first and then
         // cutting to 11 gives A to K; cutting first would have left three letters and a broken
         // escape.
         EXPECT_STREQ(r.password, "ABCDEFGHIJK");
         EXPECT_EQ(std::string(r.pdUserId), std::string(20, 'u'));
       }},
      {"the registration date keeps 127 bytes of its 256", "regdt=" + std::string(200, 'd'),
       [](const auto& r) { EXPECT_EQ(std::string(r.regDate), std::string(127, 'd')); }},
      {"service type and ids at their limits", "svctype=" + std::string(70, 's') + "&uniqid=" + std::string(130, 'q'),
       [](const auto& r) {
         // Both inputs are longer than their fields: 70 characters are cut to 64 and 130 to 128.
         EXPECT_EQ(std::string(r.svcType), std::string(64, 's'));
         EXPECT_EQ(std::string(r.uniqId), std::string(128, 'q'));
       }},
      {"a repeated key takes its last value", "fps=30&fps=25", [](const auto& r) { EXPECT_EQ(r.fps, 25); }},
      {"keys are case-sensitive and exact", "FPS=30&xfps=1&fps =2&streamsx=1", [](const auto& r) {
         // None of the four keys is fps: one differs in case, one has a letter in front and one a
         // space behind.
         EXPECT_EQ(r.fps, 0);
         // streamsx begins with the name of the profile list's key, so a reader that compared only
         // that many letters would have taken it.
         EXPECT_EQ(r.profiles, nullptr);
       }},
      {"the parameter string's keys are not this text's", "limits=5&title=t&nlimit=7", [](const auto& r) {
         // The field is set by nlimit here, while a parameter string calls its limit key limits;
         // the 5 is ignored and not overwritten. In the same way the title's key is prgmtitle.
         EXPECT_EQ(r.limits, 7);
         EXPECT_STREQ(r.title, "");
       }},
      {"numbers read their leading digits", "cat=12abc&brmode= -3&lock=x", [](const auto& r) {
         EXPECT_EQ(r.cat, 12);
         // The space before the number is skipped and the sign is kept. Text with no leading
         // digits, as for lock, reads as 0 and is not an error.
         EXPECT_EQ(r.brMode, -3);
         EXPECT_EQ(r.lock, 0);
       }},
      {"streamers up to the first empty piece", "streamers=s1%7Cs2%7C%7Cs3", [](const auto& r) {
         // Asserted before the text is compared, since the string comparison is only meaningful
         // once the slot is known to be filled.
         ASSERT_NE(r.streamers[0], nullptr);
         EXPECT_STREQ(r.streamers[0], "s1");
         ASSERT_NE(r.streamers[1], nullptr);
         EXPECT_STREQ(r.streamers[1], "s2");
         // The value decodes to s1|s2||s3. The empty piece ends the list, so s3 is dropped and
         // does not move up into this slot.
         EXPECT_EQ(r.streamers[2], nullptr);
       }},
      {"raw '|' in the streamer value reads the same", "streamers=s1|s2|", [](const auto& r) {
         EXPECT_STREQ(r.streamers[1], "s2");
         EXPECT_EQ(r.streamers[2], nullptr);
       }},
      {"profiles; one with nothing positive is dropped",
       "streams=profileid%3D1%26resV%3D720%26qualityV%3D2000%7Cprofileid%3D2%7Cprofileid%3D3%26qualityA%3D96",
       [](const auto& r) {
         ASSERT_NE(r.profiles, nullptr);
         EXPECT_EQ(r.profiles->profileId, 1);
         EXPECT_EQ(r.profiles->resV, 720);
         EXPECT_EQ(r.profiles->qualityV, 2000);
         // The second profile gives an id and nothing else, which is not enough to keep it. The
         // third is linked straight after the first, leaving no gap.
         ASSERT_NE(r.profiles->next, nullptr);
         EXPECT_EQ(r.profiles->next->profileId, 3);
         EXPECT_EQ(r.profiles->next->qualityA, 96);
         EXPECT_EQ(r.profiles->next->next, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so nothing read by one case can satisfy the next.
    Command command(c.text);
    c.check(command.record);
  }
}

TEST(ChannelCommandTest, AnUpdateChangesOnlyTheNamedKeysAndASetResetsTheRest) {
  Command c("prgmid=5&prgmtitle=T&fps=30&port=1");
  // The expected text starts from the record's own, so the comparison also proves that each other
  // key kept its value.
  std::string expected = c.Text();
  c.Read("fps=25", false);
  // The ampersands on both sides tie the match to a whole pair, and 8 is the length of "&fps=30&".
  expected.replace(expected.find("&fps=30&"), 8, "&fps=25&");
  EXPECT_EQ(c.Text(), expected);

  // The same kind of text, now with a reset: the id, title and frame rate given at the start must
  // all return to their defaults, leaving only the port different from a fresh record.
  c.Read("port=3301", true);
  std::string fresh = kFreshText;
  fresh.replace(fresh.find("&port=3300&"), 11, "&port=3301&");
  EXPECT_EQ(c.Text(), fresh);
}

// A record with every kind of awkward value.
void FillAwkward(Command& c) {
  // Numbers at or past the usual limits: the largest signed 64-bit id, a port one above the 16-bit
  // range, negatives, and pc=0 against its default of 1. This read resets the record, so it must
  // come before the direct writes below.
  c.Read("prgmid=-7&pprgmid=9223372036854775807&ip=127.0.0.3&port=65536&nlimit=-1&pc=0", true);
  // Written straight into the field to get raw separators into the record. Left unescaped, this
  // value would add an ip key of its own to the text.
  std::strcpy(c.record.cmdMode, "cast&ip=1.2.3.4");
  std::strcpy(c.record.authData, "RZ_CU=a;TS=1&x=%41+b");
  std::strcpy(c.record.password, "p&w=d%");
  std::strcpy(c.record.title, "a&b = 100% \xea\xb9\x80");
  std::strcpy(c.record.castToken, "tok|en&");
  std::strcpy(c.record.chName, "name+plus");
  std::strcpy(c.record.svcType, "svc&type=x");
  c.AddStreamer(0, "rtmp://127.0.0.1/a?b=c&d=e");
  // Ends in an incomplete escape. It survives only if its '%' is escaped on writing and the value
  // is decoded once on reading.
  c.AddStreamer(1, "s%2");
  // An update and not a reset, which would wipe the texts and streamers just set. The second
  // profile has a negative width but a positive audio quality, and that is enough to keep it.
  c.Read("streams=" + std::string("profileid%3D4%26target%3D5%26resH%3D1280%26resV%3D720%26fps%3D30%26qualityV%3D2500"
                                  "%26soundmode%3D2%26freq%3D48000%26qualityA%3D128%26baseline%3D1%26passthrough%3D0"
                                  "%26attrs%3D9%7Cprofileid%3D5%26resH%3D-1%26qualityA%3D64"),
         false);
}

TEST(ChannelCommandTest, TheWrittenTextReadsBackTheSameRecord) {
  Command sent;
  FillAwkward(sent);
  const std::string text = sent.Text();
  Command back(text);
  // Equal texts alone could hide a value that the writer drops both times, so the fields are
  // compared one by one as well.
  EXPECT_EQ(back.Text(), text);
  EXPECT_STREQ(back.record.cmdMode, "cast&ip=1.2.3.4");
  EXPECT_STREQ(back.record.authData, sent.record.authData);
  EXPECT_STREQ(back.record.password, "p&w=d%");
  EXPECT_STREQ(back.record.title, sent.record.title);
  EXPECT_STREQ(back.record.castToken, "tok|en&");
  EXPECT_STREQ(back.record.chName, "name+plus");
  EXPECT_STREQ(back.record.svcType, "svc&type=x");
  EXPECT_STREQ(back.record.svrIP, "127.0.0.3");
  // Would be 0 if the port had been narrowed to 16 bits anywhere on the way.
  EXPECT_EQ(back.record.svrPort, 65536);
  EXPECT_EQ(back.record.chID, -7);
  EXPECT_EQ(back.record.pchID, INT64_MAX);
  // Zero has to be written out: were it left out of the text, reading back would restore the
  // default of 1.
  EXPECT_EQ(back.record.pc, 0);
  ASSERT_NE(back.record.streamers[1], nullptr);
  EXPECT_STREQ(back.record.streamers[0], "rtmp://127.0.0.1/a?b=c&d=e");
  EXPECT_STREQ(back.record.streamers[1], "s%2");
  EXPECT_EQ(back.record.streamers[2], nullptr);
  ASSERT_NE(back.record.profiles, nullptr);
  EXPECT_EQ(back.record.profiles->freq, 48000);
  EXPECT_EQ(back.record.profiles->attrs, 9);
  ASSERT_NE(back.record.profiles->next, nullptr);
  EXPECT_EQ(back.record.profiles->next->resH, -1);
  EXPECT_EQ(back.record.profiles->next->next, nullptr);
  // Values never bring keys of their own into the text.
  EXPECT_EQ(text.find("&ip=1.2.3.4"), std::string::npos);
  // Shows the escaping character by character: '&' becomes %26, a space %20, '=' %3d and '%' %25,
  // with lower-case hex digits. The last three escapes are one UTF-8 character, escaped byte by
  // byte.
  EXPECT_NE(text.find("&prgmtitle=a%26b%20%3d%20100%25%20%ea%b9%80&"), std::string::npos) << text;
}

TEST(ChannelCommandTest, TheSubTexts) {
  Command c;
  FillAwkward(c);
  // The lists are produced with their '&' and '=' unescaped; escaping happens when they are placed
  // in the whole text. Each streamer is followed by '|', the last one too.
  EXPECT_EQ(CQVLCommand::SerializeStreamers(c.record), "rtmp://127.0.0.1/a?b=c&d=e|s%2|");
  // Profiles are separated by '|' with none at the end, and every profile writes all twelve keys,
  // those never given as 0.
  EXPECT_EQ(CQVLCommand::SerializeProfile(c.record.profiles),
            "profileid=4&target=5&resH=1280&resV=720&fps=30&qualityV=2500&soundmode=2&freq=48000&qualityA=128"
            "&baseline=1&passthrough=0&attrs=9|profileid=5&target=0&resH=-1&resV=0&fps=0&qualityV=0&soundmode=0"
            "&freq=0&qualityA=64&baseline=0&passthrough=0&attrs=0");
  // Texts that would not read back as themselves are left out.
  c.AddStreamer(2, "");
  // Would read back as two streamers, x and y, just as the empty text before it would read back as
  // the end of the list.
  c.AddStreamer(3, "x|y");
  c.AddStreamer(4, "last");
  // A slot that cannot be written is skipped without ending the list, so slot 4 follows directly
  // after slot 1.
  EXPECT_EQ(CQVLCommand::SerializeStreamers(c.record), "rtmp://127.0.0.1/a?b=c&d=e|s%2|last|");
}

TEST(ChannelCommandTest, AListReadReplacesTheOneHeldAndIsBounded) {
  Command c("streamers=a|b|c|&streams=resH%3D1%7CresH%3D2");
  // Even an update replaces a list as a whole. Three streamers and two profiles were held, and
  // nothing past the first of each may remain.
  c.Read("streamers=z|&streams=resV%3D3", false);
  EXPECT_STREQ(c.record.streamers[0], "z");
  EXPECT_EQ(c.record.streamers[1], nullptr);
  ASSERT_NE(c.record.profiles, nullptr);
  EXPECT_EQ(c.record.profiles->resV, 3);
  EXPECT_EQ(c.record.profiles->next, nullptr);

  std::string many_streamers, many_profiles;
  for (int i = 0; i < QVL_COMMAND_STREAMERS + 5; ++i) many_streamers += "s" + std::to_string(i) + "|";
  for (size_t i = 0; i < CQVLCommand::kMaxProfiles + 5; ++i) many_profiles += "resH=1|";
  // Called directly, these readers take the unescaped list. They too replace what the record
  // holds.
  CQVLCommand::DeserializeStreamers(many_streamers, c.record.streamers);
  CQVLCommand::DeserializeProfile(many_profiles, c.record.profiles);
  // Numbering starts at 0, so s1023 fills the last of the 1024 slots and the five extra texts are
  // dropped. A full table has no null slot to mark its end, so a loop over it must also stop at
  // QVL_COMMAND_STREAMERS.
  EXPECT_STREQ(c.record.streamers[QVL_COMMAND_STREAMERS - 1], "s1023");
  size_t profiles = 0;
  for (auto* p = c.record.profiles; p != nullptr; p = p->next) ++profiles;
  EXPECT_EQ(profiles, CQVLCommand::kMaxProfiles);

  // Free must leave null pointers behind, because the destructor of Command calls it again on the
  // same record.
  CQVLCommand::Free(c.record);
  EXPECT_EQ(c.record.profiles, nullptr);
  EXPECT_EQ(c.record.streamers[0], nullptr);
}

TEST(ChannelCommandTest, SerializeIntoABuffer) {
  Command c("");
  // With no buffer the call just measures. The length it returns does not count a terminator.
  const int32_t length = CQVLCommand::Serialize(nullptr, 0, c.record);
  ASSERT_EQ(length, static_cast<int32_t>(std::strlen(kFreshText)));
  struct BufferCase {
    uint32_t size;
    std::string expected;  // the buffer's whole contents
  };
  const BufferCase cases[] = {
      {static_cast<uint32_t>(length), kFreshText},                           // filled, no terminator
      {static_cast<uint32_t>(length) + 4, kFreshText + std::string(4, '\0')},  // padded with zeros
      {10, "exemode=&a"},                                                    // cut
  };
  for (const BufferCase& bc : cases) {
    // Two marker bytes follow the part the call is told about; they must still be there
    // afterwards, or the writer went past its size.
    std::string buffer(bc.size + 2, '#');
    // The full length is returned even when the text was cut, so a caller detects a cut by
    // comparing it with the size passed. At exactly that length no terminator is written; a C
    // string needs at least one byte more.
    EXPECT_EQ(CQVLCommand::Serialize(buffer.data(), bc.size, c.record), length) << bc.size;
    EXPECT_EQ(buffer.substr(0, bc.size), bc.expected) << bc.size;
    EXPECT_EQ(buffer.substr(bc.size), "##") << bc.size;
  }
}

TEST(ChannelCommandTest, SecretsAreLoggedByNameOnly) {
  // Started before the record is made, because the reading itself does the logging.
  wextest::LogCapture log;
  Command c("auth=SECRETAUTH&password=SECRETPW&cast_token=SECRETTOKEN&prgmtitle=Visible&svrx=1&tv=1");
  const std::string text = log.Text();
  // An ordinary value must appear in full, which also proves the log was captured; without that,
  // the missing secrets below would mean nothing.
  EXPECT_NE(text.find("prgmtitle=Visible"), std::string::npos) << text;
  // The log uses its own names for some keys: tv shows as svrTV, and auth as authData.
  EXPECT_NE(text.find("svrTV=1"), std::string::npos) << text;
  EXPECT_NE(text.find("authData"), std::string::npos) << text;
  EXPECT_NE(text.find("cast_token"), std::string::npos) << text;
  // The three secret values share this word, so one search covers them all.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(ChannelCommandTest, AnEmptyProfileIsLoggedAsInvalid) {
  wextest::LogCapture log;
  // All four sizes and qualities are present but zero, which counts the same as leaving them out:
  // the profile is dropped and the list stays empty.
  Command c("streams=resH%3D0%26resV%3D0%26qualityV%3D0%26qualityA%3D0");
  EXPECT_EQ(c.record.profiles, nullptr);
  EXPECT_TRUE(log.Contains("invalid profile"));
}

}  // namespace

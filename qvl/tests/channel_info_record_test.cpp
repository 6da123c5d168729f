// The channel information record: its layout as hosts see it, the channel's copy
// operations on it, and applying a description update.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/channel_info.h"
#include "qvl/peloqvl.h"
#include "testing/process.h"
#include "wire/broadcast_messages.h"

namespace {

// The record's offsets are fixed by the public header's own checks. It is packed: its
// numbers are compared as copies, since a reference to one may be misaligned.
static_assert(sizeof(QVL_CHANNEL_INFO::pwd) == 12 && sizeof(QVL_CHANNEL_INFO::uniqid) == 128 &&
              sizeof(QVL_CHANNEL_INFO::svctype) == 16 && sizeof(QVL_CHANNEL_INFO::title) == 192 &&
              sizeof(QVL_CHANNEL_INFO::desc) == 504);

// These offsets hold only with 8-byte pointers: format starts at 72 and the structure ends at 80.
// formatType takes the 16 bytes from 44 to 60.
static_assert(sizeof(QVL_GUID) == 16);
static_assert(offsetof(QVL_MEDIA_TYPE, majorType) == 0);
static_assert(offsetof(QVL_MEDIA_TYPE, subType) == 16);
static_assert(offsetof(QVL_MEDIA_TYPE, fixedSizeSamples) == 32);
static_assert(offsetof(QVL_MEDIA_TYPE, temporalCompression) == 36);
static_assert(offsetof(QVL_MEDIA_TYPE, sampleSize) == 40);
static_assert(offsetof(QVL_MEDIA_TYPE, formatType) == 44);
static_assert(offsetof(QVL_MEDIA_TYPE, reserved) == 60);
static_assert(offsetof(QVL_MEDIA_TYPE, formatLength) == 64);
static_assert(offsetof(QVL_MEDIA_TYPE, format) == 72);
static_assert(sizeof(QVL_MEDIA_TYPE) == 80);

// The non-zero numbers all differ, so a copy that swaps two fields fails a comparison. The braces
// zero the rest: data and the media type list stay empty unless a test fills them, and pwd gets
// its terminator from there, as only six bytes are copied into it.
QVL_CHANNEL_INFO HostRecord() {
  QVL_CHANNEL_INFO info{};
  std::memcpy(info.pwd, "secret", 6);
  info.playlist = 9;
  std::strcpy(info.uniqid, "u-1");
  std::strcpy(info.svctype, "live");
  std::strcpy(info.reservedText2, "r2");
  info.bropt = 0x800;
  info.cat = 4;
  info.maxVw = 300;
  info.maxWarning = 5;
  std::strcpy(info.title, "Title");
  std::strcpy(info.desc, "Description");
  info.profileID = 17;
  info.device = 0x0102;
  info.resH = 1920;
  info.resV = 1080;
  info.qV = 4000;
  info.fps = 60;
  info.sound = 2;
  info.freq = 48;
  info.qA = 192;
  return info;
}

// The fields the copy operations carry.
void ExpectSameFields(const QVL_CHANNEL_INFO& a, const QVL_CHANNEL_INFO& b) {
  // pwd, dataSize, data and the media types are left out, because the operations differ in how
  // they treat them; the tests check them apart.
  EXPECT_EQ(a.playlist, b.playlist);
  // uniqid, svctype and the three reserved texts lie back to back.
  EXPECT_EQ(std::memcmp(a.uniqid, b.uniqid, offsetof(QVL_CHANNEL_INFO, bropt) - offsetof(QVL_CHANNEL_INFO, uniqid)), 0);
  EXPECT_EQ(a.bropt, b.bropt);
  EXPECT_EQ(a.cat, b.cat);
  EXPECT_EQ(a.maxVw, b.maxVw);
  EXPECT_EQ(a.maxWarning, b.maxWarning);
  // The whole field is compared, so stale bytes after the terminator count as a difference.
  EXPECT_EQ(std::memcmp(a.title, b.title, sizeof a.title), 0);
  EXPECT_EQ(std::memcmp(a.desc, b.desc, sizeof a.desc), 0);
  EXPECT_EQ(uint32_t{a.profileID}, uint32_t{b.profileID});
  EXPECT_EQ(uint16_t{a.device}, uint16_t{b.device});
  EXPECT_EQ(uint16_t{a.resH}, uint16_t{b.resH});
  EXPECT_EQ(uint16_t{a.resV}, uint16_t{b.resV});
  EXPECT_EQ(uint16_t{a.qV}, uint16_t{b.qV});
  EXPECT_EQ(uint16_t{a.fps}, uint16_t{b.fps});
  EXPECT_EQ(a.sound, b.sound);
  EXPECT_EQ(a.freq, b.freq);
  EXPECT_EQ(uint16_t{a.qA}, uint16_t{b.qA});
}

// Set takes the password out of the record and Get writes it back into pwd. Get leaves the
// caller's data, dataSize and media type list as they were, so a host can keep its own buffers
// there.
TEST(ChannelInfoRecord, SetThenGetGivesTheHostsFieldsBackAndKeepsOutsOwnPointers) {
  qvl::ChannelInfo channel;
  const QVL_CHANNEL_INFO host = HostRecord();
  ASSERT_TRUE(channel.SetChannelInfo(&host, 0));
  EXPECT_EQ(channel.password(), "secret");

  QVL_MEDIA_TYPE* hostTypes[1] = {};
  uint8_t hostData[4] = {};
  QVL_CHANNEL_INFO out{};
  out.dataSize = sizeof hostData;
  out.data = hostData;
  out.mediaTypeCount = 1;
  out.mediaTypes = hostTypes;
  // A Get that stopped after "Title" and its terminator would leave 'x' bytes behind and fail the
  // comparison of all 192 bytes.
  std::memset(out.title, 'x', sizeof out.title);
  ASSERT_EQ(channel.GetChannelInfo(&out), 0u);
  ExpectSameFields(out, host);
  EXPECT_STREQ(out.pwd, "secret");
  EXPECT_EQ(out.data, hostData);
  EXPECT_EQ(out.dataSize, sizeof hostData);
  EXPECT_EQ(static_cast<QVL_MEDIA_TYPE**>(out.mediaTypes), hostTypes);
  EXPECT_EQ(uint32_t{out.mediaTypeCount}, 1u);
  // The channel's own copy holds the password beside the record, not in it.
  EXPECT_EQ(channel.WithRecord([](const QVL_CHANNEL_INFO& r) { return r.pwd[0]; }), '\0');
}

// Twelve characters fill pwd, so Set must stop at the field's end instead of looking for a
// terminator. Get has the same 12 bytes to fill and spends the last on a terminator, so the host
// loses the L that password() still has.
TEST(ChannelInfoRecord, APasswordFillingItsFieldIsKeptWholeAndHandedOutCutToEleven) {
  qvl::ChannelInfo channel;
  QVL_CHANNEL_INFO host = HostRecord();
  std::memcpy(host.pwd, "ABCDEFGHIJKL", 12);  // no terminator
  ASSERT_TRUE(channel.SetChannelInfo(&host, 0));
  EXPECT_EQ(channel.password(), "ABCDEFGHIJKL");
  QVL_CHANNEL_INFO out{};
  std::memset(out.pwd, 'z', sizeof out.pwd);
  ASSERT_EQ(channel.GetChannelInfo(&out), 0u);
  // The explicit length 12 keeps the trailing zero in the expected string, which proves that Get
  // overwrote the last 'z'.
  EXPECT_EQ(std::string(out.pwd, sizeof out.pwd), std::string("ABCDEFGHIJK\0", 12));
}

TEST(ChannelInfoRecord, P2pModeBit16AddsBroptBit13OnSetOnly) {
  qvl::ChannelInfo channel;
  const QVL_CHANNEL_INFO host = HostRecord();
  ASSERT_TRUE(channel.SetChannelInfo(&host, 0x00010000));
  EXPECT_EQ(channel.WithRecord([](const QVL_CHANNEL_INFO& r) { return r.bropt; }), 0x800u | 0x2000u);
  // Every mode bit but 16 is set here, and none of them changes bropt. Bit 13 from the call before
  // is gone as well, since Set starts again from the host's value.
  ASSERT_TRUE(channel.SetChannelInfo(&host, ~0x00010000u));
  EXPECT_EQ(channel.WithRecord([](const QVL_CHANNEL_INFO& r) { return r.bropt; }), 0x800u);
  ASSERT_EQ(channel.CopyChannelInfo(&host), 0u);
  EXPECT_EQ(channel.WithRecord([](const QVL_CHANNEL_INFO& r) { return r.bropt; }), 0x800u);
}

TEST(ChannelInfoRecord, NullRecordsAreRefused) {
  qvl::ChannelInfo channel;
  EXPECT_FALSE(channel.SetChannelInfo(nullptr, 0));
  EXPECT_EQ(channel.GetChannelInfo(nullptr), qvl::kResultInvalidArgument);
  EXPECT_EQ(channel.CopyChannelInfo(nullptr), qvl::kResultInvalidArgument);
}

TEST(ChannelInfoRecord, SetLeavesMediaTypesWhereCopyTakesItsOwn) {
  uint8_t format[] = {4, 5, 6};
  QVL_MEDIA_TYPE type{};
  // Non-zero on purpose: the channel's copy must come out with reserved at 0.
  type.reserved = 3;
  type.formatLength = sizeof format;
  type.format = format;
  QVL_MEDIA_TYPE* types[] = {&type};
  QVL_CHANNEL_INFO host = HostRecord();
  host.mediaTypeCount = 1;
  host.mediaTypes = types;

  qvl::ChannelInfo channel;
  ASSERT_TRUE(channel.SetChannelInfo(&host, 0));
  // The host lists one type, yet the stored count stays 0, so the record never refers to the
  // host's array after a Set.
  EXPECT_EQ(channel.WithRecord([](const QVL_CHANNEL_INFO& r) { return uint32_t{r.mediaTypeCount}; }), 0u);

  ASSERT_EQ(channel.CopyChannelInfo(&host), 0u);
  channel.WithRecord([&](const QVL_CHANNEL_INFO& r) {
    ExpectSameFields(r, host);
    // Guards the index below. A failed ASSERT leaves only the lambda, so the rest of the test
    // still runs.
    ASSERT_EQ(uint32_t{r.mediaTypeCount}, 1u);
    // A different address shows that the entry itself was copied, not just the array of pointers.
    EXPECT_NE(r.mediaTypes[0], &type);
    EXPECT_EQ(r.mediaTypes[0]->reserved, 0u);
    EXPECT_EQ(std::memcmp(r.mediaTypes[0]->format, format, sizeof format), 0);
  });
  // Copying again replaces the list (the first copy is freed, as the leak check sees).
  ASSERT_EQ(channel.CopyChannelInfo(&host), 0u);

  // A record that claims media types it does not have clears the channel's record.
  QVL_CHANNEL_INFO lying = HostRecord();
  // mediaTypes is still null from HostRecord, so nothing stands behind the count of 2. The channel
  // holds a good copy at this point, and the empty title below shows that the refusal wipes it
  // all, not just the list.
  lying.mediaTypeCount = 2;
  EXPECT_EQ(channel.CopyChannelInfo(&lying), qvl::kResultInvalidArgument);
  channel.WithRecord([](const QVL_CHANNEL_INFO& r) {
    EXPECT_EQ(uint32_t{r.mediaTypeCount}, 0u);
    EXPECT_EQ(r.title[0], '\0');
  });

  // Fills the record again, as the refused copy left nothing to clear.
  ASSERT_EQ(channel.CopyChannelInfo(&host), 0u);
  channel.ClearChannelInfo();
  const QVL_CHANNEL_INFO zero{};
  channel.WithRecord([&](const QVL_CHANNEL_INFO& r) { EXPECT_EQ(std::memcmp(&r, &zero, sizeof r), 0); });
}

TEST(ChannelInfoRecord, AnUpdateAppliesItsKeysByTheirRules) {
  // Each row starts from a channel set to HostRecord, so an expected "Title", "secret", 4 or 0x800
  // means that the field was kept.
  struct Case {
    const char* name;
    const char* text;
    bool takePassword;
    const char* title;
    const char* desc;
    const char* password;
    uint16_t cat;
    uint64_t bropt;
  };
  // Numbers are cut to the width of their field: CAT=65537 is 0x10001, whose low 16 bits give 1,
  // and BOPT=-1 sets all 64 bits. Texts follow two rules: a missing or empty TITLE keeps the old
  // one, while a missing DESC or PWD clears its field just as an empty one does.
  const Case kCases[] = {
      {"all keys", "CAT=9;MV=1;MAXWARNING=2;BOPT=4096;RESHOR=1;RESVER=2;QUALITYV=3;FPS=4;PLAYLIST=5;TITLE=New;DESC=D;PWD=p",
       true, "New", "D", "p", 9, 4096},
      {"empty title keeps it, empty desc and pwd clear them", "CAT=9;TITLE=;DESC=;PWD=", true, "Title", "", "", 9, 0x800},
      {"absent texts: title kept, desc cleared, pwd cleared", "CAT=9", true, "Title", "", "", 9, 0x800},
      {"numbers keep their low bits", "CAT=65537;BOPT=-1", true, "Title", "", "", 1, ~0ull},
      {"an absent number keeps its field", "TITLE=T", true, "T", "", "", 4, 0x800},
      {"a relayed password can be kept out", "PWD=other", false, "Title", "", "secret", 4, 0x800},
  };
  for (const Case& c : kCases) {
    qvl::ChannelInfo channel;
    const QVL_CHANNEL_INFO host = HostRecord();
    ASSERT_TRUE(channel.SetChannelInfo(&host, 0));
    channel.UpdateChannelInfo(qvl::wire::ParseBroadcastInfoText(c.text), c.takePassword);
    QVL_CHANNEL_INFO out{};
    ASSERT_EQ(channel.GetChannelInfo(&out), 0u);
    EXPECT_STREQ(out.title, c.title) << c.name;
    EXPECT_STREQ(out.desc, c.desc) << c.name;
    EXPECT_EQ(channel.password(), c.password) << c.name;
    EXPECT_EQ(out.cat, c.cat) << c.name;
    EXPECT_EQ(out.bropt, c.bropt) << c.name;
    // maxVw has no column of its own. 1 is the MV value of the one row that has the key, and 300
    // is the host's; a row with another MV value needs this line changed.
    EXPECT_EQ(out.maxVw, std::strstr(c.text, "MV=") ? 1 : 300) << c.name;
  }
}

TEST(ChannelInfoRecord, LongTextsAreCutToTheirFields) {
  qvl::ChannelInfo channel;
  qvl::wire::BroadcastInfo update;
  // Both texts overrun their fields. One byte goes to the terminator, so 192 bytes hold 191
  // characters of title and 504 hold 503 of desc.
  update.title = std::string(300, 't');
  update.desc = std::string(600, 'd');
  channel.UpdateChannelInfo(update, true);
  QVL_CHANNEL_INFO out{};
  ASSERT_EQ(channel.GetChannelInfo(&out), 0u);
  EXPECT_EQ(std::string(out.title), std::string(191, 't'));
  EXPECT_EQ(std::string(out.desc), std::string(503, 'd'));
}

TEST(ChannelInfoRecord, ACastersUpdateReachesAViewerThroughTheText) {
  qvl::ChannelInfo caster;
  QVL_CHANNEL_INFO host = HostRecord();
  // The title holds the ';' and '=' that separate keys and values in the text, so it arrives whole
  // only if the formatter escapes them and the parser undoes it.
  std::strcpy(host.title, "a;b=c d&e");
  // The top bit puts this beyond a signed 64-bit maximum, so formatter and parser must agree on
  // how to write it for bits 63 and 11 both to survive.
  host.bropt = 0x8000000000000800ull;
  ASSERT_TRUE(caster.SetChannelInfo(&host, 0));
  const std::string text = qvl::wire::FormatBroadcastInfoText(caster.BroadcastInfoFields());

  // The viewer starts empty, so the non-zero values it ends with came through the text.
  qvl::ChannelInfo viewer;
  viewer.UpdateChannelInfo(qvl::wire::ParseBroadcastInfoText(text), true);
  QVL_CHANNEL_INFO sent{};
  QVL_CHANNEL_INFO got{};
  ASSERT_EQ(caster.GetChannelInfo(&sent), 0u);
  ASSERT_EQ(viewer.GetChannelInfo(&got), 0u);
  // The unary plus makes a temporary, so the macro binds no reference to a packed field.
  EXPECT_EQ(+got.cat, +sent.cat);
  EXPECT_EQ(+got.maxVw, +sent.maxVw);
  EXPECT_EQ(+got.resH, +sent.resH);
  EXPECT_EQ(+got.resV, +sent.resV);
  EXPECT_EQ(+got.qV, +sent.qV);
  EXPECT_EQ(+got.fps, +sent.fps);
  EXPECT_EQ(+got.maxWarning, +sent.maxWarning);
  EXPECT_EQ(+got.bropt, +sent.bropt);
  EXPECT_EQ(+got.playlist, +sent.playlist);
  EXPECT_STREQ(got.title, "a;b=c d&e");
  EXPECT_STREQ(got.desc, sent.desc);
  EXPECT_EQ(viewer.password(), "secret");
}

TEST(ChannelInfoRecord, FreeChannelInfoFreesTheDataBufferAndZeroesTheRecord) {
  using Free = void (*)(QVL_CHANNEL_INFO*);
  // RTLD_LOCAL keeps the library's symbols out of the global scope, so its function is reached
  // through dlsym and stays apart from the one linked into this program.
  void* library = dlopen(testsupport::BuildTreeFile("qvl/libpeloqvl.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto exported = reinterpret_cast<Free>(dlsym(library, "QVL_FreeChannelInfo"));
  ASSERT_NE(exported, nullptr);
  for (Free free_record : {exported, &QVL_FreeChannelInfo}) {
    QVL_CHANNEL_INFO info = HostRecord();
    info.dataSize = 64;
    // The function takes over this buffer, so it has to come from the heap, unlike the stack array
    // in the Get test.
    info.data = static_cast<uint8_t*>(std::malloc(64));  // the leak check sees it freed
    free_record(&info);
    const QVL_CHANNEL_INFO zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    free_record(nullptr);
  }
  // Unloaded last, as exported points into the library's code.
  dlclose(library);
}

}  // namespace

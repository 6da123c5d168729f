// A broadcast described by a parameter text: the record the text gives, a channel created
// and re-described from it over real sockets, the older-record writes, the re-keying of
// a multi-source broadcast whose first sub-channel was replaced, and the still-image
// upload to a snapshot server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel/channel_param_string.h"
#include "channel/param_channel_info.h"
#include "channel/snapshot_upload.h"
#include "qvl/peloqvl.h"
#include "result_codes.h"
#include "settings/engine_settings.h"
#include "settings/text_codec.h"
#include "testing/qvl/broadcast_server.h"
#include "testing/qvl/qvl_server_imitation.h"
#include "testing/qvl/snapshot_imitation.h"
#include "wex/scope_exit.h"
#include "wire/media_record.h"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using testsupport::qvl::BroadcastServer;
using testsupport::qvl::QvlServerImitation;

// Turns parameter texts into channel records and checks them twice: as plain values, and then
// through the QVL exports against imitation servers on loopback sockets. Parsed fills a
// QVL_CHANNEL_PARAM, and ChannelInfoFromParam maps it to the QVL_CHANNEL_INFO that the table tests
// inspect. The export tests make a call and then read what the imitation recorded, waiting first
// where the data arrives over a broadcast connection. CQVLSettings is a single object shared by
// the whole process, so the tests that redirect a server name save the old value and put it back.
// The all-ones id below is passed wherever a call takes an id and the test has none.
constexpr uint64_t kIdNotGiven = ~uint64_t{0};

// Starts from a zeroed record, so whatever is non-zero afterwards was put there by the parser, its
// defaults included. The check is EXPECT because gtest's ASSERT macros return without a value and
// do not compile in a function that returns one.
QVL_CHANNEL_PARAM Parsed(const std::string& text) {
  QVL_CHANNEL_PARAM param{};
  EXPECT_EQ(CQVLCmd::ParseParam(text, param), 0u);
  return param;
}

// Each text is parsed on its own, so a case sees one key plus the parser's defaults. Two cases
// show numbers narrowed to a byte: 258 is 0x102 and leaves 2, and 300 is 0x12C and leaves 0x2C,
// which is 44.
TEST(BroadcastParam, EachKeyLandsInItsInformationField) {
  struct Case {
    const char* text;
    // Widens whatever type the field has to 64 bits, so that fields of different widths share one
    // table and a value cut by its field shows up as a smaller number.
    std::function<uint64_t(const QVL_CHANNEL_INFO&)> field;
    uint64_t expected;
  };
  const Case cases[] = {
      {"resH=1280", [](const QVL_CHANNEL_INFO& i) { return i.resH; }, 1280},
      {"resV=720", [](const QVL_CHANNEL_INFO& i) { return i.resV; }, 720},
      {"fps=30", [](const QVL_CHANNEL_INFO& i) { return i.fps; }, 30},
      {"qualityV=2500", [](const QVL_CHANNEL_INFO& i) { return i.qV; }, 2500},
      {"soundmode=258", [](const QVL_CHANNEL_INFO& i) { return i.sound; }, 2},  // the low byte
      {"freq=300", [](const QVL_CHANNEL_INFO& i) { return i.freq; }, 44},
      {"qualityA=128", [](const QVL_CHANNEL_INFO& i) { return i.qA; }, 128},
      {"cat=17", [](const QVL_CHANNEL_INFO& i) { return i.cat; }, 17},
      {"limits=250", [](const QVL_CHANNEL_INFO& i) { return i.maxVw; }, 250},
      {"", [](const QVL_CHANNEL_INFO& i) { return i.maxVw; }, 1000},       // the parser's default
      {"", [](const QVL_CHANNEL_INFO& i) { return i.maxWarning; }, 5},     // no key sets it
      {"ishome=9", [](const QVL_CHANNEL_INFO& i) { return i.maxWarning; }, 5},
      {"resH=1280", [](const QVL_CHANNEL_INFO& i) { return i.mediaTypeCount; }, 0},
      {"resH=1280", [](const QVL_CHANNEL_INFO& i) { return i.dataSize; }, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.field(ChannelInfoFromParam(Parsed(c.text))), c.expected) << c.text;
  }
}

// The whole option word is compared, so a stray bit fails a case as surely as a missing one. Most
// cases turn relaying off to keep its default bit out of the sum: login alone gives 0x10 plus 0x8
// for relaying, 0x18. The seven switches in the long case add up to 0x5D24.
TEST(BroadcastParam, SwitchesGiveTheirOptionBits) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"hidden=1&login=1&permitrelay=0", 0x11},
      {"login=1&permitrelay=0", 0x10},
      {"login=1", 0x18},  // relaying is permitted unless the text says otherwise
      {"permitrelay=0", 0},
      {"permitrelay=0&special=1&nochat=1&nosave=1&geoblock=1&src_hidden=1&mobile=1&multibps=1",
       0x4 | 0x20 | 0x100 | 0x400 | 0x800 | 0x1000 | 0x4000},
      {"permitrelay=0&hidden=-3", 0x1},  // any non-zero value
      {"permitrelay=0&lock=1&adult=1&specific=1&brmode=1", 0},  // no bit of their own
  };
  // The failing text is streamed into the message because the cases share this one line.
  for (const auto& [text, bits] : cases) {
    EXPECT_EQ(ChannelInfoFromParam(Parsed(text)).bropt, bits) << text;
  }
}

TEST(BroadcastParam, TextsAreCopiedWithinTheirFields) {
  const std::string long_title(400, 't');
  const QVL_CHANNEL_INFO info =
      ChannelInfoFromParam(Parsed("title=" + long_title + "&desc=a%20show&entrypwd=0123456789abcdef"));
  // strnlen bounds the read by the field, so a copy that filled it without a terminator would show
  // as a wrong length instead of running into the next field. 400 characters come out as 191.
  EXPECT_EQ(std::string(info.title, strnlen(info.title, sizeof info.title)), std::string(191, 't'));
  EXPECT_STREQ(info.desc, "a show");
  // The parameter field keeps 11 characters and a NUL; all of them reach the record.
  EXPECT_EQ(std::string(info.pwd, strnlen(info.pwd, sizeof info.pwd)), "0123456789a");

  // A caller can fill the parameter record by hand and leave the password without a NUL. The
  // conversion must then stop at the end of the source field: all 12 bytes are 'p' and all 12 are
  // expected in the result, which is why the string is built with an explicit length.
  QVL_CHANNEL_PARAM unterminated{};
  std::memset(unterminated.entryPwd, 'p', sizeof unterminated.entryPwd);
  EXPECT_EQ(std::string(ChannelInfoFromParam(unterminated).pwd, 12), std::string(12, 'p'));
}

// Gives each test its own server imitation with a broadcast recorder behind it. The tests call the
// exports as an application would and read the effect from the recorder.
class BroadcastParamExports : public ::testing::Test {
 protected:
  // The recorder is attached before the listener starts, so no connection can arrive without it. A
  // failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    imitation.SetBroadcastServer(&broadcast);
    ASSERT_TRUE(imitation.Start("127.0.0.1"));
    // The wide exports take UTF-16, so the address is converted once here; the A variant is given
    // the narrow text directly.
    server = UTF8ToWide(imitation.address());
  }

  // Declared before the imitation, which holds a pointer to it: members are destroyed in reverse
  // order, so the imitation goes first.
  BroadcastServer broadcast;
  QvlServerImitation imitation;
  std::u16string server;
};

TEST_F(BroadcastParamExports, AParameterTextCreatesAndRedescribesTheBroadcast) {
  const QVL_CHANNEL_PARAM param =
      Parsed("title=from%20a%20text&resH=640&resV=360&fps=25&qualityV=800&entrypwd=secret&cat=3");
  // Primed with a non-zero value, so that the 0 expected below proves the call wrote it.
  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE handle = QVL_CreateChannelWithParamA(imitation.address().c_str(), imitation.port(), kIdNotGiven,
                                                          &param, 0, nullptr, nullptr, nullptr, &error);
  ASSERT_NE(handle, nullptr) << std::hex << error;
  EXPECT_EQ(error, 0u);
  // The server side sees the start on its own schedule, so the list may be indexed only after this
  // wait succeeds.
  ASSERT_TRUE(broadcast.WaitForStarts(1, 30s));
  EXPECT_EQ(broadcast.Starts()[0].password, "secret");

  QVL_CHANNEL_INFO info{};
  ASSERT_EQ(QVL_GetChannelInfo(handle, &info), 0u);
  EXPECT_STREQ(info.title, "from a text");
  // The braces copy the field into a temporary, because EXPECT_EQ takes its arguments by
  // reference.
  EXPECT_EQ(uint16_t{info.resV}, 360);
  EXPECT_EQ(info.cat, 3);

  const QVL_CHANNEL_PARAM changed = Parsed("title=renamed&resV=720&entrypwd=other");
  EXPECT_EQ(QVL_SetChannelInfoWithParam(handle, &changed), 0u);
  // Sits between the change and the read-back on purpose: the title and password read below show
  // that the refused null record also left the new description in place.
  EXPECT_EQ(QVL_SetChannelInfoWithParam(handle, nullptr), kResultInvalidArgument);
  ASSERT_EQ(QVL_GetChannelInfo(handle, &info), 0u);
  EXPECT_STREQ(info.title, "renamed");
  EXPECT_EQ(uint16_t{info.resV}, 720);
  EXPECT_STREQ(info.pwd, "other");
  EXPECT_EQ(QVL_SetMultiChannelInfo(handle, nullptr, 0), kResultInvalidArgument);

  // The older record: numbered by the caster like any other unit, its payload intact.
  std::vector<uint8_t> payload(3000);
  // The pattern repeats only after 256 bytes, since 13 is odd: byte 20 is 260, stored as 4. Lost,
  // swapped or shifted pieces of the payload therefore change the checksum compared below.
  for (size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<uint8_t>(b * 13);
  QVL_MEDIA_DATA old{};
  old.number = 1;
  old.type = kMediaVideo;
  old.attributes = kMediaKeyFrame;
  old.length = static_cast<uint32_t>(payload.size());
  old.data = payload.data();
  EXPECT_EQ(QVL_SetMediaData(handle, &old), 0u);
  EXPECT_EQ(QVL_SetMediaData(handle, nullptr), kResultInvalidArgument);
  // Writes the same record to source 0 of an ordinary broadcast, which accepts it as its second
  // unit.
  EXPECT_EQ(QVL_SetMultiMediaData(handle, &old, 0), 0u);
  // Two of the three writes above count, as the null one sends nothing. Both carry the same
  // payload, so one length and one checksum serve for every unit.
  ASSERT_TRUE(broadcast.WaitForUnits(2, 30s));
  for (const auto& unit : broadcast.Units()) {
    EXPECT_EQ(unit.payload_length, payload.size());
    EXPECT_EQ(unit.payload_crc, crc32(0, payload.data(), static_cast<uInt>(payload.size())));
  }
  // The record said number 1 both times, yet the second unit arrives as 2: the sequence comes from
  // the caster and not from the caller's field.
  EXPECT_EQ(broadcast.Units()[1].sequence, 2);

  EXPECT_EQ(QVL_CloseChannelEx(handle, 0), 0u);
  // A closed handle is refused with an error code, so the calls must look the handle up before
  // they use what it points to.
  EXPECT_EQ(QVL_SetChannelInfoWithParam(handle, &changed), kResultInvalidArgument);
  EXPECT_EQ(QVL_SetMediaData(handle, &old), kResultInvalidArgument);
}

TEST_F(BroadcastParamExports, ANullParameterRecordCreatesNothing) {
  // Starts at 0 so that the error code expected below can only have come from the call.
  uint32_t error = 0;
  EXPECT_EQ(QVL_CreateChannelWithParamW(server.c_str(), imitation.port(), kIdNotGiven, nullptr, 0, nullptr, nullptr,
                                        nullptr, &error),
            nullptr);
  EXPECT_EQ(error, kResultInvalidArgument);
  EXPECT_TRUE(broadcast.Starts().empty());
}

// A one-source multi-source broadcast: its description per source, and the replacement of
// its first sub-channel, which gives the broadcast a new id: the handle is found under it,
// and the close unlists it.
TEST_F(BroadcastParamExports, ReplacingTheFirstSubChannelReKeysTheBroadcast) {
  // The redirect server name and port are process-wide, so they are saved before being pointed at
  // the imitation.
  CQVLSettings& settings = CQVLSettings::GetInstance();
  const std::u16string saved_name = settings.GetRedirServerName();
  const uint16_t saved_port = settings.GetRedirServerDefaultPort();
  settings.SetName(CQVLSettings::Server::kRedirect, server);
  settings.SetRedirServerDefaultPort(imitation.port());
  // Runs on every way out, including the early return of a failed ASSERT. It captures by
  // reference, which holds because the saved values are declared earlier and so outlive it.
  wex::ScopeExit restore([&] {
    settings.SetName(CQVLSettings::Server::kRedirect, saved_name);
    settings.SetRedirServerDefaultPort(saved_port);
  });

  QVL_CHANNEL_INFO source{};
  // The export takes an array of record pointers with its count, one entry for each source.
  QVL_CHANNEL_INFO* records[1] = {&source};
  uint32_t error = 0xFFFFFFFF;
  QVL_CHANNEL_HANDLE handle = QVL_CreateMultiChannel(server.c_str(), imitation.port(), kIdNotGiven, records, 1,
                                                     nullptr, nullptr, &error);
  ASSERT_NE(handle, nullptr) << std::hex << error;
  const uint64_t first_id = QVL_GetChannelId(handle);
  // Establishes that the id resolves before the replacement, without which the null expected for
  // it later would prove nothing.
  ASSERT_EQ(QVL_GetChannelHandle(first_id, kIdNotGiven), handle);

  // Source 0's description is the broadcast's own too.
  QVL_CHANNEL_INFO described{};
  std::strcpy(described.title, "source zero");
  EXPECT_EQ(QVL_SetMultiChannelInfo(handle, &described, 0), 0u);
  // A source index past the end is answered with success, unlike a null record, so a caller cannot
  // learn from the result that the source does not exist.
  EXPECT_EQ(QVL_SetMultiChannelInfo(handle, &described, 5), 0u);  // no such source: nothing stored
  QVL_CHANNEL_INFO read{};
  ASSERT_EQ(QVL_GetChannelInfo(handle, &read), 0u);
  EXPECT_STREQ(read.title, "source zero");

  // The broadcast takes its id from its first sub-channel, so replacing sub-channel 0 changes the
  // key it is listed under. The handle stays the same; a caller that kept the id must fetch it
  // again.
  ASSERT_EQ(QVL_RestoreSubChannel(handle, 0, &source), 0u);
  const uint64_t new_id = QVL_GetChannelId(handle);
  ASSERT_NE(new_id, first_id);
  EXPECT_EQ(QVL_GetChannelHandle(new_id, kIdNotGiven), handle);
  // The old key has to go when the new one is added, or a lookup by the former id would still find
  // the broadcast.
  EXPECT_EQ(QVL_GetChannelHandle(first_id, kIdNotGiven), nullptr);

  EXPECT_EQ(QVL_CloseChannelEx(handle, 0), 0u);
  EXPECT_EQ(QVL_GetChannelHandle(new_id, kIdNotGiven), nullptr);
}

TEST(SnapshotUpload, TheBoundaryDrawsDigitsAndLetters) {
  // Draws: even -> a digit from the next draw, odd -> a letter from the next draw.
  std::vector<int> draws;
  // Builds 12 pairs of a selector and a value from 25 up. The pair 4, 25 gives the digit 25 % 10 =
  // 5, and 7, 26 gives letter 26 % 26 = 0, an 'a'. The last pair, 7, 36, gives letter 10, a 'k'.
  for (int i = 0; i < 12; ++i) {
    draws.push_back(i % 2 == 0 ? 4 : 7);
    draws.push_back(i + 25);
  }
  size_t next = 0;
  const std::string boundary = MakeSnapshotBoundary([&] { return draws[next++]; });
  EXPECT_EQ(boundary, "------------5a7c9e1g3i5k------------");
  // All 24 draws must be used, two for each character; a generator that drew more would already
  // have read past the vector.
  EXPECT_EQ(next, draws.size());
}

TEST(SnapshotUpload, TheFormHoldsTheImageAndTheChannelsIdentifiers) {
  // Holds a NUL and a CR LF pair, so a body built as a C string would end early, and one that
  // treated the image as text lines could alter it.
  const std::vector<uint8_t> image = {0xFF, 0xD8, 0x00, '\r', '\n', 0xFF, 0xD9};
  // The two numeric ids differ so that exchanging their form parts would show.
  SnapshotIds ids;
  ids.prgmid = 71;
  ids.rprgmid = 70;
  ids.uniq_id = "u-1";
  ids.locked = true;
  const std::string head =
      "--B\r\nContent-Disposition: form-data; name=\"userfile1\"; filename=\"snapshot.jpg\"\r\n"
      "Content-type: image/pjpeg\r\n\r\n" +
      std::string(image.begin(), image.end()) + "\r\n";
  // The text is compared whole, which fixes the order of the parts as well as their contents. Each
  // part opens with the boundary after two dashes, and the closing one has two more behind it.
  EXPECT_EQ(SnapshotUploadBody("B", image, ids),
            head +
                "--B\r\nContent-Disposition: form-data; name=\"uniq_id\"\r\n\r\nu-1\r\n"
                "--B\r\nContent-Disposition: form-data; name=\"rprgmid\"\r\n\r\n70\r\n"
                "--B\r\nContent-Disposition: form-data; name=\"prgmid\"\r\n\r\n71\r\n"
                "--B\r\nContent-Disposition: form-data; name=\"lock\"\r\n\r\ntrue\r\n"
                "--B--\r\n");
  // Without a channel: both ids -1, no uniq_id and no rprgmid part.
  EXPECT_EQ(SnapshotUploadBody("B", image, SnapshotIds{}),
            head +
                "--B\r\nContent-Disposition: form-data; name=\"prgmid\"\r\n\r\n-1\r\n"
                "--B\r\nContent-Disposition: form-data; name=\"lock\"\r\n\r\nfalse\r\n"
                "--B--\r\n");
}

// Runs a snapshot server imitation and keeps the configured snapshot server name, which its tests
// overwrite, for TearDown to restore.
class SnapshotServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(snapshots.Start());
    saved = settings.GetSnapShotServerName();
  }
  void TearDown() override { settings.SetName(CQVLSettings::Server::kSnapshot, saved); }

  testsupport::qvl::SnapshotImitation snapshots;
  CQVLSettings& settings = CQVLSettings::GetInstance();
  std::u16string saved;
};

TEST_F(SnapshotServer, TheImageIsPostedToTheSettingsSnapshotServer) {
  settings.SetNameUtf8(CQVLSettings::Server::kSnapshot, snapshots.host());
  std::vector<uint8_t> jpeg(5000);
  // A repeating byte pattern that includes zeros and line-break values, so the comparison below
  // covers binary content.
  for (size_t b = 0; b < jpeg.size(); ++b) jpeg[b] = static_cast<uint8_t>(b * 7);
  const QVL_BIN image{static_cast<uint32_t>(jpeg.size()), jpeg.data()};
  ASSERT_EQ(QVL_SetSnapShot("", nullptr, nullptr, &image), 0u);

  // Read without a wait, as the upload is finished by the time the export returns its result.
  auto uploads = snapshots.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].request_line, std::string("POST ") + kSnapshotDefaultPath + " HTTP/1.1");
  const std::string prefix = "multipart/form-data; boundary=";
  // Searching backwards from position 0 makes this a test for a leading prefix; a match further on
  // does not count.
  ASSERT_EQ(uploads[0].content_type.rfind(prefix, 0), 0u) << uploads[0].content_type;
  // The boundary is drawn anew for each upload, so it is taken from the header and used to rebuild
  // the expected body. Its 36 characters are 12 dashes, 12 drawn characters and 12 dashes.
  const std::string boundary = uploads[0].content_type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 36u);
  // Compared inside EXPECT_TRUE so that a failure prints the body's size and not thousands of
  // binary bytes.
  EXPECT_TRUE(uploads[0].body == SnapshotUploadBody(boundary, jpeg, SnapshotIds{})) << uploads[0].body.size();
}

TEST_F(SnapshotServer, TheCallersServerAndPathWinAndItsStatusComesBack) {
  // Points the settings at an address other than the imitation's, so an upload that followed them
  // would not show up in its list.
  settings.SetNameUtf8(CQVLSettings::Server::kSnapshot, "127.0.0.1:1");
  const uint8_t byte = 1;
  // QVL_BIN holds a pointer to non-const bytes, hence the cast for a constant the test only wants
  // sent.
  const QVL_BIN image{1, const_cast<uint8_t*>(&byte)};
  snapshots.SetStatus(500);
  // The server's HTTP status becomes the result, so callers must be ready for values such as 500
  // beside the library's own codes. The upload still counts as received.
  EXPECT_EQ(QVL_SetSnapShot(snapshots.host().c_str(), "/elsewhere", nullptr, &image), 500u);
  ASSERT_EQ(snapshots.Uploads().size(), 1u);
  EXPECT_EQ(snapshots.Uploads()[0].request_line, "POST /elsewhere HTTP/1.1");
}

TEST_F(SnapshotServer, WithoutAServerOrAnImageNothingIsSent) {
  settings.SetNameUtf8(CQVLSettings::Server::kSnapshot, "");
  const uint8_t byte = 1;
  const QVL_BIN image{1, const_cast<uint8_t*>(&byte)};
  // Claims four bytes behind a null pointer, so the pointer must be checked as well as the length
  // before the form is built.
  const QVL_BIN no_bytes{4, nullptr};
  EXPECT_EQ(QVL_SetSnapShot(snapshots.host().c_str(), nullptr, nullptr, nullptr), kResultInvalidArgument);
  EXPECT_EQ(QVL_SetSnapShot(snapshots.host().c_str(), nullptr, nullptr, &no_bytes), kResultInvalidArgument);
  // The call without a server is made only when the settings name none either; otherwise it would
  // have somewhere to post to.
  if (settings.GetSnapShotServerName().empty()) {
    EXPECT_EQ(QVL_SetSnapShot(nullptr, nullptr, nullptr, &image), kResultInvalidArgument);
  }
  EXPECT_TRUE(snapshots.Uploads().empty());
}

}  // namespace
}  // namespace qvl

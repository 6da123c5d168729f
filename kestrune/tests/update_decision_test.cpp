// The comparison of a published release with the installed one, and the reading of
// release descriptions, from compact cases.
#include "update/update_description.h"

#include <gtest/gtest.h>

#include "update_fixture.h"

namespace {

// The major is compared first, then the minor, then the mode, then the manager's own version. With
// 1.9 installed and 2.0 published the answer is a new major, although 0 is below 9. The manager
// order is -1 when the published manager is newer and 1 when it is older. A restart that is needed
// but not permitted turns the answer into nothing.
TEST(UpdateDecisionTest, Table) {
  struct Case {
    const char* name;
    VersionFacts facts;
    int32_t result;
    bool restart;
  };
  // my major, my minor, xml major, xml minor, manager order, ignore, rollback, may restart
  const Case cases[] = {
      {"newer major", {1, 3, 2, 0, 0, false, false, true}, kUpdateNewMajor, false},
      {"newer major, older minor", {1, 9, 2, 0, -1, false, false, true}, kUpdateNewMajor, false},
      {"lower major", {2, 0, 1, 9, 0, false, false, true}, kUpdateNothing, false},
      {"same minor", {1, 3, 1, 3, -1, false, false, true}, kUpdateNothing, false},
      {"lower minor", {1, 3, 1, 2, 0, false, false, true}, kUpdateNothing, false},
      {"ignore", {1, 3, 1, 4, 0, true, false, true}, kUpdateNothing, false},
      {"same manager", {1, 3, 1, 4, 0, false, false, false}, kUpdateRunning, false},
      {"same manager, rollback", {1, 3, 1, 4, 0, false, true, false}, kUpdateRunning, false},
      {"newer manager, may restart", {1, 3, 1, 4, -1, false, false, true}, kUpdateRunning, true},
      {"newer manager, rollback, may restart", {1, 3, 1, 4, -1, false, true, true}, kUpdateRunning, true},
      {"newer manager, may not restart", {1, 3, 1, 4, -1, false, false, false}, kUpdateNothing, false},
      {"older manager: beside the running one", {1, 3, 1, 4, 1, false, false, false}, kUpdateRunning, false},
      {"older manager, rollback, may restart", {1, 3, 1, 4, 1, false, true, true}, kUpdateRunning, true},
      {"older manager, rollback, may not restart", {1, 3, 1, 4, 1, false, true, false}, kUpdateNothing, false},
  };
  for (const Case& c : cases) {
    const UpdateVerdict verdict = DecideUpdate(c.facts);
    EXPECT_EQ(verdict.result, c.result) << c.name;
    EXPECT_EQ(verdict.restart, c.restart) << c.name;
  }
}

// The root element and the file names are matched without regard to case, the elements inside the
// root with it: "peloqvllive" is read, but "Version" is refused below. A file that is not listed
// has an empty version.
TEST(UpdateDescriptionTest, ReadsTheVersionAndTheFileEntries) {
  const std::optional<Description> read = ParseDescription(
      L"<peloqvllive><version><major>1</major><minor>12</minor><mode>rollback</mode>"
      L"<file><name>Halvane</name><version>1.2.3.4</version></file>"
      L"<file><name>KESTRUNE</name><version>1.0.0.9</version></file></version></peloqvllive>");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->major, L"1");
  EXPECT_EQ(read->minor, L"12");
  EXPECT_EQ(read->mode, L"rollback");
  ASSERT_EQ(read->files.size(), 2u);
  EXPECT_EQ(FileVersionOf(*read, L"kestrune"), L"1.0.0.9");
  EXPECT_EQ(FileVersionOf(*read, L"vesklive"), L"");
  // An empty number counts as 0, which is what makes an installation with an empty minor older
  // than any release with a higher one.
  EXPECT_EQ(DescriptionNumber(read->minor), 12);
  EXPECT_EQ(DescriptionNumber(L""), 0);
  EXPECT_EQ(DescriptionNumber(L"7x"), 7);

  const wchar_t* refused[] = {
      L"<Other><version><major>1</major></version></Other>",
      L"<PeloQVLLive><Version><major>1</major></Version></PeloQVLLive>",
      L"<PeloQVLLive><version><major>1</major></version>",
      L"",
  };
  for (const wchar_t* text : refused) EXPECT_FALSE(ParseDescription(text)) << text;
}

// A description is packed the same way as a parameter file, so MakeParamFile builds it here. The
// XML is plain ASCII, which is why widening it character by character gives the expected text.
TEST(UpdateDescriptionTest, DecodesOnlyAWholeScrambledStream) {
  const std::string xml = ReleaseXml(1, 4, "", "1.0.0.5");
  const std::string encoded = MakeParamFile(xml);
  EXPECT_EQ(DecodeDescription(encoded, kBuiltInScrambleTable), std::wstring(xml.begin(), xml.end()));
  EXPECT_FALSE(DecodeDescription(encoded.substr(0, encoded.size() - 3), kBuiltInScrambleTable));
  EXPECT_FALSE(DecodeDescription(encoded, ScrambleTable{}));
}

// An incomplete installation is repaired by the ordinary update. Once a listed file is absent the
// minor reads as empty and counts as 0, so the published 1.1 is newer and runs; against the real
// minor 3 it would have been ignored.
TEST_F(UpdateFixture, AMissingInstalledFileMakesTheInstalledMinorZero) {
  std::wstring major, minor, version;
  Updater().GetMyVersionInfo(&major, &minor, &version);
  EXPECT_EQ(major, L"1");
  EXPECT_EQ(minor, L"3");
  EXPECT_EQ(version, L"1.0.0.5");

  // Lists a second file, Halvane, that the install folder does not hold.
  WriteFile(install_.path() / "PeloQVLLive.xml", ReleaseXml(1, 3, "", "1.0.0.5", {"Halvane"}));
  // Outputs the caller does not want may be null.
  Updater().GetMyVersionInfo(nullptr, &minor, nullptr);
  EXPECT_EQ(minor, L"");
  Publish(ReleaseXml(1, 1, "", "1.0.0.5"));
  PublishStub();
  EXPECT_EQ(CheckUntilDone(), kUpdateRunning);
  EXPECT_EQ(ReadLines(record()).size(), 3u);
}

// The link leads to the very description that was readable a moment before, so the link alone is
// the reason for the empty minor.
TEST_F(UpdateFixture, TheInstalledFileIsNeverReadThroughALink) {
  const std::filesystem::path installed = install_.path() / "PeloQVLLive.xml";
  std::filesystem::rename(installed, work_.path() / "PeloQVLLive.xml");
  std::filesystem::create_symlink(work_.path() / "PeloQVLLive.xml", installed);
  // Starts with a marker, to show that the failed read clears the output and does not just leave
  // it alone.
  std::wstring minor = L"unset";
  Updater().GetMyVersionInfo(nullptr, &minor, nullptr);
  EXPECT_EQ(minor, L"");
}

}  // namespace

/*
 * Checks the host's utility functions: paths and texts read from the registry, version comparison,
 * timed ids, the machine id, file versions, module paths and code page conversion. Tests that
 * write registry values or files first build a ScratchEnvironment, which points the registry
 * roots, the state folder and the machine id file at a temporary folder, so the machine's real
 * values neither affect the results nor get changed. Within a test the steps build on each other,
 * since a value written earlier stays in the registry for the checks that follow. Results that
 * depend on the clock or on chance are checked by shape with regular expressions, the rest by
 * exact value.
 */
#include "host/host_utilities.h"

#include <gtest/gtest.h>

#include <regex>

#include "host_test_env.h"
#include "platform/registry.h"

namespace {

using platform::RegistryHive;

constexpr char kKey[] = "Software\\OrvelVantor";

// GoogleTest builds a new fixture for each test, so each starts with empty registry roots and no
// machine id file.
class HostUtilitiesTest : public ::testing::Test {
 protected:
  void Write(RegistryHive hive, const char* name, const std::string& text) {
    // A failed assertion here leaves only this helper; the calling test carries on with the value
    // unwritten.
    ASSERT_TRUE(platform::WriteRegistryText(hive, kKey, name, text));
  }
  hosttest::ScratchEnvironment scratch_;
};

TEST_F(HostUtilitiesTest, ProgramFolderPerUserFirstThenMachine) {
  // With nothing in the registry the folder is empty, so the two program paths shrink to bare file
  // names.
  EXPECT_EQ(GetProgramFolder(), L"");
  EXPECT_EQ(GetAgentPath(), L"PeloVantor.exe");
  EXPECT_EQ(GetStreamerPath(), L"Halvor.exe");
  Write(RegistryHive::kLocalMachine, "ProgramFolder", "/opt/orvel");
  EXPECT_EQ(GetProgramFolder(), L"/opt/orvel/");
  EXPECT_EQ(GetAgentPath(), L"/opt/orvel/PeloVantor.exe");
  Write(RegistryHive::kCurrentUser, "ProgramFolder", "/home/u/orvel/");
  EXPECT_EQ(GetProgramFolder(), L"/home/u/orvel//");  // always appended
  // StreamerPath holds a complete path and is returned as it stands, ahead of the one built from
  // the program folder.
  Write(RegistryHive::kLocalMachine, "StreamerPath", "/opt/s/Halvor.exe");
  EXPECT_EQ(GetStreamerPath(), L"/opt/s/Halvor.exe");
  // An empty per-user value falls through to the machine's.
  Write(RegistryHive::kCurrentUser, "ProgramFolder", "");
  EXPECT_EQ(GetProgramFolder(), L"/opt/orvel/");
}

TEST_F(HostUtilitiesTest, RegistryTextsOverTheBufferCountAsMissing) {
  Write(RegistryHive::kLocalMachine, "ProgramFolder", "/machine");
  // The slash and 259 letters make 260 characters, one too many, so the per-user value is passed
  // over for the machine's. The next write has 259, which still fits, and the appended slash
  // brings the result to 260.
  Write(RegistryHive::kCurrentUser, "ProgramFolder", "/" + std::string(259, 'x'));
  EXPECT_EQ(GetProgramFolder(), L"/machine/");
  Write(RegistryHive::kCurrentUser, "ProgramFolder", "/" + std::string(258, 'x'));
  EXPECT_EQ(GetProgramFolder().size(), 260u);
  // The explicit length of 9 keeps the zero byte and "rest" in the string; without it the
  // constructor would stop at "/cut" and the cut on reading would go untested.
  Write(RegistryHive::kCurrentUser, "ProgramFolder", std::string("/cut\0rest", 9));
  EXPECT_EQ(GetProgramFolder(), L"/cut/");
}

// Both the key and the value name are checked, for parent steps as well as for forward slashes.
TEST(RegistryNames, PathsThatLeaveTheTreeAreRefused) {
  EXPECT_FALSE(platform::ReadRegistryText(RegistryHive::kCurrentUser, "Software\\..\\..", "x"));
  EXPECT_FALSE(platform::ReadRegistryText(RegistryHive::kCurrentUser, kKey, "../../etc/passwd"));
  EXPECT_FALSE(platform::WriteRegistryText(RegistryHive::kCurrentUser, "a/b", "x", "y"));
}

TEST(CompareVersionText, TableOfCases) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    const wchar_t* separators;
    int32_t expected;
  };
  // Parts compare as numbers, so 3 is below 10. Absent parts count as zero, empty ones are skipped
  // ("1..2" equals "1.2"), a part without digits is zero, "10a" counts as 10, and a fifth part is
  // ignored. An empty first text gives -1 even against another empty one. Null separators mean the
  // dot; otherwise each character of the text separates.
  const Case cases[] = {
      {L"1.6.0.3", L"1.6.0.10", nullptr, -1}, {L"1.6", L"1.6.0.0", nullptr, 0},
      {L"2", L"1.9.9.9", nullptr, 1},         {L"", L"", nullptr, -1},
      {L"1.0", L"", nullptr, 1},              {L"...", L"1", nullptr, -1},
      {L"1..2", L"1.2", nullptr, 0},          {L"1.2.3.4.9", L"1.2.3.4", nullptr, 0},
      {L"1.x.3", L"1.0.3", nullptr, 0},       {L"1,7", L"1,10", L",", -1},
      {L"1-7.2", L"1.7-2", L"-.", 0},         {L"10a", L"9", nullptr, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersionText(c.a, c.b, c.separators), c.expected)
        << std::wstring(c.a).size() << " " << std::wstring(c.b).size();
  }
}

TEST(TimedIds, FormatsAndShapes) {
  LocalTime t{2026, 3, 5, 7, 8, 9, 12};
  // The year takes two digits and the milliseconds three, so the time part is 15 digits long:
  // 260305, 070809, 012. The random and machine ids below end in the same shape.
  EXPECT_EQ(FormatTimedId(L"ab", t), L"ab_260305070809012");
  std::wstring guid = MakeGuidText();
  EXPECT_TRUE(std::regex_match(guid, std::wregex(L"[0-9A-F]{32}")));
  EXPECT_NE(guid, MakeGuidText());
  EXPECT_TRUE(std::regex_match(MakeRandomId(), std::wregex(L"[0-9A-F]{10}_\\d{15}")));
  std::wstring local, ms;
  GetTimeTexts(local, ms);
  EXPECT_TRUE(std::regex_match(local, std::wregex(L"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  EXPECT_TRUE(std::regex_match(ms, std::wregex(L"\\d{13}")));
}

TEST_F(HostUtilitiesTest, MachineGuidIsTheMachineIdAndHeadsAndTailsAreTenCharacters) {
  EXPECT_EQ(GetMachineGuid(), L"");
  scratch_.WriteFile(scratch_.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  // The line end is dropped. The id is read again on each call, which is why rewriting the file
  // below changes the answer.
  EXPECT_EQ(GetMachineGuid(), L"0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(std::regex_match(MakeMachineIdHead(), std::wregex(L"0123456789_\\d{15}")));
  EXPECT_TRUE(std::regex_match(MakeMachineIdTail(), std::wregex(L"6789abcdef_\\d{15}")));
  // Not a machine id: nothing rather than a guess.
  scratch_.WriteFile(scratch_.path() / "machine-id", "not-a-machine-id\n");
  EXPECT_EQ(GetMachineGuid(), L"");
}

TEST_F(HostUtilitiesTest, FileVersionAndTimeOfBuiltPrograms) {
  std::wstring version, major;
  std::wstring self = GetModulePath();
  // The test program reads its own version, so these values must follow the version it is built
  // with.
  ASSERT_EQ(GetFileVersionText(self, version, &major), 0u);
  EXPECT_EQ(version, L"1.0.0.0");
  EXPECT_EQ(major, L"1");
  EXPECT_EQ(std::string(ThisProgramVersion()), "1.0.0.0");

  auto plain = scratch_.path() / "plain.bin";
  scratch_.WriteFile(plain, "no marker here");
  std::wstring untouched = L"keep";
  // A failure is reported by its code, and the output text keeps what it held before.
  EXPECT_EQ(GetFileVersionText(plain.wstring(), untouched), 1813u);
  EXPECT_EQ(untouched, L"keep");
  EXPECT_EQ(GetFileVersionText(L"/no/such/file", untouched), 2u);

  EXPECT_TRUE(std::regex_match(GetFileTimeText(plain.wstring()),
                               std::wregex(L"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  EXPECT_EQ(GetFileTimeText(L"/no/such/file"), L"");
}

TEST(ModulePaths, FolderFileNameAndLogFolder) {
  hosttest::ScratchEnvironment scratch;
  // The folder keeps its trailing slash, so the two parts join without adding one.
  EXPECT_EQ(GetModuleFolder() + GetModuleFileNameOnly(), GetModulePath());
  EXPECT_EQ(GetModuleFileNameOnly(), L"host_tests");
  std::wstring log = GetLogFolder();
  EXPECT_EQ(log, (scratch.path() / "state" / "orvelvantor" / "log").wstring() + L"/");
  // Nothing in the test makes this folder; asking for its name creates it.
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "state" / "orvelvantor" / "log"));
  EXPECT_TRUE(std::regex_match(GetOsVersionText(), std::wregex(L"\\d+\\.\\d+")));
}

TEST(TrimProcessMemory, ThresholdDecides) {
  // The argument is a memory load in percent. A load cannot reach 101, so nothing is trimmed,
  // while 0 is met at any load.
  EXPECT_FALSE(TrimProcessMemory(101));
  EXPECT_TRUE(TrimProcessMemory(0));
  int32_t load = MemoryLoadPercent();
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}

}  // namespace

TEST(WideToMultiByteBuffer, ConvertsByCodePageAndThrowsOnWhatItCannotHold) {
  EXPECT_EQ(WideToMultiByteBuffer(L"caf\u00e9", 65001), "caf\xc3\xa9");
  EXPECT_EQ(WideToMultiByteBuffer(L"caf\u00e9", 0), "caf\xc3\xa9");
  EXPECT_EQ(WideToMultiByteBuffer(L"\uD55C", 949), "\xc7\xd1");  // a Hangul syllable in CP949
  EXPECT_EQ(WideToMultiByteBuffer(L"", 949), "");
  // A character the code page lacks throws instead of turning into a substitute. The last case
  // fails on the unknown code page, since "x" itself would fit anywhere.
  EXPECT_THROW(WideToMultiByteBuffer(L"\u00e9", 20127), std::system_error);  // US-ASCII
  EXPECT_THROW(WideToMultiByteBuffer(L"x", 123456), std::system_error);
}

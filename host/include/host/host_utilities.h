// Small free functions the host programs share: where the agents are installed, machine
// and random identifiers with time stamps, file version and time texts, the system
// version, version comparison, the running executable's paths and the memory trim.
// Folder texts end with the platform's separator "/".
#pragma once

#include <cstdint>
#include <string>

// Registry "Software\OrvelVantor", current user first, then the machine.
std::wstring GetProgramFolder();  // with a trailing "/", or empty
std::wstring GetAgentPath();      // default: program folder + "PeloVantor.exe"
std::wstring GetStreamerPath();   // default: program folder + "Halvor.exe"

// This machine's identifier: the system's machine id text (32 hex digits) with any "-"
// removed; empty when none can be read.
std::wstring GetMachineGuid();

// The broken-down local time that the time texts are made from.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};
LocalTime CurrentLocalTime();

// Local time "YYYY-MM-DD hh:mm:ss" and milliseconds since 1970 UTC as decimal.
void GetTimeTexts(std::wstring& local_time, std::wstring& unix_ms);
// "<prefix>_YYMMDDhhmmssmmm".
std::wstring MakeTimedId(const std::wstring& prefix);
std::wstring FormatTimedId(const std::wstring& prefix, const LocalTime& time);
std::wstring MakeGuidText();  // 32 upper-case hex digits of a new random GUID
std::wstring MakeRandomId();
std::wstring MakeMachineIdHead();
std::wstring MakeMachineIdTail();

// The file's built-in version "a.b.c.d" (and its first field): 0, or a system error
// code (2 no such file, 5 denied, 1813 no version in the file); outputs untouched then.
uint32_t GetFileVersionText(const std::wstring& path, std::wstring& version, std::wstring* major = nullptr);
// The file's last-write time in local time "YYYY-MM-DD hh:mm:ss"; empty when unreadable.
std::wstring GetFileTimeText(const std::wstring& path);
// The system's major.minor version ("6.1"), or "0.0"; the first answer is kept.
std::wstring GetOsVersionText();

std::wstring GetModulePath();
std::wstring GetModuleFolder();
std::wstring GetModuleFileNameOnly();
// The host programs' log folder (under the user's state folder, since the install
// folder may not be writable), with a trailing "/".
std::wstring GetLogFolder();

// 1 when a is the greater version, -1 when smaller, 0 when equal; up to four numeric
// fields split at any of `separators` (null: ".").
int32_t CompareVersionText(const wchar_t* a, const wchar_t* b, const wchar_t* separators = nullptr);

// Gives freed memory back when the system's memory load (percent) is at least
// `threshold`; answers whether it tried. Only this process is trimmed.
bool TrimProcessMemory(int32_t threshold);
// The memory load in percent, from /proc/meminfo; -1 when unknown.
int32_t MemoryLoadPercent();

// The version text this program carries.
const char* ThisProgramVersion();

// The wide text as multi-byte text of `code_page` (0, the ANSI code page, is UTF-8 on
// this system; 949 is the Korean code page, 65001 UTF-8). A text that the code page
// cannot hold, or an unknown code page, throws std::system_error.
std::string WideToMultiByteBuffer(const std::wstring& text, uint32_t code_page);

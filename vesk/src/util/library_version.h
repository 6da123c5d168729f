// The engine library's version, from the project version of the build. The build may
// pass VESK_VERSION_MAJOR/MINOR/BUILD/REVISION; otherwise these values, which a test
// keeps equal to the project version in the top-level CMakeLists.txt, apply.
#pragma once

#ifndef VESK_VERSION_MAJOR
#define VESK_VERSION_MAJOR 1
#define VESK_VERSION_MINOR 0
#define VESK_VERSION_BUILD 0
#define VESK_VERSION_REVISION 0
#endif

namespace vesk {

inline constexpr unsigned kLibraryVersionMajor = VESK_VERSION_MAJOR;
inline constexpr unsigned kLibraryVersionMinor = VESK_VERSION_MINOR;
inline constexpr unsigned kLibraryVersionBuild = VESK_VERSION_BUILD;
inline constexpr unsigned kLibraryVersionRevision = VESK_VERSION_REVISION;

}  // namespace vesk

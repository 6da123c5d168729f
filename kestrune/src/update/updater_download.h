// The updater's download into a private folder and the check of its signature: a bounded
// fetch into a file only this user can reach, kept only when its detached signature
// verifies with the pinned certificates and names the release being installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct UpdateJob;

// The updater and its detached signature, below the update server.
inline constexpr char kUpdaterPath[] = "/vantor/v1/Halvupdate.exe";
inline constexpr char kUpdaterSignatureSuffix[] = ".p7s";

// The whole fetch of a small file: the release description or the updater's signature.
inline constexpr uint64_t kSmallFetchLimitMs = 5000;

// Made 0700 when missing; false unless it is a folder (no link) of this user that nobody
// else may enter afterwards.
bool PreparePrivateFolder(const std::filesystem::path& folder);
// A file of a fresh name in `folder`, created exclusively and writable by this user only:
// its descriptor, or -1 with errno.
int CreateUpdaterFile(const std::filesystem::path& folder, std::string& path);
// Downloads the updater into a new file of the job's folder: its path, or empty. The
// reply must be a 200 with a length; the file is made only once that holds.
std::string DownloadUpdater(UpdateJob& job, const std::string& address);
// 0 with the updater's signed digest when its signature file verifies; else 1 no
// signature, 2 no pinned certificate, 3 not signed by it, 4 another file, 5 another release.
int32_t VerifyUpdater(const UpdateJob& job, const std::string& path, std::string& digest);

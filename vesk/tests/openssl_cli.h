// Runs the openssl command line from tests, so that our helpers are checked against
// the reference tool rather than against themselves. Files live in a TempDir.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/process.h"

namespace vesk_test {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ToHexText(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 0xF]);
  }
  return text;
}

inline std::string Bytes(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Runs `openssl <args>` in `dir`; true when it exits 0. Its output goes to
// dir/openssl.log (commands write their results with -out).
inline bool RunOpenssl(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto child = testsupport::ChildProcess::Start(args, {}, dir / "openssl.log", dir);
  if (!child) return false;
  auto status = child->Wait(std::chrono::seconds(60));
  return status && *status == 0;
}

}  // namespace vesk_test

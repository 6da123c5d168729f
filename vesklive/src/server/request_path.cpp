/*
 * Splits a request path into the stream's key, folder and name, refusing it at the first rule it
 * breaks. ParseStreamPath checks the length, drops the first segment, cuts the rest at the slashes
 * and tests the pieces before it fills the result. For "/fennlive/u1/main/p1/index.m3u8" the key
 * is "u1_main_p1", the location "/u1/main/p1/" and the name "index.m3u8".
 */
#include "server/request_path.h"

#include <cctype>
#include <vector>

namespace vesk {
namespace {

constexpr size_t kMaxIdLength = 64;
constexpr size_t kMaxPathLength = 1024;

bool IsIdChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }
bool IsNameChar(char c) { return IsIdChar(c) || c == '.'; }

bool IsId(std::string_view piece) {
  if (piece.empty() || piece.size() > kMaxIdLength) return false;
  for (char c : piece) {
    if (!IsIdChar(c)) return false;
  }
  return true;
}

bool IsNamePiece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  for (char c : piece) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// Empty pieces are kept, so a doubled or trailing slash shows up as an empty piece that IsId or
// IsNamePiece refuses. The views point into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return pieces;
}

// The returned value only gives the comma expressions below a left side; they discard it and
// return nullopt.
bool Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace

std::optional<StreamPath> ParseStreamPath(std::string_view request_path, std::string* error) {
  if (request_path.size() > kMaxPathLength) return Fail(error, "path too long"), std::nullopt;
  if (request_path.empty() || request_path[0] != '/') return Fail(error, "path must start with /"), std::nullopt;
  size_t second = request_path.find('/', 1);
  if (second == std::string_view::npos) return Fail(error, "no stream in path"), std::nullopt;
  std::string_view stripped = request_path.substr(second);

  // stripped = "/X/Y/Z/.../name": pieces[0] is the empty text before the leading "/".
  std::vector<std::string_view> pieces = Split(stripped);
  // Five is the empty leading piece, three ids and a name; further pieces are folders before the
  // name.
  if (pieces.size() < 5) return Fail(error, "stream path needs three ids and a name"), std::nullopt;
  for (size_t i = 1; i <= 3; ++i) {
    if (!IsId(pieces[i])) return Fail(error, "malformed stream id"), std::nullopt;
  }
  for (size_t i = 4; i < pieces.size(); ++i) {
    if (!IsNamePiece(pieces[i])) return Fail(error, "malformed segment or playlist name"), std::nullopt;
  }

  StreamPath path;
  path.stripped = std::string(stripped);
  path.key = std::string(pieces[1]) + "_" + std::string(pieces[2]) + "_" + std::string(pieces[3]);
  size_t last = stripped.rfind('/');
  path.location = std::string(stripped.substr(0, last + 1));
  path.name = std::string(stripped.substr(last + 1));
  return path;
}

}  // namespace vesk

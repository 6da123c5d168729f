/*
 * Builds the bytes of a multipart form in memory, with CRLF line ends; sending them is left to the
 * caller. The boundary comes from a random source that is passed in, and the same string has to be
 * used for the body and for the request's content type.
 */
#include "channel/snapshot_upload.h"

#include <cinttypes>
#include <cstdio>

namespace qvl {
namespace {

void AddField(std::string& body, const std::string& boundary, const char* name, const std::string& value) {
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string Decimal(int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return text;
}

// The cast keeps a negative draw from giving a negative remainder, which would select a character
// below '0' or 'a'.
unsigned Draw(const std::function<int()>& random) { return static_cast<unsigned>(random()); }

}  // namespace

std::string MakeSnapshotBoundary(const std::function<int()>& random) {
  std::string boundary(12, '-');
  for (int i = 0; i < 12; ++i) {
    // Draws of 4 and then 17 give '7'; draws of 3 and then 27 give 'b'.
    boundary += Draw(random) % 2 == 0 ? static_cast<char>('0' + Draw(random) % 10) : static_cast<char>('a' + Draw(random) % 26);
  }
  boundary.append(12, '-');
  return boundary;
}

std::string SnapshotUploadBody(const std::string& boundary, std::span<const uint8_t> image, const SnapshotIds& ids) {
  std::string body;
  body.reserve(image.size() + 2048);
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"userfile1\"; filename=\"snapshot.jpg\"\r\n"
          "Content-type: image/pjpeg\r\n\r\n";
  // Appended with an explicit length, since image data may contain zero bytes.
  body.append(reinterpret_cast<const char*>(image.data()), image.size());
  body += "\r\n";
  if (ids.uniq_id) AddField(body, boundary, "uniq_id", *ids.uniq_id);
  if (ids.rprgmid != -1) AddField(body, boundary, "rprgmid", Decimal(ids.rprgmid));
  AddField(body, boundary, "prgmid", Decimal(ids.prgmid));
  AddField(body, boundary, "lock", ids.locked ? "true" : "false");
  body += "--" + boundary + "--\r\n";
  return body;
}

}  // namespace qvl

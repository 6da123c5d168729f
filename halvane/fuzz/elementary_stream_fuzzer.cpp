// The readers the muxer runs over every unit and media type the engine hands it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mux/elementary_stream.h"
#include "mux/media_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  halvane::ParameterSets sets = halvane::FindParameterSets(bytes);
  (void)halvane::CodecString(sets.sps, true, halvane::AudioObjectType(bytes).value_or(2));
  (void)halvane::AdtsHeaderLength(bytes);
  (void)halvane::AudioTypeFromAdts(bytes);
  if (size >= 1) {
    // The first byte picks the major type; the rest is the format block.
    halvane::MediaType type;
    type.majortype = (data[0] & 1) != 0 ? halvane::kMajorTypeVideo : halvane::kMajorTypeAudio;
    type.format.assign(data + 1, data + size);
    std::vector<halvane::MediaType> types{type, type};
    (void)halvane::ReadMediaTypes(types);
  }
  return 0;
}

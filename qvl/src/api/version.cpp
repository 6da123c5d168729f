/*
 * Reports the library's version as one constant, needing no channel or setup.
 */
#include "qvl/peloqvl.h"

namespace {
constexpr int32_t kQvlVersion = 64;
}  // namespace

int32_t QVL_GetQVLVersion(void) { return kQvlVersion; }

// A test's way into the gap of a host's media read between its test of the channel's
// suspension and its take of a unit, where a switch must not slip in. Unset (and so
// one null check) outside tests.
#pragma once

namespace qvl {

using MediaReadSeam = void (*)();

// Runs `seam` (null for none) on the reading thread in that gap of every later read
// outside piece mode.
void SetMediaReadSeam(MediaReadSeam seam);

}  // namespace qvl

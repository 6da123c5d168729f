/*
 * Frees the record's data block and zeroes the whole record, so a repeated call on it frees
 * nothing.
 */
#include <cstdlib>
#include <cstring>

#include "qvl/peloqvl.h"

void QVL_FreeChannelInfo(QVL_CHANNEL_INFO* info) {
  if (info == nullptr) return;
  std::free(info->data);
  std::memset(info, 0, sizeof *info);
}

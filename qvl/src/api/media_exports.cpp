/*
 * Lets hosts release, flag and copy media units of the plain and the extended structure, treating
 * a null pointer as nothing to do. Freeing gives back the payload block and then zeroes the whole
 * structure, so no stale payload pointer stays behind.
 */
#include <cstdlib>
#include <cstring>

#include "channel/media_data.h"
#include "qvl/peloqvl.h"
#include "wire/payload_blocks.h"

void QVL_FreeMediaDataEx(QVL_MEDIA_DATA_EX* data) {
  if (data == nullptr) return;
  qvl::GivePayloadBlock(data->data);
  std::memset(data, 0, sizeof(*data));
}

void QVL_FreeMediaData(QVL_MEDIA_DATA* data) {
  if (data == nullptr) return;
  qvl::GivePayloadBlock(data->data);
  std::memset(data, 0, sizeof(*data));
}

void QVL_SetMediaDataAttr(QVL_MEDIA_DATA* data, uint32_t flags) {
  if (data != nullptr) data->attributes |= flags;
}

void QVL_ResetMediaDataAttr(QVL_MEDIA_DATA* data, uint32_t flags) {
  if (data != nullptr) data->attributes &= ~flags;
}

void QVL_SetMediaDataAttrEx(QVL_MEDIA_DATA_EX* data, uint32_t flags) {
  if (data != nullptr) data->attributes |= flags;
}

int QVL_GetMediaDataAttr(QVL_MEDIA_DATA* data, uint32_t flags) {
  // Every requested bit must be set: attributes 0x1 asked for 0x3 give 0. Asking for no bits gives
  // 1.
  return data != nullptr && (data->attributes & flags) == flags ? 1 : 0;
}

int QVL_GetMediaDataAttrEx(QVL_MEDIA_DATA_EX* data, uint32_t flags) {
  return data != nullptr && (data->attributes & flags) == flags ? 1 : 0;
}

void QVL_CopyMediaDataEx(const QVL_MEDIA_DATA_EX* src, QVL_MEDIA_DATA_EX* dst) {
  if (src != nullptr && dst != nullptr) qvl::CopyMediaData(*src, dst);
}

void QVL_CloneMediaDataEx(const QVL_MEDIA_DATA_EX* src, QVL_MEDIA_DATA_EX* dst) {
  // Copies the structure but not the payload, so both data pointers name the same block and just
  // one of the two may be freed.
  if (src != nullptr && dst != nullptr) *dst = *src;
}

int QVL_IsQueueEmpty(void) { return 0; }

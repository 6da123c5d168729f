#include <cstdlib>
#include <cstring>

#include "qvl/peloqvl.h"

void QVL_FreeMediaDataEx(QVL_MEDIA_DATA_EX* data) {
  if (data == nullptr) return;
  std::free(data->data);  // payloads are handed out as BIN blocks, from malloc
  std::memset(data, 0, sizeof(*data));
}

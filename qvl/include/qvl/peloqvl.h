/* The QVL engine's exported functions and the records that cross them. Wide texts are
   UTF-16 (char16_t); memory the engine hands out is freed through its own free exports. */
#ifndef QVL_PELOQVL_H
#define QVL_PELOQVL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__cplusplus)
#include <uchar.h>
#define QVL_EXTERN_C extern "C"
#else
#include <uchar.h>
#define QVL_EXTERN_C
#endif

#define QVL_API QVL_EXTERN_C __attribute__((visibility("default")))

/* ---- Engine version ---------------------------------------------------------------- */

/* The engine's protocol generation. */
QVL_API int32_t QVL_GetQVLVersion(void);

/* ---- Engine settings ---------------------------------------------------------------- */

/* ---- System parameters -------------------------------------------------------------- */

/* ---- Service parameters and profiles ------------------------------------------------ */

/* ---- User and authentication data --------------------------------------------------- */

/* ---- Text, hashing and HTTP utilities ----------------------------------------------- */

/* ---- Records crossing the API -------------------------------------------------------- */

/* One media unit as the host reads it from a channel: the values of the wire record in
   host byte order. The payload belongs to the record and goes back through
   QVL_FreeMediaDataEx. */
typedef struct QVL_MEDIA_DATA_EX {
  int64_t sequence;     /* channel-wide running number, from 1 */
  int64_t number;       /* running number within the stream type */
  uint32_t attributes;  /* 0x00010000 key frame; any of 0x040A0000: no media time */
  int64_t time1;        /* media time, 100 ns units */
  int64_t time2;
  uint16_t width;
  uint16_t height;
  uint16_t extra1;
  uint16_t extra2;
  uint32_t length;      /* payload length and payload: one length-and-pointer pair */
  uint8_t* data;
  uint32_t crc;         /* the record's CRC-32 trailer, or 0 */
  uint32_t type;        /* 1 video, 2 audio */
} QVL_MEDIA_DATA_EX;

/* Frees the record's payload (when set) and zeroes the record; null does nothing. */
QVL_API void QVL_FreeMediaDataEx(QVL_MEDIA_DATA_EX* data);

#endif /* QVL_PELOQVL_H */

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

/* A 16-byte identifier, in the platform's GUID layout. */
typedef struct QVL_GUID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} QVL_GUID;

/* One media type of a stream. The record and its format block are separate blocks from
   malloc/calloc, owned by whoever holds the record and released with free. */
typedef struct QVL_MEDIA_TYPE {
  QVL_GUID majorType;
  QVL_GUID subType;
  uint32_t fixedSizeSamples;
  uint32_t temporalCompression;
  uint32_t sampleSize;
  QVL_GUID formatType;
  uint32_t reserved;     /* carried, never used by the engine */
  uint32_t formatLength; /* bytes at format */
  uint8_t* format;
} QVL_MEDIA_TYPE;

/* A channel's description. Texts are narrow, NUL-terminated within their fields (pwd may
   fill all 12 bytes). The head is the host's: the engine's copy operations leave it
   alone, and QVL_FreeChannelInfo frees the data buffer it describes. */
typedef struct QVL_CHANNEL_INFO {
  uint32_t reserved;
  uint32_t dataSize; /* bytes at data */
  uint8_t* data;     /* from malloc, owned by the record */
  uint8_t reservedTail[8];
  char pwd[12];
  uint32_t playlist;
  char uniqid[128];
  char svctype[16];
  char reservedText1[16]; /* the three texts are carried, not interpreted */
  char reservedText2[16];
  char reservedText3[16];
  uint64_t bropt;
  uint16_t cat;
  uint16_t maxVw;
  uint8_t maxWarning;
  char title[192];
  char desc[504];
  uint32_t profileID;
  uint16_t device;
  uint16_t resH;
  uint16_t resV;
  uint16_t qV;
  uint16_t fps;
  uint8_t sound;
  uint8_t freq;
  uint16_t qA;
  uint32_t mediaTypeCount;
  QVL_MEDIA_TYPE** mediaTypes; /* mediaTypeCount pointers */
} QVL_CHANNEL_INFO;

/* Frees the record's data buffer (when set) and zeroes the whole record; null does
   nothing. Media types stay with whoever allocated them. */
QVL_API void QVL_FreeChannelInfo(QVL_CHANNEL_INFO* info);

#endif /* QVL_PELOQVL_H */

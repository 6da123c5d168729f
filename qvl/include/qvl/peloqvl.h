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

/* Server names. A getter fills an empty name with the deployment's host of the current
   environment; its text stays valid on the calling thread until that getter is called
   again there. A setter keeps the first 1023 characters; null changes nothing. */
QVL_API const char16_t* QVL_GetRedirServerName(void);
QVL_API void QVL_SetRedirServerName(const char16_t* name);
QVL_API const char16_t* QVL_GetSnapShotServerName(void);
QVL_API void QVL_SetSnapShotServerName(const char16_t* name);
QVL_API const char16_t* QVL_GetLogServerName(void);
QVL_API void QVL_SetLogServerName(const char16_t* name);
QVL_API const char16_t* QVL_GetAPIServerName(void);
QVL_API void QVL_SetAPIServerName(const char16_t* name);
/* Default ports of the redirect server and of media (relay) servers; any value is stored. */
QVL_API uint16_t QVL_GetRedirServerDefaultPort(void);
QVL_API void QVL_SetRedirServerDefaultPort(uint16_t port);
QVL_API uint16_t QVL_GetMediaServerDefaultPort(void);
QVL_API void QVL_SetMediaServerDefaultPort(uint16_t port);

/* ---- System parameters -------------------------------------------------------------- */

/* The system parameter at `index` (0..71); 0 for any other index. */
QVL_API int32_t QVL_GetSysParam(int32_t index);

/* ---- Service parameters and profiles ------------------------------------------------ */

/* One sub-profile of the web API: nine 32-bit words. */
typedef struct QVL_PROFILE_INFO {
  int32_t id;
  int32_t reserved; /* always 0 */
  int32_t width;
  int32_t height;
  int32_t videokbps;
  int32_t fps;
  int32_t smode; /* sound mode */
  int32_t freq;  /* audio sampling frequency */
  int32_t audiokbps;
} QVL_PROFILE_INFO;

/* Writes at most `capacity` sub-profiles into `profiles`: the number written, or -1 (the
   array then untouched). The Ex form asks for a service type and attributes (null or
   empty: the personal sub-profiles). */
QVL_API int32_t QVL_GetSubProfiles(QVL_PROFILE_INFO* profiles, int32_t capacity);
QVL_API int32_t QVL_GetSubProfilesEx(const char16_t* service_type, const char16_t* attributes,
                                     QVL_PROFILE_INFO* profiles, int32_t capacity);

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

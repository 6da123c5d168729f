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

#endif /* QVL_PELOQVL_H */

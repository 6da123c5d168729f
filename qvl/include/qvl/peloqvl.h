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

#endif /* QVL_PELOQVL_H */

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

/* The login and authentication values that the start messages carry as their cookie. The
   engine never writes any of them to its log. */

/* Reads a login cookie, ";"-separated KEY=value pieces up to the first empty piece (keys
   RZ_CU, T_RZ_CU, TS, HTS, HIP, PROF, PL_ID, PL_UID, PL_NICK, NETWORK, NSID). Answers 0;
   0xE0000001 for a null or empty text (nothing changes); 0xE0000003 when RZ_CU, TS, HTS or
   PROF is still missing (what was read is kept). */
QVL_API uint32_t QVL_SetCookie(const char16_t* cookie);
/* Empty every user value. */
QVL_API void QVL_ClearCookie(void);
QVL_API void QVL_ResetAuth(void);
/* Read an authentication text as QVL_SetCookie does; null or empty does nothing. The narrow
   form takes UTF-8. */
QVL_API void QVL_SetAuthW(const char16_t* auth);
QVL_API void QVL_SetAuthA(const char* auth);
/* Stores the user id and number as given and the nickname URL-encoded (UTF-8); null counts
   as empty. Answers 0. */
QVL_API int32_t QVL_SetUserInfo(const char16_t* id, const char16_t* uid, const char16_t* nickname);
/* Make the time-stamped token first ":" second "|" second ":" T ":" MD5 and store it as
   XAUTH or ZEPH_AUTH; a null text changes nothing. */
QVL_API void QVL_SetXAuth(const char* first, const char* second);
QVL_API void QVL_SetZephAuth(const char* first, const char* second);

/* ---- Text, hashing and HTTP utilities ----------------------------------------------- */

/* The default user id and nickname, used while the user data is incomplete. The setters copy
   the text (null empties it); the getters answer the stored text, valid until the next set. */
QVL_API void QVL_SetDefaultPeloID(const char16_t* id);
QVL_API const char16_t* QVL_GetDefaultPeloID(void);
QVL_API void QVL_SetDefaultNickname(const char16_t* nickname);
QVL_API const char16_t* QVL_GetDefaultNickname(void);

/* The MD5 digest of `length` bytes as 32 lower-case hexadecimal digits and a terminator.
   Answers 0, or -1 (nothing written) for a null argument or `out_size` below 33. */
QVL_API int32_t QVL_MakeMD5(const void* data, uint32_t length, char* out, uint32_t out_size);
/* Base64 (RFC 4648, "=" padding, one line) of `length` (1 or more) bytes. `out_length` holds
   the room of `out`; when the text and its terminator fit, writes them, stores the text's
   length and answers 0; else -1. */
QVL_API int32_t QVL_Base64Encode(const void* data, int32_t length, char* out, int32_t* out_length);
/* Decodes the terminated text `text` (`length` only has to be 1 or more): leading blanks and
   trailing blanks, line ends and "-" are ignored; the rest must be whole Base64 groups.
   `out_length` holds the room of `out`; when the bytes fit, writes them, stores their count
   and answers 0; else -1. */
QVL_API int32_t QVL_Base64Decode(const char* text, int32_t length, void* out, int32_t* out_length);
/* POSTs a form-encoded body to `path` on "host[:port]" (plain HTTP, 3-second time-out).
   Answers 0 when the server answered 200, else -1. */
QVL_API int32_t QVL_HTTPSendPost(const char* host, const char* path, const char* body, uint32_t body_length);

/* ---- Records crossing the API -------------------------------------------------------- */

#endif /* QVL_PELOQVL_H */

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
#include <stdbool.h>
#include <uchar.h>
#define QVL_EXTERN_C
#endif

#define QVL_API QVL_EXTERN_C __attribute__((visibility("default")))

#if defined(__cplusplus)
#define QVL_LAYOUT(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)
#define QVL_SIZE(record, size) static_assert(sizeof(record) == (size), #record)
#else
#define QVL_LAYOUT(record, field, offset) _Static_assert(offsetof(record, field) == (offset), #record "." #field)
#define QVL_SIZE(record, size) _Static_assert(sizeof(record) == (size), #record)
#endif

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

/* Proxy for every later engine connection: type 0 none, 1 HTTP CONNECT, 2 SOCKS4,
   3 SOCKS5. A port outside 0..65535 changes nothing. User and password may be null. */
QVL_API void QVL_SetProxyInfo(uint32_t type, const char16_t* host, int32_t port, const char16_t* user,
                              const char16_t* password);
/* The range the peer server takes its listening port from. Answers 0; 0xE0000001 when
   `first` is below 1025 or above `last` (a range set before is then cleared). */
QVL_API uint32_t QVL_SetPeerSvrPort(uint16_t first, uint16_t last);
/* Measured upload and download bandwidth in kbps, at most 102400. */
QVL_API uint32_t QVL_GetPeerUpBW(void);
QVL_API uint32_t QVL_GetPeerDnBW(void);
QVL_API uint32_t QVL_GetP2PMode(void);
/* Whether the service parameters turned the status lines on. */
QVL_API bool QVL_DoWeSendStatus(void);
/* Sends one "key=value&..." line to the log server, only while status lines are on; the
   caller never waits for the network. Null does nothing; the narrow form takes UTF-8. */
QVL_API void QVL_SendHttpLogW(const char16_t* line);
QVL_API void QVL_SendHttpLogA(const char* line);
/* -1 disconnected, 0 wired, 1 other networks, 2 and above metered. A change after
   start-up re-checks the router port mapping (below 2) and measures bandwidth afresh. */
QVL_API void QVL_SetNetworkMode(int32_t mode);
QVL_API int32_t QVL_GetNetworkMode(void);
/* Quality switching of the engine's own channels (1 by itself, 0 through the host's
   callback, -1 off); EnableAdaptive sets 1 or -1. */
QVL_API void QVL_EnableAdaptive(bool enable);
QVL_API void QVL_SetAdaptiveOption(int32_t option);
/* Whether the periodic network check decides IPv6 use, and IPv6 use itself. */
QVL_API void QVL_EnableIPV6Check(bool check);
QVL_API void QVL_SetIPV6Enabled(bool enabled);
/* Named system parameters: QVL_AFTER_ADV_POS, QVL_MAX_BPS_LIMIT, QVL_MIN_BPS_LIMIT,
   QVL_SNAPSHOT_PERIOD (ms), QVL_CHECK_START_PAGE, QVL_MAX_BR_QUALITY; multi-source needs
   QVL_MULTI_SOURCE_ENABLE and, for an encoder, QVL_MULTI_SOURCE_APPLY_TO_ENCODER. */
QVL_API int32_t QVL_GetAfterAdvPos(void);
QVL_API int32_t QVL_GetMaxBPSLimit(void);
QVL_API int32_t QVL_GetMinBPSLimit(void);
QVL_API int32_t QVL_GetSnapShotPeriod(void);
QVL_API bool QVL_GetCheckStartPage(void);
QVL_API int32_t QVL_GetMaxBroadcastQuality(void);
QVL_API bool QVL_IsMultiSourceEnabled(bool for_encoder);
QVL_API bool QVL_IsMultiBPSEnabled(void);

/* -- Start-up and shutdown -- */

/* Once per process, before every other export that needs the network: reads the
   deployment settings file ($QVL_DEPLOYMENT_FILE, else qvl_deployment.json in the working
   folder), opens the log when `log_level` is above 0 (1 errors only .. 4 everything) at
   `log_path`, or "peloqvl_<pid>.log" inside it when it is a folder, or in the working
   folder when null; stores `op_mode` and, with `start_services`, starts the background
   tasks and the router port mapping. Answers 0; a later call does nothing. */
QVL_API uint32_t QVL_InitializeEx(int32_t log_level, const char16_t* log_path, uint32_t op_mode,
                                  bool start_services);
QVL_API uint32_t QVL_Initialize(int32_t log_level, uint32_t op_mode, bool start_services);
/* Ends every engine thread, after the host has released its channels. The engine is not
   started again. The result carries nothing. */
QVL_API uint32_t QVL_Finalize(void);
/* Starts one router port-mapping pass unless one runs or the network mode is -1 or 2+. */
QVL_API void QVL_CheckUPnP(void);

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

/* `text` URL-encoded: bytes other than letters, digits and ! ( ) * - . _ become "%" and two
   lower-case hexadecimal digits. `out_size` holds the room of `out`; when the encoding and
   its terminator fit, writes them, stores the encoding's length and answers 0; else -1.
   0xE0000001 for a null argument. */
QVL_API uint32_t URLEncodeA(const char* text, char* out, uint32_t* out_size);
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

/* ---- Channel handles ------------------------------------------------------------------ */

/* What the host keeps for an open channel: a cell that the engine empties on release and
   never frees, so a stale handle gives the invalid-handle answer. */
typedef struct QVL_CHANNEL_CELL* QVL_CHANNEL_HANDLE;

/* Called on engine threads with no engine lock held; the result is ignored. `handle` is
   valid only during the call (events 273 and 274 pass the host's own handle). */
typedef uint32_t (*QVL_CHANNEL_CALLBACK)(void* context, QVL_CHANNEL_HANDLE handle, uint16_t event, void* data);

/* Callback events and their data. */
#define QVL_EVENT_ALERT 0x006              /* const uint32_t* alert code */
#define QVL_EVENT_STOPPED 0x101            /* const uint32_t* stop reason (never 0) */
#define QVL_EVENT_BROADCAST_INFO 0x108     /* null */
#define QVL_EVENT_SYS_NOTICE 0x10C         /* const QVL_SYS_NOTICE_DATA* */
#define QVL_EVENT_SUBCHANNEL_DROPPED 0x10F /* const int32_t* sub-channel index */
#define QVL_EVENT_SWITCHED 0x110           /* the handle now in use */
#define QVL_EVENT_SWITCH_UP 0x111          /* null */
#define QVL_EVENT_SWITCH_DOWN 0x112        /* null */
#define QVL_EVENT_SWITCH_OPENING 0x113     /* null */
#define QVL_EVENT_SWITCH_FAILED 0x114      /* null */

typedef struct QVL_SYS_NOTICE_DATA {
  uint32_t code;        /* 4 hold-on, 5 resurrected */
  const char* message;  /* null when the notice has none */
} QVL_SYS_NOTICE_DATA;

/* Viewer release: stops and unlists the channel, pauses 500 ms; the channel is deleted
   once no other call uses it. 0, or 0xE0000001 for a null or already released handle. */
QVL_API uint32_t QVL_ReleaseChannel(QVL_CHANNEL_HANDLE handle);
/* Broadcaster close (QVL_CloseChannel: stop error 0); pauses 1000 ms, 500 ms in relay
   operation. 0 or 0xE0000001. */
QVL_API uint32_t QVL_CloseChannel(QVL_CHANNEL_HANDLE handle);
QVL_API uint32_t QVL_CloseChannelEx(QVL_CHANNEL_HANDLE handle, uint32_t stop_error);
/* Deletes every channel and every registered handle. */
QVL_API void QVL_ClearChannelCollection(void);
/* A non-zero reason raises QVL_EVENT_STOPPED. 0 or 0xE0000001. */
QVL_API uint32_t QVL_StopChannel(QVL_CHANNEL_HANDLE handle, uint32_t reason);
/* True also for an invalid handle. */
QVL_API bool QVL_IsChannelStopped(QVL_CHANNEL_HANDLE handle);
/* While suspended, media reads answer as for an empty queue. Both answer 0. */
QVL_API uint32_t QVL_SuspendChannel(QVL_CHANNEL_HANDLE handle);
QVL_API uint32_t QVL_ResumeChannel(QVL_CHANNEL_HANDLE handle);
/* The registered handle by channel id and/or root id (all ones: not given); null when
   neither is given or none matches. */
QVL_API QVL_CHANNEL_HANDLE QVL_GetChannelHandle(uint64_t channel_id, uint64_t root_channel_id);

/* ---- Viewer channels ----------------------------------------------------------------- */

/* Opens a viewer channel of `channel_id` on the channel server (`server` or `server_ipv6`,
   at least one a non-empty text) and answers its handle, or null. `*error` is always
   written: 0 with a handle, else the failure (0xE0000104: the channel id is open already;
   0xE0000001: no server address). The relay token is taken only in server-relay
   operation. The Ex form has no IPv6 server, the plain one no relay token either. */
QVL_API QVL_CHANNEL_HANDLE QVL_AcquireChannel_V2(const char16_t* server, const char16_t* server_ipv6, uint16_t port,
                                                 uint64_t channel_id, const char16_t* password, uint64_t attribute,
                                                 void* context, QVL_CHANNEL_CALLBACK callback, uint32_t* error,
                                                 const char* relay_token);
QVL_API QVL_CHANNEL_HANDLE QVL_AcquireChannelEx(const char16_t* server, uint16_t port, uint64_t channel_id,
                                                const char16_t* password, uint64_t attribute, void* context,
                                                QVL_CHANNEL_CALLBACK callback, uint32_t* error,
                                                const char* relay_token);
QVL_API QVL_CHANNEL_HANDLE QVL_AcquireChannel(const char16_t* server, uint16_t port, uint64_t channel_id,
                                              const char16_t* password, uint64_t attribute, void* context,
                                              QVL_CHANNEL_CALLBACK callback, uint32_t* error);

/* Stream types of a media unit; QVL_STREAM_ANY only in reads. */
#define QVL_STREAM_VIDEO 1u
#define QVL_STREAM_AUDIO 2u
#define QVL_STREAM_ANY 3u

/* Attribute bits of a media unit. The engine tests the key-frame, side-unit and no-CRC
   bits; every bit passes from the producer to the host unchanged. */
#define QVL_MEDIA_ATTR_KEY_FRAME 0x00010000u    /* a video unit at which decoding can start */
#define QVL_MEDIA_ATTR_PIECE 0x00040000u        /* a piece of a split unit, with one of: */
#define QVL_MEDIA_ATTR_PIECE_FIRST 0x00000001u
#define QVL_MEDIA_ATTR_PIECE_MIDDLE 0x00000002u
#define QVL_MEDIA_ATTR_PIECE_LAST 0x00000004u
#define QVL_MEDIA_ATTR_TEXT 0x00080000u         /* UTF-16 text */
#define QVL_MEDIA_ATTR_REORDER 0x00100000u      /* video with B-frames: time2 is the presentation time */
#define QVL_MEDIA_ATTR_SIDE_UNIT 0x040A0000u    /* any of these: not an audio or video frame, no media time */
#define QVL_MEDIA_ATTR_NO_CRC_CHECK 0x08000000u /* the receiver does not check the unit's CRC */

/* The next unit of `type` (a QVL_STREAM_* value) of a viewer channel into `out`, whose
   payload the host frees with QVL_FreeMediaDataEx (below). 0; 0xE0000304 nothing to read
   or the channel suspended; 0xE0000001 an invalid handle, a null record or another type. */
struct QVL_MEDIA_DATA_EX; /* below, with the other records */
QVL_API uint32_t QVL_GetMediaDataEx(QVL_CHANNEL_HANDLE handle, uint32_t type, struct QVL_MEDIA_DATA_EX* out);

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

/* The channel and media records below, and QVL_AUTH_DATA further on, are packed, each
   field right after the one before: a pointer takes 8 bytes and moves what follows it by
   4 against the records' 32-bit form, every other field keeps its offset there. */
#pragma pack(push, 1)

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
QVL_LAYOUT(QVL_CHANNEL_INFO, reserved, 0);
QVL_LAYOUT(QVL_CHANNEL_INFO, dataSize, 4);
QVL_LAYOUT(QVL_CHANNEL_INFO, data, 8);
QVL_LAYOUT(QVL_CHANNEL_INFO, reservedTail, 16);
QVL_LAYOUT(QVL_CHANNEL_INFO, pwd, 24);
QVL_LAYOUT(QVL_CHANNEL_INFO, playlist, 36);
QVL_LAYOUT(QVL_CHANNEL_INFO, uniqid, 40);
QVL_LAYOUT(QVL_CHANNEL_INFO, svctype, 168);
QVL_LAYOUT(QVL_CHANNEL_INFO, reservedText1, 184);
QVL_LAYOUT(QVL_CHANNEL_INFO, reservedText2, 200);
QVL_LAYOUT(QVL_CHANNEL_INFO, reservedText3, 216);
QVL_LAYOUT(QVL_CHANNEL_INFO, bropt, 232);
QVL_LAYOUT(QVL_CHANNEL_INFO, cat, 240);
QVL_LAYOUT(QVL_CHANNEL_INFO, maxVw, 242);
QVL_LAYOUT(QVL_CHANNEL_INFO, maxWarning, 244);
QVL_LAYOUT(QVL_CHANNEL_INFO, title, 245);
QVL_LAYOUT(QVL_CHANNEL_INFO, desc, 437);
QVL_LAYOUT(QVL_CHANNEL_INFO, profileID, 941);
QVL_LAYOUT(QVL_CHANNEL_INFO, device, 945);
QVL_LAYOUT(QVL_CHANNEL_INFO, resH, 947);
QVL_LAYOUT(QVL_CHANNEL_INFO, resV, 949);
QVL_LAYOUT(QVL_CHANNEL_INFO, qV, 951);
QVL_LAYOUT(QVL_CHANNEL_INFO, fps, 953);
QVL_LAYOUT(QVL_CHANNEL_INFO, sound, 955);
QVL_LAYOUT(QVL_CHANNEL_INFO, freq, 956);
QVL_LAYOUT(QVL_CHANNEL_INFO, qA, 957);
QVL_LAYOUT(QVL_CHANNEL_INFO, mediaTypeCount, 959);
QVL_LAYOUT(QVL_CHANNEL_INFO, mediaTypes, 963);
QVL_SIZE(QVL_CHANNEL_INFO, 971);

/* Frees the record's data buffer (when set) and zeroes the whole record; null does
   nothing. Media types stay with whoever allocated them. */
QVL_API void QVL_FreeChannelInfo(QVL_CHANNEL_INFO* info);

/* One media unit as the host reads it from a channel: the values of the wire record in
   host byte order. The payload belongs to the record and goes back through
   QVL_FreeMediaDataEx. */
typedef struct QVL_MEDIA_DATA_EX {
  int64_t sequence;     /* channel-wide running number, from 1 */
  int64_t number;       /* running number within the stream type */
  uint32_t attributes;  /* QVL_MEDIA_ATTR_* */
  int64_t time1;        /* media time, 100 ns units */
  int64_t time2;
  uint16_t width;
  uint16_t height;
  uint16_t extra1;
  uint16_t extra2;
  uint32_t length;      /* payload length and payload: one length-and-pointer pair */
  uint8_t* data;
  uint32_t crc;         /* the record's CRC-32 trailer, or 0 */
  uint32_t type;        /* QVL_STREAM_VIDEO or QVL_STREAM_AUDIO */
} QVL_MEDIA_DATA_EX;

/* The older media record: no sequence or CRC, a 32-bit running number. */
typedef struct QVL_MEDIA_DATA {
  uint32_t number;      /* low 32 bits of the running number within the stream type */
  uint32_t attributes;
  int64_t time1;
  int64_t time2;
  uint16_t width;
  uint16_t height;
  uint16_t extra1;
  uint16_t extra2;
  uint32_t length;
  uint8_t* data;
  uint32_t type;
} QVL_MEDIA_DATA;
QVL_LAYOUT(QVL_MEDIA_DATA_EX, sequence, 0);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, number, 8);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, attributes, 16);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, time1, 20);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, time2, 28);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, width, 36);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, height, 38);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, extra1, 40);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, extra2, 42);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, length, 44);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, data, 48);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, crc, 56);
QVL_LAYOUT(QVL_MEDIA_DATA_EX, type, 60);
QVL_SIZE(QVL_MEDIA_DATA_EX, 64);
QVL_LAYOUT(QVL_MEDIA_DATA, number, 0);
QVL_LAYOUT(QVL_MEDIA_DATA, attributes, 4);
QVL_LAYOUT(QVL_MEDIA_DATA, time1, 8);
QVL_LAYOUT(QVL_MEDIA_DATA, time2, 16);
QVL_LAYOUT(QVL_MEDIA_DATA, width, 24);
QVL_LAYOUT(QVL_MEDIA_DATA, height, 26);
QVL_LAYOUT(QVL_MEDIA_DATA, extra1, 28);
QVL_LAYOUT(QVL_MEDIA_DATA, extra2, 30);
QVL_LAYOUT(QVL_MEDIA_DATA, length, 32);
QVL_LAYOUT(QVL_MEDIA_DATA, data, 36);
QVL_LAYOUT(QVL_MEDIA_DATA, type, 44);
QVL_SIZE(QVL_MEDIA_DATA, 48);

#pragma pack(pop)

/* Frees the record's payload (when set) and zeroes the record; null does nothing. */
QVL_API void QVL_FreeMediaDataEx(QVL_MEDIA_DATA_EX* data);
QVL_API void QVL_FreeMediaData(QVL_MEDIA_DATA* data);
/* Attribute bits: set, clear, and 1 when every bit of flags is set (0 for null). */
QVL_API void QVL_SetMediaDataAttr(QVL_MEDIA_DATA* data, uint32_t flags);
QVL_API void QVL_ResetMediaDataAttr(QVL_MEDIA_DATA* data, uint32_t flags);
QVL_API void QVL_SetMediaDataAttrEx(QVL_MEDIA_DATA_EX* data, uint32_t flags);
QVL_API int QVL_GetMediaDataAttr(QVL_MEDIA_DATA* data, uint32_t flags);
QVL_API int QVL_GetMediaDataAttrEx(QVL_MEDIA_DATA_EX* data, uint32_t flags);
/* Deep copy (dst gets its own payload, freed with QVL_FreeMediaDataEx) and shallow copy
   (both records share one payload, to be freed once). Null src or dst does nothing. */
QVL_API void QVL_CopyMediaDataEx(const QVL_MEDIA_DATA_EX* src, QVL_MEDIA_DATA_EX* dst);
QVL_API void QVL_CloneMediaDataEx(const QVL_MEDIA_DATA_EX* src, QVL_MEDIA_DATA_EX* dst);
/* Always false; kept for hosts that ask. */
QVL_API int QVL_IsQueueEmpty(void);

/* ---- Broadcast channels --------------------------------------------------------------- */

/* Creates a broadcast channel on the channel server `server` and answers its handle, or null.
   `*error` (when given) gets 0 or the failure: the server's alert code, a connection or
   protocol error. The record's bropt gains 0x800 (every start), 0x2000 (P2P-mode bit 16) and,
   with a retry id other than all ones, 0x200; bit 0x4000 asks the server for a root channel id
   first; bit 0x10000 makes it a multi-source broadcast of this one source; bit 0x10000000 sends
   the description once the server took the start. The entry password is `pwd`. */
QVL_API QVL_CHANNEL_HANDLE QVL_CreateChannel(const char16_t* server, uint16_t port, QVL_CHANNEL_INFO* info,
                                             void* context, QVL_CHANNEL_CALLBACK callback, uint32_t* error);
QVL_API QVL_CHANNEL_HANDLE QVL_CreateChannelEx(const char16_t* server, uint16_t port, uint64_t retry_id,
                                               QVL_CHANNEL_INFO* info, void* context, QVL_CHANNEL_CALLBACK callback,
                                               uint32_t* error);
/* A multi-source broadcast: one sub-channel per source record (null entries skipped), in
   QVL_MULTI_SOURCE_NUM rows when the first record's bropt has 0x10000; `server` and
   `server_ipv6` may list several servers separated by "|" (sub-channel j uses server j mod n;
   an empty list, the redirect server). The channel's id is its first sub-channel's. A
   sub-channel that quits abnormally is restored by the engine (up to 2 attempts); when that
   fails the host gets QVL_EVENT_SUBCHANNEL_DROPPED with its index, or for the first one
   QVL_EVENT_STOPPED. The relay token is stored for broadcasting; `option` is not used yet. */
QVL_API QVL_CHANNEL_HANDLE QVL_CreateMultiChannel_V2(const char16_t* server, const char16_t* server_ipv6,
                                                     uint16_t port, uint64_t retry_id, QVL_CHANNEL_INFO** infos,
                                                     int32_t count, void* context, QVL_CHANNEL_CALLBACK callback,
                                                     uint32_t* error, const char* relay_token, uint32_t option);
QVL_API QVL_CHANNEL_HANDLE QVL_CreateMultiChannelEx(const char16_t* server, uint16_t port, uint64_t retry_id,
                                                    QVL_CHANNEL_INFO** infos, int32_t count, void* context,
                                                    QVL_CHANNEL_CALLBACK callback, uint32_t* error,
                                                    const char* relay_token);
QVL_API QVL_CHANNEL_HANDLE QVL_CreateMultiChannel(const char16_t* server, uint16_t port, uint64_t retry_id,
                                                  QVL_CHANNEL_INFO** infos, int32_t count, void* context,
                                                  QVL_CHANNEL_CALLBACK callback, uint32_t* error);
/* Opens a new sub-channel at `index` on the redirect server of the settings (or, when that
   fails, on another sub-channel's server) and continues its numbering. 0, the last start
   error, or 0xE0000001 for an invalid handle or a null record. */
QVL_API uint32_t QVL_RestoreSubChannel(QVL_CHANNEL_HANDLE handle, uint32_t index, const QVL_CHANNEL_INFO* info);
/* The broadcaster's current viewer count; a negative count changes nothing. */
QVL_API void QVL_SetCurrentUserNum(QVL_CHANNEL_HANDLE handle, int32_t count);

/* Queues one unit on the channel's caster, which numbers it (1, 2, 3 ... across both types)
   and sends it; in piece mode (bropt 0x2000) a large video unit goes as pieces. 0,
   0xE0000007 with no caster or a stopped channel, 0xE0000002 when the send queue is full,
   0xE0000001 for an invalid handle or a null record. The multi form writes source
   `source_index` of a multi-source broadcast (to each row). */
QVL_API uint32_t QVL_SetMediaDataEx(QVL_CHANNEL_HANDLE handle, const QVL_MEDIA_DATA_EX* data);
QVL_API uint32_t QVL_SetMultiMediaDataEx(QVL_CHANNEL_HANDLE handle, const QVL_MEDIA_DATA_EX* data,
                                         int32_t source_index);
/* The send queue's unit limit (102400 at first; values below 1 change nothing) of source
   `index`; the getter answers -1 without a caster. */
QVL_API uint32_t QVL_SetBroadcastQueueSize(QVL_CHANNEL_HANDLE handle, int32_t index, int32_t size);
QVL_API int32_t QVL_GetBroadcastQueueSize(QVL_CHANNEL_HANDLE handle, int32_t index);
/* Milliseconds of media of `stream` (QVL_STREAM_VIDEO or QVL_STREAM_AUDIO) waiting in the
   caster's queue. */
QVL_API int32_t QVL_GetBroadcastQueuingTime(QVL_CHANNEL_HANDLE handle, int32_t stream);

/* ---- Channel parameters, commands and authentication records ------------------------ */

/* A channel to create, as a broadcasting host describes it: QVL_ParseChannelParam fills it
   from an "&"-joined key=value text. Texts are NUL-terminated within their fields. */
typedef struct QVL_CHANNEL_PARAM {
  char cmdMode[128];          /* exemode= */
  char authData[2048];        /* auth= */
  char svrIP[16];             /* ip= (IPv4 text, taken as written) */
  uint16_t svrPort;           /* port=, 3300 */
  int64_t chID;               /* prgmid=, 0 */
  int64_t pchID;              /* not read from the text */
  int64_t rchID;              /* not read from the text */
  int32_t lock;               /* lock= */
  int32_t adult;              /* adult= */
  int32_t special;            /* special= */
  int32_t limits;             /* limits=, 1000: the channel's maxVw */
  int32_t login;              /* login= */
  int32_t hidden;             /* hidden= */
  int32_t srcHidden;          /* src_hidden= */
  int32_t permitRelay;        /* permitrelay=, 1 */
  int32_t noChat;             /* nochat= */
  int32_t specific;           /* specific= */
  int32_t geoBlock;           /* geoblock= */
  int32_t mobile;             /* mobile= */
  int32_t noSave;             /* nosave= */
  int32_t multiBps;           /* multibps= */
  int32_t brMode;             /* brmode= */
  int32_t cat;                /* cat= */
  char title[192];            /* title= */
  char entryPwd[12];          /* entrypwd= */
  char desc[504];             /* desc= */
  char notice[504];           /* notice= */
  int32_t managed;            /* managed= */
  char chatDomain[256];       /* chat= */
  int32_t isHome;             /* ishome= */
  int32_t maxWarning;         /* no key, 5 */
  int32_t relayMode;          /* rlmode= */
  int32_t resH;               /* resH= */
  int32_t resV;               /* resV= */
  int32_t fps;                /* fps= */
  int32_t qualityV;           /* qualityV= (kbit/s) */
  int32_t soundMode;          /* soundmode= */
  int32_t freq;               /* freq= */
  int32_t qualityA;           /* qualityA= (kbit/s) */
  char id[128];               /* id= */
  char pwd[128];              /* pwd= */
  char url[1024];             /* url= */
  char hostName[128];         /* hostname= */
  char authServer[128];       /* authserver= */
  char authProto[128];        /* authproto= */
  char snapshotServer[128];   /* snapshotserver= */
  char logServer[128];        /* logserver= */
  char redirServer[128];      /* lumbra= */
  int32_t redirServerPort;    /* lumbra_port= */
  int32_t mediaServerPort;    /* lumbra_relay_port= */
  int32_t logLevel;           /* loglevel= */
  int32_t vwMode;             /* vwmode= */
  int32_t getError;           /* get_error= */
  char cmdName[128];          /* cmdName= */
  int32_t protocolVer;        /* protocolVer= */
  char pdPeloId[128];         /* pd_peloid= */
  int32_t pdRecent;           /* pd_recent=, 1 */
  char referer[128];          /* referer= */
  char srcUrl[1024];          /* src_url= */
  char homeUrl[1024];         /* home_url= */
} QVL_CHANNEL_PARAM;

/* One encoding profile of a command; a chain of blocks from calloc, owned by the command. */
typedef struct QVL_COMMAND_PROFILE {
  int32_t profileId;   /* profileid= */
  int32_t target;      /* target= */
  int32_t resH;        /* resH= */
  int32_t resV;        /* resV= */
  int32_t fps;         /* fps= */
  int32_t qualityV;    /* qualityV= (kbit/s) */
  int32_t soundMode;   /* soundmode= */
  int32_t freq;        /* freq= (Hz) */
  int32_t qualityA;    /* qualityA= (kbit/s) */
  int32_t baseline;    /* baseline= */
  int32_t passThrough; /* passthrough= */
  int32_t attrs;       /* attrs= */
  struct QVL_COMMAND_PROFILE* next;
} QVL_COMMAND_PROFILE;

#define QVL_COMMAND_STREAMERS 1024

/* A broadcast program as the host and the engine exchange it. The profile chain and the
   streamer texts (from malloc; the list ends at the first null slot) belong to the record
   and are freed by QVL_ResetCommand; a list read replaces (and frees) the one held, so a
   record starts zero-filled. */
typedef struct QVL_COMMAND {
  char cmdMode[128];          /* exemode= */
  char authData[2048];        /* auth= */
  char svrIP[16];             /* ip= (IPv4 text) */
  int32_t svrPort;            /* port=, 3300 */
  int64_t chID;               /* prgmid=, -1 */
  int64_t pchID;              /* pprgmid=, -1 */
  int64_t rchID;              /* rprgmid=, -1 */
  int32_t lock;               /* lock= */
  int32_t adult;              /* adult= */
  int32_t special;            /* special= */
  int32_t limits;             /* nlimit= */
  int32_t login;              /* login= */
  int32_t hidden;             /* hidden= */
  int32_t srcHidden;          /* src_hidden= */
  int32_t permitRelay;        /* permitrelay=, 1 */
  int32_t noChat;             /* nochat= */
  int32_t specific;           /* specific= */
  int32_t geoBlock;           /* geoblock= */
  int32_t noSave;             /* nosave= */
  int32_t multiBps;           /* multibps= */
  int32_t dummy;              /* dummy= */
  int32_t tough;              /* tough= */
  int32_t support;            /* support= */
  int32_t record;             /* record= */
  int32_t pc;                 /* pc=, 1 */
  int32_t mobile;             /* mobile= */
  int32_t tv;                 /* tv= */
  int32_t brMode;             /* brmode= */
  int32_t cat;                /* cat= */
  char title[192];            /* prgmtitle= */
  char password[12];          /* password= */
  char desc[504];             /* desc= */
  char notice[504];           /* notice= */
  int32_t managed;            /* managed= */
  char chatDomain[256];       /* chat= */
  int32_t isHome;             /* ishome= */
  int32_t maxWarning;         /* no key, 5 */
  char regDate[256];          /* regdt= (at most 127 bytes) */
  int32_t playlist;           /* playlist= */
  char svcType[65];           /* svctype= */
  int32_t castGopTime;        /* cast_gop_time=, 5000 */
  char uniqId[129];           /* uniqid= */
  char castToken[129];        /* cast_token= */
  char pdUserId[21];          /* pd_userid= */
  int32_t reserved1;          /* no key, 8: kept for the host's layout */
  int32_t relayMode;          /* rlmode= */
  int32_t resH;               /* resH= */
  int32_t resV;               /* resV= */
  int32_t fps;                /* fps= */
  int32_t qualityV;           /* qualityV= */
  int32_t soundMode;          /* soundmode= */
  int32_t freq;               /* freq= */
  int32_t qualityA;           /* qualityA= */
  QVL_COMMAND_PROFILE* profiles; /* streams= */
  int32_t protocolVer;        /* protocolVer= */
  char pdPeloId[128];         /* pd_peloid= */
  int32_t pdRecent;           /* pd_recent=, 1 */
  int32_t reserved2;          /* no key, 0 */
  char srcUrl[1024];          /* src_url= */
  char extData[1024];         /* extdata= */
  char file[1024];            /* file= */
  int32_t reserved3[2];       /* no key, 0 */
  char chName[1024];          /* chname= */
  char* streamers[QVL_COMMAND_STREAMERS]; /* streamers= */
} QVL_COMMAND;

/* Authentication data handed to the host, packed as the records above. The head is laid
   out as QVL_CHANNEL_INFO's. */
#pragma pack(push, 1)
typedef struct QVL_AUTH_DATA {
  uint32_t reserved;        /* not touched */
  uint32_t dataSize;        /* bytes at data */
  uint8_t* data;            /* from malloc, owned by the record */
  uint8_t reservedTail[8];  /* not touched */
  char id[12];              /* at most 11 characters and a NUL */
} QVL_AUTH_DATA;
#pragma pack(pop)
QVL_LAYOUT(QVL_AUTH_DATA, reserved, 0);
QVL_LAYOUT(QVL_AUTH_DATA, dataSize, 4);
QVL_LAYOUT(QVL_AUTH_DATA, data, 8);
QVL_LAYOUT(QVL_AUTH_DATA, reservedTail, 16);
QVL_LAYOUT(QVL_AUTH_DATA, id, 24);
QVL_SIZE(QVL_AUTH_DATA, 36);

/* Stores the cast token that the broadcaster's start messages carry; null does nothing. */
QVL_API void QVL_SetCastToken(const char* token);
/* The four numbers are not used. Clears size and data (without freeing); a non-null id
   replaces the id field with its first 11 characters. Answers 0, or 0xE0000001 for a null
   record. */
QVL_API uint32_t QVL_MakeAuthData(uint32_t unused1, uint32_t unused2, uint32_t unused3, uint32_t unused4,
                                  const char* id, QVL_AUTH_DATA* out);
/* Frees the data buffer and zeroes the record; null does nothing. */
QVL_API void QVL_FreeAuthData(QVL_AUTH_DATA* data);
/* Fills `out` from a channel parameter text (defaults for every key it lacks). Answers 0, or
   0xE0000001 for a null argument. */
QVL_API uint32_t QVL_ParseChannelParam(const char* text, QVL_CHANNEL_PARAM* out);
/* Read a command text into `command`: Set starts from the defaults, Update keeps every field
   the text does not name. Answers 0, or 0xE0000001 for a null argument. */
QVL_API uint32_t QVL_SetCommand(const char* text, QVL_COMMAND* command);
QVL_API uint32_t QVL_UpdateCommand(const char* text, QVL_COMMAND* command);
/* Writes the command's text into `buffer` (at most `size` bytes; a shorter text is padded
   with NULs, a text of `size` bytes or more has no terminator there); a null buffer writes
   nothing. Answers the text's whole length, or -1 for a null command. */
QVL_API int32_t QVL_GetCommand(const QVL_COMMAND* command, char* buffer, uint32_t size);
/* Frees the command's profiles and streamer texts. Answers 0. */
QVL_API uint32_t QVL_ResetCommand(QVL_COMMAND* command);

/* ---- Viewer media queue ------------------------------------------------------------ */

/* The older record form of QVL_GetMediaDataEx (sequence and CRC dropped, number cut to 32
   bits); out is untouched on error. */
QVL_API uint32_t QVL_GetMediaData(QVL_CHANNEL_HANDLE handle, uint32_t type, QVL_MEDIA_DATA* out);
/* As QVL_GetMediaDataEx without moving the reader and without joining pieces. */
QVL_API uint32_t QVL_PeekMediaDataEx(QVL_CHANNEL_HANDLE handle, uint32_t type, QVL_MEDIA_DATA_EX* out);
/* The attribute word of the next video unit; 0 when there is none or for an invalid handle. */
QVL_API uint32_t QVL_PeekMediaDataAttr(QVL_CHANNEL_HANDLE handle);
/* Units after the reader of `type` (a QVL_STREAM_* value); 0 for an invalid handle. */
QVL_API uint32_t QVL_GetQueueCount(QVL_CHANNEL_HANDLE handle, uint32_t unused, int32_t type);
/* 100-ns units between the reader of `type` and the newest unit; 0 once stopped. */
QVL_API int64_t QVL_GetQueueTimeGap(QVL_CHANNEL_HANDLE handle, uint32_t unused, int32_t type);
/* Media times of the oldest, the current and the newest unit of `type` (video or audio);
   a null output is not filled. 0, or 0xE0000001. */
QVL_API uint32_t QVL_GetTimeInfo(QVL_CHANNEL_HANDLE handle, int32_t type, int64_t* first, int64_t* current,
                                 int64_t* final);
/* Puts the readers `ms` milliseconds after the oldest video unit, on a key frame. */
QVL_API uint32_t QVL_SetTimeBase(QVL_CHANNEL_HANDLE handle, int32_t ms);
/* The measured frame rate of the channel's video; 0 for an invalid handle. */
QVL_API int32_t QVL_GetAveFPS(QVL_CHANNEL_HANDLE handle);
/* The queue's limits, each within the queue's bounds: seconds of media, bytes. 0, or
   0xE0000001 for an invalid handle (the byte getter answers 0). */
QVL_API uint32_t QVL_SetQueueTimeLimit(QVL_CHANNEL_HANDLE handle, uint32_t unused, int32_t seconds);
QVL_API uint32_t QVL_SetQueueDataLimit(QVL_CHANNEL_HANDLE handle, uint64_t bytes);
QVL_API uint64_t QVL_GetQueueDataLimit(QVL_CHANNEL_HANDLE handle);
/* Drops the units every reader has passed. 0, or 0xE0000001. */
QVL_API uint32_t QVL_ClearPastQueue(QVL_CHANNEL_HANDLE handle);

/* ---- Channel information and status ------------------------------------------------- */

/* Ids of the channel (all ones for an invalid handle; the parent id answers 0). */
QVL_API uint64_t QVL_GetChannelId(QVL_CHANNEL_HANDLE handle);
QVL_API uint64_t QVL_GetRootChannelId(QVL_CHANNEL_HANDLE handle);
QVL_API uint64_t QVL_GetParentChannelID(QVL_CHANNEL_HANDLE handle);
/* The record's profile id; 0 for an invalid handle. */
QVL_API uint32_t QVL_GetProfielId(QVL_CHANNEL_HANDLE handle);
/* The error the channel's stop or failure recorded; 0 for an invalid handle. */
QVL_API uint32_t QVL_GetLastError(QVL_CHANNEL_HANDLE handle);
/* Writes the session id the channel server gave (all ones until then) to `session`. 0, or
   0xE0000001 for an invalid handle or a null `session` (left untouched). */
QVL_API uint32_t QVL_GetSessionInfo(QVL_CHANNEL_HANDLE handle, uint32_t unused, uint64_t* session);
/* Whether the channel server flagged the broadcast as a dummy (bropt 0x80000). */
QVL_API bool QVL_IsDummyChannel(QVL_CHANNEL_HANDLE handle);
/* Viewer-attribute bits the engine acts on; the others belong to the channel server. */
#define QVL_VIEWER_AUDIO_ONLY 0x00008000u
#define QVL_VIEWER_VIDEO_ONLY 0x00010000u
/* The viewer attribute; set ORs bits in, reset clears them. 0, or 0xE0000101 for an
   invalid handle. */
QVL_API uint64_t QVL_GetViewerAttr(QVL_CHANNEL_HANDLE handle);
QVL_API uint32_t QVL_SetViewerAttr(QVL_CHANNEL_HANDLE handle, uint64_t bits);
QVL_API uint32_t QVL_ResetViewerAttr(QVL_CHANNEL_HANDLE handle, uint64_t bits);
/* Replaces the context the callback gets. */
QVL_API void QVL_SetCBParam(QVL_CHANNEL_HANDLE handle, void* context);
/* Records a buffering of `ms` milliseconds (negative: nothing) in the quality report. */
QVL_API void QVL_AddBufferingInfo(QVL_CHANNEL_HANDLE handle, int32_t ms);
/* Copies the channel's record into `out` (the password cut to 11 characters); out's head
   and media-type fields stay as they were. The setter stores a record's fields (not its
   head nor its media types). 0, or 0xE0000001 for an invalid handle or a null record. */
QVL_API uint32_t QVL_GetChannelInfo(QVL_CHANNEL_HANDLE handle, QVL_CHANNEL_INFO* out);
QVL_API uint32_t QVL_SetChannelInfo(QVL_CHANNEL_HANDLE handle, const QVL_CHANNEL_INFO* info);
/* The channel's media types and their number in `*count`; they stay the channel's and
   live while it does. Null (count untouched) for an invalid handle. */
QVL_API QVL_MEDIA_TYPE** QVL_GetMediaType(QVL_CHANNEL_HANDLE handle, uint32_t* count);
/* Status texts: at most size - 1 characters and a terminator; an invalid handle writes
   nothing. Parent host: "<sub-streams from servers>/<sub-streams>", only once the
   channel has its parents. Holding parent: the peer the gathering waits for. Network
   status: "idx=-1&parent=<server>" and one ";idx=..&parent=..&reqbw=..&realbw=..&queue=..
   &lastseq=.." per sub-stream, empty once the opened channel stopped. */
QVL_API void QVL_GetParentHost(QVL_CHANNEL_HANDLE handle, char16_t* buffer, uint32_t size);
QVL_API void QVL_GetHoldingParent(QVL_CHANNEL_HANDLE handle, char16_t* buffer, uint32_t size);
QVL_API void QVL_GetNetworkStatus(QVL_CHANNEL_HANDLE handle, char16_t* buffer, uint32_t size);
/* One line per open channel, each ended by CR LF: "prgmid=<id>" and, with children,
   "&child=..&stream=..&curbw=..&totalsent=.." pieces joined by ";"; an empty line for a
   channel that serves no more. With no channels the buffer keeps its content. */
QVL_API void QVL_GetChildsStatusA(char* buffer, uint32_t size);

/* ---- Broadcast parameters, older-record writes, snapshots and timed queue reads ------ */

/* Creates a broadcast channel as QVL_CreateChannelEx does from a record built out of the
   parameter record (video and audio settings, cat, limits, title, desc, entry password,
   and the bropt bits of hidden 0x1, special 0x4, permitrelay 0x8, login 0x10, nochat 0x20,
   nosave 0x100, geoblock 0x400, src_hidden 0x800, mobile 0x1000, multibps 0x4000) with the
   given media types; the parameter record's auth text becomes the user's authentication
   data. A null parameter record gives null and 0xE0000001. The A form takes a UTF-8 server. */
QVL_API QVL_CHANNEL_HANDLE QVL_CreateChannelWithParamW(const char16_t* server, uint16_t port, uint64_t retry_id,
                                                       const QVL_CHANNEL_PARAM* param, uint32_t media_type_count,
                                                       QVL_MEDIA_TYPE** media_types, void* context,
                                                       QVL_CHANNEL_CALLBACK callback, uint32_t* error);
QVL_API QVL_CHANNEL_HANDLE QVL_CreateChannelWithParamA(const char* server, uint16_t port, uint64_t retry_id,
                                                       const QVL_CHANNEL_PARAM* param, uint32_t media_type_count,
                                                       QVL_MEDIA_TYPE** media_types, void* context,
                                                       QVL_CHANNEL_CALLBACK callback, uint32_t* error);
/* Stores a record built from the parameter record as QVL_SetChannelInfo does. 0, or
   0xE0000001 for an invalid handle or a null record. */
QVL_API uint32_t QVL_SetChannelInfoWithParam(QVL_CHANNEL_HANDLE handle, const QVL_CHANNEL_PARAM* param);
/* Multi-source broadcast: source 0 also stores the record in the channel itself; every
   row's sub-channel of source `index` stores it. 0, or 0xE0000001. */
QVL_API uint32_t QVL_SetMultiChannelInfo(QVL_CHANNEL_HANDLE handle, const QVL_CHANNEL_INFO* info, int32_t index);

/* The older-record forms of QVL_SetMediaDataEx and QVL_SetMultiMediaDataEx (sequence and
   CRC 0, the number widened). */
QVL_API uint32_t QVL_SetMediaData(QVL_CHANNEL_HANDLE handle, const QVL_MEDIA_DATA* data);
QVL_API uint32_t QVL_SetMultiMediaData(QVL_CHANNEL_HANDLE handle, const QVL_MEDIA_DATA* data, int32_t source_index);

/* A byte buffer: length and pointer. */
typedef struct QVL_BIN {
  uint32_t length;
  uint8_t* data;
} QVL_BIN;

/* Uploads a still image of the channel (handle may be null) as a multipart form to
   "host[:port]" `server` (empty: the settings' snapshot server; with neither nothing is
   sent) at `path` (empty: "/gls-svc-ss/upload"), waiting at most 5 s. 0, the HTTP status
   or 0xFFFFFFFF from a failed request, or 0xE0000001 for a null image or no server. */
QVL_API uint32_t QVL_SetSnapShot(const char* server, const char* path, QVL_CHANNEL_HANDLE handle,
                                 const QVL_BIN* image);

/* As QVL_GetTimeInfo, with the handle table's lock taken within `timeout_ms`; 0xE0000001
   when it is not. */
QVL_API uint32_t QVL_TryGetTimeInfo(QVL_CHANNEL_HANDLE handle, int32_t type, int64_t* first, int64_t* current,
                                    int64_t* final, uint32_t timeout_ms);

/* Kept for hosts that still call them, with any arguments: they do nothing and answer 0. */
#if defined(__cplusplus)
#define QVL_ANY_ARGUMENTS ...
#else
#define QVL_ANY_ARGUMENTS
#endif
QVL_API int32_t QVL_GetQueueSize(QVL_ANY_ARGUMENTS);
QVL_API int32_t QVL_SetQueueSize(QVL_ANY_ARGUMENTS);
QVL_API int32_t QVL_GetQueueTimeLimit(QVL_ANY_ARGUMENTS);

/* ---- Channel switch, migration and restore ------------------------------------------- */

/* Moves the handle to a new viewer channel of `channel_id` on the given server, opened
   with the old channel's callback, context, viewer attribute and entry password; the old
   channel is released once the new one streams. Flags (the first found decides): 2 after
   the old queue's newest unit, carrying the queued units over; 1 at a media time of the
   old queue; 4 at its read position; 8 afresh at the live edge. The host's reader gets no
   unit twice. With `notify`: QVL_EVENT_SWITCH_OPENING, then QVL_EVENT_SWITCHED or
   QVL_EVENT_SWITCH_FAILED. 0; 0xE0000001 for an invalid handle; else the open's failure,
   with the handle still on the old channel. The Ex form has no IPv6 server; the plain one
   neither notifies nor takes flags (8). */
QVL_API uint32_t QVL_SwitchChannel_V2(QVL_CHANNEL_HANDLE handle, const char16_t* server, const char16_t* server_ipv6,
                                      uint16_t port, uint64_t channel_id, bool notify, uint32_t flags);
QVL_API uint32_t QVL_SwitchChannelEx(QVL_CHANNEL_HANDLE handle, const char16_t* server, uint16_t port,
                                     uint64_t channel_id, bool notify, uint32_t flags);
QVL_API uint32_t QVL_SwitchChannel(QVL_CHANNEL_HANDLE handle, const char16_t* server, uint16_t port,
                                   uint64_t channel_id);
/* The id where the handle's chain of switches began; all ones without one. */
QVL_API uint64_t QVL_GetFirstChannelIdInChain(QVL_CHANNEL_HANDLE handle);

/* The station that serves a program now, as the program API tells it. Packed. */
#pragma pack(push, 1)
typedef struct QVL_RESTORE_INFO {
  char16_t stationIp[65];    /* at most 64 characters and a terminator */
  char16_t stationIpv6[65];
  uint16_t port;
  char uniqid[194];          /* at most 128 bytes and a terminator */
  uint64_t prgmid;
  uint64_t pprgmid;
  uint64_t rprgmid;
} QVL_RESTORE_INFO;
#pragma pack(pop)

/* Asks the program API (version 2 or 3; anything else: 1) where the handle's program is
   served now; `info` may be null. 0; 0xE0000101 for an invalid handle; else why no
   station was found. */
QVL_API uint32_t QVL_GetRestoreInfo(QVL_CHANNEL_HANDLE handle, uint32_t version, QVL_RESTORE_INFO* info);
/* A viewer drops its current parent connections; a broadcaster's caster of `source` (0:
   its own) stops sending. 0 or 0xE0000001. */
QVL_API uint32_t QVL_CutDownChannel(QVL_CHANNEL_HANDLE handle, uint32_t source);
/* A new root channel id from the redirect server; all ones when none came. */
QVL_API uint64_t QVL_GenerateRootChannelId(void);
/* The channel's entry password, valid while the channel lives; null for an invalid handle. */
QVL_API const char* QVL_GetEntryPwd(QVL_CHANNEL_HANDLE handle);

/* ---- Overlay channels and quality switching ----------------------------------------- */

/* One channel of a family (the channels of one root: the same program at several
   qualities) as QVL_GetChannelList writes it. Texts are copied up to their terminator,
   at most the field's characters less one, the rest of the field zero-filled. The texts
   and options after the port are the asking channel's own and stay empty for the others. */
typedef struct QVL_CHANNEL_LIST_ENTRY {
  char16_t server[65]; /* the channel server's IPv4 address */
  char16_t serverIPv6[65];
  uint16_t port;
  char uniqid[129];
  char svctype[65];
  uint64_t chid;
  uint64_t pchid;
  uint64_t rchid;
  uint64_t bropt;
  uint16_t resH;
  uint16_t resV;
  uint16_t qV; /* kbps */
  uint16_t fps;
  uint8_t sound;
  uint8_t freq;
  uint16_t qA; /* kbps */
  char pwd[12];
} QVL_CHANNEL_LIST_ENTRY;

/* The family of the handle's channel, one entry per vertical resolution, asked from its
   channel server: the number of channels found, of which the first `max_count` are
   written to `entries` (none when null). 0 for an invalid handle, a channel without a
   root, or before start-up. Blocks on the server exchange (a few seconds at most). */
QVL_API int32_t QVL_GetChannelList(QVL_CHANNEL_HANDLE handle, QVL_CHANNEL_LIST_ENTRY* entries, int32_t max_count);
/* Checks at once how well every peer parent of the channel keeps up (the channel's own
   server is left out). Answers 0. */
QVL_API uint32_t QVL_DoSelfCheck(QVL_CHANNEL_HANDLE handle);
/* Every channel, the engine's own overlay channels included, tells its channel server
   its state. Answers 0. */
QVL_API uint32_t QVL_InformPeerInfo(void);

#endif /* QVL_PELOQVL_H */

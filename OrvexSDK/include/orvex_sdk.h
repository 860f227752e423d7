/* OrvexSDK: blocking and steerable HTTP fetch, WebSocket client and logging
 * for games.
 *
 * Every record below crosses into managed code field by field: the C#
 * declarations in bindings/unity/com.orvex.sdk must match these layouts
 * (64-bit, natural alignment). Offsets and sizes are checked at compile time.
 *
 * Ownership: what the caller passes in is only read during the call. Every
 * pointer inside an OrvexResponse is allocated by the library and is given
 * back exactly once, with the whole response, to OrvexDeleteResponse.
 */
#ifndef ORVEX_SDK_H_
#define ORVEX_SDK_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(ORVEX_BUILDING)
#define ORVEX_API __declspec(dllexport)
#else
#define ORVEX_API __declspec(dllimport)
#endif
#else
#define ORVEX_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
/* Each record's copy and move assignment stand in the export table. The
 * constructors stay trivial, so the records pass and return as in C; from C++
 * a record is value-initialised (`OrvexRequest r{};`) and then filled. */
#define ORVEX_RECORD_OPERATORS(T)  \
  T() = default;                   \
  T(const T&) = default;           \
  T(T&&) = default;                \
  T& operator=(const T& other);    \
  T& operator=(T&& other);
#define ORVEX_RECORD struct ORVEX_API
#else
#define ORVEX_RECORD_OPERATORS(T)
#define ORVEX_RECORD struct
#endif

/* A length-counted text handed out by the library: `len` bytes plus one NUL,
 * allocated with malloc. `data` is null only in an empty OrvexStr. */
typedef ORVEX_RECORD OrvexStr {
  char* data;
  uint32_t len;
  ORVEX_RECORD_OPERATORS(OrvexStr)
} OrvexStr;

/* One response header handed out by the library. */
typedef ORVEX_RECORD KvPair {
  OrvexStr key;
  OrvexStr value;
  ORVEX_RECORD_OPERATORS(KvPair)
} KvPair;

/* One caller-owned header (request or WebSocket handshake). */
typedef ORVEX_RECORD Header {
  const char* key;
  const char* value;
  ORVEX_RECORD_OPERATORS(Header)
} Header;

/* One HTTP request, caller-owned. `method` is matched exactly against
 * GET, POST, PUT, DELETE, OPTIONS, HEAD. `body` is a NUL-terminated text and
 * is sent only with POST. */
typedef ORVEX_RECORD OrvexRequest {
  const char* url;
  const char* method;
  const Header* headers;
  uint32_t headerCount;
  const char* body;
  uint32_t reserved;
  ORVEX_RECORD_OPERATORS(OrvexRequest)
} OrvexRequest;

/* The result of one request. A request that cannot be started gives a
 * response whose bytes are all zero. */
typedef ORVEX_RECORD OrvexResponse {
  int32_t errorCode;
  int32_t statusCode;
  OrvexStr errorMessage;
  KvPair* headers;
  uint32_t headerCount;
  OrvexStr body;
  ORVEX_RECORD_OPERATORS(OrvexResponse)
} OrvexResponse;

#ifdef __cplusplus
extern "C" {
#endif
/* OrvexFetchOptions.flags */
#define ORVEX_FETCH_RESUME 1u /* with downloadPath: continue a partial file */

/* Both run on the library's network callback thread. `total` is the announced
 * length (the whole file's for a resumed download), -1 when unknown. */
typedef void (*OrvexFetchProgressCallback)(void* context, uint64_t id, int64_t received,
                                           int64_t total);
/* Exactly once per non-zero id. The response is the game's: give it back with
 * OrvexDeleteResponse. */
typedef void (*OrvexFetchDoneCallback)(void* context, uint64_t id, OrvexResponse* response);
#ifdef __cplusplus
}
#endif

/* How a fetch is steered, caller-owned and read during the call. `size` is
 * sizeof(OrvexFetchOptions) as the caller knows it: below 48 it is refused,
 * above it the fields this library knows are read. A null options pointer
 * means all defaults. */
typedef ORVEX_RECORD OrvexFetchOptions {
  uint32_t size;
  uint32_t flags;                        /* ORVEX_FETCH_RESUME */
  uint32_t timeoutMs;                    /* the whole request, 0 = none */
  uint32_t connectTimeoutMs;             /* 0 = the stack's */
  uint64_t maxBodyBytes;                 /* 0 = no limit of the caller's */
  OrvexFetchProgressCallback onProgress; /* may be null; at most every 50 ms and once at the end */
  void* progressContext;
  const char* downloadPath; /* UTF-8; null or "" = the body in memory */
  ORVEX_RECORD_OPERATORS(OrvexFetchOptions)
} OrvexFetchOptions;

/* One categorised record for the reporter's log recorder, caller-owned. */
typedef ORVEX_RECORD OrvexLogRecord {
  const char* category;
  const char* log;
  ORVEX_RECORD_OPERATORS(OrvexLogRecord)
} OrvexLogRecord;

#undef ORVEX_RECORD_OPERATORS
#undef ORVEX_RECORD

#ifdef __cplusplus
#define ORVEX_STATIC_ASSERT static_assert
#else
#define ORVEX_STATIC_ASSERT _Static_assert
#endif
ORVEX_STATIC_ASSERT(sizeof(void*) == 8, "OrvexSDK records are laid out for 64-bit targets");
ORVEX_STATIC_ASSERT(sizeof(OrvexStr) == 16, "OrvexStr size");
ORVEX_STATIC_ASSERT(offsetof(OrvexStr, data) == 0 && offsetof(OrvexStr, len) == 8, "OrvexStr");
ORVEX_STATIC_ASSERT(sizeof(KvPair) == 32, "KvPair size");
ORVEX_STATIC_ASSERT(offsetof(KvPair, key) == 0 && offsetof(KvPair, value) == 16, "KvPair");
ORVEX_STATIC_ASSERT(sizeof(Header) == 16, "Header size");
ORVEX_STATIC_ASSERT(offsetof(Header, key) == 0 && offsetof(Header, value) == 8, "Header");
ORVEX_STATIC_ASSERT(sizeof(OrvexRequest) == 48, "OrvexRequest size");
ORVEX_STATIC_ASSERT(offsetof(OrvexRequest, url) == 0 && offsetof(OrvexRequest, method) == 8 &&
                        offsetof(OrvexRequest, headers) == 16 &&
                        offsetof(OrvexRequest, headerCount) == 24 &&
                        offsetof(OrvexRequest, body) == 32 && offsetof(OrvexRequest, reserved) == 40,
                    "OrvexRequest");
ORVEX_STATIC_ASSERT(sizeof(OrvexResponse) == 56, "OrvexResponse size");
ORVEX_STATIC_ASSERT(offsetof(OrvexResponse, errorCode) == 0 &&
                        offsetof(OrvexResponse, statusCode) == 4 &&
                        offsetof(OrvexResponse, errorMessage) == 8 &&
                        offsetof(OrvexResponse, headers) == 24 &&
                        offsetof(OrvexResponse, headerCount) == 32 &&
                        offsetof(OrvexResponse, body) == 40,
                    "OrvexResponse");
ORVEX_STATIC_ASSERT(sizeof(OrvexLogRecord) == 16, "OrvexLogRecord size");
ORVEX_STATIC_ASSERT(offsetof(OrvexLogRecord, category) == 0 &&
                        offsetof(OrvexLogRecord, log) == 8,
                    "OrvexLogRecord");
ORVEX_STATIC_ASSERT(sizeof(OrvexFetchOptions) == 48, "OrvexFetchOptions size");
ORVEX_STATIC_ASSERT(offsetof(OrvexFetchOptions, size) == 0 &&
                        offsetof(OrvexFetchOptions, flags) == 4 &&
                        offsetof(OrvexFetchOptions, timeoutMs) == 8 &&
                        offsetof(OrvexFetchOptions, connectTimeoutMs) == 12 &&
                        offsetof(OrvexFetchOptions, maxBodyBytes) == 16 &&
                        offsetof(OrvexFetchOptions, onProgress) == 24 &&
                        offsetof(OrvexFetchOptions, progressContext) == 32 &&
                        offsetof(OrvexFetchOptions, downloadPath) == 40,
                    "OrvexFetchOptions");
#undef ORVEX_STATIC_ASSERT

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*OrvexWSOpenCallback)(void);
typedef void (*OrvexWSCloseCallback)(void);
typedef void (*OrvexWSMessageCallback)(const char* data, uint64_t length);
typedef void (*OrvexWSErrorCallback)(const char* text, uint64_t length);

/* Set-up: call SetConfigDir first, then InitAppInfo, from one thread. */
ORVEX_API void SetConfigDir(const char* dir);
/* SetConfigDir for UTF-8 text, whatever the system's code page (C# strings,
 * Unity's persistent data path). */
ORVEX_API void OrvexSetConfigDirUtf8(const char* dir);
ORVEX_API void InitAppInfo(const char* appId, const char* userId, const char* deviceId);

/* Logging: type 1 Info, 2 Warn, 3 Error, 4 Fatal (ends the process). */
ORVEX_API void OrvexWriteLog(int type, const char* tag, const char* message);
ORVEX_API void OrvexWriteLogRecord(const OrvexLogRecord* record);

/* Stops the network callback thread. Fetches of OrvexFetchStart still running
 * are canceled first, and their onDone runs before this returns. Not while an
 * OrvexFetchSync runs or a WebSocket client exists, and never from inside a
 * network callback. */
ORVEX_API void OrvexDestroy(void);

/* Blocks until the request has ended. Never from inside a network callback. */
ORVEX_API OrvexResponse OrvexFetchSync(const OrvexRequest* request);
ORVEX_API void OrvexDeleteResponse(OrvexResponse* response);

/* Starts a fetch and returns at once with a non-zero id; onDone (never null)
 * then runs exactly once, on the network callback thread. Returns 0, and calls
 * nothing, for a request or options refused at once (logged); failures found
 * later come through onDone. The request is read as OrvexFetchSync reads it. */
ORVEX_API uint64_t OrvexFetchStart(const OrvexRequest* request, const OrvexFetchOptions* options,
                                   OrvexFetchDoneCallback onDone, void* context);
/* Ends a running fetch: its onDone comes with error -5 "canceled". Unknown or
 * finished ids do nothing. From any thread, inside a callback too. */
ORVEX_API void OrvexFetchCancel(uint64_t id);
/* OrvexFetchSync with options. Never from inside a network callback. */
ORVEX_API OrvexResponse OrvexFetchSyncWithOptions(const OrvexRequest* request,
                                                  const OrvexFetchOptions* options);

/* Callbacks run on the library's network callback thread. */
ORVEX_API void* OrvexCreateWSClient(const char* url, const Header* headers, uint32_t headerCount,
                                    OrvexWSOpenCallback onOpen, OrvexWSCloseCallback onClose,
                                    OrvexWSMessageCallback onMessage,
                                    OrvexWSErrorCallback onError);
ORVEX_API void OrvexWS_SendMessage(void* handle, const char* text, uint64_t length);
ORVEX_API void OrvexWS_Close(void* handle);
ORVEX_API void OrvexWS_Destroy(void* handle);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_SDK_H_ */

/* Morwire: a network stack with a Cronet-style C interface.
 *
 * Calling conventions: every object is an opaque handle made by
 * Cronet_<Type>_Create or Cronet_<Type>_CreateWith and given back with
 * Cronet_<Type>_Destroy; methods are Cronet_<Type>_<Method>(self, ...);
 * plain fields are Cronet_<Type>_<field>_set / _get. Texts are
 * NUL-terminated UTF-8 and are copied by the callee. Operations that can be
 * refused return a Cronet_RESULT and, when they refuse, call no handler.
 *
 * Threads: handlers of requests and WebSocket delegates never run on the
 * stack's own threads; each is handed as a Cronet_Runnable to the executor
 * the caller supplied.
 */
#ifndef MORWIRE_CRONET_C_H_
#define MORWIRE_CRONET_C_H_

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(MORWIRE_BUILDING)
#define MORWIRE_EXPORT __declspec(dllexport)
#else
#define MORWIRE_EXPORT __declspec(dllimport)
#endif
#else
#define MORWIRE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef const char* Cronet_String;
typedef void* Cronet_RawDataPtr;
typedef void* Cronet_ClientContext;

typedef struct Cronet_Buffer Cronet_Buffer;
typedef struct Cronet_Buffer* Cronet_BufferPtr;
typedef struct Cronet_BufferCallback Cronet_BufferCallback;
typedef struct Cronet_BufferCallback* Cronet_BufferCallbackPtr;
typedef struct Cronet_Runnable Cronet_Runnable;
typedef struct Cronet_Runnable* Cronet_RunnablePtr;
typedef struct Cronet_Executor Cronet_Executor;
typedef struct Cronet_Executor* Cronet_ExecutorPtr;
typedef struct Cronet_Engine Cronet_Engine;
typedef struct Cronet_Engine* Cronet_EnginePtr;
typedef struct Cronet_EngineParams Cronet_EngineParams;
typedef struct Cronet_EngineParams* Cronet_EngineParamsPtr;
typedef struct Cronet_HttpHeader Cronet_HttpHeader;
typedef struct Cronet_HttpHeader* Cronet_HttpHeaderPtr;
typedef struct Cronet_UrlResponseInfo Cronet_UrlResponseInfo;
typedef struct Cronet_UrlResponseInfo* Cronet_UrlResponseInfoPtr;
typedef struct Cronet_Error Cronet_Error;
typedef struct Cronet_Error* Cronet_ErrorPtr;
typedef struct Cronet_UrlRequestParams Cronet_UrlRequestParams;
typedef struct Cronet_UrlRequestParams* Cronet_UrlRequestParamsPtr;
typedef struct Cronet_UrlRequestCallback Cronet_UrlRequestCallback;
typedef struct Cronet_UrlRequestCallback* Cronet_UrlRequestCallbackPtr;
typedef struct Cronet_UrlRequest Cronet_UrlRequest;
typedef struct Cronet_UrlRequest* Cronet_UrlRequestPtr;
typedef struct Cronet_UploadDataSink Cronet_UploadDataSink;
typedef struct Cronet_UploadDataSink* Cronet_UploadDataSinkPtr;
typedef struct Cronet_UploadDataProvider Cronet_UploadDataProvider;
typedef struct Cronet_UploadDataProvider* Cronet_UploadDataProviderPtr;
typedef struct Cronet_WSClient Cronet_WSClient;
typedef struct Cronet_WSClient* Cronet_WSClientPtr;
typedef struct Cronet_WSClientDelegate Cronet_WSClientDelegate;
typedef struct Cronet_WSClientDelegate* Cronet_WSClientDelegatePtr;
typedef struct Cronet_WSClientConnectionParams Cronet_WSClientConnectionParams;
typedef struct Cronet_WSClientConnectionParams* Cronet_WSClientConnectionParamsPtr;

/* Result of an operation that can be refused. */
typedef enum Cronet_RESULT {
  Cronet_RESULT_SUCCESS = 0,
  Cronet_RESULT_ILLEGAL_ARGUMENT = -100,
  Cronet_RESULT_ILLEGAL_ARGUMENT_STORAGE_PATH_MUST_EXIST = -101,
  Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HOSTNAME = -103,
  Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_METHOD = -104,
  Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER = -105,
  Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL = -106,
  Cronet_RESULT_ILLEGAL_STATE = -200,
  Cronet_RESULT_ILLEGAL_STATE_STORAGE_PATH_IN_USE = -201,
  Cronet_RESULT_ILLEGAL_STATE_ENGINE_ALREADY_STARTED = -203,
  Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_STARTED = -204,
  Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_INITIALIZED = -205,
  Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_INITIALIZED = -206,
  Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_STARTED = -207,
  Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_REDIRECT = -208,
  Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_READ = -209,
  Cronet_RESULT_ILLEGAL_STATE_READ_FAILED = -210,
  Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED = -211,
  Cronet_RESULT_ILLEGAL_STATE_WS_NOT_CONFIGURED = -220,
  Cronet_RESULT_ILLEGAL_STATE_WS_ALREADY_STARTED = -221,
  Cronet_RESULT_ILLEGAL_STATE_WS_NOT_OPEN = -222,
  Cronet_RESULT_NULL_POINTER = -300,
  Cronet_RESULT_NULL_POINTER_HOSTNAME = -301,
  Cronet_RESULT_NULL_POINTER_METHOD = -303,
  Cronet_RESULT_NULL_POINTER_HEADER_NAME = -304,
  Cronet_RESULT_NULL_POINTER_HEADER_VALUE = -305,
  Cronet_RESULT_NULL_POINTER_PARAMS = -306,
  Cronet_RESULT_NULL_POINTER_URL = -308,
  Cronet_RESULT_NULL_POINTER_CALLBACK = -309,
  Cronet_RESULT_NULL_POINTER_EXECUTOR = -310,
  Cronet_RESULT_NULL_POINTER_ENGINE = -311,
  Cronet_RESULT_NULL_POINTER_BUFFER = -312,
  Cronet_RESULT_NULL_POINTER_DELEGATE = -313,
} Cronet_RESULT;

/* ---- Runnable and executor ---------------------------------------------- */

typedef void (*Cronet_Runnable_RunFunc)(Cronet_RunnablePtr self);
MORWIRE_EXPORT Cronet_RunnablePtr Cronet_Runnable_CreateWith(Cronet_Runnable_RunFunc RunFunc);
MORWIRE_EXPORT void Cronet_Runnable_Destroy(Cronet_RunnablePtr self);
MORWIRE_EXPORT void Cronet_Runnable_SetClientContext(Cronet_RunnablePtr self,
                                                     Cronet_ClientContext client_context);
MORWIRE_EXPORT Cronet_ClientContext Cronet_Runnable_GetClientContext(Cronet_RunnablePtr self);
MORWIRE_EXPORT void Cronet_Runnable_Run(Cronet_RunnablePtr self);

/* The executor takes ownership of `command`: it runs it or not, then destroys it. */
typedef void (*Cronet_Executor_ExecuteFunc)(Cronet_ExecutorPtr self, Cronet_RunnablePtr command);
MORWIRE_EXPORT Cronet_ExecutorPtr Cronet_Executor_CreateWith(Cronet_Executor_ExecuteFunc ExecuteFunc);
MORWIRE_EXPORT void Cronet_Executor_Destroy(Cronet_ExecutorPtr self);
MORWIRE_EXPORT void Cronet_Executor_SetClientContext(Cronet_ExecutorPtr self,
                                                     Cronet_ClientContext client_context);
MORWIRE_EXPORT Cronet_ClientContext Cronet_Executor_GetClientContext(Cronet_ExecutorPtr self);
MORWIRE_EXPORT void Cronet_Executor_Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr command);

/* Extension: the one thread that runs `self`'s runnables lends itself to the
   network while it has none to run (Cronet_Executor_RunNetworkUntil). A
   WebSocket connection started afterwards whose only delegate runs on `self`
   then does its I/O on that thread, so a message is read where it is
   delivered, without waking another thread. Called once, before `self` is
   given to the stack. False when the stack has no such work to lend it (the
   thread then waits its own way); true means that thread must call
   Cronet_Executor_RunNetworkUntil whenever it runs out of runnables, and
   that Cronet_Executor_Destroy hands the connections still under way to a
   thread of the stack's. */
MORWIRE_EXPORT bool Cronet_Executor_LendThread(Cronet_ExecutorPtr self);
/* Reads only what is safe to read from any thread. */
typedef bool (*Cronet_Executor_ReadyFunc)(void* context);
/* Extension, on the lending thread: does the network's work until
   `ready(context)` holds, sleeping while there is none; when it holds
   already, only the work that is due, so that a thread that never runs out
   of runnables does not starve its connections. */
MORWIRE_EXPORT void Cronet_Executor_RunNetworkUntil(Cronet_ExecutorPtr self,
                                                    Cronet_Executor_ReadyFunc ready,
                                                    void* context);
/* Extension, any thread, after the store that makes `ready` hold: wakes the
   lending thread if it sleeps in Cronet_Executor_RunNetworkUntil. Costs no
   system call while it does not. */
MORWIRE_EXPORT void Cronet_Executor_WakeNetwork(Cronet_ExecutorPtr self);

/* ---- Buffer -------------------------------------------------------------- */

typedef void (*Cronet_BufferCallback_OnDestroyFunc)(Cronet_BufferCallbackPtr self,
                                                    Cronet_BufferPtr buffer);
MORWIRE_EXPORT Cronet_BufferCallbackPtr
Cronet_BufferCallback_CreateWith(Cronet_BufferCallback_OnDestroyFunc OnDestroyFunc);
MORWIRE_EXPORT void Cronet_BufferCallback_Destroy(Cronet_BufferCallbackPtr self);

MORWIRE_EXPORT Cronet_BufferPtr Cronet_Buffer_Create(void);
MORWIRE_EXPORT void Cronet_Buffer_Destroy(Cronet_BufferPtr self);
MORWIRE_EXPORT void Cronet_Buffer_SetClientContext(Cronet_BufferPtr self,
                                                   Cronet_ClientContext client_context);
MORWIRE_EXPORT Cronet_ClientContext Cronet_Buffer_GetClientContext(Cronet_BufferPtr self);
/* Wraps caller memory; `callback` (may be null) is told when the buffer is destroyed. */
MORWIRE_EXPORT void Cronet_Buffer_InitWithDataAndCallback(Cronet_BufferPtr self,
                                                          Cronet_RawDataPtr data, uint64_t size,
                                                          Cronet_BufferCallbackPtr callback);
/* Allocates `size` bytes owned by the buffer. A failed allocation leaves size 0. */
MORWIRE_EXPORT void Cronet_Buffer_InitWithAlloc(Cronet_BufferPtr self, uint64_t size);
MORWIRE_EXPORT uint64_t Cronet_Buffer_GetSize(Cronet_BufferPtr self);
MORWIRE_EXPORT Cronet_RawDataPtr Cronet_Buffer_GetData(Cronet_BufferPtr self);

/* ---- Engine -------------------------------------------------------------- */

typedef enum Cronet_EngineParams_HTTP_CACHE_MODE {
  Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED = 0,
  Cronet_EngineParams_HTTP_CACHE_MODE_IN_MEMORY = 1,
  Cronet_EngineParams_HTTP_CACHE_MODE_DISK_NO_HTTP = 2,
  Cronet_EngineParams_HTTP_CACHE_MODE_DISK = 3,
} Cronet_EngineParams_HTTP_CACHE_MODE;

MORWIRE_EXPORT Cronet_EngineParamsPtr Cronet_EngineParams_Create(void);
MORWIRE_EXPORT void Cronet_EngineParams_Destroy(Cronet_EngineParamsPtr self);
MORWIRE_EXPORT void Cronet_EngineParams_enable_check_result_set(Cronet_EngineParamsPtr self,
                                                                bool enable_check_result);
MORWIRE_EXPORT void Cronet_EngineParams_user_agent_set(Cronet_EngineParamsPtr self,
                                                       Cronet_String user_agent);
/* Paths, here and in the CA bundle settings, are UTF-8 text on every system.
 * The storage path must name an existing directory. */
MORWIRE_EXPORT void Cronet_EngineParams_storage_path_set(Cronet_EngineParamsPtr self,
                                                         Cronet_String storage_path);
MORWIRE_EXPORT void Cronet_EngineParams_enable_quic_set(Cronet_EngineParamsPtr self,
                                                        bool enable_quic);
MORWIRE_EXPORT void Cronet_EngineParams_enable_http2_set(Cronet_EngineParamsPtr self,
                                                         bool enable_http2);
/* The HTTP cache: 0 off, 1 in memory, 2 off for HTTP (nothing else is cached
 * yet), 3 on disk in the "HttpCache" folder of the storage path (in memory
 * without a storage path). */
MORWIRE_EXPORT void Cronet_EngineParams_http_cache_mode_set(
    Cronet_EngineParamsPtr self, Cronet_EngineParams_HTTP_CACHE_MODE http_cache_mode);
/* The HTTP cache's limit in bytes; 0 or less keeps the default (32 MiB). */
MORWIRE_EXPORT void Cronet_EngineParams_http_cache_max_size_set(Cronet_EngineParamsPtr self,
                                                                int64_t max_size);
/* Verbose diagnostics of the stack on standard error. */
MORWIRE_EXPORT void Cronet_EngineParams_enable_verbose_log_set(Cronet_EngineParamsPtr self,
                                                               bool enable_verbose_log);
/* Extensions: time limits that end a dead request with a timed-out failure.
 * 0 keeps the default (connect 30000 ms, stall 60000 ms). */
MORWIRE_EXPORT void Cronet_EngineParams_connect_timeout_ms_set(Cronet_EngineParamsPtr self,
                                                               uint32_t timeout_ms);
MORWIRE_EXPORT void Cronet_EngineParams_stall_timeout_ms_set(Cronet_EngineParamsPtr self,
                                                             uint32_t timeout_ms);
/* Extension: after a pass with network activity the network thread polls for
 * up to this many microseconds before it sleeps, so a request that follows at
 * once skips two thread wake-ups. 0 turns it off; values above 10000 are
 * taken as 10000. Unset: the process's spin window, ORVEX_SPIN_US (older
 * names: MORWIRE_SPIN_US, MORWIRE_WS_SPIN_US), else 0.
 * An idle engine never spins. With several engines the network thread uses
 * the longest spin of the requests it just served. The Windows backend
 * accepts the setting and ignores it: its threads are the system's. */
MORWIRE_EXPORT void Cronet_EngineParams_network_spin_us_set(Cronet_EngineParamsPtr self,
                                                            uint32_t spin_us);
/* Extension: an extra PEM bundle of trusted certificate authorities, added to
 * the system store (null or empty: system store only). */
MORWIRE_EXPORT void Cronet_EngineParams_ca_bundle_path_set(Cronet_EngineParamsPtr self,
                                                           Cronet_String ca_bundle_path);

MORWIRE_EXPORT Cronet_EnginePtr Cronet_Engine_Create(void);
MORWIRE_EXPORT void Cronet_Engine_Destroy(Cronet_EnginePtr self);
MORWIRE_EXPORT void Cronet_Engine_SetClientContext(Cronet_EnginePtr self,
                                                   Cronet_ClientContext client_context);
MORWIRE_EXPORT Cronet_ClientContext Cronet_Engine_GetClientContext(Cronet_EnginePtr self);
MORWIRE_EXPORT Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_EnginePtr self,
                                                           Cronet_EngineParamsPtr params);
MORWIRE_EXPORT Cronet_RESULT Cronet_Engine_Shutdown(Cronet_EnginePtr self);
MORWIRE_EXPORT Cronet_String Cronet_Engine_GetVersionString(Cronet_EnginePtr self);
MORWIRE_EXPORT Cronet_String Cronet_Engine_GetDefaultUserAgent(Cronet_EnginePtr self);

/* ---- HTTP header, response info, error ----------------------------------- */

MORWIRE_EXPORT Cronet_HttpHeaderPtr Cronet_HttpHeader_Create(void);
MORWIRE_EXPORT void Cronet_HttpHeader_Destroy(Cronet_HttpHeaderPtr self);
MORWIRE_EXPORT void Cronet_HttpHeader_name_set(Cronet_HttpHeaderPtr self, Cronet_String name);
MORWIRE_EXPORT void Cronet_HttpHeader_value_set(Cronet_HttpHeaderPtr self, Cronet_String value);
MORWIRE_EXPORT Cronet_String Cronet_HttpHeader_name_get(Cronet_HttpHeaderPtr self);
MORWIRE_EXPORT Cronet_String Cronet_HttpHeader_value_get(Cronet_HttpHeaderPtr self);

/* Valid while the handler that received it runs. */
MORWIRE_EXPORT Cronet_String Cronet_UrlResponseInfo_url_get(Cronet_UrlResponseInfoPtr self);
MORWIRE_EXPORT uint32_t Cronet_UrlResponseInfo_url_chain_size(Cronet_UrlResponseInfoPtr self);
MORWIRE_EXPORT Cronet_String Cronet_UrlResponseInfo_url_chain_at(Cronet_UrlResponseInfoPtr self,
                                                                 uint32_t index);
MORWIRE_EXPORT int32_t Cronet_UrlResponseInfo_http_status_code_get(Cronet_UrlResponseInfoPtr self);
MORWIRE_EXPORT Cronet_String Cronet_UrlResponseInfo_http_status_text_get(
    Cronet_UrlResponseInfoPtr self);
MORWIRE_EXPORT uint32_t Cronet_UrlResponseInfo_all_headers_list_size(
    Cronet_UrlResponseInfoPtr self);
MORWIRE_EXPORT Cronet_HttpHeaderPtr Cronet_UrlResponseInfo_all_headers_list_at(
    Cronet_UrlResponseInfoPtr self, uint32_t index);
MORWIRE_EXPORT bool Cronet_UrlResponseInfo_was_cached_get(Cronet_UrlResponseInfoPtr self);
MORWIRE_EXPORT Cronet_String Cronet_UrlResponseInfo_negotiated_protocol_get(
    Cronet_UrlResponseInfoPtr self);
MORWIRE_EXPORT int64_t Cronet_UrlResponseInfo_received_byte_count_get(
    Cronet_UrlResponseInfoPtr self);

typedef enum Cronet_Error_ERROR_CODE {
  Cronet_Error_ERROR_CODE_ERROR_CALLBACK = 0,
  Cronet_Error_ERROR_CODE_ERROR_HOSTNAME_NOT_RESOLVED = 1,
  Cronet_Error_ERROR_CODE_ERROR_INTERNET_DISCONNECTED = 2,
  Cronet_Error_ERROR_CODE_ERROR_NETWORK_CHANGED = 3,
  Cronet_Error_ERROR_CODE_ERROR_TIMED_OUT = 4,
  Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED = 5,
  Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT = 6,
  Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED = 7,
  Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET = 8,
  Cronet_Error_ERROR_CODE_ERROR_ADDRESS_UNREACHABLE = 9,
  Cronet_Error_ERROR_CODE_ERROR_QUIC_PROTOCOL_FAILED = 10,
  Cronet_Error_ERROR_CODE_ERROR_OTHER = 11,
} Cronet_Error_ERROR_CODE;

MORWIRE_EXPORT Cronet_Error_ERROR_CODE Cronet_Error_error_code_get(Cronet_ErrorPtr self);
MORWIRE_EXPORT Cronet_String Cronet_Error_message_get(Cronet_ErrorPtr self);
/* The underlying library's own code (for the libcurl backend a CURLcode). */
MORWIRE_EXPORT int32_t Cronet_Error_internal_error_code_get(Cronet_ErrorPtr self);
MORWIRE_EXPORT bool Cronet_Error_immediately_retryable_get(Cronet_ErrorPtr self);

/* ---- Upload -------------------------------------------------------------- */

MORWIRE_EXPORT void Cronet_UploadDataSink_OnReadSucceeded(Cronet_UploadDataSinkPtr self,
                                                          uint64_t bytes_read, bool final_chunk);
MORWIRE_EXPORT void Cronet_UploadDataSink_OnReadError(Cronet_UploadDataSinkPtr self,
                                                      Cronet_String error_message);
MORWIRE_EXPORT void Cronet_UploadDataSink_OnRewindSucceeded(Cronet_UploadDataSinkPtr self);
MORWIRE_EXPORT void Cronet_UploadDataSink_OnRewindError(Cronet_UploadDataSinkPtr self,
                                                        Cronet_String error_message);

/* Length: -1 for a chunked upload of unknown length. */
typedef int64_t (*Cronet_UploadDataProvider_GetLengthFunc)(Cronet_UploadDataProviderPtr self);
typedef void (*Cronet_UploadDataProvider_ReadFunc)(Cronet_UploadDataProviderPtr self,
                                                   Cronet_UploadDataSinkPtr upload_data_sink,
                                                   Cronet_BufferPtr buffer);
typedef void (*Cronet_UploadDataProvider_RewindFunc)(Cronet_UploadDataProviderPtr self,
                                                     Cronet_UploadDataSinkPtr upload_data_sink);
typedef void (*Cronet_UploadDataProvider_CloseFunc)(Cronet_UploadDataProviderPtr self);
MORWIRE_EXPORT Cronet_UploadDataProviderPtr Cronet_UploadDataProvider_CreateWith(
    Cronet_UploadDataProvider_GetLengthFunc GetLengthFunc,
    Cronet_UploadDataProvider_ReadFunc ReadFunc, Cronet_UploadDataProvider_RewindFunc RewindFunc,
    Cronet_UploadDataProvider_CloseFunc CloseFunc);
MORWIRE_EXPORT void Cronet_UploadDataProvider_Destroy(Cronet_UploadDataProviderPtr self);
MORWIRE_EXPORT void Cronet_UploadDataProvider_SetClientContext(Cronet_UploadDataProviderPtr self,
                                                               Cronet_ClientContext client_context);
MORWIRE_EXPORT Cronet_ClientContext
Cronet_UploadDataProvider_GetClientContext(Cronet_UploadDataProviderPtr self);

/* ---- URL request --------------------------------------------------------- */

MORWIRE_EXPORT Cronet_UrlRequestParamsPtr Cronet_UrlRequestParams_Create(void);
MORWIRE_EXPORT void Cronet_UrlRequestParams_Destroy(Cronet_UrlRequestParamsPtr self);
MORWIRE_EXPORT void Cronet_UrlRequestParams_http_method_set(Cronet_UrlRequestParamsPtr self,
                                                            Cronet_String http_method);
/* Copies the header; the caller may destroy it right after. */
MORWIRE_EXPORT void Cronet_UrlRequestParams_request_headers_add(Cronet_UrlRequestParamsPtr self,
                                                                Cronet_HttpHeaderPtr element);
MORWIRE_EXPORT void Cronet_UrlRequestParams_disable_cache_set(Cronet_UrlRequestParamsPtr self,
                                                              bool disable_cache);
/* Extension: this request's connect timeout, in place of the engine's; it
 * ends with the same failure as the engine's. 0 keeps the engine's. */
MORWIRE_EXPORT void Cronet_UrlRequestParams_connect_timeout_ms_set(Cronet_UrlRequestParamsPtr self,
                                                                   uint32_t timeout_ms);
/* Extension: the thread that starts the request blocks until it has ended,
 * so the stack may begin it on that thread (a request without an upload
 * provider, while the thread that drives its network work, the executor's
 * lent one or the stack's own, only waits for the network) instead of
 * waking another. Off by default: a start then only hands over. */
MORWIRE_EXPORT void Cronet_UrlRequestParams_caller_waits_set(Cronet_UrlRequestParamsPtr self,
                                                             bool caller_waits);
/* Borrowed: the provider must outlive the request. */
MORWIRE_EXPORT void Cronet_UrlRequestParams_upload_data_provider_set(
    Cronet_UrlRequestParamsPtr self, Cronet_UploadDataProviderPtr upload_data_provider);
/* Null: upload handlers are called directly on the network thread. */
MORWIRE_EXPORT void Cronet_UrlRequestParams_upload_data_provider_executor_set(
    Cronet_UrlRequestParamsPtr self, Cronet_ExecutorPtr upload_data_provider_executor);

typedef void (*Cronet_UrlRequestCallback_OnRedirectReceivedFunc)(
    Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr request,
    Cronet_UrlResponseInfoPtr info, Cronet_String new_location_url);
typedef void (*Cronet_UrlRequestCallback_OnResponseStartedFunc)(Cronet_UrlRequestCallbackPtr self,
                                                                Cronet_UrlRequestPtr request,
                                                                Cronet_UrlResponseInfoPtr info);
typedef void (*Cronet_UrlRequestCallback_OnReadCompletedFunc)(Cronet_UrlRequestCallbackPtr self,
                                                              Cronet_UrlRequestPtr request,
                                                              Cronet_UrlResponseInfoPtr info,
                                                              Cronet_BufferPtr buffer,
                                                              uint64_t bytes_read);
typedef void (*Cronet_UrlRequestCallback_OnSucceededFunc)(Cronet_UrlRequestCallbackPtr self,
                                                          Cronet_UrlRequestPtr request,
                                                          Cronet_UrlResponseInfoPtr info);
typedef void (*Cronet_UrlRequestCallback_OnFailedFunc)(Cronet_UrlRequestCallbackPtr self,
                                                       Cronet_UrlRequestPtr request,
                                                       Cronet_UrlResponseInfoPtr info,
                                                       Cronet_ErrorPtr error);
typedef void (*Cronet_UrlRequestCallback_OnCanceledFunc)(Cronet_UrlRequestCallbackPtr self,
                                                         Cronet_UrlRequestPtr request,
                                                         Cronet_UrlResponseInfoPtr info);
MORWIRE_EXPORT Cronet_UrlRequestCallbackPtr Cronet_UrlRequestCallback_CreateWith(
    Cronet_UrlRequestCallback_OnRedirectReceivedFunc OnRedirectReceivedFunc,
    Cronet_UrlRequestCallback_OnResponseStartedFunc OnResponseStartedFunc,
    Cronet_UrlRequestCallback_OnReadCompletedFunc OnReadCompletedFunc,
    Cronet_UrlRequestCallback_OnSucceededFunc OnSucceededFunc,
    Cronet_UrlRequestCallback_OnFailedFunc OnFailedFunc,
    Cronet_UrlRequestCallback_OnCanceledFunc OnCanceledFunc);
MORWIRE_EXPORT void Cronet_UrlRequestCallback_Destroy(Cronet_UrlRequestCallbackPtr self);
MORWIRE_EXPORT void Cronet_UrlRequestCallback_SetClientContext(Cronet_UrlRequestCallbackPtr self,
                                                               Cronet_ClientContext client_context);
MORWIRE_EXPORT Cronet_ClientContext
Cronet_UrlRequestCallback_GetClientContext(Cronet_UrlRequestCallbackPtr self);

MORWIRE_EXPORT Cronet_UrlRequestPtr Cronet_UrlRequest_Create(void);
/* Destroying a request that has not ended cancels it and waits until the
 * network thread has let go of it; no handler runs after this returns. */
MORWIRE_EXPORT void Cronet_UrlRequest_Destroy(Cronet_UrlRequestPtr self);
MORWIRE_EXPORT void Cronet_UrlRequest_SetClientContext(Cronet_UrlRequestPtr self,
                                                       Cronet_ClientContext client_context);
MORWIRE_EXPORT Cronet_ClientContext Cronet_UrlRequest_GetClientContext(Cronet_UrlRequestPtr self);
/* `callback` and `executor` are borrowed and must outlive the request. */
MORWIRE_EXPORT Cronet_RESULT Cronet_UrlRequest_InitWithParams(Cronet_UrlRequestPtr self,
                                                              Cronet_EnginePtr engine,
                                                              Cronet_String url,
                                                              Cronet_UrlRequestParamsPtr params,
                                                              Cronet_UrlRequestCallbackPtr callback,
                                                              Cronet_ExecutorPtr executor);
MORWIRE_EXPORT Cronet_RESULT Cronet_UrlRequest_Start(Cronet_UrlRequestPtr self);
MORWIRE_EXPORT Cronet_RESULT Cronet_UrlRequest_FollowRedirect(Cronet_UrlRequestPtr self);
/* `buffer` is borrowed until the read completes. */
MORWIRE_EXPORT Cronet_RESULT Cronet_UrlRequest_Read(Cronet_UrlRequestPtr self,
                                                    Cronet_BufferPtr buffer);
MORWIRE_EXPORT void Cronet_UrlRequest_Cancel(Cronet_UrlRequestPtr self);
MORWIRE_EXPORT bool Cronet_UrlRequest_IsDone(Cronet_UrlRequestPtr self);

/* Extension: adds "Content-MD5" (base64 of the MD5 of `body`) to `params`. */
MORWIRE_EXPORT void Cronet_Engine_SetMD5Header(Cronet_EnginePtr engine,
                                               Cronet_UrlRequestParamsPtr params,
                                               const char* body, uint64_t length);

/* ---- WebSocket client (extension) ---------------------------------------- */

/* Connection states reported to the state handler. */
typedef enum Cronet_WSClient_STATE {
  Cronet_WSClient_STATE_IDLE = 0,
  Cronet_WSClient_STATE_CONNECTING = 1,
  Cronet_WSClient_STATE_CONNECT_FAILED = 2,
  Cronet_WSClient_STATE_CLOSED = 3,
  Cronet_WSClient_STATE_OPEN = 4,
  Cronet_WSClient_STATE_CLOSING = 5,
} Cronet_WSClient_STATE;

/* Kinds of text handed to the text handler. */
typedef enum Cronet_WSClient_TEXT_KIND {
  Cronet_WSClient_TEXT_KIND_INFO = 0,
  Cronet_WSClient_TEXT_KIND_ERROR = 1,
} Cronet_WSClient_TEXT_KIND;

/* Client mode 2: one dedicated connection for this client. */
#define Cronet_WSClient_MODE_DEDICATED 2
/* Connection mode 1: no automatic reconnect. */
#define Cronet_WSClientConnectionParams_MODE_NO_RECONNECT 1

/* `code`: for CLOSED the close code the peer sent (1006 for an abnormal end),
 * for CONNECT_FAILED a Cronet_Error_ERROR_CODE, otherwise 0. */
typedef void (*Cronet_WSClientDelegate_OnStateChangedFunc)(Cronet_WSClientDelegatePtr self,
                                                           int32_t state, int32_t code);
/* `text` is valid during the call only and is never null. */
typedef void (*Cronet_WSClientDelegate_OnTextFunc)(Cronet_WSClientDelegatePtr self,
                                                   int32_t kind, int32_t code,
                                                   Cronet_String text);
/* One whole received message (text or binary); valid during the call only. */
typedef void (*Cronet_WSClientDelegate_OnDataFunc)(Cronet_WSClientDelegatePtr self,
                                                   const char* data, uint64_t length);
/* Keep-alive notices: a ping answered, a pong received. */
typedef void (*Cronet_WSClientDelegate_OnKeepAliveFunc)(Cronet_WSClientDelegatePtr self);
MORWIRE_EXPORT Cronet_WSClientDelegatePtr Cronet_WSClientDelegate_CreateWith(
    Cronet_WSClientDelegate_OnStateChangedFunc OnStateChangedFunc,
    Cronet_WSClientDelegate_OnTextFunc OnTextFunc, Cronet_WSClientDelegate_OnDataFunc OnDataFunc,
    Cronet_WSClientDelegate_OnKeepAliveFunc OnPingFunc,
    Cronet_WSClientDelegate_OnKeepAliveFunc OnPongFunc);
MORWIRE_EXPORT void Cronet_WSClientDelegate_Destroy(Cronet_WSClientDelegatePtr self);
MORWIRE_EXPORT void Cronet_WSClientDelegate_SetClientContext(Cronet_WSClientDelegatePtr self,
                                                             Cronet_ClientContext client_context);
MORWIRE_EXPORT Cronet_ClientContext
Cronet_WSClientDelegate_GetClientContext(Cronet_WSClientDelegatePtr self);

MORWIRE_EXPORT Cronet_WSClientConnectionParamsPtr Cronet_WSClientConnectionParams_Create(void);
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_Destroy(
    Cronet_WSClientConnectionParamsPtr self);
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_urls_add(
    Cronet_WSClientConnectionParamsPtr self, Cronet_String url);
/* Entries alternate: name, value, name, value. */
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_customHeaders_add(
    Cronet_WSClientConnectionParamsPtr self, Cronet_String element);
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_sharedConnection_set(
    Cronet_WSClientConnectionParamsPtr self, bool shared_connection);
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_mode_set(
    Cronet_WSClientConnectionParamsPtr self, int32_t mode);
/* Extensions; 0 keeps the default (connect 15000 ms, ping every 15000 ms,
 * idle 30000 ms, messages up to 64 MiB). The environment variables
 * MORWIRE_WS_CONNECT_TIMEOUT_MS, MORWIRE_WS_PING_INTERVAL_MS and
 * MORWIRE_WS_IDLE_TIMEOUT_MS, read when a connection is configured, replace
 * the three time defaults for the process. */
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_connectTimeoutMs_set(
    Cronet_WSClientConnectionParamsPtr self, uint32_t timeout_ms);
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_pingIntervalMs_set(
    Cronet_WSClientConnectionParamsPtr self, uint32_t interval_ms);
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_idleTimeoutMs_set(
    Cronet_WSClientConnectionParamsPtr self, uint32_t timeout_ms);
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_maxMessageSize_set(
    Cronet_WSClientConnectionParamsPtr self, uint64_t max_bytes);
MORWIRE_EXPORT void Cronet_WSClientConnectionParams_caBundlePath_set(
    Cronet_WSClientConnectionParamsPtr self, Cronet_String ca_bundle_path);

MORWIRE_EXPORT Cronet_WSClientPtr Cronet_WSClient_Create(void);
/* Closes a connection that is still open, then frees the client. */
MORWIRE_EXPORT void Cronet_WSClient_Destroy(Cronet_WSClientPtr self);
MORWIRE_EXPORT Cronet_RESULT Cronet_WSClient_SetupMode(Cronet_WSClientPtr self, int32_t mode);
/* Copies what it needs; `params` may be destroyed right after. */
MORWIRE_EXPORT Cronet_RESULT Cronet_WSClient_ConfigConnection(
    Cronet_WSClientPtr self, Cronet_WSClientConnectionParamsPtr params);
MORWIRE_EXPORT Cronet_RESULT Cronet_WSClient_AddDelegate(Cronet_WSClientPtr self,
                                                         Cronet_WSClientDelegatePtr delegate,
                                                         Cronet_ExecutorPtr executor);
/* After this returns no handler of `delegate` runs, one already queued included. */
MORWIRE_EXPORT Cronet_RESULT Cronet_WSClient_RemoveDelegate(Cronet_WSClientPtr self,
                                                            Cronet_WSClientDelegatePtr delegate);
MORWIRE_EXPORT Cronet_RESULT Cronet_WSClient_StartConnection(Cronet_WSClientPtr self);
/* Copies the `length` bytes before it returns; `data` may be null when length is 0. */
MORWIRE_EXPORT Cronet_RESULT Cronet_WSClient_AsyncSendText(Cronet_WSClientPtr self,
                                                           const char* data, uint64_t length);
MORWIRE_EXPORT Cronet_RESULT Cronet_WSClient_StopConnection(Cronet_WSClientPtr self);

#ifdef __cplusplus
}
#endif

#endif /* MORWIRE_CRONET_C_H_ */

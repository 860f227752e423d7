// The C exports of OrvexSDK. Each export is a thin shim: it checks its
// arguments, forwards to the code that does the work, and lets no exception
// reach the game. Each first gives its thread an alternate signal stack, so
// that a crash on a game thread that called us is reported.
#include "orvex_sdk.h"

// ---- records, configuration, logging (frame) -------------------------------

#include <cstdio>

#include "config.h"
#include "kelvo_single_instance.h"
#include "logging.h"
#include "orvex_common/signal_stack.h"

// Memberwise, defined here so that they stand in the export table.
#define ORVEX_DEFINE_RECORD_ASSIGNMENT(T)       \
  T& T::operator=(const T& other) = default; \
  T& T::operator=(T&& other) = default;
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexStr)
ORVEX_DEFINE_RECORD_ASSIGNMENT(KvPair)
ORVEX_DEFINE_RECORD_ASSIGNMENT(Header)
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexRequest)
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexResponse)
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexLogRecord)
ORVEX_DEFINE_RECORD_ASSIGNMENT(OrvexFetchOptions)
#undef ORVEX_DEFINE_RECORD_ASSIGNMENT

extern "C" {

void SetConfigDir(const char* dir) {
  orvex_common::EnsureSignalStack();
  try {
    if (!orvex::ReplaceConfigDir(dir)) {
      // Straight to stderr: a log line now would create the reporter on the
      // old directory.
      std::fputs(
          "SetConfigDir: the text is not valid in the code page of narrow file names; "
          "the configuration directory is unchanged.\n",
          stderr);
    }
  } catch (...) {
  }
}

void OrvexSetConfigDirUtf8(const char* dir) {
  orvex_common::EnsureSignalStack();
  try {
    if (!orvex::ReplaceConfigDirUtf8(dir)) {
      std::fputs(
          "OrvexSetConfigDirUtf8: the text is not valid UTF-8; "
          "the configuration directory is unchanged.\n",
          stderr);
    }
  } catch (...) {
  }
}

void InitAppInfo(const char* appId, const char* userId, const char* deviceId) {
  orvex_common::EnsureSignalStack();
  try {
    ORVEX_LOG(Info) << "Appid = " << (appId != nullptr ? appId : "");
    orvex::UpdateAppInfo(userId, deviceId);
  } catch (...) {
  }
}

void OrvexWriteLog(int type, const char* tag, const char* message) {
  orvex_common::EnsureSignalStack();
  try {
    if (tag == nullptr) tag = "";
    if (message == nullptr) message = "";
    switch (type) {
      case 1:
        orvex::EmitTaggedLine(orvex::LogLevel::Info, tag, message);
        break;
      case 2:
        orvex::EmitTaggedLine(orvex::LogLevel::Warn, tag, message);
        break;
      case 3:
        orvex::EmitTaggedLine(orvex::LogLevel::Error, tag, message);
        break;
      case 4:
        ORVEX_LOG_FATAL << '[' << tag << ']' << message;
      default:
        break;  // not a level the game may write at
    }
  } catch (...) {
  }
}

void OrvexWriteLogRecord(const OrvexLogRecord* record) {
  orvex_common::EnsureSignalStack();
  try {
    if (record == nullptr || record->category == nullptr || record->log == nullptr) {
      ORVEX_LOG(Error) << "OrvexWriteLogRecord: the record or one of its texts is null; "
                          "nothing recorded";
      return;
    }
    orvex::WriteLogRecord(record->category, record->log);
  } catch (...) {
  }
}

}  // extern "C"

// ---- fetch -----------------------------------------------------------------

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fetch.h"
#include "fetch_steered.h"
#include "quelnet_single_instance.h"

namespace {

// Without malloc the response cannot be described at all, so the process
// stops; the header array and every handed-out text end here.
[[noreturn]] void FatalOutOfMemory(std::size_t bytes) {
  ORVEX_LOG_FATAL << "Out of memory when malloc " << bytes << "bytes";
  std::abort();  // not reached: a Fatal line stops the process
}

// `len` bytes plus a NUL, in a block of its own.
OrvexStr HandOutText(const char* bytes, std::size_t len) {
  // Saturates; a size no object can have fails like an exhausted allocator.
  const std::size_t size = len == SIZE_MAX ? SIZE_MAX : len + 1;
  auto* data = size > static_cast<std::size_t>(PTRDIFF_MAX)
                   ? nullptr
                   : static_cast<char*>(std::malloc(size));
  if (data == nullptr) {
    FatalOutOfMemory(size);
  }
  if (len != 0) {
    std::memcpy(data, bytes, len);
  }
  data[len] = '\0';
  OrvexStr text{};
  text.data = data;
  text.len = static_cast<std::uint32_t>(len);
  return text;
}

OrvexStr HandOutText(const std::string& text) { return HandOutText(text.data(), text.size()); }

// All 56 bytes zero, padding included.
OrvexResponse ZeroResponse() {
  OrvexResponse response;
  std::memset(static_cast<void*>(&response), 0, sizeof response);
  return response;
}

OrvexResponse BuildResponse(FetchResult result) {
  OrvexResponse response = ZeroResponse();
  if (result.body.size() > kMaxBodyBytes) {
    result.body.Clear();
    result.error = FetchError{kFetchErrorBodyTooLarge, "response body exceeds the limit of " +
                                                           std::to_string(kMaxBodyBytes) +
                                                           " bytes"};
  }
  response.statusCode = result.statusCode;
  if (result.error) {
    response.errorCode = result.error->code;
    response.errorMessage = HandOutText(result.error->message);
  }

  const std::size_t count = result.headers.size();
  const std::size_t bytes = count > SIZE_MAX / sizeof(KvPair) ? SIZE_MAX : count * sizeof(KvPair);
  auto* headers = static_cast<KvPair*>(std::malloc(bytes));
  if (headers == nullptr && bytes != 0) {
    FatalOutOfMemory(bytes);
  }
  std::size_t index = 0;
  for (const auto& [name, value] : result.headers) {
    headers[index].key = HandOutText(name);
    headers[index].value = HandOutText(value);
    ++index;
  }
  response.headers = headers;
  response.headerCount = static_cast<std::uint32_t>(count);

  // The collected block itself goes to the game: no second copy of the body.
  const std::size_t bodyLength = result.body.size();
  response.body.data = result.body.Release();
  if (response.body.data == nullptr) {
    FatalOutOfMemory(1);
  }
  response.body.len = static_cast<std::uint32_t>(bodyLength);
  return response;
}

// What a fetch that threw ends with: a failure, never the all-zero response,
// which reads as an empty success.
OrvexResponse FailureResponse(std::int32_t code, const char* what,
                              const char* detail = nullptr) noexcept {
  try {
    std::string message = what;
    if (detail != nullptr) {
      message.append(": ").append(detail);
    }
    ORVEX_LOG(Error) << "[ORVEXSDK] fetch failed: " << message;
    return BuildResponse(FailedResult(code, std::move(message)));
  } catch (...) {
    // Not even the message fits: the code alone still says it failed.
    OrvexResponse response = ZeroResponse();
    response.errorCode = code;
    return response;
  }
}

// The response of a blocking fetch export: what `fetch` returns, or the
// failure that it threw.
template <typename Fetch>
OrvexResponse GuardedFetch(Fetch&& fetch) noexcept {
  try {
    return fetch();
  } catch (const std::bad_alloc&) {
    return FailureResponse(kFetchErrorOutOfMemory, "out of memory performing the request");
  } catch (const std::exception& e) {
    return FailureResponse(kFetchErrorInternal, "the request failed", e.what());
  } catch (...) {
    return FailureResponse(kFetchErrorInternal, "the request failed");
  }
}

}  // namespace

OrvexResponse ResponseForGame(FetchResult result) {
  return BuildResponse(std::move(result));
}

extern "C" {

OrvexResponse OrvexFetchSync(const OrvexRequest* request) {
  orvex_common::EnsureSignalStack();
  return GuardedFetch([request] {
    std::optional<FetchResult> result = FetchFromCaller(request);
    if (!result) {
      return ZeroResponse();
    }
    return BuildResponse(std::move(*result));
  });
}

uint64_t OrvexFetchStart(const OrvexRequest* request, const OrvexFetchOptions* options,
                         OrvexFetchDoneCallback onDone, void* context) {
  orvex_common::EnsureSignalStack();
  try {
    std::optional<FetchResult> refusal;
    return StartSteeredFetch(request, options, onDone, context, &refusal);
  } catch (const std::exception& e) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexFetchStart failed: " << e.what();
  } catch (...) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexFetchStart failed.";
  }
  return 0;
}

void OrvexFetchCancel(uint64_t id) {
  orvex_common::EnsureSignalStack();
  try {
    CancelSteeredFetch(id);
  } catch (...) {
  }
}

OrvexResponse OrvexFetchSyncWithOptions(const OrvexRequest* request,
                                        const OrvexFetchOptions* options) {
  orvex_common::EnsureSignalStack();
  return GuardedFetch([request, options] { return SteeredFetchSync(request, options); });
}

void OrvexDeleteResponse(OrvexResponse* response) {
  orvex_common::EnsureSignalStack();
  try {
    if (response == nullptr) {
      return;
    }
    std::free(response->errorMessage.data);
    for (std::uint32_t i = 0; i < response->headerCount; ++i) {
      std::free(response->headers[i].key.data);
      std::free(response->headers[i].value.data);
    }
    std::free(response->headers);
    std::free(response->body.data);
  } catch (...) {
  }
}

void OrvexDestroy(void) {
  orvex_common::EnsureSignalStack();
  try {
    // Their onDone runs on the executor's worker: before it stops.
    EndSteeredFetches();
    QuelnetSingleInstance::GetInstance()->DestroyExecutor();
  } catch (...) {
  }
}

}  // extern "C"

// ---- WebSocket -------------------------------------------------------------

#include "ws_client.h"

extern "C" {

void* OrvexCreateWSClient(const char* url, const Header* headers, uint32_t headerCount,
                          OrvexWSOpenCallback onOpen, OrvexWSCloseCallback onClose,
                          OrvexWSMessageCallback onMessage, OrvexWSErrorCallback onError) {
  orvex_common::EnsureSignalStack();
  try {
    return CreateWSClient(url, headers, headerCount, onOpen, onClose, onMessage, onError);
  } catch (const std::exception& e) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexCreateWSClient failed: " << e.what();
  } catch (...) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexCreateWSClient failed.";
  }
  return nullptr;
}

void OrvexWS_SendMessage(void* handle, const char* text, uint64_t length) {
  orvex_common::EnsureSignalStack();
  try {
    if (handle == nullptr) {
      ORVEX_LOG(Error) << "[ORVEXSDK] OrvexWS_SendMessage: null handle; nothing sent";
      return;
    }
    SendWSMessage(static_cast<WSClientContext*>(handle), text, length);
  } catch (...) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexWS_SendMessage failed; nothing sent";
  }
}

void OrvexWS_Close(void* handle) {
  orvex_common::EnsureSignalStack();
  try {
    if (handle == nullptr) {
      ORVEX_LOG(Error) << "[ORVEXSDK] OrvexWS_Close: null handle";
      return;
    }
    CloseWSClient(static_cast<WSClientContext*>(handle));
  } catch (...) {
  }
}

void OrvexWS_Destroy(void* handle) {
  orvex_common::EnsureSignalStack();
  try {
    DestroyWSClient(static_cast<WSClientContext*>(handle));
  } catch (...) {
  }
}

}  // extern "C"

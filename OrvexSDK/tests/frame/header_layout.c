/* The public header compiled as C: its static assertions run under a C
 * compiler too, and these values let the C++ test compare both views. */
#include "orvex_sdk.h"

const size_t orvex_c_sizes[7] = {
    sizeof(OrvexStr),      sizeof(KvPair),         sizeof(Header),           sizeof(OrvexRequest),
    sizeof(OrvexResponse), sizeof(OrvexLogRecord), sizeof(OrvexFetchOptions)};

const size_t orvex_c_offsets[] = {
    offsetof(OrvexStr, len),
    offsetof(KvPair, value),
    offsetof(Header, value),
    offsetof(OrvexRequest, method),
    offsetof(OrvexRequest, headers),
    offsetof(OrvexRequest, headerCount),
    offsetof(OrvexRequest, body),
    offsetof(OrvexRequest, reserved),
    offsetof(OrvexResponse, statusCode),
    offsetof(OrvexResponse, errorMessage),
    offsetof(OrvexResponse, headers),
    offsetof(OrvexResponse, headerCount),
    offsetof(OrvexResponse, body),
    offsetof(OrvexLogRecord, log),
    offsetof(OrvexFetchOptions, flags),
    offsetof(OrvexFetchOptions, timeoutMs),
    offsetof(OrvexFetchOptions, connectTimeoutMs),
    offsetof(OrvexFetchOptions, maxBodyBytes),
    offsetof(OrvexFetchOptions, onProgress),
    offsetof(OrvexFetchOptions, progressContext),
    offsetof(OrvexFetchOptions, downloadPath),
};
const size_t orvex_c_offset_count = sizeof(orvex_c_offsets) / sizeof(orvex_c_offsets[0]);

/* Plain C assignment and the exports, as a C caller writes them. */
OrvexResponse orvex_c_copy_response(const OrvexResponse* response) {
  OrvexResponse copy;
  copy = *response;
  return copy;
}

void (*const orvex_c_write_log)(int, const char*, const char*) = OrvexWriteLog;

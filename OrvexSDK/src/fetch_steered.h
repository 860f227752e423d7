// Fetches a game steers: started at once and ended through a callback, with
// a whole-request deadline, a connect deadline, a body limit, progress, a
// download to a file with resume, and cancel from any thread.
//
//   std::optional<FetchResult> refusal;
//   const uint64_t id = StartSteeredFetch(request, options, onDone, context, &refusal);
//   ...
//   CancelSteeredFetch(id);  // any thread; onDone then comes once, canceled
//
// Each running fetch is owned by the registry under its id until its onDone
// has returned, so a cancel racing with the end finds it or finds nothing.
// Handlers, onProgress and onDone run on the callback executor's worker.
#ifndef ORVEX_SDK_FETCH_STEERED_H_
#define ORVEX_SDK_FETCH_STEERED_H_

#include <cstdint>
#include <optional>

#include "fetch.h"
#include "orvex_sdk.h"

// Starts a fetch; its id, or 0 when it could not start (logged), with
// `refusal` set to what the blocking form answers then (none: the all-zero
// response). `onDone` runs exactly once for a non-zero id.
std::uint64_t StartSteeredFetch(const OrvexRequest* request, const OrvexFetchOptions* options,
                                OrvexFetchDoneCallback onDone, void* context,
                                std::optional<FetchResult>* refusal);

// Any thread: ends fetch `id` as canceled, if it still runs.
void CancelSteeredFetch(std::uint64_t id);

// OrvexFetchSyncWithOptions: a steered fetch and a wait for its end. Never on
// the worker thread (refused there with an error response).
OrvexResponse SteeredFetchSync(const OrvexRequest* request, const OrvexFetchOptions* options);

// OrvexDestroy, before the executor stops: cancels every running steered
// fetch and returns once each onDone has returned. Does nothing on the worker.
void EndSteeredFetches();

#endif  // ORVEX_SDK_FETCH_STEERED_H_

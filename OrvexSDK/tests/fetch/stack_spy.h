// Test seams at the boundary between OrvexSDK and the network stack. The test
// executable defines a few of the stack's functions (and pthread_create);
// OrvexSDK's calls bind to these, which record what happened, fail or cancel
// on demand, and forward to the real functions.
#ifndef ORVEX_TESTS_FETCH_STACK_SPY_H_
#define ORVEX_TESTS_FETCH_STACK_SPY_H_

#include <cstddef>
#include <cstdint>

#include "morwire/cronet_c.h"

namespace spy {

// Executors created so far, and the most recent one.
int ExecutorsCreated();
Cronet_ExecutorPtr LastExecutor();

// The next read of every request is replaced by a cancel while armed.
void CancelOnRead(bool armed);

// Digest calls seen so far, and the length given to the last one.
int DigestCalls();
std::uint64_t LastDigestLength();

// Starting a thread from the calling thread fails while armed.
void FailThreadStartOnThisThread(bool armed);

// Runnables the stack has handed to executors made through the spy, and
// runnables destroyed so far (by any caller of the export).
int RunnablesHanded();
int RunnablesDestroyed();

// Counts destructions of one runnable made by the test.
void TrackRunnable(Cronet_RunnablePtr runnable);
int DestroyCount(Cronet_RunnablePtr runnable);

}  // namespace spy

#endif  // ORVEX_TESTS_FETCH_STACK_SPY_H_

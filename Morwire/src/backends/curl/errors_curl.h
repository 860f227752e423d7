// How libcurl's results become the stack's error codes.
#ifndef MORWIRE_SRC_ERRORS_CURL_H_
#define MORWIRE_SRC_ERRORS_CURL_H_

#include <curl/curl.h>

#include "transport.h"

namespace morwire {

// How far the exchange had come when it failed: libcurl gives one code to
// causes that only the stage tells apart (an unknown scheme before sending, a
// reply that is not HTTP after it).
struct CurlFailureStage {
  bool request_sent = false;  // some of the request went out
  bool head_pending = false;  // a reply had begun and its head had not ended
};

// `os_errno` is CURLINFO_OS_ERRNO, `detail` curl's error buffer (may be empty).
ExchangeOutcome MapCurlFailure(CURLcode code, long os_errno, const char* detail,
                               CurlFailureStage stage = CurlFailureStage());

ExchangeOutcome CurlRuleFailure(RuleFailure kind, std::string message);

}  // namespace morwire

#endif  // MORWIRE_SRC_ERRORS_CURL_H_

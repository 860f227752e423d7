// How libcurl's results become the stack's error codes.
#ifndef MORWIRE_SRC_ERRORS_CURL_H_
#define MORWIRE_SRC_ERRORS_CURL_H_

#include <curl/curl.h>

#include "transport.h"

namespace morwire {

// `os_errno` is CURLINFO_OS_ERRNO, `detail` curl's error buffer (may be empty).
ExchangeOutcome MapCurlFailure(CURLcode code, long os_errno, const char* detail);

ExchangeOutcome CurlRuleFailure(RuleFailure kind, std::string message);

}  // namespace morwire

#endif  // MORWIRE_SRC_ERRORS_CURL_H_

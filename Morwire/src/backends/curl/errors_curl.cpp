/*
 * Turns a failed transfer into the stack's outcome: a NetError to act on, the CURLcode as a number
 * and a message. Failures reported by libcurl are sorted by code, with the errno, the error text
 * or the stage consulted where one code covers several causes. Failures of the stack's own rules
 * take the other entry point, which picks a CURLcode to go with them.
 */
#include "backends/curl/errors_curl.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "net_error.h"

namespace morwire {

namespace {

// An errno of 0 or one not listed gives the general kCouldNotConnect.
NetError MapConnectErrno(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return NetError::kConnectionRefused;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return NetError::kAddressUnreachable;
    case ENETDOWN:
      return NetError::kNetworkDown;
    case ETIMEDOUT:
      return NetError::kConnectTimedOut;
    default:
      return NetError::kCouldNotConnect;
  }
}

// `os_errno` counts only for connect, send and receive errors, `detail` only for receive errors
// and `stage` only for CURLE_UNSUPPORTED_PROTOCOL and CURLE_OUT_OF_MEMORY.
NetError Map(CURLcode code, long os_errno, const char* detail, CurlFailureStage stage) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetError::kHostNotResolved;
    case CURLE_COULDNT_CONNECT:
      return MapConnectErrno(os_errno);
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connect timeout is left to libcurl; stalls are detected by us.
      return NetError::kConnectTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // libcurl's cap on the whole head ends the transfer as a receive error.
      if (code == CURLE_RECV_ERROR && detail &&
          std::strstr(detail, "Too large response headers") != nullptr) {
        // This rests on libcurl's wording and comes before the errno test; without a match the
        // failure counts as a lost connection.
        return NetError::kHeaderTooLarge;
      }
      // EPIPE on a send gives kConnectionReset; the same code with errno 0 gives
      // kConnectionClosed.
      if (os_errno == ECONNRESET || os_errno == EPIPE) return NetError::kConnectionReset;
      return NetError::kConnectionClosed;
    case CURLE_GOT_NOTHING:
      return NetError::kClosedBeforeResponse;
    case CURLE_PARTIAL_FILE:
      return NetError::kClosedInBody;
    case CURLE_SEND_FAIL_REWIND:
      return NetError::kClosedWhileSending;
    case CURLE_HTTP2_STREAM:
      return NetError::kStreamReset;
    case CURLE_HTTP2:
      return NetError::kHttp2Protocol;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return NetError::kTls;
    case CURLE_TOO_MANY_REDIRECTS:
      return NetError::kTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return NetError::kInvalidResponse;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // After the request went out it is the reply's protocol: a bad status
      // line, an unknown version or an HTTP/0.9 answer.
      return stage.request_sent ? NetError::kInvalidResponse : NetError::kUnsupportedUrl;
    case CURLE_URL_MALFORMAT:
      return NetError::kUnsupportedUrl;
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      return NetError::kBodyUnreadable;
    case CURLE_OUT_OF_MEMORY:
      // libcurl reports a header line over its limit as a failed allocation.
      return stage.head_pending ? NetError::kHeaderTooLarge : NetError::kOutOfMemory;
    default:
      return NetError::kOther;
  }
}

}  // namespace

ExchangeOutcome MapCurlFailure(CURLcode code, long os_errno, const char* detail,
                               CurlFailureStage stage) {
  // A null or empty `detail` falls back to libcurl's general text for the code. A refused connect
  // with an empty buffer thus gives kConnectionRefused, 7 and that text.
  return NetFailure(Map(code, os_errno, detail, stage), static_cast<int32_t>(code),
                    (detail && *detail) ? detail : curl_easy_strerror(code));
}

// Each pair agrees with what Map gives for the same CURLcode before the request is sent, so keep
// the two in step when changing either.
ExchangeOutcome CurlRuleFailure(RuleFailure kind, std::string message) {
  switch (kind) {
    case RuleFailure::kTooManyRedirects:
      return RuleFailureOutcome(NetError::kTooManyRedirects, CURLE_TOO_MANY_REDIRECTS,
                                std::move(message));
    case RuleFailure::kBadRedirect:
      return RuleFailureOutcome(NetError::kUnsupportedUrl, CURLE_UNSUPPORTED_PROTOCOL,
                                std::move(message));
    case RuleFailure::kUploadFailed:
      return RuleFailureOutcome(NetError::kBodyUnreadable, CURLE_ABORTED_BY_CALLBACK,
                                std::move(message));
    case RuleFailure::kEmptyResponse:
      return RuleFailureOutcome(NetError::kClosedBeforeResponse, CURLE_GOT_NOTHING,
                                std::move(message));
  }
  // Reached only by a kind without a case above.
  return RuleFailureOutcome(NetError::kOther, CURLE_FAILED_INIT, std::move(message));
}

}  // namespace morwire

#include "backends/curl/errors_curl.h"

#include <cerrno>
#include <cstring>

namespace morwire {

namespace {

struct Mapped {
  Cronet_Error_ERROR_CODE code;
  const char* text;
};

Mapped MapConnectErrno(long os_errno) {
  switch (os_errno) {
    case ECONNREFUSED:
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED, "connection refused"};
    case ENETUNREACH:
    case EHOSTUNREACH:
      return {Cronet_Error_ERROR_CODE_ERROR_ADDRESS_UNREACHABLE, "address unreachable"};
    case ENETDOWN:
      return {Cronet_Error_ERROR_CODE_ERROR_INTERNET_DISCONNECTED, "network is down"};
    case ETIMEDOUT:
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT, "connection timed out"};
    default:
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED, "could not connect"};
  }
}

constexpr Mapped kHeaderTooLarge = {Cronet_Error_ERROR_CODE_ERROR_OTHER,
                                    "response header too large"};
constexpr Mapped kInvalidResponse = {Cronet_Error_ERROR_CODE_ERROR_OTHER,
                                     "invalid response from the server"};

Mapped Map(CURLcode code, long os_errno, const char* detail, CurlFailureStage stage) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {Cronet_Error_ERROR_CODE_ERROR_HOSTNAME_NOT_RESOLVED, "host name not resolved"};
    case CURLE_COULDNT_CONNECT:
      return MapConnectErrno(os_errno);
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connect timeout is left to libcurl; stalls are detected by us.
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT, "connection timed out"};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // libcurl's cap on the whole head ends the transfer as a receive error.
      if (code == CURLE_RECV_ERROR && detail &&
          std::strstr(detail, "Too large response headers") != nullptr) {
        return kHeaderTooLarge;
      }
      if (os_errno == ECONNRESET || os_errno == EPIPE) {
        return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET, "connection reset"};
      }
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED, "connection closed"};
    case CURLE_GOT_NOTHING:
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED,
              "connection closed before a response"};
    case CURLE_PARTIAL_FILE:
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED,
              "connection closed before the whole body arrived"};
    case CURLE_SEND_FAIL_REWIND:
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED,
              "connection closed while the body was sent"};
    case CURLE_HTTP2_STREAM:
      return {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET, "HTTP/2 stream reset"};
    case CURLE_HTTP2:
      return {Cronet_Error_ERROR_CODE_ERROR_OTHER, "HTTP/2 protocol error"};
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
      return {Cronet_Error_ERROR_CODE_ERROR_OTHER, "TLS failure"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {Cronet_Error_ERROR_CODE_ERROR_OTHER, "too many redirects"};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return kInvalidResponse;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // After the request went out it is the reply's protocol: a bad status
      // line, an unknown version or an HTTP/0.9 answer.
      if (stage.request_sent) return kInvalidResponse;
      return {Cronet_Error_ERROR_CODE_ERROR_OTHER, "unsupported URL"};
    case CURLE_URL_MALFORMAT:
      return {Cronet_Error_ERROR_CODE_ERROR_OTHER, "unsupported URL"};
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR:
      return {Cronet_Error_ERROR_CODE_ERROR_CALLBACK, "the request body could not be read"};
    case CURLE_OUT_OF_MEMORY:
      // libcurl reports a header line over its limit as a failed allocation.
      if (stage.head_pending) return kHeaderTooLarge;
      return {Cronet_Error_ERROR_CODE_ERROR_OTHER, "out of memory"};
    default:
      return {Cronet_Error_ERROR_CODE_ERROR_OTHER, "network failure"};
  }
}

}  // namespace

ExchangeOutcome MapCurlFailure(CURLcode code, long os_errno, const char* detail,
                               CurlFailureStage stage) {
  const Mapped mapped = Map(code, os_errno, detail, stage);
  ExchangeOutcome outcome;
  outcome.ok = false;
  outcome.error_code = mapped.code;
  outcome.internal_error_code = static_cast<int32_t>(code);
  outcome.message = mapped.text;
  outcome.message += ": ";
  outcome.message += (detail && *detail) ? detail : curl_easy_strerror(code);
  return outcome;
}

ExchangeOutcome CurlRuleFailure(RuleFailure kind, std::string message) {
  ExchangeOutcome outcome;
  outcome.ok = false;
  outcome.message = std::move(message);
  switch (kind) {
    case RuleFailure::kTooManyRedirects:
      outcome.error_code = Cronet_Error_ERROR_CODE_ERROR_OTHER;
      outcome.internal_error_code = CURLE_TOO_MANY_REDIRECTS;
      break;
    case RuleFailure::kBadRedirect:
      outcome.error_code = Cronet_Error_ERROR_CODE_ERROR_OTHER;
      outcome.internal_error_code = CURLE_UNSUPPORTED_PROTOCOL;
      break;
    case RuleFailure::kUploadFailed:
      outcome.error_code = Cronet_Error_ERROR_CODE_ERROR_CALLBACK;
      outcome.internal_error_code = CURLE_ABORTED_BY_CALLBACK;
      break;
    case RuleFailure::kEmptyResponse:
      outcome.error_code = Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED;
      outcome.internal_error_code = CURLE_GOT_NOTHING;
      break;
  }
  return outcome;
}

}  // namespace morwire

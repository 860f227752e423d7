/*
 * Turns a NetError into a failed ExchangeOutcome, using one constant table for the Cronet code and
 * the opening words. DescribeNetError finds the row by the enum's numeric value. NetFailure joins
 * the row's words with an optional detail and passes the message to RuleFailureOutcome, which
 * fills in the outcome. Callers that already have a finished message use RuleFailureOutcome
 * directly and take only the code from the table.
 */
#include "net_error.h"

#include <utility>

namespace morwire {

namespace {

// Rows are found by position, so a new NetError needs its row at the same place as in the enum.
// Rows may share words yet differ in code, as the two for an invalid response do.
constexpr NetErrorInfo kTable[] = {
    {Cronet_Error_ERROR_CODE_ERROR_HOSTNAME_NOT_RESOLVED, "host name not resolved"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED, "connection refused"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED, "could not connect"},
    {Cronet_Error_ERROR_CODE_ERROR_ADDRESS_UNREACHABLE, "address unreachable"},
    {Cronet_Error_ERROR_CODE_ERROR_INTERNET_DISCONNECTED, "network is down"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT, "connection timed out"},
    {Cronet_Error_ERROR_CODE_ERROR_TIMED_OUT, "timed out"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET, "connection reset"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED, "connection closed"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED, "connection closed before a response"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED,
     "connection closed before the whole body arrived"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED, "connection closed while the body was sent"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET, "HTTP/2 stream reset"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "HTTP/2 protocol error"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "TLS failure"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "too many redirects"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "unsupported URL"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "invalid response from the server"},
    {Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED, "invalid response from the server"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "response header too large"},
    {Cronet_Error_ERROR_CODE_ERROR_CALLBACK, "the request body could not be read"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "the request was canceled"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "out of memory"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "the request could not be set up"},
    {Cronet_Error_ERROR_CODE_ERROR_OTHER, "network failure"},
};
// `kCount` stands last in the enum, so its value is the number of errors. This catches a missing
// or extra row, but not two rows swapped.
static_assert(sizeof kTable / sizeof kTable[0] == static_cast<size_t>(NetError::kCount),
              "one row per NetError, in the enum's order");

}  // namespace

// A value outside the table, `kCount` included, gets the `kOther` row. The reference points to
// static data and stays valid.
const NetErrorInfo& DescribeNetError(NetError error) {
  const auto index = static_cast<size_t>(error);
  return index < static_cast<size_t>(NetError::kCount)
             ? kTable[index]
             : kTable[static_cast<size_t>(NetError::kOther)];
}

ExchangeOutcome NetFailure(NetError error, int32_t internal_code, std::string_view detail) {
  const NetErrorInfo& info = DescribeNetError(error);
  std::string message = info.words;
  // `kTls` with the detail "bad date" gives "TLS failure: bad date"; an empty detail adds no
  // colon.
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  return RuleFailureOutcome(error, internal_code, std::move(message));
}

ExchangeOutcome RuleFailureOutcome(NetError error, int32_t internal_code, std::string message) {
  ExchangeOutcome outcome;
  outcome.ok = false;
  outcome.error_code = DescribeNetError(error).code;
  outcome.internal_error_code = internal_code;
  outcome.message = std::move(message);
  return outcome;
}

}  // namespace morwire

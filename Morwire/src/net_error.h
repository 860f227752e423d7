// Why an exchange failed, in words that do not depend on the library that
// moved its bytes. Each backend maps its library's codes to a NetError; the
// Cronet error code and the message's leading words come from one table.
#ifndef MORWIRE_SRC_NET_ERROR_H_
#define MORWIRE_SRC_NET_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "morwire/cronet_c.h"
#include "transport.h"

namespace morwire {

enum class NetError {
  kHostNotResolved,
  kConnectionRefused,
  kCouldNotConnect,  // a connect failure without a more precise cause
  kAddressUnreachable,
  kNetworkDown,
  kConnectTimedOut,
  kStalled,  // connected, then no data in either direction for too long
  kConnectionReset,
  kConnectionClosed,
  kClosedBeforeResponse,
  kClosedInBody,
  kClosedWhileSending,
  kStreamReset,
  kHttp2Protocol,
  kTls,
  kTooManyRedirects,
  kUnsupportedUrl,
  kInvalidResponse,  // a reply that is not HTTP: bad status line, unknown version
  // A library that gives one code to a reply that is not HTTP and to no reply
  // at all: the caller hears it as a closed connection, as before.
  kInvalidOrNoResponse,
  kHeaderTooLarge,
  kBodyUnreadable,  // the caller's upload could not be read
  kCanceled,        // the exchange was ended from our side
  kOutOfMemory,
  kSetupFailed,  // the library refused to set the exchange up
  kOther,
  kCount,  // not an error: the size of the table
};

struct NetErrorInfo {
  Cronet_Error_ERROR_CODE code;
  const char* words;  // how the message begins
};

const NetErrorInfo& DescribeNetError(NetError error);

// "<words>: <detail>" (the words alone without a detail), with the table's
// Cronet code and the library's own code.
ExchangeOutcome NetFailure(NetError error, int32_t internal_code, std::string_view detail);

// A failure the request rules decided on: their message as it is, the
// table's Cronet code.
ExchangeOutcome RuleFailureOutcome(NetError error, int32_t internal_code, std::string message);

}  // namespace morwire

#endif  // MORWIRE_SRC_NET_ERROR_H_

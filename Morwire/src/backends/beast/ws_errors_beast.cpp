/*
 * Sorts the error that ended a connection attempt into a Cronet error code by comparing it with
 * Asio's and Beast's named conditions in turn; whatever matches none of them gets the catch-all
 * code.
 */
#include "backends/beast/ws_errors_beast.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "morwire/cronet_c.h"

namespace morwire::ws::beast_session {

int32_t ConnectErrorCode(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  if (ec == error::connection_refused) return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED;
  if (ec == error::host_not_found || ec == error::host_not_found_try_again ||
      ec == error::no_data) {
    return Cronet_Error_ERROR_CODE_ERROR_HOSTNAME_NOT_RESOLVED;
  }
  if (ec == error::connection_reset) return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET;
  if (ec == error::network_unreachable || ec == error::host_unreachable) {
    return Cronet_Error_ERROR_CODE_ERROR_ADDRESS_UNREACHABLE;
  }
  if (ec == error::timed_out) return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT;
  // Asio reports eof from the raw stream, Beast end_of_stream from its HTTP parser; both mean the
  // peer closed.
  if (ec == error::eof || ec == boost::beast::http::error::end_of_stream) {
    return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED;
  }
  return Cronet_Error_ERROR_CODE_ERROR_OTHER;
}

}  // namespace morwire::ws::beast_session

// Asio's and Beast's error codes as the Cronet error codes a game sees.
#ifndef MORWIRE_SRC_BACKENDS_BEAST_WS_ERRORS_BEAST_H_
#define MORWIRE_SRC_BACKENDS_BEAST_WS_ERRORS_BEAST_H_

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace morwire::ws::beast_session {

// The Cronet_Error_ERROR_CODE for a failure while connecting.
int32_t ConnectErrorCode(const boost::system::error_code& ec);

}  // namespace morwire::ws::beast_session

#endif  // MORWIRE_SRC_BACKENDS_BEAST_WS_ERRORS_BEAST_H_

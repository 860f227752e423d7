// The one network thread that every WebSocket connection of the process
// lives on.
#ifndef MORWIRE_SRC_BACKENDS_BEAST_WS_NETWORK_THREAD_BEAST_H_
#define MORWIRE_SRC_BACKENDS_BEAST_WS_NETWORK_THREAD_BEAST_H_

#include <boost/asio/io_context.hpp>

namespace morwire::ws::beast_session {

// Started by the first call; runs until the process ends.
boost::asio::io_context& NetworkContext();

}  // namespace morwire::ws::beast_session

#endif  // MORWIRE_SRC_BACKENDS_BEAST_WS_NETWORK_THREAD_BEAST_H_

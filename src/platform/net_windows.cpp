#include <winsock2.h>

#include "platform/net.h"

namespace qvx::platform {

void RaiseOpenFileLimit() {}

std::size_t OpenFileLimit() { return 0; }

void SetListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    // SO_REUSEADDR would let any other program bind the same port and take our connections;
    // exclusive use makes a second agent fail to start instead.
    using exclusive = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive(true), ec);
}

}  // namespace qvx::platform

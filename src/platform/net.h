#pragma once
// What the listener needs from the operating system beyond Asio: open-file limits and the
// options of the listening socket.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace qvx::platform {

// Raises the soft limit on open files to the hard limit, as far as the system lets it.
void RaiseOpenFileLimit();

// The soft limit on open files (descriptors, sockets included); 0 when the system sets none
// worth counting.
std::size_t OpenFileLimit();

// Options for the listening socket, set before bind: the port must stay ours alone while we
// listen, yet be free to bind again at once after a restart.
void SetListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace qvx::platform

#pragma once
// What the listener and the network printers need from the operating system beyond Asio:
// open-file limits, the options of the listening socket, and what a printer's TCP stack has
// acknowledged.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qvx::platform {

// Raises the soft limit on open files to the hard limit, as far as the system lets it.
void RaiseOpenFileLimit();

// The soft limit on open files (descriptors, sockets included); 0 when the system sets none
// worth counting.
std::size_t OpenFileLimit();

// Options for the listening socket, set before bind: the port must stay ours alone while we
// listen, yet be free to bind again at once after a restart.
void SetListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// Of the `written` bytes handed to a connected socket, how many its peer has not acknowledged
// yet, the unsent ones included; nothing when the system cannot tell (Windows before 10
// version 1703, Wine). Never more than `written`.
std::optional<std::uint64_t> UnacknowledgedBytes(boost::asio::ip::tcp::socket& socket, std::uint64_t written);

// Closes the socket with a reset: whatever it still holds is dropped instead of delivered.
void AbortConnection(boost::asio::ip::tcp::socket& socket);

}  // namespace qvx::platform

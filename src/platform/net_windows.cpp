#include <winsock2.h>
#include <mswsock.h>

#include <algorithm>
#include <cstddef>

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

namespace {

// SIO_TCP_INFO and TCP_INFO_v0 as Windows 10 version 1703 defines them. MinGW declares them
// only for builds that require that version; this one runs on older systems too and asks at
// run time, where an older system (or Wine) refuses the request.
constexpr DWORD kSioTcpInfo = _WSAIORW(IOC_VENDOR, 39);
struct TcpInfoV0 {
    int State;
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;  // sent and not yet acknowledged
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;  // sent
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};

}  // namespace

std::optional<std::uint64_t> UnacknowledgedBytes(boost::asio::ip::tcp::socket& socket, std::uint64_t written) {
    DWORD version = 0;
    TcpInfoV0 info{};
    DWORD got = 0;
    if (::WSAIoctl(socket.native_handle(), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &got, nullptr,
                   nullptr) != 0 ||
        got < offsetof(TcpInfoV0, BytesIn))
        return std::nullopt;
    // Not yet sent, plus sent and not acknowledged.
    std::uint64_t unsent = written - std::min<std::uint64_t>(info.BytesOut, written);
    return std::min<std::uint64_t>(unsent + info.BytesInFlight, written);
}

void AbortConnection(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    // An explicit close keeps the zero linger; Asio clears it only when the socket object is
    // destroyed unclosed.
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace qvx::platform

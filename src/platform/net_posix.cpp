#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <fstream>

#include "platform/net.h"

namespace qvx::platform {

void RaiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    rlim_t want = lim.rlim_max;
    // An unlimited hard limit still stops at the kernel's per-process ceiling.
    if (want == RLIM_INFINITY) {
        std::ifstream nrOpen("/proc/sys/fs/nr_open");
        unsigned long long n = 0;
        want = (nrOpen >> n && n > 0) ? static_cast<rlim_t>(n) : static_cast<rlim_t>(1) << 20;
    }
    lim.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        lim.rlim_cur = std::min<rlim_t>(want, 1 << 20);
        (void)setrlimit(RLIMIT_NOFILE, &lim);
    }
}

std::size_t OpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(lim.rlim_cur);
}

void SetListenOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
    // On POSIX this only lets a restarted agent bind while old connections sit in TIME_WAIT;
    // a second listener on the same port is still refused.
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

std::optional<std::uint64_t> UnacknowledgedBytes(boost::asio::ip::tcp::socket& socket, std::uint64_t written) {
#if defined(SIOCOUTQ)
    // For TCP the kernel counts from the oldest unacknowledged byte to the last one written.
    int pending = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &pending) != 0 || pending < 0) return std::nullopt;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(pending), written);
#else
    (void)socket;
    (void)written;
    return std::nullopt;
#endif
}

void AbortConnection(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    // An explicit close keeps the zero linger; Asio clears it only when the socket object is
    // destroyed unclosed.
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace qvx::platform

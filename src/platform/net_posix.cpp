#include <sys/resource.h>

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

}  // namespace qvx::platform

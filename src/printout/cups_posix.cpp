#include "printout/cups_posix.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qvx::printout::detail {
namespace {

constexpr int kConnectMillis = 30'000;

}  // namespace

Result<HttpConnection> ConnectPrintService() {
    // Forget the server name cached for this thread, so that each call honours the
    // environment as it is now.
    cupsSetServer(nullptr);
    std::string server = cupsServer();
    errno = 0;
    http_t* http = httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMillis,
                                nullptr);
    if (!http) {
        int err = errno;
        std::string reason = LastCupsError(err != 0 ? std::strerror(err) : "no answer");
        return Fail(fmt::format("print service at {} is not available: {}", server, reason));
    }
    return HttpConnection(http);
}

std::string LastCupsError(const char* fallback) {
    const char* text = cupsLastErrorString();
    if (text == nullptr || *text == '\0') return fallback;
    return text;
}

}  // namespace qvx::printout::detail

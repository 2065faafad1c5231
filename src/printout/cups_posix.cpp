#include "printout/detail/cups_posix.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qvx::printout::detail {
namespace {

constexpr char kLibrary[] = "libcups.so.2";
constexpr int kConnectMillis = 30'000;

Error loadError(const char* why) {
    return Error(fmt::format("cannot load the print service library: {}", why ? why : kLibrary));
}

Result<CupsApi> load() {
    // Never closed: the functions are used until the process ends.
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Fail(loadError(::dlerror()));
    CupsApi api;
    // None of these functions sits at address zero: a null answer means the name is missing.
#define QVX_CUPS_RESOLVE(name)                                                        \
    api.name = reinterpret_cast<decltype(api.name)>(::dlsym(lib, #name));             \
    if (api.name == nullptr) return Fail(loadError(::dlerror()));
    QVX_CUPS_FUNCTIONS(QVX_CUPS_RESOLVE)
#undef QVX_CUPS_RESOLVE
    return api;
}

}  // namespace

Result<const CupsApi*> LoadCups() {
    static const Result<CupsApi> loaded = load();
    if (!loaded) return Fail(loaded.error());
    return &*loaded;
}

namespace {

// How often a wait under a deadline looks at the clock: the deadline is overshot by at most
// this much.
constexpr double kWaitSliceSeconds = 0.2;

Result<HttpConnection> connect(const CupsApi& cups, Deadline* deadline) {
    // Forget the server name cached for this thread, so that each call honours the
    // environment as it is now.
    cups.cupsSetServer(nullptr);
    std::string server = cups.cupsServer();
    errno = 0;
    int millis = deadline ? deadline->RemainingMillis(kConnectMillis) : kConnectMillis;
    http_t* http = cups.httpConnect2(server.c_str(), cups.ippPort(), nullptr, AF_UNSPEC, cups.cupsEncryption(), 1,
                                     millis, nullptr);
    if (!http) {
        int err = errno;
        if (deadline && deadline->Passed()) return Fail(fmt::format("print service at {} did not answer", server));
        std::string reason = LastCupsError(cups, err != 0 ? std::strerror(err) : "no answer");
        return Fail(fmt::format("print service at {} is not available: {}", server, reason));
    }
    if (deadline) deadline->Install(cups, http);
    return HttpConnection(http, HttpCloser{&cups});
}

}  // namespace

int Deadline::RemainingMillis(int cap) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
    if (left < 1) return 1;
    return left > cap ? cap : static_cast<int>(left);
}

void Deadline::Install(const CupsApi& cups, http_t* http) { cups.httpSetTimeout(http, kWaitSliceSeconds, &keepWaiting, this); }

int Deadline::keepWaiting(http_t*, void* p) {
    auto* self = static_cast<Deadline*>(p);
    if (!self->Passed()) return 1;
    self->expired_ = true;
    return 0;
}

Result<HttpConnection> ConnectPrintService(const CupsApi& cups) { return connect(cups, nullptr); }

Result<HttpConnection> ConnectPrintService(const CupsApi& cups, Deadline& deadline) { return connect(cups, &deadline); }

std::string LastCupsError(const CupsApi& cups, const char* fallback) {
    const char* text = cups.cupsLastErrorString();
    if (text == nullptr || *text == '\0') return fallback;
    return text;
}

}  // namespace qvx::printout::detail

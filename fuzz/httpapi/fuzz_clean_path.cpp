// The router on any request path: cleaning, redirecting and matching. A clean path is rooted,
// has no empty, "." or ".." segment and cleans to itself, so a redirect is followed at most
// once, and its Location is a path of this origin made of plain ASCII only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "httpapi/detail/server.h"
#include "httpapi/detail/http.h"

using namespace qvx;

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool isClean(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    if (p == "/") return true;
    std::string_view rest = p.substr(1);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    for (;;) {
        auto slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

// The agent's own route table; each handler answers with a status of its own (kFirstRoute
// plus its place in the table) so the test can see which one ran.
constexpr int kFirstRoute = 600;

const std::vector<std::string_view>& patterns() {
    static const auto& p = *new std::vector<std::string_view>(httpapi::routePatterns());
    return p;
}

const httpapi::Mux& mux() {
    static const httpapi::Mux& m = *[] {
        auto* m = new httpapi::Mux;
        int status = kFirstRoute;
        for (auto pattern : patterns()) {
            m->Handle(std::string(pattern),
                      [status](httpapi::ResponseWriter& w, httpapi::Request&) { w.WriteHeader(status); });
            ++status;
        }
        return m;
    }();
    return m;
}

int serve(const std::string& path, std::string* location) {
    httpapi::Request r;
    r.method = "GET";
    r.path = path;
    r.rawQuery = "wait=1";
    httpapi::ResponseWriter w;
    mux().Serve(w, r);
    if (!w.wroteHeader()) broken("no answer");
    if (location != nullptr) *location = std::string(w.GetHeader("Location"));
    return w.status();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string path(reinterpret_cast<const char*>(data), size);
    std::string clean = httpapi::cleanPath(path);
    if (!isClean(clean)) broken("a cleaned path is not clean");
    if (httpapi::cleanPath(clean) != clean) broken("cleaning a clean path changed it");

    std::string location;
    int status = serve(path, &location);
    if (clean != path) {
        if (status != 301 || !location.ends_with("?wait=1")) broken("an unclean path is not redirected");
        std::string target = location.substr(0, location.size() - 7);
        if (!target.starts_with('/') || target.starts_with("//")) broken("a redirect leaves the origin");
        for (unsigned char c : target)
            if (c <= 0x20 || c >= 0x7f || c == '\\') broken("a redirect carries a byte a path may not hold");
        status = serve(target, nullptr);
        if (status == 301) broken("a redirect leads to another redirect");
    }
    const int routes = static_cast<int>(patterns().size());
    if (status != 404 && (status < kFirstRoute || status >= kFirstRoute + routes)) broken("an unexpected answer");
    return 0;
}

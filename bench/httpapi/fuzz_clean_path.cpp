// The router's path cleaning and decoding, on any request path. A clean path is rooted, has
// no empty, "." or ".." segment and cleans to itself: anything else would bounce a client
// between redirects or let a path reach a route it does not name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "httpapi/server.h"
#include "security/http_types.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    std::string clean = qvx::httpapi::cleanPath(path);
    if (!isClean(clean) || qvx::httpapi::cleanPath(clean) != clean) __builtin_trap();
    if (auto decoded = qvx::security::Unescape(clean, false)) {
        std::string again = qvx::httpapi::cleanPath(*decoded);
        if (!isClean(again)) __builtin_trap();
    }
    return 0;
}

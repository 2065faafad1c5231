#include "security/security.h"

#include <boost/url/parse.hpp>

#include <cstdint>
#include <utility>

#include "common/text.h"

namespace qvx::security {

namespace {

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The token the request presents: the header first, then the query parameter. Both are
// trimmed; the length check comes before a comparison whose time depends on the length only.
bool tokenMatches(const Request& r, std::string_view token) {
    if (token.empty()) return false;
    std::string presented(text::TrimSpace(r.Header("X-Agent-Token")));
    if (presented.empty()) presented = std::string(text::TrimSpace(r.QueryValue("token")));
    if (presented.size() != token.size()) return false;
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff = diff | static_cast<std::uint8_t>(static_cast<std::uint8_t>(presented[i]) ^
                                                static_cast<std::uint8_t>(token[i]));
    return diff == 0;
}

}  // namespace

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
    std::string host;
    try {
        auto parsed = boost::urls::parse_uri_reference(origin);
        if (!parsed) return false;
        // The parser takes "http://localhost:abc" as host, empty port and the path "abc"; a
        // path after an authority must start with "/", so such an origin is malformed.
        std::string_view path = parsed->encoded_path();
        if (parsed->has_authority() && !path.empty() && path.front() != '/') return false;
        for (char c : parsed->port())
            if (c < '0' || c > '9') return false;
        // The host as the browser sent it: a browser never sends an escape in an origin's
        // host, so "evil%2elocalhost" is some other program's name and must not decode into
        // an allowed one. encoded_host_address() leaves out the port and IPv6 brackets.
        std::string_view encoded = parsed->encoded_host_address();
        host = lowerASCII(text::TrimSpace(encoded));
    } catch (const std::exception&) {
        return false;
    }
    if (host.empty()) return false;
    for (const auto& raw : allowed) {
        std::string entry = lowerASCII(text::TrimSpace(raw));
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

HandlerFunc Authorize(std::string token, std::vector<std::string> allowedOrigins, HandlerFunc next) {
    return [token = std::move(token), allowed = std::move(allowedOrigins), next = std::move(next)](
               ResponseWriter& w, Request& r) {
        if (tokenMatches(r, token)) return next(w, r);
        std::string_view origin = text::TrimSpace(r.Header("Origin"));
        if (!origin.empty()) {
            if (OriginAllowed(origin, allowed)) return next(w, r);
            return WriteTextError(w, 403, "origin not allowed");
        }
        if (!token.empty()) return WriteTextError(w, 401, "unauthorized");
        next(w, r);
    };
}

}  // namespace qvx::security

#include "security/security.h"

#include <boost/url/parse.hpp>

#include <cstdint>
#include <utility>

#include "common/text.h"

namespace qvx::security {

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
        host = text::LowerASCII(text::TrimSpace(encoded));
    } catch (const std::exception&) {
        return false;
    }
    if (host.empty()) return false;
    for (const auto& raw : allowed) {
        std::string entry = text::LowerASCII(text::TrimSpace(raw));
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

bool TokenMatches(std::string_view presented, std::string_view token) {
    if (token.empty() || presented.size() != token.size()) return false;
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff = diff | static_cast<std::uint8_t>(static_cast<std::uint8_t>(presented[i]) ^
                                                static_cast<std::uint8_t>(token[i]));
    return diff == 0;
}

Access Decide(std::string_view token, std::string_view presented, std::string_view origin,
              const std::vector<std::string>& allowed) {
    if (TokenMatches(presented, token)) return Access::admitted;
    if (!origin.empty()) return OriginAllowed(origin, allowed) ? Access::admitted : Access::originRefused;
    return token.empty() ? Access::admitted : Access::unauthorized;
}

}  // namespace qvx::security
